OBJS-$(CONFIG_H264_DECODER)          += h264_engine_walk.o
