OBJS-$(CONFIG_IDCTDSP) += altidct.o
