/*
 * The engine's state and the helpers shared by its files inside libavcodec (internal headers).
 */
#ifndef AVCODEC_H264_ENGINE_INTERNAL_H
#define AVCODEC_H264_ENGINE_INTERNAL_H

#include "h2645_parse.h"
#include "h264dec.h"
#include "h264_engine.h"

typedef struct H264Engine {
    /* Length-prefixed input (fixed at open), its sequence header and whether it was parsed. */
    int is_avc;
    uint8_t *header;            /* copy of the sequence header, padded */
    int header_size;
    int header_parsed;
    int nal_length_size;        /* of the stream's units: 1 to 4 */

    /* Slice admission. */
    int got_intra_slice;        /* an I slice was seen since open or the last flush */
    int next_ref_started;       /* a reference picture other than B started (the "next" one) */
    int last_ref_available;     /* ... and one before it (B slices need it) */
    int await_first_slice;      /* a flush dropped a picture: refuse slices until first_mb 0 */

    /* Hurry-up: the caller's level, and the one latched when the current picture started. */
    int hurry_up;
    int latched_hurry_up;

    /* What a picture start changed, so that an abandoned picture can be taken back. */
    int next_outputed_poc_before;

    /* The chunk, copied with the library's padding, and the unescaped NAL unit. */
    uint8_t *chunk;
    int chunk_alloc;
    H2645RBSP rbsp;
    H2645NAL nal;

    /* Decoder threads asked for (the pipelined decoder's seam). */
    int thread_count;
} H264Engine;

/* Wrappers of h264dec.c's static helpers (h264dec_hooks.c). */
int ff_h264_engine_finalize_frame(H264Context *h, AVFrame *dst, H264Picture *out, int *got_frame);
int ff_h264_engine_send_next_delayed_frame(H264Context *h, AVFrame *dst, int *got_frame);
void ff_h264_engine_idr(H264Context *h);

#endif /* AVCODEC_H264_ENGINE_INTERNAL_H */
