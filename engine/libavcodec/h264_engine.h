/*
 * Kov Vantrel's H.264 engine: the per-call driver that decodes one chunk (normally one NAL unit)
 * per call on top of libavcodec's H.264 decoder, with the project's slice admission, recovery
 * codes and length-prefixed input.
 *
 * This header needs only public FFmpeg headers, so the facade (compiled outside libavcodec) can
 * include it. The engine's own state is reached through AVCodecContext.opaque of the context that
 * the engine was opened on; that context must have been opened with the H.264 decoder,
 * thread_count 1, skip_loop_filter AVDISCARD_ALL (the pipelined decoder reconstructs without the
 * loop filter) and AV_CODEC_FLAG_OUTPUT_CORRUPT.
 */
#ifndef AVCODEC_H264_ENGINE_H
#define AVCODEC_H264_ENGINE_H

#include <stdint.h>

#include "libavcodec/avcodec.h"
#include "libavutil/error.h"
#include "libavutil/frame.h"

/*
 * The engine's private results, outside FFmpeg's AVERROR values (-88 and -99 are errno codes on
 * Linux). They end a decode call at once; the facade turns them into its public codes.
 */
/* A picture was to start and no slot of the picture pool was free. */
#define FF_H264_ENGINE_NO_FREE_PICTURE FFERRTAG('K', 'V', 'F', 'P')
/* A B slice found no short-term reference with an order count at or after its own. */
#define FF_H264_ENGINE_NO_FUTURE_REF   FFERRTAG('K', 'V', 'F', 'R')

typedef struct H264EngineConfig {
    /* The AVC1 sequence header (units of a 2-byte big-endian length and a NAL unit); copied at
     * open. Length-prefixed mode is chosen when it is not empty and its first byte is 1 or the
     * codec tag is "avc1"/"AVC1". */
    const uint8_t *sequence_header;
    int sequence_header_size;
    unsigned int codec_tag;
    /* Length-field size of length-prefixed input: 0 means 4; 1 to 4 accepted. */
    int nal_length_size;
    /* Decoder threads asked for: above 1, CABAC slices are decoded by the two-job pipeline
     * through AVCodecContext.execute (its default runs the two jobs one after the other). */
    int thread_count;
} H264EngineConfig;

/* Length-prefixed mode for these settings (the decision the open takes). */
int ff_h264_engine_is_length_prefixed(const H264EngineConfig *cfg);

/* Starts the engine on an open H.264 context. 0, or a negative AVERROR: an unsupported length
 * size in length-prefixed mode (AVERROR(EINVAL)), no memory. */
int ff_h264_engine_open(AVCodecContext *avctx, const H264EngineConfig *cfg);

/*
 * Decodes one chunk of buf_size bytes (it need not be padded: the engine copies it). buf_size 0
 * outputs one held picture (drain). Returns the byte index at which the walk stopped (0 or more),
 * FF_H264_ENGINE_NO_FREE_PICTURE, FF_H264_ENGINE_NO_FUTURE_REF, or another negative value for a
 * failure of the call (a damaged slice, an AVC1 header that cannot be parsed, no memory).
 * On *got_picture non-zero, `out` holds a new reference to the picture (uncropped; the caller
 * applies the frame's cropping). hurry_up is the caller's level for this call; it takes effect
 * when the next picture starts.
 */
int ff_h264_engine_decode(AVCodecContext *avctx, AVFrame *out, int *got_picture,
                          const uint8_t *buf, int buf_size, int hurry_up);

/* The library's flush plus the engine's: predicted slices wait for an intra slice, the remaining
 * slices of a picture the flush dropped are refused, no list entry points at a released picture. */
void ff_h264_engine_flush(AVCodecContext *avctx);

/* Frees the engine state (the context itself stays the caller's to free). */
void ff_h264_engine_close(AVCodecContext *avctx);

/*
 * Test hook: fills every free slot of the decoder's picture pool but `keep_free` with a small
 * picture that nothing releases until a flush or close. Returns the number of slots filled, or a
 * negative AVERROR.
 */
int ff_h264_engine_fill_pool(AVCodecContext *avctx, int keep_free);

/* Test counters of the pipelined slice decoder, since the open. */
typedef struct H264EnginePipelineStats {
    int slices;             /* slices handed to a pipelined driver */
    int mbaff_slices;       /* ... of which to the MBAFF and field driver */
    int failed;             /* ... of which failed (-1) */
    int passes;             /* passes: executor calls, and those of a losing slice's rest */
    int lost;               /* slices whose rest ran one job after the other on the calling
                             * thread, because they had clearly lost against one thread */
    int reconstructed;      /* records reconstructed, by the reconstruct job and the tails */
    int tail_records;       /* ... of which by the tails */
    int ended_by_position;  /* slices ended by the picture's end without end_of_slice_flag */
    int batch_allocations;  /* times the two batch buffers were allocated */
    int last_passes;        /* passes of the last slice */
    int last_results[4];    /* parse-side results of its first four passes */
    int64_t record_bytes;   /* bytes of the records of the batches the parse side finished */
} H264EnginePipelineStats;

/* Copies the counters; 0, or AVERROR(EINVAL) for a context without an engine. */
int ff_h264_engine_pipeline_stats(const AVCodecContext *avctx, H264EnginePipelineStats *stats);

/* Test counter: the pipelined decoder's blocks (an engine's batch buffers, its reconstructing
 * slice context) allocated and not yet freed, over every engine of the process. */
int ff_h264_engine_pipeline_blocks_live(void);

#endif /* AVCODEC_H264_ENGINE_H */
