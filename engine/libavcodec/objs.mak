OBJS-$(CONFIG_H264_DECODER)          += h264_engine_walk.o h264_engine_pipeline.o h264_engine_mbrecord.o
OBJS-$(CONFIG_H264_DECODER)          += h264_engine_threads.o
