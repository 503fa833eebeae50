/*
 * The decoder's worker pool: one worker thread per requested thread, each one priority step above
 * normal, handed one job at a time through a pair of counting semaphores, and the executor that
 * runs job i of a call on worker i while the calling thread waits, with a second form that runs a
 * call's last job on the calling thread itself.
 *
 * The pool is written against the Win32 thread and semaphore calls; on other systems the
 * platform layer provides them. It knows nothing of FFmpeg: a job is a function of a context
 * pointer and an argument, and the facade (legacy_api.c) wraps the executor in FFmpeg's
 * `AVCodecContext.execute` signature.
 *
 * The hand-off. Each semaphore is paired with a count of its own that the two sides update
 * atomically; a waiter may spin on that count for a bounded time before it sleeps on the
 * semaphore, so that workers stay hot between the batches of a slice and the caller sees a
 * finished job at once. A waiter spins only while a processor is free for it: the pool counts
 * its threads that hold a processor (running a job, the caller outside its waits, a spinning
 * waiter, a sleeper that has just been signalled) and a waiter spins only while that count,
 * itself included, is no more than the processors the process may use; otherwise it sleeps at
 * once, and a spinner that sees the count rise above them stops. Since the caller and every
 * worker given a job have work within each hand-off, a pool never spins where the processors are
 * fewer than those threads: with the executor's jobs all on workers, a pool with no more
 * processors than workers never spins (on two processors every wait of a two-worker pool
 * sleeps); with the last job on the caller (legacy_threads_execute_here), two jobs spin on two
 * processors. Spinning never takes a processor from a thread of the pool that has work. Waits
 * that find twice within a few milliseconds that they were descheduled while they spun (the
 * processors are all busy with other programs) make every wait of the pool sleep at once for a
 * while.
 *
 * Threads. Start, stop and execute are called by one thread at a time for a pool (the decoder's
 * caller); the jobs of one call run at the same time on different workers.
 */
#ifndef KOV_VANTREL_ENGINE_LEGACY_THREADS_H
#define KOV_VANTREL_ENGINE_LEGACY_THREADS_H

#include <stdint.h>

#include "platform/win32/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The most workers a pool has (the decoder's slice-context tables have that many entries). */
#define LEGACY_MAX_THREADS 8

/* Preset into a worker's ret when its job is handed over. */
#define LEGACY_THREAD_RET_PENDING 12345

struct AVCodecContext;
typedef int (*LegacyThreadJob)(struct AVCodecContext *c, void *arg);
typedef struct LegacyThreadPool LegacyThreadPool;

/* A record's line: the fields of a hand-off (the job, its result and the two counts) share one,
 * and no other record or state of the pool lies on it, so that a hand-off moves that line alone
 * between the caller's processor and the worker's. */
#define LEGACY_THREAD_LINE 64

/*
 * One worker's record, owned by its pool. The caller writes avctx, func and arg only while the
 * worker waits for work and reads ret only after the worker has signalled the job done; the two
 * semaphores (with their counts) are the only synchronisation.
 */
typedef struct __attribute__((aligned(LEGACY_THREAD_LINE))) LegacyThreadWorker {
    struct AVCodecContext *avctx; /* first argument of the job: the context of the executor call */
    HANDLE thread;                /* the worker thread */
    HANDLE work_sem;              /* a job is ready (initial count 0, maximum thread_count) */
    HANDLE done_sem;              /* the job is finished (same counts) */
    LegacyThreadJob func;         /* the job, or null to end the worker */
    void *arg;                    /* the job's argument */
    int ret;                      /* the job's result; LEGACY_THREAD_RET_PENDING when handed over */

    /* The fast side of the two semaphores: a positive value counts signals not yet taken, -1
     * means the waiter sleeps on the semaphore. Only updated with atomic operations. */
    int work_count;
    int done_count;
    int index;                    /* this worker's index in its pool */
    /* (the next line) */
    LegacyThreadPool *pool;       /* the pool that owns it */
} LegacyThreadWorker;

/* How long waiters spin, and when the pool stops spinning altogether (fixed at start). */
typedef struct LegacyThreadTimes {
    int64_t worker_spin;          /* QueryPerformanceCounter ticks a worker spins for work */
    int64_t caller_spin;          /* ... and the caller spins for a finished job */
    int64_t pause_only;           /* spin time with pauses only (then also yields) */
    int64_t gap;                  /* a pause between two looks this long means the waiter was
                                   * descheduled (read atomically) */
    int64_t confirm;              /* a second such gap this soon confirms the first */
    int64_t first_backoff;        /* the first back-off's length */
    int64_t repeat;               /* a confirmed gap this soon after a back-off lengthens the next */
    int64_t max_backoff;          /* the longest back-off */
} LegacyThreadTimes;

/* The pool: its workers and the state their waits share. */
struct LegacyThreadPool {
    int thread_count;             /* workers in use: 1 to LEGACY_MAX_THREADS */
    int processors;               /* processors the process may run on (at start; at least 1;
                                   * read atomically) */
    LegacyThreadTimes times;
    /* Threads of the pool that hold a processor or are about to: the caller outside its waits,
     * workers running a job, spinning waiters, and sleepers already signalled (atomic). */
    int running;
    /* Threads with work within one hand-off of the current call: the caller and the workers it
     * gave a job (atomic; set by each call before it hands out its jobs). */
    int hand_off_threads;
    /* The back-off: every wait sleeps at once until calm_until; the last back-off's length; the
     * time of a gap not yet confirmed, or 0 (all atomic). */
    int64_t calm_until;
    int64_t backoff_level;
    int64_t suspect_gap;
    void *block;                  /* the allocation the pool lies in (aligned inside it) */
    LegacyThreadWorker workers[LEGACY_MAX_THREADS];  /* each on lines of its own */
};

/*
 * Starts a pool of `thread_count` workers (1 to LEGACY_MAX_THREADS) and stores it in *pool.
 * 0 when every worker runs; -1 for a count out of range or when the pool, a semaphore or a
 * thread cannot be made: then everything made so far has been released again and *pool is null.
 */
int legacy_threads_start(int thread_count, LegacyThreadPool **pool);

/* Ends every worker, waits for each, closes its handles and frees the pool. Null is ignored. */
void legacy_threads_stop(LegacyThreadPool *pool);

/*
 * Runs `count` jobs: job i gets avctx `c` and argument (char *)arg + i * size and runs on worker
 * i; a call with more jobs than workers runs them in rounds of one job per worker. Returns when
 * every job has finished; ret (when not null) receives each job's result. A job that raises a
 * memory access fault ends there with the result -1 (the worker goes on). A null pool runs the
 * jobs one after the other on the calling thread. Returns 0.
 */
int legacy_threads_execute(LegacyThreadPool *pool, struct AVCodecContext *c, LegacyThreadJob func,
                           void *arg, int *ret, int count, int size);

/*
 * As legacy_threads_execute, but the last job runs on the calling thread while jobs 0 to count - 2
 * run on workers 0 to count - 2, so that a call of two jobs keeps one worker and the caller busy
 * instead of two workers and a waiting caller: one hand-off less, no thread more than jobs, and
 * what the last job writes stays in the caller's caches. The caller's job runs under the
 * access-violation guard and gives -1 when it faults; the call still waits for every worker's
 * job. A count above the workers plus one runs as legacy_threads_execute does; a null pool runs
 * the jobs one after the other on the calling thread. Returns 0.
 */
int legacy_threads_execute_here(LegacyThreadPool *pool, struct AVCodecContext *c, LegacyThreadJob func,
                                void *arg, int *ret, int count, int size);

/*
 * The spin budgets of pools started from now on, in microseconds: how long a worker waits for
 * its next job before it sleeps, and how long the executor waits for a finished job before it
 * sleeps. 0 makes that side block at once. Defaults: LEGACY_THREADS_WORKER_SPIN_US and
 * LEGACY_THREADS_CALLER_SPIN_US; negative values restore the defaults. A worker's budget spans
 * the caller's work between two pictures (the picture's end, its output and conversion, the next
 * slice's header): a worker that slept meanwhile is woken for the next picture's first pass,
 * which on a virtual machine's idle processor takes tens of microseconds, a few per cent of a
 * small slice's time. It spins only where a processor is free for it, and at most this long per
 * picture.
 */
#define LEGACY_THREADS_WORKER_SPIN_US 1000
#define LEGACY_THREADS_CALLER_SPIN_US 2000
void legacy_threads_set_spin(int worker_us, int caller_us);

/* The record of the worker running the calling thread; null on any other thread. */
LegacyThreadWorker *legacy_threads_current(void);

/*
 * Test hooks. legacy_threads_test_fail_step(n): in the next start, creation step n fails (1 is
 * the pool, then for each worker its work semaphore, its done semaphore and its thread); 0
 * clears it; used once. legacy_threads_test_live_handles(): semaphores and threads made by pools
 * and not yet closed. legacy_threads_test_backoffs(): back-offs of all pools so far.
 */
void legacy_threads_test_fail_step(int step);
int legacy_threads_test_live_handles(void);
int legacy_threads_test_backoffs(void);

/* The pool's former handle name, which the benchmark still uses. */
typedef LegacyThreadPool LegacyThreadContext;

#ifdef __cplusplus
} /* extern "C" */

namespace legacy {
using ThreadPool = ::LegacyThreadPool;
using ThreadWorker = ::LegacyThreadWorker;
constexpr int MAX_THREADS = LEGACY_MAX_THREADS;
} // namespace legacy
#endif

#endif /* KOV_VANTREL_ENGINE_LEGACY_THREADS_H */
