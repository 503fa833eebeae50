/*
 * The old decoder entry points on FFmpeg 5.1.9 (see legacy_api.h).
 *
 * Each open builds a real AVCodecContext from the caller's context; the close frees it, so the
 * next open on the same caller's context starts from a new decoder state (5.1.9 cannot reopen a
 * closed AVCodecContext). What the caller's context keeps across a reopen (settings, threads, the
 * last picture size and time base) lives in the caller's context itself.
 */
#include "legacy_api.h"
#include "legacy_threads.h"
#include "libavcodec/h264_engine.h"
#include "libavcodec/h264_engine_threads.h"

#include <limits.h>
#include <string.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libavutil/rational.h>

/* The state of one open decoder (LegacyAVCodecContext.priv_data). */
typedef struct LegacyDecoder {
    AVCodecContext *avctx;  /* the real context; its opaque is the engine's state */
    AVFrame *pic;           /* receives each output picture before it moves to the caller */
} LegacyDecoder;

/* The 32-bit Windows calling convention promises a callee only 4-byte stack alignment, and the
 * thread that calls in belongs to whoever made it; FFmpeg keeps 16-byte aligned SIMD data on the
 * stack and realigns only at its own public entry points. Every entry point here that reaches
 * FFmpeg realigns the stack itself. */
#if defined(__i386__)
#define LEGACY_ENTRY __attribute__((force_align_arg_pointer))
#else
#define LEGACY_ENTRY
#endif

static const AVCodec *legacy_h264;

static void legacy_init_once(void)
{
    legacy_h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
    av_log_set_level(AV_LOG_QUIET); /* the library stays silent */
}

#ifdef _WIN32
static INIT_ONCE legacy_once = INIT_ONCE_STATIC_INIT;

static BOOL CALLBACK legacy_init_once_win32(PINIT_ONCE once, PVOID param, PVOID *context)
{
    (void)once;
    (void)param;
    (void)context;
    legacy_init_once();
    return TRUE;
}

static void legacy_run_once(void)
{
    InitOnceExecuteOnce(&legacy_once, legacy_init_once_win32, NULL, NULL);
}
#else
static pthread_once_t legacy_once = PTHREAD_ONCE_INIT;

static void legacy_run_once(void)
{
    pthread_once(&legacy_once, legacy_init_once);
}
#endif

LEGACY_ENTRY void legacy_avcodec_init(void)
{
    legacy_run_once();
}

LEGACY_ENTRY void legacy_avcodec_register_all(void)
{
    /* 5.1.9's codecs need no registration; this only makes sure the lookup has run. */
    legacy_run_once();
}

static int legacy_h264_init(LegacyAVCodecContext *ctx);
static int legacy_h264_decode(LegacyAVCodecContext *ctx, LegacyAVFrame *frame, int *got_picture,
                              const uint8_t *buf, int buf_size);
static int legacy_h264_close(LegacyAVCodecContext *ctx);
static void legacy_h264_flush(LegacyAVCodecContext *ctx);

static const LegacyAVCodec legacy_h264_codec = {
    .name   = "h264",
    .type   = 0,
    .id     = LEGACY_CODEC_ID_H264,
    .init   = legacy_h264_init,
    .decode = legacy_h264_decode,
    .close  = legacy_h264_close,
    .flush  = legacy_h264_flush,
};

LEGACY_ENTRY const LegacyAVCodec *legacy_avcodec_find_decoder(int id)
{
    legacy_avcodec_init();
    if (id != LEGACY_CODEC_ID_H264 || !legacy_h264)
        return NULL;
    return &legacy_h264_codec;
}

/* ---- memory ---------------------------------------------------------------------------- */

LEGACY_ENTRY void *legacy_av_malloc(size_t size)
{
    if (size >= LEGACY_MAX_ALLOC_SIZE)
        return NULL;
    return av_malloc(size ? size : 1);
}

LEGACY_ENTRY void *legacy_av_mallocz(size_t size)
{
    void *p = legacy_av_malloc(size);
    if (p)
        memset(p, 0, size);
    return p;
}

LEGACY_ENTRY void legacy_av_free(void *ptr)
{
    av_free(ptr);
}

LEGACY_ENTRY int legacy_av_reduce(int *dst_num, int *dst_den, int64_t num, int64_t den, int64_t max)
{
    return av_reduce(dst_num, dst_den, num, den, max);
}

/* ---- context and frame ----------------------------------------------------------------- */

LEGACY_ENTRY LegacyAVCodecContext *legacy_avcodec_alloc_context(void)
{
    LegacyAVCodecContext *ctx = legacy_av_mallocz(sizeof(*ctx));
    if (!ctx)
        return NULL;
    ctx->time_base = (LegacyAVRational){ 0, 1 };
    ctx->sample_aspect_ratio = (LegacyAVRational){ 0, 1 };
    ctx->thread_count = 1;
    ctx->pix_fmt = -1;
    return ctx;
}

LEGACY_ENTRY LegacyAVFrame *legacy_avcodec_alloc_frame(void)
{
    LegacyAVFrame *frame = legacy_av_mallocz(sizeof(*frame));
    if (!frame)
        return NULL;
    frame->pts = LEGACY_NOPTS_VALUE;
    frame->key_frame = 1;
    return frame;
}

static void legacy_release_picture(LegacyAVCodecContext *ctx)
{
    AVFrame *held = ctx->held_picture;
    av_frame_free(&held);
    ctx->held_picture = NULL;
}

/*
 * The worker pool on the real context. The engine calls avctx->execute with its jobs, and the
 * executor finds the pool in the engine's state, where the facade put it with the executor: the
 * engine's state is made and freed with the real context, so the pool's pointer lives exactly as
 * long as the context that uses it, and no field of FFmpeg's with another meaning is borrowed.
 */
static int legacy_avcodec_thread_execute(AVCodecContext *c, int (*func)(AVCodecContext *c2, void *arg),
                                         void *arg, int *ret, int count, int size)
{
    return legacy_threads_execute(ff_h264_engine_executor_data(c), c, func, arg, ret, count, size);
}

/* Its form for the pipelined decoder's passes: the last job on the calling thread. */
static int legacy_avcodec_thread_execute_here(AVCodecContext *c, int (*func)(AVCodecContext *c2, void *arg),
                                              void *arg, int *ret, int count, int size)
{
    return legacy_threads_execute_here(ff_h264_engine_executor_data(c), c, func, arg, ret, count, size);
}

/* Installs the pool's executor on the open decoder's real context, or puts the library's
 * default back when the context has no pool. */
static void legacy_install_executor(LegacyAVCodecContext *ctx)
{
    LegacyDecoder *dec = ctx->priv_data;
    if (!dec || !dec->avctx)
        return;
    ff_h264_engine_set_executor(dec->avctx, ctx->thread_opaque ? legacy_avcodec_thread_execute : NULL,
                                legacy_avcodec_thread_execute_here, ctx->thread_opaque);
}

LEGACY_ENTRY int legacy_avcodec_thread_init(LegacyAVCodecContext *ctx, int thread_count)
{
    LegacyThreadPool *pool = NULL;

    if (!ctx || ctx->priv_data)
        return -1;
    legacy_threads_stop(ctx->thread_opaque);
    ctx->thread_opaque = NULL;
    ctx->thread_count = thread_count < 1 ? 1 : thread_count;
    /* On failure nothing is left and the count stays: the decoder then runs its jobs one after
     * the other on the calling thread (the library's default executor). */
    if (legacy_threads_start(ctx->thread_count, &pool) < 0)
        return -1;
    ctx->thread_opaque = pool;
    return 0;
}

LEGACY_ENTRY void legacy_avcodec_thread_free(LegacyAVCodecContext *ctx)
{
    if (!ctx)
        return;
    if (ctx->thread_opaque) {
        LegacyThreadPool *pool = ctx->thread_opaque;
        ctx->thread_opaque = NULL;
        legacy_install_executor(ctx);
        legacy_threads_stop(pool);
    }
    legacy_release_picture(ctx);
}

/* ---- open and close -------------------------------------------------------------------- */

static void legacy_decoder_free(LegacyDecoder *dec)
{
    if (!dec)
        return;
    if (dec->avctx)
        ff_h264_engine_close(dec->avctx);
    avcodec_free_context(&dec->avctx);
    av_frame_free(&dec->pic);
    av_free(dec);
}

static int legacy_h264_init(LegacyAVCodecContext *ctx)
{
    LegacyDecoder *dec;
    AVCodecContext *avctx;
    H264EngineConfig cfg = {
        .sequence_header      = ctx->extradata,
        .sequence_header_size = ctx->extradata ? ctx->extradata_size : 0,
        .codec_tag            = ctx->codec_tag,
        .nal_length_size      = ctx->nal_length_size,
        .thread_count         = ctx->thread_count,
    };
    /* On one processor the two halves of a pipelined slice could only take turns. */
    const LegacyThreadPool *pool = ctx->thread_opaque;
    if (pool && pool->processors < 2)
        cfg.thread_count = 1;

    if (cfg.sequence_header_size < 0)
        return -1;
    dec = av_mallocz(sizeof(*dec));
    if (!dec)
        return -1;
    dec->avctx = avctx = avcodec_alloc_context3(legacy_h264);
    dec->pic = av_frame_alloc();
    if (!avctx || !dec->pic)
        goto fail;

    /* The engine drives the decoder one chunk per call. FFmpeg's own threads stay off (the
     * engine's pipeline has its own); the loop filter is off for every slice; pictures are
     * output from the first decodable one on (not from a recovery point) and cropped exactly, so
     * that data[] and width/height describe the same visible area. The sequence header is the
     * engine's to parse: the real context gets no extradata. The reordering depth comes from
     * the sequence parameter set, or where it says nothing from the level's picture buffer
     * (what strict compliance asks of the decoder): guessed from the pictures as they come, it
     * starts at 0, and every picture that arrives before a later one was output is dropped
     * (seven of the nine of a stream of two IDR groups with B pictures). */
    avctx->thread_count     = 1;
    avctx->skip_loop_filter = AVDISCARD_ALL;
    avctx->strict_std_compliance = FF_COMPLIANCE_STRICT;
    avctx->flags           |= AV_CODEC_FLAG_OUTPUT_CORRUPT | AV_CODEC_FLAG_UNALIGNED;
    avctx->flags2          |= AV_CODEC_FLAG2_CHUNKS;
    if (ctx->width > 0 && ctx->height > 0) {
        avctx->width  = ctx->width;
        avctx->height = ctx->height;
    }
    avctx->codec_tag = ctx->codec_tag;

    if (avcodec_open2(avctx, legacy_h264, NULL) < 0)
        goto fail;
    if (ff_h264_engine_open(avctx, &cfg) < 0)
        goto fail;

    ctx->priv_data = dec;
    ctx->codec = &legacy_h264_codec;
    legacy_install_executor(ctx);
    ctx->frame_number = 0;
    return 0;

fail:
    legacy_decoder_free(dec);
    return -1;
}

LEGACY_ENTRY int legacy_avcodec_open(LegacyAVCodecContext *ctx, const LegacyAVCodec *codec)
{
    if (!ctx || !codec || codec != &legacy_h264_codec || ctx->codec || ctx->priv_data)
        return -1;
    if (ctx->width < 0 || ctx->height < 0)
        return -1;
    return codec->init(ctx);
}

static int legacy_h264_close(LegacyAVCodecContext *ctx)
{
    if (!ctx)
        return 0;
    legacy_decoder_free(ctx->priv_data);
    ctx->priv_data = NULL;
    ctx->codec = NULL;
    return 0;
}

void legacy_avcodec_default_free_buffers(LegacyAVCodecContext *ctx)
{
    (void)ctx; /* the close has released the picture buffers already */
}

LEGACY_ENTRY int legacy_avcodec_close(LegacyAVCodecContext *ctx)
{
    if (!ctx || !ctx->codec)
        return 0;
    return ctx->codec->close(ctx);
}

LEGACY_ENTRY void legacy_avcodec_free_context(LegacyAVCodecContext **pctx)
{
    if (!pctx || !*pctx)
        return;
    legacy_avcodec_close(*pctx);
    legacy_avcodec_thread_free(*pctx);
    legacy_av_free(*pctx);
    *pctx = NULL;
}

/* ---- decoding -------------------------------------------------------------------------- */

static void legacy_h264_flush(LegacyAVCodecContext *ctx)
{
    LegacyDecoder *dec = ctx->priv_data;
    ff_h264_engine_flush(dec->avctx);
}

LEGACY_ENTRY void legacy_avcodec_flush_buffers(LegacyAVCodecContext *ctx)
{
    if (!ctx || !ctx->codec || !ctx->priv_data)
        return;
    ctx->codec->flush(ctx);
}

/* Copies what the decoder reports into the caller's context, once the decoder has set up a
 * stream (its pixel format is known): until then, after a reopen, the caller's context keeps the
 * size and time base that the decoder wrote last. */
static void legacy_export_context(LegacyAVCodecContext *ctx, const AVCodecContext *avctx)
{
    if (avctx->pix_fmt == AV_PIX_FMT_NONE)
        return;
    ctx->width  = avctx->width;
    ctx->height = avctx->height;
    if (avctx->framerate.num > 0 && avctx->framerate.den > 0)
        ctx->time_base = (LegacyAVRational){ avctx->framerate.den, avctx->framerate.num };
    else
        ctx->time_base = (LegacyAVRational){ 0, 1 };
    if (avctx->sample_aspect_ratio.num > 0 && avctx->sample_aspect_ratio.den > 0)
        ctx->sample_aspect_ratio = (LegacyAVRational){ avctx->sample_aspect_ratio.num,
                                                       avctx->sample_aspect_ratio.den };
    else
        ctx->sample_aspect_ratio = (LegacyAVRational){ 0, 1 };
    ctx->has_b_frames = avctx->has_b_frames;
    ctx->pix_fmt = avctx->pix_fmt == AV_PIX_FMT_NONE ? -1 : (int)avctx->pix_fmt;
}

/* The sample size and chroma layout of a picture in the library's pixel format (the H.264
 * decoder gives planar YUV, or planar GBR for 4:4:4 coded as RGB, which counts as 4:4:4). */
static void legacy_describe_layout(LegacyAVFrame *frame, int format)
{
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(format);

    frame->bit_depth = desc ? desc->comp[0].depth : 0;
    if (!desc || desc->nb_components < 3)
        frame->chroma_format = 0;
    else if (desc->log2_chroma_w == 1 && desc->log2_chroma_h == 1)
        frame->chroma_format = LEGACY_CHROMA_420;
    else if (desc->log2_chroma_w == 1 && desc->log2_chroma_h == 0)
        frame->chroma_format = LEGACY_CHROMA_422;
    else if (desc->log2_chroma_w == 0 && desc->log2_chroma_h == 0)
        frame->chroma_format = LEGACY_CHROMA_444;
    else
        frame->chroma_format = 0;
}

/* Hands the picture in dec->pic to the caller: the previous one is released now. */
static int legacy_output(LegacyAVCodecContext *ctx, LegacyDecoder *dec, LegacyAVFrame *frame)
{
    AVFrame *held = ctx->held_picture;
    if (!held) {
        held = av_frame_alloc();
        if (!held) {
            av_frame_unref(dec->pic);
            return -1;
        }
        ctx->held_picture = held;
    }
    av_frame_unref(held);
    av_frame_move_ref(held, dec->pic);

    for (int i = 0; i < 4; i++) {
        frame->data[i] = i < 3 ? held->data[i] : NULL;
        frame->linesize[i] = i < 3 ? held->linesize[i] : 0;
    }
    frame->key_frame = held->key_frame;
    frame->pict_type = (int)held->pict_type;
    frame->interlaced_frame = held->interlaced_frame;
    frame->top_field_first = held->top_field_first;
    frame->width = held->width;
    frame->height = held->height;
    legacy_describe_layout(frame, held->format);
    ctx->frame_number++;
    return 0;
}

static int legacy_h264_decode(LegacyAVCodecContext *ctx, LegacyAVFrame *frame, int *got_picture,
                              const uint8_t *buf, int buf_size)
{
    LegacyDecoder *dec = ctx->priv_data;
    AVCodecContext *avctx = dec->avctx;
    int got = 0, ret;

    avctx->flags2 = (avctx->flags2 & ~AV_CODEC_FLAG2_FAST) | (ctx->flags2 & AV_CODEC_FLAG2_FAST);
    ret = ff_h264_engine_decode(avctx, dec->pic, &got, buf, buf_size, ctx->hurry_up);
    legacy_export_context(ctx, avctx);
    if (ret < 0) {
        av_frame_unref(dec->pic);
        if (ret == FF_H264_ENGINE_NO_FREE_PICTURE)
            return LEGACY_FF_ERR_NO_FREE_PICTURE;
        if (ret == FF_H264_ENGINE_NO_FUTURE_REF)
            return LEGACY_FF_ERR_NO_FUTURE_REF;
        return -1;
    }
    if (got) {
        if (av_frame_apply_cropping(dec->pic, AV_FRAME_CROP_UNALIGNED) < 0) {
            dec->pic->crop_left = dec->pic->crop_right = 0;
            dec->pic->crop_top = dec->pic->crop_bottom = 0;
        }
        if (legacy_output(ctx, dec, frame) < 0)
            return -1;
        /* The size the caller reads is the size of the picture it got (a picture queued before
         * a size change keeps its own). */
        ctx->width  = frame->width;
        ctx->height = frame->height;
        *got_picture = 1;
    }
    return ret;
}

LEGACY_ENTRY int legacy_avcodec_decode_video(LegacyAVCodecContext *ctx, LegacyAVFrame *frame, int *got_picture,
                                const uint8_t *buf, int buf_size)
{
    if (got_picture)
        *got_picture = 0;
    if (!ctx || !frame || !got_picture || !ctx->codec || !ctx->priv_data || buf_size < 0 ||
        (buf_size > 0 && !buf))
        return -1;
    return ctx->codec->decode(ctx, frame, got_picture, buf, buf_size);
}

void *legacy_test_real_context(LegacyAVCodecContext *ctx)
{
    LegacyDecoder *dec = ctx ? ctx->priv_data : NULL;
    return dec && ctx->codec ? dec->avctx : NULL;
}

LEGACY_ENTRY int legacy_test_fill_picture_pool(LegacyAVCodecContext *ctx, int keep_free)
{
    LegacyDecoder *dec = ctx ? ctx->priv_data : NULL;
    int ret;

    if (!dec || !ctx->codec)
        return -1;
    ret = ff_h264_engine_fill_pool(dec->avctx, keep_free);
    return ret < 0 ? -1 : ret;
}
