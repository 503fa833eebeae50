/*
 * How the engine uses its decoder threads (see h264_engine_threads.h): the executor's data and
 * the choice between the pipelined and the one-thread way of decoding a slice.
 */
#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

#include "libavutil/common.h"

#include "h264dec.h"
#include "h264_engine_internal.h"
#include "h264_engine_threads.h"

/* A trial of the pipeline must show it this many per cent cheaper than one thread for slices to
 * take it: a smaller gain is within what two measurements of the same way differ by. */
#define TRIAL_GAIN_PERCENT 3
/* A first trial this many per cent dearer than one thread is still repeated (see below). */
#define COLD_TRIAL_PERCENT 5
/* Trials take about this much of the decoding time, in per mille: the more the way not taken
 * costs against the way taken, the more slices lie between two trials. */
#define TRIAL_SHARE_PER_MILLE 5
#define MIN_TRIAL_INTERVAL 8
#define MAX_TRIAL_INTERVAL 512

/* A pipelined slice that has taken, beyond LOST_ALLOWANCE_US for its start (a worker that slept
 * since the last picture wakes up, its caches are cold), LOST_FACTOR times what one thread takes
 * for the whole slice has lost, whatever its rest does. Where every hand-off ends in a wake-up on
 * a busy processor, a pass costs a millisecond instead of tens of microseconds, and one trial
 * slice of a 1080p picture would cost some fifty. Its rest runs the two jobs one after the other
 * on the calling thread (the same pictures, a few per cent dearer than one thread), and its time,
 * which shows the loss, goes to the choice as any pipelined slice's does. The whole slice's work
 * is not known before its end: its bytes and the macroblocks passed so far are the least it can
 * be. */
#define LOST_FACTOR 2
#define LOST_ALLOWANCE_US 200
#define LOST_MIN_PASSES 3

static int g_test_scale_percent;
static int g_test_force_way = -1;

/* ---- the executor's data ------------------------------------------------------------------ */

int ff_h264_engine_set_executor(AVCodecContext *avctx, H264EngineExecute execute,
                                H264EngineExecute execute_here, void *data)
{
    H264Engine *e = avctx ? avctx->opaque : NULL;

    if (!e)
        return -1;
    e->executor_data = execute ? data : NULL;
    e->executor = execute;
    e->executor_here = execute ? execute_here : NULL;
    avctx->execute = execute ? execute : avcodec_default_execute;
    return 0;
}

void *ff_h264_engine_executor_data(const AVCodecContext *avctx)
{
    const H264Engine *e = avctx ? avctx->opaque : NULL;
    return e ? e->executor_data : NULL;
}

/* ---- the choice ----------------------------------------------------------------------------- */

/* The next trial comes with the slice that is the interval's slices after this one: the more the
 * way not taken costs against the way taken, the later (both costs are measured). */
static void schedule_trial(H264EngineThreadChoice *c, int64_t one, int64_t pipe)
{
    const int64_t lo = FFMIN(one, pipe), hi = FFMAX(one, pipe);
    const int64_t n = lo > 0 ? (hi - lo) * 1000 / (lo * TRIAL_SHARE_PER_MILLE) : MAX_TRIAL_INTERVAL;
    c->until_trial = (int)av_clip64(n, MIN_TRIAL_INTERVAL, MAX_TRIAL_INTERVAL);
}

int ff_h264_engine_choose_way(H264EngineThreadChoice *c, int kind)
{
    kind = av_clip(kind, 0, H264_ENGINE_SLICE_KINDS - 1);
    c->kind = kind;
    c->way = c->pipelined;
    if (c->until_trial > 0)
        c->until_trial--;
    /* A trial compares two times of the same kind of slice: it waits for a kind that the way
     * taken has measured (or for the kind it is to check). */
    if (!c->until_trial && c->cost[kind][c->pipelined] &&
        (!c->trial_kind || c->trial_kind == kind + 1))
        c->way = !c->pipelined;
    return c->way;
}

static void switch_way(H264EngineThreadChoice *c, int pipelined)
{
    c->switches += c->pipelined != pipelined;
    c->pipelined = pipelined;
}

void ff_h264_engine_account_way(H264EngineThreadChoice *c, int kind, int pipelined, int work,
                                int64_t ticks)
{
    int64_t *cost, one, pipe, x;
    const int trial = pipelined != c->pipelined;

    if (work <= 0 || ticks <= 0)
        return;
    kind = av_clip(kind, 0, H264_ENGINE_SLICE_KINDS - 1);
    pipelined = !!pipelined;
    cost = &c->cost[kind][pipelined];
    x = FFMAX(ticks * 256 / work, 1);
    /* The way taken follows the last few slices; a trial, rare, counts for half. */
    *cost = *cost ? *cost + (x - *cost) / (trial ? 2 : 4) : x;
    c->slices[pipelined]++;
    one = c->cost[kind][0];
    pipe = c->cost[kind][1];

    if (trial) {
        c->trials++;
        c->trial_kind = 0;
        if (!pipelined) {
            switch_way(c, pipe < one);
        } else if (!c->confirming) {
            /* The first pipelined slice after a while finds its buffers out of the caches and
             * its workers asleep, and one slice may meet a quiet moment of a busy machine: a
             * trial that is not clearly dearer is repeated at once, and that second slice
             * alone decides. It may be of any kind that one thread has measured: waiting for
             * the same kind could wait for the next intra picture, hundreds of slices on. */
            if (x * 100 <= one * (100 + COLD_TRIAL_PERCENT)) {
                c->confirming = 1;
                c->until_trial = 1;
                return;
            }
        } else {
            c->confirming = 0;
            *cost = pipe = x;
            switch_way(c, pipe * 100 <= one * (100 - TRIAL_GAIN_PERCENT));
        }
        schedule_trial(c, one, pipe);
        return;
    }
    /* When the pipeline's own times reach the one-thread time, a one-thread trial comes with the
     * next slice: that time may be old, and the content may simply have become dearer. */
    if (c->pipelined && one && pipe >= one && !c->trial_kind) {
        c->until_trial = 1;
        c->trial_kind = kind + 1;
    }
}

const H264EngineThreadChoice *ff_h264_engine_thread_choice(const AVCodecContext *avctx)
{
    const H264Engine *e = avctx ? avctx->opaque : NULL;
    return e ? &e->thread_choice : NULL;
}

void ff_h264_engine_test_force_way(int way)
{
    __atomic_store_n(&g_test_force_way, way < 0 ? -1 : !!way, __ATOMIC_RELAXED);
}

void ff_h264_engine_test_scale_pipelined(int percent)
{
    __atomic_store_n(&g_test_scale_percent, percent == 100 ? 0 : FFMAX(percent, 0), __ATOMIC_RELAXED);
}

/* ---- the dispatch's calls ------------------------------------------------------------------- */

static int64_t clock_ticks(void)
{
#ifdef _WIN32
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
#else
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
#endif
}

/* The slice's position in macroblocks as the slice decoders advance it (in MBAFF frames and
 * fields a row step is two rows; the same for both ways, which is all the comparison needs). A
 * slice's work is its macroblocks plus its bytes: reconstruction follows the one, the entropy
 * decoding the other, and on the streams measured a byte costs about what a macroblock does;
 * the sum varies far less between the slices of one kind than the macroblocks alone. */
static int slice_position(const H264Context *h)
{
    const H264SliceContext *sl = &h->slice_ctx[0];
    return sl->mb_y * h->mb_width + sl->mb_x;
}

int ff_h264_engine_pipeline_now(H264Engine *e, const H264Context *h)
{
    H264EngineThreadChoice *c = &e->thread_choice;

    const int forced = __atomic_load_n(&g_test_force_way, __ATOMIC_RELAXED);

    ff_h264_engine_choose_way(c, h->slice_ctx[0].slice_type_nos - AV_PICTURE_TYPE_I);
    if (forced >= 0)
        c->way = c->pipelined = forced;
    c->start_work = h->slice_ctx[0].gb.size_in_bits / 8 - slice_position(h);
    c->start = clock_ticks();
    return c->way;
}

/* LOST_ALLOWANCE_US in clock ticks. */
static int64_t lost_allowance(void)
{
#ifdef _WIN32
    static int64_t ticks;
    if (!ticks) {
        LARGE_INTEGER f;
        ticks = QueryPerformanceFrequency(&f) && f.QuadPart > 0 ? f.QuadPart * LOST_ALLOWANCE_US / 1000000
                                                             : 1;
    }
    return ticks;
#else
    return (int64_t)LOST_ALLOWANCE_US * 1000;
#endif
}

int ff_h264_engine_pipeline_lost(H264Engine *e, const H264Context *h, int passes)
{
    const H264EngineThreadChoice *c = &e->thread_choice;
    const int64_t one = c->cost[c->kind][0];
    int64_t work;

    /* (A test that forces the pipeline wants every pass through the executor.) */
    if (passes < LOST_MIN_PASSES || !one || __atomic_load_n(&g_test_force_way, __ATOMIC_RELAXED) >= 0)
        return 0;
    /* The least the whole slice's work can be: all its bytes, and the macroblocks the parse side
     * has passed. */
    work = c->start_work + slice_position(h);
    return (clock_ticks() - c->start - lost_allowance()) * 256 > LOST_FACTOR * one * work;
}

int ff_h264_engine_slice_done(H264Engine *e, const H264Context *h, int ret)
{
    H264EngineThreadChoice *c = &e->thread_choice;
    int64_t ticks = clock_ticks() - c->start;
    const int scale = __atomic_load_n(&g_test_scale_percent, __ATOMIC_RELAXED);

    /* A damaged slice stopped early: its time says nothing of the way. */
    if (ret < 0)
        return ret;
    if (c->way && scale)
        ticks = ticks * scale / 100;
    ff_h264_engine_account_way(c, c->kind, c->way, c->start_work + slice_position(h), ticks);
    return ret;
}
