OBJS-$(CONFIG_IDCTDSP) += x86/altidct_init.o x86/altidct_tables.o x86/altidct_mmx.o \
                          x86/altidct_sse2.o x86/altfdct.o
