/*
 * How the engine uses its decoder threads: the data of the executor that the facade installs (its
 * worker pool), and the choice, slice by slice, between the pipelined decoder and the library's
 * one-thread slice decoder, made from what the engine measures of both.
 *
 * The choice. Both ways give the same pictures, so the engine may take either for any slice; it
 * takes the one that costs less here. Where the hand-off between the threads costs about as much
 * as a pass saves (processors that other programs keep busy, so that a wait ends in a wake-up of
 * tens of microseconds), the pipeline is slower than one thread, and by a large factor; elsewhere
 * it gains. The engine times every slice that suits the pipeline, whichever way it took, and keeps
 * the time per unit of work (a macroblock or a byte of slice data) of each way for each kind of
 * slice (I, P, B: their costs differ by far more than the two ways do). Slices take the one-thread
 * way until a trial of the pipeline, on a kind of slice already measured one-thread, shows it at
 * least TRIAL_GAIN cheaper, in the second of two slices in a row (the first is only not to be
 * clearly dearer: it finds cold caches and sleeping workers; the second may be of any kind
 * measured one-thread); they go back to
 * one thread when the pipeline's own times reach the one-thread time and a one-thread trial at
 * once confirms it. The way not taken is tried again on one slice from time to time: after more slices the more that trial
 * costs (the worse the other way measured), so that trials cost about half a per cent of the
 * decoding time, but never after fewer than MIN_TRIAL_INTERVAL slices nor more than
 * MAX_TRIAL_INTERVAL. (A process that may run on one processor only never pipelines: the facade
 * opens the engine with one thread then.)
 *
 * This header needs only public FFmpeg headers (the facade and the tests include it); the state
 * lives in the engine's state (h264_engine_internal.h).
 */
#ifndef AVCODEC_H264_ENGINE_THREADS_H
#define AVCODEC_H264_ENGINE_THREADS_H

#include <stdint.h>

#include "libavcodec/avcodec.h"

typedef int (*H264EngineExecute)(AVCodecContext *c, int (*func)(AVCodecContext *c2, void *arg),
                                 void *arg, int *ret, int count, int size);

/*
 * Installs `execute` as the context's executor with `data` for it to find again through
 * ff_h264_engine_executor_data; a null `execute` puts the library's default back (and the data
 * and `execute_here` to null). `execute_here`, when not null, is the same executor's form that
 * runs the last job on the calling thread: the pipelined decoder's passes take it while
 * `execute` is still the context's executor (the parse job on a worker, the reconstruct job on
 * the thread that called the decoder, which also reads the pictures out), and `execute` where
 * something else has been put in its place. The context must have an open engine; -1 otherwise,
 * 0 on success.
 */
int ff_h264_engine_set_executor(AVCodecContext *avctx, H264EngineExecute execute,
                                H264EngineExecute execute_here, void *data);
/* The data installed with the executor, or null. */
void *ff_h264_engine_executor_data(const AVCodecContext *avctx);

/* Kinds of slice for the choice: I (and SI), P (and SP), B. */
#define H264_ENGINE_SLICE_KINDS 3

/* The choice's state; all zero is the state of a new decoder (one thread, nothing measured). */
typedef struct H264EngineThreadChoice {
    /* Time per unit of work (clock ticks, in 1/256) of each kind of slice one-thread [0] and
     * pipelined [1]; 0 while not measured. */
    int64_t cost[H264_ENGINE_SLICE_KINDS][2];
    int pipelined;              /* the way slices take now */
    int until_trial;            /* slices until the other way is tried again */
    int confirming;             /* a first trial of the pipeline passed: the next one decides */
    int trial_kind;             /* 1 + the kind the next trial is to be of; 0: any measured kind */
    /* The slice under way: its way, kind, start time, and its bytes less its first macroblock. */
    int way, kind;
    int64_t start;
    int start_work;
    /* Counters (for tests and the benchmark). */
    int slices[2];              /* slices timed, by way */
    int trials;                 /* of which trials of the way not taken */
    int switches;               /* changes of the way */
} H264EngineThreadChoice;

/* The way for the next slice of `kind` (0 I, 1 P, 2 B): 1 pipelined, 0 one thread. */
int ff_h264_engine_choose_way(H264EngineThreadChoice *c, int kind);
/* Accounts a slice of `kind` decoded `pipelined` or not: `work` units in `ticks`; decides the way
 * of the next slices. A slice of no work or no time is not accounted. */
void ff_h264_engine_account_way(H264EngineThreadChoice *c, int kind, int pipelined, int work,
                                int64_t ticks);

/* The choice's state of an open engine, or null. */
const H264EngineThreadChoice *ff_h264_engine_thread_choice(const AVCodecContext *avctx);

/* Test hook: every slice that suits the pipeline takes it (1), none does (0), or the measured
 * choice decides (-1, the default). Process-wide; the counters count all the same. */
void ff_h264_engine_test_force_way(int way);

/* Test hook: the measured time of every pipelined slice is multiplied by percent / 100 (100, the
 * default, leaves it; 0 restores it). Process-wide. */
void ff_h264_engine_test_scale_pipelined(int percent);

/* Inside libavcodec: the dispatch's two calls around a slice that suits the pipeline. The first
 * says whether to pipeline it (and starts its clock), the second accounts it and returns `ret`. */
struct H264Engine;
struct H264Context;
int ff_h264_engine_pipeline_now(struct H264Engine *e, const struct H264Context *h);
/* Between two passes of a pipelined slice, after `passes` of them: 1 when the slice has clearly
 * lost against one thread, so that the driver runs the rest of its passes one job after the other
 * on the calling thread (see h264_engine_threads.c). */
int ff_h264_engine_pipeline_lost(struct H264Engine *e, const struct H264Context *h, int passes);
int ff_h264_engine_slice_done(struct H264Engine *e, const struct H264Context *h, int ret);

#endif /* AVCODEC_H264_ENGINE_THREADS_H */
