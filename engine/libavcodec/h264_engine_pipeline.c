/*
 * The pipelined CABAC slice decoder: one slice's work split between two slice contexts and two
 * jobs of AVCodecContext.execute. Job 0 (slice_ctx[0], where the header was parsed) entropy-
 * decodes macroblocks with ff_h264_decode_mb_cabac and stores each as an MbRecord into one batch
 * buffer; job 1 (the engine's own slice context) restores the records of the previous batch and
 * reconstructs them with ff_h264_hl_decode_mb. The calling thread runs one executor call per
 * batch of MB_BATCH_SIZE records, reconstructs the last batch itself (the tail) and reports the
 * slice to error concealment.
 *
 * The two jobs of a pass share nothing that either writes (the loop filter is off, each context
 * has its own scratch buffers, the reconstructing context never uses the ring buffers), so an
 * executor that runs them one after the other gives the same pictures.
 */
#include <string.h>

#include "config_components.h"

#include "libavutil/common.h"
#include "libavutil/mem.h"
#if ARCH_X86
#include "libavutil/x86/cpu.h"
#endif

#include "avcodec.h"
#include "cabac.h"
#include "cabac_functions.h"
#include "error_resilience.h"
#include "h264dec.h"
#include "h264_ps.h"
#include "h264_engine_internal.h"
#include "h264_engine_mbrecord.h"

/* Over-read of the CABAC reader beyond the slice data that still counts as a good macroblock. */
#define PIPELINE_MAX_OVERREAD 2

typedef int (*PipelineJob)(AVCodecContext *avctx, void *arg);

/*
 * A record crosses between two processors in every pass: the parse side writes it on one, the
 * reconstruct side reads it on the other a pass later, and the parse side writes the same lines
 * again two passes later. Each of those lines then costs the writer an ownership request to the
 * other processor's cache, and each read a transfer from it; taken one at a time, when the store
 * or the load comes, they would double the parse side's time on short macroblocks. So both sides
 * ask for the lines of the next record ahead (the parse side with PREFETCHW, which takes them for
 * writing, where the processor has it): its first RECORD_AHEAD_LINES lines, which most macroblocks
 * fill (the header, the motion indices or intra modes, both lists' motion vectors, the luma DC
 * and the first luma coefficients). Fetching every coefficient line as well costs more than it
 * saves (measured with bench/engine/pipeline_bench).
 */
#define RECORD_AHEAD_LINES 6

/* Leaf 0x80000001's ECX bit 8 (PRFCHW, "3DNowPrefetch"), through libavutil's CPUID. */
static int has_prefetchw(void)
{
#if ARCH_X86 && HAVE_X86ASM && HAVE_INLINE_ASM
    int max_ext, ebx, ecx, edx;

    ff_cpu_cpuid(0x80000000, &max_ext, &ebx, &ecx, &edx);
    if ((unsigned)max_ext < 0x80000001)
        return 0;
    ff_cpu_cpuid(0x80000001, &max_ext, &ebx, &ecx, &edx);
    return (ecx >> 8) & 1;
#else
    return 0;
#endif
}

static av_always_inline void prefetch_record_for_writing(const H264Engine *e, const MbRecord *rec)
{
#if ARCH_X86 && HAVE_INLINE_ASM
    if (e->mb_batch_prefetchw)
        for (int l = 0; l < RECORD_AHEAD_LINES; l++)
            __asm__ volatile("prefetchw %0" :: "m"(((const uint8_t *)rec)[64 * l]));
#endif
}

static av_always_inline void prefetch_record_for_reading(const MbRecord *rec)
{
    for (int l = 0; l < RECORD_AHEAD_LINES; l++)
        __builtin_prefetch((const uint8_t *)rec + 64 * l, 0, 3);
}

static void pipeline_er_add_slice(const H264Context *h, H264SliceContext *sl, int endx, int endy,
                                  int status)
{
#if CONFIG_ERROR_RESILIENCE
    if (h->enable_er)
        ff_er_add_slice(sl->er, sl->resync_mb_x, sl->resync_mb_y, endx, endy, status);
#endif
}

static int pipeline_overread(const H264SliceContext *sl)
{
    return sl->cabac.bytestream > sl->cabac.bytestream_end + PIPELINE_MAX_OVERREAD;
}

/* Reconstruct side: the records of the buffer the parse side does not fill in this pass. */
static int reconstruct_batch(const H264Engine *e, const H264Context *h, H264SliceContext *sl)
{
    const MbRecord *batch = e->mb_batch[!e->mb_batch_toggle];
    const int count = e->mb_batch_count;

    for (int i = 0; i < count; i++) {
        if (i + 1 < count)
            prefetch_record_for_reading(&batch[i + 1]);
        ff_h264_hl_decode_mb(h, ff_h264_engine_restore_mb_record(sl, &batch[i]));
    }
    return 0;
}

/*
 * Parse side in a frame picture without MBAFF, one macroblock per step. Returns -1 for a damaged
 * macroblock (reported to error concealment), 0 for a full batch, else the records stored when
 * the slice ended. end_of_slice_flag is read after the error checks and the advance, so a slice
 * whose last macroblock fills the batch ends here, with no empty pass after it.
 */
static int parse_batch(H264Engine *e, const H264Context *h, H264SliceContext *sl)
{
    MbRecord *batch = e->mb_batch[e->mb_batch_toggle];

    for (int k = 0;;) {
        int ret, eos;
        if (k + 1 < MB_BATCH_SIZE)
            prefetch_record_for_writing(e, &batch[k + 1]);
        ret = ff_h264_decode_mb_cabac(h, sl);

        if (ret < 0 || pipeline_overread(sl)) {
            pipeline_er_add_slice(h, sl, sl->mb_x, sl->mb_y, ER_MB_ERROR);
            return -1;
        }
        ff_h264_engine_save_mb_record(sl, &batch[k++], h->cur_pic.mb_type[sl->mb_xy]);

        if (++sl->mb_x >= h->mb_width) {
            sl->mb_x = 0;
            sl->mb_y++;
        }
        eos = get_cabac_terminate(&sl->cabac);
        if (eos || sl->mb_y >= h->mb_height) {
            e->pipe_eos = eos;
            return k;
        }
        if (k == MB_BATCH_SIZE)
            return 0;
    }
}

/*
 * Parse side in an MBAFF frame (a macroblock pair per step, so a batch holds 64 pairs) or a field
 * picture (one macroblock per step); rows advance by two. The field decoding flag of a pair row
 * is predicted from the pair above, as the library's slice decoder does, since a skipped pair
 * takes it from there. Results as parse_batch.
 */
static int parse_batch_mbaff(H264Engine *e, const H264Context *h, H264SliceContext *sl)
{
    MbRecord *batch = e->mb_batch[e->mb_batch_toggle];

    for (int k = 0;;) {
        int ret, eos;
        /* (A pair writes two records.) */
        for (int n = k + 1; n < k + 3 && n < MB_BATCH_SIZE; n++)
            prefetch_record_for_writing(e, &batch[n]);
        ret = ff_h264_decode_mb_cabac(h, sl);

        if (ret >= 0)
            ff_h264_engine_save_mb_record(sl, &batch[k++], h->cur_pic.mb_type[sl->mb_xy]);
        if (ret >= 0 && FRAME_MBAFF(h)) {
            sl->mb_y++;
            ret = ff_h264_decode_mb_cabac(h, sl);
            if (ret >= 0)
                ff_h264_engine_save_mb_record(sl, &batch[k++], h->cur_pic.mb_type[sl->mb_xy]);
            sl->mb_y--;
        }
        if (ret < 0 || pipeline_overread(sl)) {
            pipeline_er_add_slice(h, sl, sl->mb_x, sl->mb_y, ER_MB_ERROR);
            return -1;
        }

        if (++sl->mb_x >= h->mb_width) {
            sl->mb_x = 0;
            sl->mb_y += 2;
            if (FRAME_MBAFF(h) && sl->mb_y < h->mb_height)
                ff_h264_engine_predict_field_decoding_flag(h, sl);
        }
        eos = get_cabac_terminate(&sl->cabac);
        if (eos || sl->mb_y >= h->mb_height) {
            e->pipe_eos = eos;
            return k;
        }
        if (k >= MB_BATCH_SIZE)
            return 0;
    }
}

/* A job: job i gets the address of entry i of the driver's argument array. The main context
 * parses, the other one reconstructs. */
static int pipeline_job(AVCodecContext *avctx, void *arg, int mbaff)
{
    H264Context *h = avctx->priv_data;
    H264Engine *e = avctx->opaque;
    H264SliceContext *sl = *(H264SliceContext **)arg;

    if (sl == &h->slice_ctx[0])
        return mbaff ? parse_batch_mbaff(e, h, sl) : parse_batch(e, h, sl);
    return reconstruct_batch(e, h, sl);
}

static int cabac_pipeline_worker(AVCodecContext *avctx, void *arg)
{
    return pipeline_job(avctx, arg, 0);
}

static int cabac_pipeline_worker_mbaff(AVCodecContext *avctx, void *arg)
{
    return pipeline_job(avctx, arg, 1);
}

/* The batch buffers and the reconstructing context, made at the first pipelined slice. */
static int pipeline_alloc(H264Engine *e, H264Context *h)
{
    if (!e->mb_batch_alloc) {
        /* Both buffers in one block, each on a cache line boundary (records are whole lines). */
        uint8_t *p = av_malloc(2 * MB_BATCH_SIZE * sizeof(MbRecord) + 63);
        if (!p)
            return AVERROR(ENOMEM);
        e->mb_batch_alloc = p;
        p += -(uintptr_t)p & 63;
        e->mb_batch[0] = (MbRecord *)p;
        e->mb_batch[1] = e->mb_batch[0] + MB_BATCH_SIZE;
        e->mb_batch_prefetchw = has_prefetchw();
        e->stats.batch_allocations++;
    }
    if (!e->pipe_sl) {
        e->pipe_sl = av_mallocz(sizeof(*e->pipe_sl));
        if (!e->pipe_sl)
            return AVERROR(ENOMEM);
        e->pipe_sl->h264 = h;
        e->pipe_sl->er = &h->er;
    }
    return 0;
}

void ff_h264_engine_pipeline_free(H264Engine *e)
{
    H264SliceContext *sl = e->pipe_sl;

    av_freep(&e->mb_batch_alloc);
    e->mb_batch[0] = e->mb_batch[1] = NULL;
    if (sl) {
        av_freep(&sl->bipred_scratchpad);
        av_freep(&sl->edge_emu_buffer);
        av_freep(&sl->top_borders[0]);
        av_freep(&sl->top_borders[1]);
        av_freep(&e->pipe_sl);
    }
}

/*
 * What the library's slice decoder sets up before its macroblock loop, for both contexts (the
 * main one also reconstructs when error concealment runs at the picture's end), then the slice
 * clone and the CABAC start on the main context.
 */
static int pipeline_start(H264Engine *e, H264Context *h)
{
    H264SliceContext *sl = &h->slice_ctx[0];
    H264SliceContext *rsl;
    int ret;

    if (sl->mb_y >= h->mb_height || sl->mb_x >= h->mb_width)
        return AVERROR_INVALIDDATA;
    sl->linesize = h->cur_pic_ptr->f->linesize[0];
    sl->uvlinesize = h->cur_pic_ptr->f->linesize[1];
    if ((ret = ff_h264_engine_alloc_scratch_buffers(sl, sl->linesize)) < 0)
        return ret;
    sl->mb_skip_run = -1;
    sl->is_complex = FRAME_MBAFF(h) || h->picture_structure != PICT_FRAME ||
                     (CONFIG_GRAY && (h->flags & AV_CODEC_FLAG_GRAY));

    if ((ret = pipeline_alloc(e, h)) < 0)
        return ret;
    rsl = e->pipe_sl;
    ff_h264_engine_clone_slice(rsl, sl);
    if ((ret = ff_h264_engine_alloc_scratch_buffers(rsl, rsl->linesize)) < 0)
        return ret;

    /* A slice that does not follow a finished one marks the picture as damaged. */
    if (h->picture_structure == PICT_FRAME && sl->er->error_status_table) {
        int start = av_clip(sl->resync_mb_x + sl->resync_mb_y * h->mb_width, 0, h->mb_num - 1);
        if (start) {
            int prev = sl->er->error_status_table[sl->er->mb_index2xy[start - 1]] & ~VP_START;
            if (prev != (ER_MV_END | ER_DC_END | ER_AC_END))
                sl->er->error_occurred = 1;
        }
    }

    align_get_bits(&sl->gb);
    ret = ff_init_cabac_decoder(&sl->cabac, sl->gb.buffer + get_bits_count(&sl->gb) / 8,
                                (get_bits_left(&sl->gb) + 7) / 8);
    if (ret < 0)
        return ret;
    ff_h264_init_cabac_states(h, sl);
    return 0;
}

/* Passes until the parse side ends the slice, then the tail and the end report. */
static int pipeline_drive(H264Engine *e, H264Context *h, AVCodecContext *avctx, PipelineJob job)
{
    H264SliceContext *sl = &h->slice_ctx[0];
    H264SliceContext *args[2];
    H264EnginePipelineStats *st = &e->stats;
    const MbRecord *batch;
    int rets[2], n, passes = 0;

    st->slices++;
    st->last_passes = 0;
    if (pipeline_start(e, h) < 0) {
        st->failed++;
        return -1;
    }
    args[0] = sl;
    args[1] = e->pipe_sl;

    e->mb_batch_count = 0;
    for (;;) {
        rets[0] = rets[1] = -1;
        avctx->execute(avctx, job, args, rets, 2, sizeof(args[0]));
        e->mb_batch_toggle = !e->mb_batch_toggle;

        if (passes < FF_ARRAY_ELEMS(st->last_results))
            st->last_results[passes] = rets[0];
        st->last_passes = ++passes;
        st->passes++;
        st->reconstructed += e->mb_batch_count;

        n = rets[0];
        /* A job the executor's fault guard stopped, or a result no parse side gives. */
        if (n < 0 || n > MB_BATCH_SIZE || rets[1] < 0) {
            st->failed++;
            return -1;
        }
        if (n > 0)
            break;
        e->mb_batch_count = MB_BATCH_SIZE;
    }

    batch = e->mb_batch[!e->mb_batch_toggle];
    for (int i = 0; i < n; i++)
        ff_h264_hl_decode_mb(h, ff_h264_engine_restore_mb_record(e->pipe_sl, &batch[i]));
    st->reconstructed += n;
    st->tail_records += n;
    st->ended_by_position += !e->pipe_eos;

    pipeline_er_add_slice(h, sl, sl->mb_x - 1, sl->mb_y, ER_MB_END);
    return 0;
}

/* Frame pictures without MBAFF. */
static int decode_slice_pipelined(H264Engine *e, H264Context *h, AVCodecContext *avctx)
{
    return pipeline_drive(e, h, avctx, cabac_pipeline_worker);
}

/* MBAFF frames, top and bottom fields. */
static int decode_slice_pipelined_mbaff(H264Engine *e, H264Context *h, AVCodecContext *avctx)
{
    e->stats.mbaff_slices++;
    return pipeline_drive(e, h, avctx, cabac_pipeline_worker_mbaff);
}

int ff_h264_engine_execute_slice(H264Engine *e, H264Context *h)
{
    AVCodecContext *avctx = h->avctx;
    H264SliceContext *sl = &h->slice_ctx[0];
    int ret;

    if (e->thread_count < 2 || h->nb_slice_ctx_queued != 1 || avctx->hwaccel ||
        !h->ps.pps->cabac || h->pixel_shift || h->ps.sps->chroma_format_idc != 1 ||
        sl->deblocking_filter)
        return ff_h264_execute_decode_slices(h);
    /* Where the pipeline costs more than it saves, the library's way (the same pictures). */
    if (!ff_h264_engine_pipeline_now(e, h))
        return ff_h264_engine_slice_done(e, h, ff_h264_execute_decode_slices(h));

    if (!FRAME_MBAFF(h) && h->picture_structure == PICT_FRAME)
        ret = decode_slice_pipelined(e, h, avctx);
    else
        ret = decode_slice_pipelined_mbaff(e, h, avctx);

    /* As after the library's slice decoding: the picture's progress is the slice's position. */
    h->mb_y = sl->mb_y;
    h->nb_slice_ctx_queued = 0;
    return ff_h264_engine_slice_done(e, h, ret);
}

int ff_h264_engine_pipeline_stats(const AVCodecContext *avctx, H264EnginePipelineStats *stats)
{
    const H264Engine *e = avctx ? avctx->opaque : NULL;

    if (!e || !stats)
        return AVERROR(EINVAL);
    *stats = e->stats;
    return 0;
}
