/*
 * The pipelined CABAC slice decoder: one slice's work split between two slice contexts and two
 * jobs of AVCodecContext.execute. Job 0 (slice_ctx[0], where the header was parsed) entropy-
 * decodes macroblocks with ff_h264_decode_mb_cabac and stores each as an MbRecord into one batch
 * buffer; job 1 (the engine's own slice context) restores the records of the previous batch and
 * reconstructs them with ff_h264_hl_decode_mb. The calling thread runs one executor call per
 * batch of MB_BATCH_SIZE records, reconstructs the last batch itself (the tail) and reports the
 * slice to error concealment. With the worker pool the parse job runs on a worker and the
 * reconstruct job on the calling thread (the executor's form for the passes): the pictures are
 * then written by the thread that reads them out of the decoder, and only the records cross
 * between processors.
 *
 * The two jobs of a pass share nothing that either writes (the loop filter is off; each context
 * has its own scratch and edge buffers; the parse side writes only the batch buffer the toggle
 * names, the reconstruct side reads only the other), so an executor that runs them one after the
 * other, in either order, gives the same pictures.
 */
#include <stdatomic.h>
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

/* Over-read of the CABAC reader beyond the slice data that still counts as a good macroblock:
 * the library's slice decoder's limit, so that the thread count never changes which damaged
 * slices fail. */
#define PIPELINE_MAX_OVERREAD 4

typedef int (*PipelineJob)(AVCodecContext *avctx, void *arg);

/*
 * A record crosses between two processors in every pass: the parse side writes it on one, the
 * reconstruct side reads it on the other a pass later, and the parse side writes the same lines
 * again two passes later. Each of those lines then costs the writer an ownership request to the
 * other processor's cache, and each read a transfer from it; taken one at a time, when the store
 * or the load comes, they would double the parse side's time on short macroblocks. So both sides
 * keep the next RECORD_AHEAD_LINES lines of the batch on their way (the parse side with
 * PREFETCHW, which takes them for writing, where the processor has it), a few records ahead of
 * the one at hand, never past the end of their own buffer (the other side works in the other).
 */
#define RECORD_AHEAD_LINES 6

/*
 * Two tables of the picture that the parse side writes macroblock by macroblock have their lines
 * in the calling thread's cache: the macroblock types, which the reconstruct side reads
 * (ff_h264_hl_decode_mb takes the type from the table; the table comes from a pool, so its lines
 * still lie there from an earlier picture), and the slice table, which the picture's start clears
 * on the calling thread. Each first store into such a line waits for the other copy to be taken
 * back: one line per 16 and per 32 macroblocks, which measured about a tenth of the parse side's
 * time on processors far from each other. So the parse side takes the lines of both tables
 * TABLES_AHEAD_MBS macroblocks ahead of the one at hand for writing. (The reconstruct side must
 * not read ahead in the types: past the end of its batch it would take lines that the parse side
 * is writing.)
 */
#define TABLES_AHEAD_MBS (3 * 64 / (int)sizeof(uint32_t))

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

/* Asks for the lines from `ahead` up to RECORD_AHEAD_LINES past `at` (not past `end`); returns
 * the first line not asked for yet. */
static av_always_inline const uint8_t *prefetch_for_writing(const H264Engine *e, const uint8_t *ahead,
                                                            const MbRecord *at, const uint8_t *end)
{
#if ARCH_X86 && HAVE_INLINE_ASM
    const uint8_t *to = FFMIN((const uint8_t *)at + 64 * RECORD_AHEAD_LINES, end);

    if (e->mb_batch_prefetchw)
        for (; ahead < to; ahead += 64)
            __asm__ volatile("prefetchw %0" :: "m"(*ahead));
#endif
    return ahead;
}

static av_always_inline void prefetch_tables_for_writing(const H264Engine *e, const H264Context *h,
                                                         int mb_xy)
{
#if ARCH_X86 && HAVE_INLINE_ASM
    if (e->mb_batch_prefetchw) {
        __asm__ volatile("prefetchw %0" :: "m"(h->cur_pic.mb_type[mb_xy + TABLES_AHEAD_MBS]));
        __asm__ volatile("prefetchw %0" :: "m"(h->slice_table[mb_xy + TABLES_AHEAD_MBS]));
    }
#endif
}

static av_always_inline const uint8_t *prefetch_for_reading(const uint8_t *ahead, const MbRecord *at,
                                                            const uint8_t *end)
{
    const uint8_t *to = FFMIN((const uint8_t *)at + 64 * RECORD_AHEAD_LINES, end);

    for (; ahead < to; ahead += 64)
        __builtin_prefetch(ahead, 0, 3);
    return ahead;
}

static void pipeline_er_add_slice(const H264Context *h, H264SliceContext *sl, int endx, int endy,
                                  int status)
{
#if CONFIG_ERROR_RESILIENCE
    if (h->enable_er)
        ff_er_add_slice(sl->er, sl->resync_mb_x, sl->resync_mb_y, endx, endy, status);
#endif
}

/* Reconstruct side: the records of the buffer the parse side does not fill in this pass. */
static int reconstruct_batch(const H264Engine *e, const H264Context *h, H264SliceContext *sl)
{
    const MbRecord *rec = e->mb_batch[!e->mb_batch_toggle];
    const uint8_t *ahead = (const uint8_t *)rec, *end = ahead + MB_BATCH_BYTES;
    const int count = e->mb_batch_count;

    for (int i = 0; i < count; i++) {
        ahead = prefetch_for_reading(ahead, rec, end);
        ff_h264_hl_decode_mb(h, ff_h264_engine_restore_mb_record(sl, rec));
        rec = ff_h264_engine_next_mb_record(rec);
    }
    return 0;
}

/*
 * Parse side: fills the buffer the toggle names, one step at a time. A step is one macroblock in
 * a frame picture (rows advance by one) and in a field picture (by two: the next row of the same
 * field), and a macroblock pair in an MBAFF frame (by two; a batch then holds 64 pairs, since 128
 * is even no pair straddles two batches). Returns -1 for a damaged macroblock (reported to error
 * concealment), 0 for a full batch, else the records stored when the slice ended.
 *
 * The checks of a step are the library's slice decoder's, in its order, so that a damaged slice
 * fails or decodes alike with one thread and two: end_of_slice_flag is read right after the
 * macroblocks, a reading more than PIPELINE_MAX_OVERREAD bytes past the slice data fails the
 * step only then, and the slice ends by the flag or by the position after the advance. Two of
 * its checks have no counterpart here: the one for a slice running into the next (a slice alone
 * in its call ends at the picture's end first) and the FF_BUG_TRUNCATED variant, which ends a
 * slice at a smaller over-read (the engine never asks for that workaround). The end test comes
 * before the batch-full test, so a slice whose last macroblock fills the batch ends here, with no
 * empty pass after it.
 */
static av_always_inline int parse_batch(H264Engine *e, const H264Context *h, H264SliceContext *sl,
                                        int pairs, int row_step)
{
    MbRecord *const batch = e->mb_batch[e->parse_toggle], *rec = batch;
    const uint8_t *ahead = (const uint8_t *)batch, *end = ahead + MB_BATCH_BYTES;

    for (int k = 0;;) {
        int ret, eos;
        ahead = prefetch_for_writing(e, ahead, rec, end);
        prefetch_tables_for_writing(e, h, sl->mb_xy);
        if (pairs)
            prefetch_tables_for_writing(e, h, sl->mb_xy + h->mb_stride);
        ret = ff_h264_decode_mb_cabac(h, sl);
        if (ret >= 0) {
            rec = ff_h264_engine_save_mb_record(sl, rec, h->cur_pic.mb_type[sl->mb_xy]);
            k++;
        }
        if (ret >= 0 && pairs) {
            /* The bottom macroblock of the pair. */
            sl->mb_y++;
            ret = ff_h264_decode_mb_cabac(h, sl);
            if (ret >= 0) {
                rec = ff_h264_engine_save_mb_record(sl, rec, h->cur_pic.mb_type[sl->mb_xy]);
                k++;
            }
            sl->mb_y--;
        }
        eos = get_cabac_terminate(&sl->cabac);

        if (ret < 0 || sl->cabac.bytestream > sl->cabac.bytestream_end + PIPELINE_MAX_OVERREAD) {
            pipeline_er_add_slice(h, sl, sl->mb_x, sl->mb_y, ER_MB_ERROR);
            return -1;
        }

        if (++sl->mb_x >= h->mb_width) {
            sl->mb_x = 0;
            sl->mb_y += row_step;
            /* A skipped pair takes its field decoding flag from the pair above, as in the
             * library's slice decoder. */
            if (pairs && sl->mb_y < h->mb_height)
                ff_h264_engine_predict_field_decoding_flag(h, sl);
        }
        if (eos || sl->mb_y >= h->mb_height) {
            e->pipe_eos = eos;
            e->pipe_bytes += (uint8_t *)rec - (uint8_t *)batch;
            return k;
        }
        if (k >= MB_BATCH_SIZE) {
            e->pipe_bytes += (uint8_t *)rec - (uint8_t *)batch;
            return 0;
        }
    }
}

/* A job: job i gets the address of entry i of the driver's argument array. The main context
 * parses, the other one reconstructs. */
static int pipeline_job(AVCodecContext *avctx, void *arg, int mbaff)
{
    H264Context *h = avctx->priv_data;
    H264Engine *e = avctx->opaque;
    H264SliceContext *sl = *(H264SliceContext **)arg;
    int ret;

    if (sl != &h->slice_ctx[0])
        return reconstruct_batch(e, h, sl);
    if (!mbaff)
        ret = parse_batch(e, h, sl, 0, 1);
    else
        ret = FRAME_MBAFF(h) ? parse_batch(e, h, sl, 1, 2) : parse_batch(e, h, sl, 0, 2);
    e->parse_toggle = !e->parse_toggle;
    return ret;
}

static int cabac_pipeline_worker(AVCodecContext *avctx, void *arg)
{
    return pipeline_job(avctx, arg, 0);
}

static int cabac_pipeline_worker_mbaff(AVCodecContext *avctx, void *arg)
{
    return pipeline_job(avctx, arg, 1);
}

/* The batch buffers' blocks and reconstructing contexts of every engine, allocated and not yet
 * freed (a test counter: each close must bring it back). */
static atomic_int pipeline_blocks_live;

/* The batch buffers and the reconstructing context, made at the first pipelined slice. */
static int pipeline_alloc(H264Engine *e, H264Context *h)
{
    if (!e->mb_batch_alloc) {
        /* Both buffers in one block, each on a cache line boundary, each for a batch of the
         * largest records. */
        uint8_t *p = av_malloc(2 * MB_BATCH_BYTES + 63);
        if (!p)
            return AVERROR(ENOMEM);
        e->mb_batch_alloc = p;
        p += -(uintptr_t)p & 63;
        e->mb_batch[0] = (MbRecord *)p;
        e->mb_batch[1] = (MbRecord *)(p + MB_BATCH_BYTES);
        e->mb_batch_prefetchw = has_prefetchw();
        e->stats.batch_allocations++;
        atomic_fetch_add(&pipeline_blocks_live, 1);
    }
    if (!e->pipe_sl) {
        e->pipe_sl = av_mallocz(sizeof(*e->pipe_sl));
        if (!e->pipe_sl)
            return AVERROR(ENOMEM);
        e->pipe_sl->h264 = h;
        e->pipe_sl->er = &h->er;
        atomic_fetch_add(&pipeline_blocks_live, 1);
    }
    return 0;
}

void ff_h264_engine_pipeline_free(H264Engine *e)
{
    H264SliceContext *sl = e->pipe_sl;

    if (e->mb_batch_alloc)
        atomic_fetch_sub(&pipeline_blocks_live, 1);
    av_freep(&e->mb_batch_alloc);
    e->mb_batch[0] = e->mb_batch[1] = NULL;
    if (sl) {
        atomic_fetch_sub(&pipeline_blocks_live, 1);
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
    H264EnginePipelineStats *st = &e->stats;
    const MbRecord *rec;
    int rets[2], n, passes = 0;
    H264EngineExecute execute;

    st->slices++;
    st->last_passes = 0;
    if (pipeline_start(e, h) < 0) {
        st->failed++;
        return -1;
    }
    e->pipe_args[0] = sl;
    e->pipe_args[1] = e->pipe_sl;
    e->parse_toggle = e->mb_batch_toggle;
    e->pipe_bytes = 0;
    /* The reconstruct job on the calling thread where the executor has that form: the pictures are
     * written where the decoder's caller reads them out, and a pass hands off to one worker. */
    execute = e->executor_here && avctx->execute == e->executor ? e->executor_here : avctx->execute;

    e->mb_batch_count = 0;
    for (;;) {
        rets[0] = rets[1] = -1;
        /* A slice that has clearly lost runs its rest one job after the other on this thread. */
        if (execute != avcodec_default_execute && ff_h264_engine_pipeline_lost(e, h, passes)) {
            execute = avcodec_default_execute;
            st->lost++;
        }
        execute(avctx, job, e->pipe_args, rets, 2, sizeof(e->pipe_args[0]));
        e->mb_batch_toggle = !e->mb_batch_toggle;

        if (passes < FF_ARRAY_ELEMS(st->last_results))
            st->last_results[passes] = rets[0];
        st->last_passes = ++passes;
        st->passes++;
        st->reconstructed += e->mb_batch_count;

        n = rets[0];
        /* A job the executor's fault guard stopped, or a result no parse side gives. */
        if (n < 0 || n > MB_BATCH_SIZE || rets[1] < 0) {
            st->record_bytes += e->pipe_bytes;
            st->failed++;
            return -1;
        }
        if (n > 0)
            break;
        e->mb_batch_count = MB_BATCH_SIZE;
    }

    rec = e->mb_batch[!e->mb_batch_toggle];
    for (int i = 0; i < n; i++, rec = ff_h264_engine_next_mb_record(rec))
        ff_h264_hl_decode_mb(h, ff_h264_engine_restore_mb_record(e->pipe_sl, rec));
    st->reconstructed += n;
    st->tail_records += n;
    st->record_bytes += e->pipe_bytes;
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

/*
 * Whether the pipelined drivers take the slice queued in slice_ctx[0]. The engine drives the
 * library with one slice context and one slice per call, and with the loop filter off for every
 * slice (see h264_engine.h), so neither a queue of several slices nor deblocking reaches here.
 */
static int pipeline_suits(const H264Engine *e, const H264Context *h)
{
    /* One thread parses while the other reconstructs. */
    if (e->thread_count < 2)
        return 0;
    /* The drivers read CABAC slices (their parse step ends on the CABAC end-of-slice flag and
     * over-read rule); CAVLC slices keep the library's slice decoding. */
    if (!h->ps.pps->cabac)
        return 0;
    /* The record carries 8-bit 4:2:0 macroblocks: monochrome, 4:2:2, 4:4:4 and deeper samples
     * keep the library's slice decoding. */
    if (h->pixel_shift || h->ps.sps->chroma_format_idc != 1)
        return 0;
    /* A hardware decoder took the slice while it was queued; the library's path then leaves it
     * alone. */
    if (h->avctx->hwaccel)
        return 0;
    return 1;
}

int ff_h264_engine_execute_slice(H264Engine *e, H264Context *h)
{
    AVCodecContext *avctx = h->avctx;
    H264SliceContext *sl = &h->slice_ctx[0];
    int ret;

    if (!pipeline_suits(e, h))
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

int ff_h264_engine_pipeline_blocks_live(void)
{
    return atomic_load(&pipeline_blocks_live);
}
