/*
 * Included at the end of h264dec.c: gives the engine's per-call driver the decoder's static
 * output and IDR helpers under ff_ names, so that none of their logic is copied.
 */
#include "h264_engine_internal.h"

int ff_h264_engine_finalize_frame(H264Context *h, AVFrame *dst, H264Picture *out, int *got_frame)
{
    return finalize_frame(h, dst, out, got_frame);
}

int ff_h264_engine_send_next_delayed_frame(H264Context *h, AVFrame *dst, int *got_frame)
{
    return send_next_delayed_frame(h, dst, got_frame, 0);
}

void ff_h264_engine_idr(H264Context *h)
{
    idr(h);
}
