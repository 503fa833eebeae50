/*
 * The decoder library as the filter calls it: the old libavcodec entry points (open, one NAL unit
 * per decode call, flush, the close sequence, the worker-thread calls) with their old context and
 * frame fields, carried on FFmpeg 5.1.9 and the project's H.264 engine.
 *
 * Naming. FFmpeg 5.1.9 still exports some of the old names (avcodec_find_decoder,
 * avcodec_flush_buffers, av_reduce, AVCodecContext, AVFrame ...) with other signatures and
 * layouts. So that both can live in one program:
 *  - in C every name here carries the prefix `legacy_` (functions), `Legacy` (types) or `LEGACY_`
 *    (constants);
 *  - in C++ the same declarations are also available under their old names in namespace `legacy`:
 *    `legacy::avcodec_open(ctx, codec)`, `legacy::AVCodecContext`, `legacy::FF_I_TYPE` ...
 *    A file that includes no FFmpeg header may write `using namespace legacy;` and read as the old
 *    API did.
 * This header includes no FFmpeg header.
 *
 * Results. Calls that can fail return 0 or more on success and a negative value on failure. The
 * decode call returns the number of bytes of the chunk it went through, or exactly one of
 * LEGACY_FF_ERR_NO_FREE_PICTURE (-99), LEGACY_FF_ERR_NO_FUTURE_REF (-88) or -1.
 *
 * Threads. One context is used by one thread at a time; the one-time initialisation and the codec
 * lookup may be called from any thread at any time.
 */
#ifndef KOV_VANTREL_ENGINE_LEGACY_API_H
#define KOV_VANTREL_ENGINE_LEGACY_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Codec ids as the filter passes them (only H.264 is known). */
#define LEGACY_CODEC_ID_NONE 0
#define LEGACY_CODEC_ID_H264 28

/* Picture types (AVFrame.pict_type). */
#define LEGACY_FF_I_TYPE  1
#define LEGACY_FF_P_TYPE  2
#define LEGACY_FF_B_TYPE  3
#define LEGACY_FF_S_TYPE  4
#define LEGACY_FF_SI_TYPE 5
#define LEGACY_FF_SP_TYPE 6

/* AVCodecContext.flags2 */
#define LEGACY_CODEC_FLAG2_FAST   0x00000001
#define LEGACY_CODEC_FLAG2_CHUNKS 0x00008000

/* Chroma layout of a decoded picture (AVFrame.chroma_format). A monochrome stream comes out as
 * 4:2:0 with neutral chroma planes. */
#define LEGACY_CHROMA_420 1
#define LEGACY_CHROMA_422 2
#define LEGACY_CHROMA_444 3

/* Decode results on which the caller bases its recovery. */
#define LEGACY_FF_ERR_NO_FUTURE_REF   (-88) /* a B slice has no short-term reference at or after it */
#define LEGACY_FF_ERR_NO_FREE_PICTURE (-99) /* a picture was to start and no slot was free */

/* Largest request the aligned allocator accepts is LEGACY_MAX_ALLOC_SIZE - 1 bytes. */
#define LEGACY_MAX_ALLOC_SIZE 0x7FFFFFF0u

/* AV_NOPTS_VALUE */
#define LEGACY_NOPTS_VALUE ((int64_t)UINT64_C(0x8000000000000000))

typedef struct LegacyAVRational {
    int num;
    int den;
} LegacyAVRational;

typedef struct LegacyAVCodecContext LegacyAVCodecContext;
typedef struct LegacyAVFrame LegacyAVFrame;

/* The codec record. Only `close` is meant to be called by the filter (the close sequence); the
 * other entries are what avcodec_open, avcodec_decode_video and avcodec_flush_buffers run. */
typedef struct LegacyAVCodec {
    const char *name;   /* "h264" */
    int type;           /* 0: video */
    int id;             /* LEGACY_CODEC_ID_H264 */
    int (*init)(LegacyAVCodecContext *ctx);
    int (*decode)(LegacyAVCodecContext *ctx, LegacyAVFrame *frame, int *got_picture,
                  const uint8_t *buf, int buf_size);
    int (*close)(LegacyAVCodecContext *ctx);
    void (*flush)(LegacyAVCodecContext *ctx);
} LegacyAVCodec;

/*
 * A decoded picture. The planes belong to the decoder: they stay valid until a later decode call
 * outputs the next picture, across flushes and reopens, and are released by
 * legacy_avcodec_thread_free or legacy_avcodec_free_context (whichever comes first). The record
 * itself holds no resource, so freeing it with legacy_av_free is enough.
 */
struct LegacyAVFrame {
    uint8_t *data[4];       /* Y, U, V planes (as bit_depth and chroma_format say); data[3] null */
    int linesize[4];        /* bytes per row of each plane */
    int key_frame;          /* 1 at allocation */
    int pict_type;          /* LEGACY_FF_*_TYPE of the picture */
    int64_t pts;            /* LEGACY_NOPTS_VALUE at allocation; the decoder does not set it */
    int interlaced_frame;   /* field pair or MBAFF frame (or picture timing says so) */
    int top_field_first;
    int width, height;      /* size of the planes' visible area */
    int bit_depth;          /* bits per sample of the planes (8: one byte each, else two) */
    int chroma_format;      /* LEGACY_CHROMA_* of the planes */
};

/*
 * The decoder context. Fields marked "in" are set by the caller before avcodec_open (or, where
 * said, before each decode call); "out" fields are written by the decoder after each decode call.
 * Everything after `codec` is the library's own.
 */
struct LegacyAVCodecContext {
    int width, height;          /* in: picture size (container cropping); out: cropped size */
    unsigned int codec_tag;     /* in: FourCC of the stream (length-prefixed input) */
    uint8_t *extradata;         /* in: AVC1 sequence header (2-byte lengths), caller-owned */
    int extradata_size;         /* in */
    int nal_length_size;        /* in: length-field size of length-prefixed input (0 means 4) */
    int flags;                  /* in: unused by H.264 */
    int flags2;                 /* in: LEGACY_CODEC_FLAG2_CHUNKS | LEGACY_CODEC_FLAG2_FAST */
    int hurry_up;               /* in, before each decode call: 0, 1, 2 ... */
    int skip_frame;             /* in: unused (kept at 0) */
    int idct_algo;              /* in: 0 */
    int debug_mv;               /* in: 0 */
    int thread_count;           /* set by legacy_avcodec_thread_init */
    LegacyAVRational time_base;           /* out: 2 * num_units_in_tick / time_scale, or 0/1 */
    LegacyAVRational sample_aspect_ratio; /* out: 0/1 when the stream carries none */
    int has_b_frames;           /* out: reordering depth */
    int pix_fmt;                /* out: 0 (yuv420p) once a picture size is known, else -1 */
    int frame_number;           /* out: pictures output since open */

    const LegacyAVCodec *codec; /* set by avcodec_open, cleared by the close sequence */
    void *priv_data;            /* the open decoder's state (avcodec_open .. close) */
    void *thread_opaque;        /* the worker pool (thread_init .. thread_free) */
    void *held_picture;         /* the reference behind the last output picture */
};

/* One-time initialisation; both may be called any number of times from any thread. */
void legacy_avcodec_init(void);
void legacy_avcodec_register_all(void);

/* The H.264 decoder record for LEGACY_CODEC_ID_H264, else null. */
const LegacyAVCodec *legacy_avcodec_find_decoder(int id);

/* A context with the defaults (time_base 0/1, sample_aspect_ratio 0/1, thread_count 1, the rest
 * 0); null when memory is short. Free it with legacy_avcodec_free_context, or, after the close
 * sequence and legacy_avcodec_thread_free, with legacy_av_free. */
LegacyAVCodecContext *legacy_avcodec_alloc_context(void);

/* Sets thread_count (a count below 1 counts as 1) and starts that many worker threads (at most
 * 8), whose executor the decoder uses from its next open on. 0 when every worker runs; -1 when
 * they cannot be made (nothing is left; thread_count keeps the count, and the decoder runs its
 * jobs one after the other on the calling thread), for a count above 8, or on an open context.
 * A context that already has workers has them replaced. */
int legacy_avcodec_thread_init(LegacyAVCodecContext *ctx, int thread_count);
/* Stops and removes the worker threads (an open decoder goes on without them) and releases the
 * last output picture. thread_count keeps its value. Safe on a context without threads. */
void legacy_avcodec_thread_free(LegacyAVCodecContext *ctx);

/* A zeroed frame record with pts LEGACY_NOPTS_VALUE and key_frame 1; null when memory is short. */
LegacyAVFrame *legacy_avcodec_alloc_frame(void);

/* Opens the decoder. 0 on success; negative (nothing opened) for a null argument, a codec that is
 * not ours, a context already open, a length size other than 1 to 4 in length-prefixed mode, or a
 * failure of the library. */
int legacy_avcodec_open(LegacyAVCodecContext *ctx, const LegacyAVCodec *codec);

/* Decodes one chunk (normally one NAL unit; 8 readable bytes must follow it). Sets *got_picture
 * to non-zero when `frame` received a picture. buf_size 0 drains one held picture. On a context
 * that is not open, or with a null argument, returns -1 and no picture. */
int legacy_avcodec_decode_video(LegacyAVCodecContext *ctx, LegacyAVFrame *frame, int *got_picture,
                                const uint8_t *buf, int buf_size);

/* Drops held pictures and references; predicted slices are refused until an intra slice. No-op on
 * a context that is not open. */
void legacy_avcodec_flush_buffers(LegacyAVCodecContext *ctx);

/* The rest of the close sequence after codec->close: both are no-ops left for the old call order,
 * since codec->close already frees everything the open made (priv_data is null afterwards). */
void legacy_avcodec_default_free_buffers(LegacyAVCodecContext *ctx);

/* The whole close sequence in one call: codec->close if open. 0. */
int legacy_avcodec_close(LegacyAVCodecContext *ctx);

/* Closes if open, stops the threads, releases the last picture and frees the context; *ctx null. */
void legacy_avcodec_free_context(LegacyAVCodecContext **ctx);

/* Test hook: the open decoder's FFmpeg AVCodecContext, or null. */
void *legacy_test_real_context(LegacyAVCodecContext *ctx);

/* Test hook: holds every free picture slot of the open decoder but `keep_free` with a picture
 * that only a flush or close releases. Returns the number of slots it filled, or -1. */
int legacy_test_fill_picture_pool(LegacyAVCodecContext *ctx, int keep_free);

/* libavutil's reduction of num/den to terms of at most max; 1 when exact. */
int legacy_av_reduce(int *dst_num, int *dst_den, int64_t num, int64_t den, int64_t max);

/* 16-byte (or better) aligned allocation; refuses requests of LEGACY_MAX_ALLOC_SIZE bytes or more
 * (null). legacy_av_mallocz zero-fills. legacy_av_free(null) is a no-op. */
void *legacy_av_malloc(size_t size);
void *legacy_av_mallocz(size_t size);
void legacy_av_free(void *ptr);

#ifdef __cplusplus
} /* extern "C" */

namespace legacy {

using AVRational = ::LegacyAVRational;
using AVCodec = ::LegacyAVCodec;
using AVCodecContext = ::LegacyAVCodecContext;
using AVFrame = ::LegacyAVFrame;

enum CodecID { CODEC_ID_NONE = LEGACY_CODEC_ID_NONE, CODEC_ID_H264 = LEGACY_CODEC_ID_H264 };

constexpr int FF_I_TYPE = LEGACY_FF_I_TYPE;
constexpr int FF_P_TYPE = LEGACY_FF_P_TYPE;
constexpr int FF_B_TYPE = LEGACY_FF_B_TYPE;
constexpr int FF_S_TYPE = LEGACY_FF_S_TYPE;
constexpr int FF_SI_TYPE = LEGACY_FF_SI_TYPE;
constexpr int FF_SP_TYPE = LEGACY_FF_SP_TYPE;
constexpr int CHROMA_420 = LEGACY_CHROMA_420;
constexpr int CHROMA_422 = LEGACY_CHROMA_422;
constexpr int CHROMA_444 = LEGACY_CHROMA_444;
constexpr int CODEC_FLAG2_FAST = LEGACY_CODEC_FLAG2_FAST;
constexpr int CODEC_FLAG2_CHUNKS = LEGACY_CODEC_FLAG2_CHUNKS;
constexpr int FF_ERR_NO_FUTURE_REF = LEGACY_FF_ERR_NO_FUTURE_REF;
constexpr int FF_ERR_NO_FREE_PICTURE = LEGACY_FF_ERR_NO_FREE_PICTURE;
constexpr int64_t AV_NOPTS_VALUE = LEGACY_NOPTS_VALUE;
constexpr size_t MAX_ALLOC_SIZE = LEGACY_MAX_ALLOC_SIZE;

inline void avcodec_init() { ::legacy_avcodec_init(); }
inline void avcodec_register_all() { ::legacy_avcodec_register_all(); }
inline const AVCodec *avcodec_find_decoder(CodecID id) { return ::legacy_avcodec_find_decoder(id); }
inline AVCodecContext *avcodec_alloc_context() { return ::legacy_avcodec_alloc_context(); }
inline int avcodec_thread_init(AVCodecContext *c, int n) { return ::legacy_avcodec_thread_init(c, n); }
inline void avcodec_thread_free(AVCodecContext *c) { ::legacy_avcodec_thread_free(c); }
inline AVFrame *avcodec_alloc_frame() { return ::legacy_avcodec_alloc_frame(); }
inline int avcodec_open(AVCodecContext *c, const AVCodec *codec) { return ::legacy_avcodec_open(c, codec); }
inline int avcodec_decode_video(AVCodecContext *c, AVFrame *f, int *got, const uint8_t *buf, int size)
{
    return ::legacy_avcodec_decode_video(c, f, got, buf, size);
}
inline void avcodec_flush_buffers(AVCodecContext *c) { ::legacy_avcodec_flush_buffers(c); }
inline void avcodec_default_free_buffers(AVCodecContext *c) { ::legacy_avcodec_default_free_buffers(c); }
inline int avcodec_close(AVCodecContext *c) { return ::legacy_avcodec_close(c); }
inline void avcodec_free_context(AVCodecContext **c) { ::legacy_avcodec_free_context(c); }
inline int av_reduce(int *dn, int *dd, int64_t num, int64_t den, int64_t max)
{
    return ::legacy_av_reduce(dn, dd, num, den, max);
}
inline void *av_malloc(size_t size) { return ::legacy_av_malloc(size); }
inline void *av_mallocz(size_t size) { return ::legacy_av_mallocz(size); }
inline void av_free(void *ptr) { ::legacy_av_free(ptr); }

} // namespace legacy
#endif /* __cplusplus */

#endif /* KOV_VANTREL_ENGINE_LEGACY_API_H */
