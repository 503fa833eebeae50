/*
 * The engine's state and the helpers shared by its files inside libavcodec (internal headers).
 */
#ifndef AVCODEC_H264_ENGINE_INTERNAL_H
#define AVCODEC_H264_ENGINE_INTERNAL_H

#include "h2645_parse.h"
#include "h264dec.h"
#include "h264_engine.h"
#include "h264_engine_threads.h"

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

    /* Decoder threads asked for: above 1, CABAC slices may take the pipelined decoder. */
    int thread_count;
    /* What the context's executor finds its worker pool by, and whether slices that suit the
     * pipeline take it (h264_engine_threads.c). */
    void *executor_data;
    /* The executor installed with it, and its form that runs the last job on the calling thread
     * (or null). */
    H264EngineExecute executor, executor_here;
    H264EngineThreadChoice thread_choice;

    /*
     * The pipelined decoder's state (H264Context is the library's, so it lives here), in three
     * groups of cache lines, so that a pass moves no line of them between the two jobs'
     * processors but the parse side's results.
     *
     * Written only while no job runs (made at the first pipelined slice, freed at close) and read
     * by both jobs: the two batch buffers, each with room for MB_BATCH_SIZE of the largest records
     * packed back to back (MB_BATCH_BYTES, 64-byte aligned, inside one allocation); whether the
     * processor takes PREFETCHW; the reconstructing slice context, with its own scratch and edge
     * buffers; the jobs' arguments (the two slice contexts).
     */
    DECLARE_ALIGNED(64, void *, mb_batch_alloc);
    struct MbRecord *mb_batch[2];
    int mb_batch_prefetchw;
    H264SliceContext *pipe_sl;
    H264SliceContext *pipe_args[2];
    /* The driver's, written between passes, read by the reconstruct side (with the worker pool,
     * on the same thread): the buffer the parse side fills in the current pass (the reconstruct
     * side reads the other; flipped after every pass, never reset), and the records the
     * reconstruct side takes in the current pass (0 in the first pass of a slice, MB_BATCH_SIZE
     * later). */
    DECLARE_ALIGNED(64, int, mb_batch_toggle);
    int mb_batch_count;
    /* The parse side's, written by its job only (set at the slice's start): its own copy of the
     * toggle, which it flips after every batch; end_of_slice_flag of the last parsed step; the
     * bytes of the records it stored in the slice so far. The driver reads them at the slice's
     * end. */
    DECLARE_ALIGNED(64, int, parse_toggle);
    int pipe_eos;
    int64_t pipe_bytes;

    /* Test counters of the pipelined decoder (written only by the driver). */
    DECLARE_ALIGNED(64, H264EnginePipelineStats, stats);
} H264Engine;

/* Wrappers of h264dec.c's static helpers (h264dec_hooks.c). */
int ff_h264_engine_finalize_frame(H264Context *h, AVFrame *dst, H264Picture *out, int *got_frame);
int ff_h264_engine_send_next_delayed_frame(H264Context *h, AVFrame *dst, int *got_frame);
void ff_h264_engine_idr(H264Context *h);

/* Wrappers of h264_slice.c's static helpers (h264_slice_hooks.c). */
int ff_h264_engine_alloc_scratch_buffers(H264SliceContext *sl, int linesize);
void ff_h264_engine_predict_field_decoding_flag(const H264Context *h, H264SliceContext *sl);

/* Decodes the slice queued in slice_ctx[0]: pipelined when the engine has two threads and the
 * slice suits it, else the library's way. 0, or negative for a damaged slice. */
int ff_h264_engine_execute_slice(H264Engine *e, H264Context *h);
/* Frees the pipelined decoder's buffers and its slice context. */
void ff_h264_engine_pipeline_free(H264Engine *e);

#endif /* AVCODEC_H264_ENGINE_INTERNAL_H */
