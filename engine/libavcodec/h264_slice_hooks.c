/*
 * Included at the end of h264_slice.c: gives the engine's pipelined slice decoder the slice
 * decoder's static scratch-buffer set-up and MBAFF field-flag prediction under ff_ names, so
 * that none of their logic is copied.
 */
#include "h264_engine_internal.h"

int ff_h264_engine_alloc_scratch_buffers(H264SliceContext *sl, int linesize)
{
    return alloc_scratch_buffers(sl, linesize);
}

void ff_h264_engine_predict_field_decoding_flag(const H264Context *h, H264SliceContext *sl)
{
    predict_field_decoding_flag(h, sl);
}
