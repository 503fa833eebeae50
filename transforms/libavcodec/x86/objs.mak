OBJS-$(CONFIG_IDCTDSP) += x86/altidct_init.o x86/altidct_tables.o x86/altidct_mmx.o \
                          x86/altidct_sse2.o x86/altfdct.o

# The kernels are written with compiler intrinsics; x86-64 implies these
# options, 32-bit builds need them (the forms only run when the CPU has them).
$(SUBDIR)x86/altidct_mmx.o: CFLAGS += -mmmx -msse
$(SUBDIR)x86/altidct_sse2.o $(SUBDIR)x86/altfdct.o: CFLAGS += -mmmx -msse2
