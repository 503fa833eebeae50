OBJS-$(CONFIG_IDCTDSP) += x86/altidct_init.o x86/altidct_tables.o x86/altidct_mmx.o \
                          x86/altidct_mmx2.o x86/altidct_sse2.o

# The kernels are written with compiler intrinsics, one file per instruction
# set; x86-64 implies these options, 32-bit builds need them (each form runs
# only when the CPU has its instruction set).
$(SUBDIR)x86/altidct_mmx.o:  CFLAGS += -mmmx
$(SUBDIR)x86/altidct_mmx2.o: CFLAGS += -mmmx -msse
$(SUBDIR)x86/altidct_sse2.o: CFLAGS += -mmmx -msse2
