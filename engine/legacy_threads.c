/*
 * The decoder's worker pool (see legacy_threads.h), on the Win32 calls: CreateSemaphore,
 * ReleaseSemaphore, WaitForSingleObject, _beginthreadex, SetThreadPriority, CloseHandle and
 * QueryPerformanceCounter, and the processors the process may use from the platform layer's
 * VtAllowedProcessorCount (GetProcessAffinityMask), and the platform layer's access-violation
 * guard for the jobs. The same file builds for Windows against the system's API and elsewhere
 * against the platform layer's.
 */
#include "legacy_threads.h"

#include <stddef.h>

#ifdef _WIN32
#include <windows.h>
#include <process.h>
#endif
#include "platform/win32/guard.h"
#include "platform/win32/memory.h"
#include "platform/win32/sync.h" /* VtAllowedProcessorCount, and elsewhere the Win32 calls */

/* The spin time up to which a waiter only pauses between looks at the count; after it, it also
 * yields the processor to any thread that is ready to run, until its budget is spent. */
#define PAUSE_ONLY_US 50
/* A spinning waiter whose two looks at the count lie this far apart was descheduled in between.
 * One such gap alone says little: a quiet machine also runs a stray system thread now and then,
 * and a virtual machine's processor is taken away for a moment. The waiter that saw it sleeps
 * for that one wait; only a second gap within the confirmation window makes every wait of the
 * pool sleep at once for a while (the processors are all taken). The first back-off is short,
 * and each confirmed gap that follows the end of the last back-off within the repeat window
 * makes the next one four times as long, up to the full back-off time, which processors that
 * stay all taken reach after a few gaps. */
#define DESCHEDULED_GAP_US 100
#define CONFIRM_GAP_US 5000
#define FIRST_BACKOFF_US 20000
#define BACKOFF_REPEAT_US 200000
#define CONTENDED_BACKOFF_US 500000

_Static_assert(offsetof(LegacyThreadWorker, index) + sizeof(int) <= LEGACY_THREAD_LINE,
               "a hand-off's fields share the record's first line");

static int g_worker_spin_us = LEGACY_THREADS_WORKER_SPIN_US;
static int g_caller_spin_us = LEGACY_THREADS_CALLER_SPIN_US;
static int g_fail_step;
static int g_live_handles;
static int g_backoffs;
static _Thread_local LegacyThreadWorker *t_current;

static int load_int(const int *p)
{
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

static void cpu_pause(void)
{
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

/* The jobs use MMX registers (motion compensation, prediction); the x87 state they share is left
 * clean after every job, as the library does after every decoder call. */
static void clear_mmx_state(void)
{
#if defined(__i386__) || defined(__x86_64__)
    __asm__ volatile("emms" ::: "memory");
#endif
}

static int64_t now_ticks(void)
{
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return (int64_t)t.QuadPart;
}

static int64_t us_to_ticks(int us)
{
    LARGE_INTEGER f;
    if (us <= 0 || !QueryPerformanceFrequency(&f) || f.QuadPart <= 0)
        return 0;
    return (int64_t)us * (int64_t)f.QuadPart / 1000000;
}

/* ---- the fast semaphore: an atomic count in front of a Win32 semaphore ------------------ */

/* Signals once: the waiter takes the count from its spin, or, when it already sleeps (the count
 * was -1), through the semaphore; it is then counted among the running threads from here on, so
 * that no other waiter spins on the processor it is about to take. */
static void fast_signal(LegacyThreadPool *pool, int *count, HANDLE sem)
{
    if (__atomic_fetch_add(count, 1, __ATOMIC_SEQ_CST) < 0) {
        __atomic_fetch_add(&pool->running, 1, __ATOMIC_SEQ_CST);
        ReleaseSemaphore(sem, 1, NULL);
    }
}

/* A waiter saw a gap at `now`. When it confirms one seen shortly before, the pool's waits sleep
 * at once from here on for the next back-off length. A gap while a back-off already runs changes
 * nothing (two waiters were off their processors at the same time). */
static void back_off(LegacyThreadPool *pool, int64_t now)
{
    const LegacyThreadTimes *times = &pool->times;
    const int64_t until = __atomic_load_n(&pool->calm_until, __ATOMIC_RELAXED);
    const int64_t suspect = __atomic_load_n(&pool->suspect_gap, __ATOMIC_RELAXED);
    int64_t level = __atomic_load_n(&pool->backoff_level, __ATOMIC_RELAXED);

    if (until > now)
        return;
    if (!suspect || now - suspect > times->confirm) {
        __atomic_store_n(&pool->suspect_gap, now, __ATOMIC_RELAXED);
        return;
    }
    __atomic_store_n(&pool->suspect_gap, 0, __ATOMIC_RELAXED);
    if (until && level && now - until < times->repeat)
        level = level < times->max_backoff / 4 ? level * 4 : times->max_backoff;
    else
        level = times->first_backoff < times->max_backoff ? times->first_backoff : times->max_backoff;
    __atomic_store_n(&pool->backoff_level, level, __ATOMIC_RELAXED);
    __atomic_store_n(&pool->calm_until, now + level, __ATOMIC_RELAXED);
    __atomic_fetch_add(&g_backoffs, 1, __ATOMIC_RELAXED);
}

/* A processor is free for one more spinning thread: the running threads, the waiter itself
 * included, are no more than the processors. Within one hand-off the caller and every worker
 * given a job have work in turn, so with fewer processors than those threads a spinner always sits
 * on a processor that one of them is about to need: such a call never spins (two workers and a
 * waiting caller on two processors measured 1.25 to 1.5 times faster than spinning by this count,
 * and on three the count measured faster than either spinning always or never). */
static int processor_free(LegacyThreadPool *pool)
{
    const int processors = __atomic_load_n(&pool->processors, __ATOMIC_RELAXED);
    return processors >= __atomic_load_n(&pool->hand_off_threads, __ATOMIC_RELAXED) &&
           __atomic_load_n(&pool->running, __ATOMIC_RELAXED) <= processors;
}

/* Spins for up to `spin` ticks on the count while a processor is free; 1 when it took a signal. */
static int spin_for_signal(LegacyThreadPool *pool, int *count, int64_t spin)
{
    int64_t now = now_ticks();
    const int64_t start = now;

    if (now < __atomic_load_n(&pool->calm_until, __ATOMIC_RELAXED))
        return 0;
    for (;;) {
        int c = __atomic_load_n(count, __ATOMIC_RELAXED);
        const int64_t last = now;
        int descheduled;
        now = now_ticks();
        /* Also when the signal is there now: the waiter was off its processor meanwhile. */
        descheduled = now - last >= __atomic_load_n(&pool->times.gap, __ATOMIC_RELAXED);
        if (descheduled)
            back_off(pool, now);
        if (c > 0 && __atomic_compare_exchange_n(count, &c, c - 1, 0, __ATOMIC_SEQ_CST,
                                                 __ATOMIC_RELAXED))
            return 1;
        if (descheduled || now - start >= spin || !processor_free(pool))
            return 0;
        if (now - start < pool->times.pause_only)
            cpu_pause();
        else
            Sleep(0);
    }
}

/* Takes one signal: spins for it while that takes no processor from a thread that has work,
 * else sleeps on the semaphore at once. The calling thread counts as running before and after. */
static void fast_wait(LegacyThreadPool *pool, int *count, HANDLE sem, int64_t spin)
{
    if (spin > 0 && processor_free(pool) && spin_for_signal(pool, count, spin))
        return;
    __atomic_fetch_sub(&pool->running, 1, __ATOMIC_SEQ_CST);
    if (__atomic_fetch_sub(count, 1, __ATOMIC_SEQ_CST) > 0) {
        __atomic_fetch_add(&pool->running, 1, __ATOMIC_SEQ_CST);
        return;
    }
    WaitForSingleObject(sem, INFINITE); /* the signaller has counted this thread again */
}

/* ---- workers ---------------------------------------------------------------------------- */

/* The worker's loop, run under the access-violation guard: takes jobs until it is told to end. */
static void worker_loop(void *arg)
{
    LegacyThreadWorker *w = arg;
    LegacyThreadPool *pool = w->pool;

    for (;;) {
        fast_wait(pool, &w->work_count, w->work_sem, pool->times.worker_spin);
        if (!w->func)
            return;
        w->ret = w->func(w->avctx, w->arg);
        clear_mmx_state();
        fast_signal(pool, &w->done_count, w->done_sem);
    }
}

/* 32-bit Windows starts threads with a 4-byte aligned stack; the library's code in the jobs
 * expects 16 bytes (as at its own public entry points). */
#if defined(_WIN32) && defined(__i386__) && defined(__GNUC__)
#define ALIGN_STACK __attribute__((force_align_arg_pointer))
#else
#define ALIGN_STACK
#endif

static unsigned __stdcall ALIGN_STACK thread_func(void *arg)
{
    LegacyThreadWorker *w = arg;

    t_current = w;
    /* A fault inside a job is this thread's: the filter's own guard covers only its streaming
     * thread. The guard stays armed between jobs (arming it costs a system call); a caught fault
     * ends the job with -1 and the loop is armed again. */
    while (!VtGuardedCall(worker_loop, w, NULL)) {
        w->ret = -1;
        clear_mmx_state();
        fast_signal(w->pool, &w->done_count, w->done_sem);
    }
    t_current = NULL;
    return 0;
}

/* One creation step: counts it, and says whether the test hook makes it fail. */
static int step_fails(int *step, int fail_at)
{
    return ++*step == fail_at;
}

static HANDLE make_semaphore(int maximum, int fail)
{
    HANDLE h = fail ? NULL : CreateSemaphore(NULL, 0, maximum, NULL);
    if (h)
        __atomic_fetch_add(&g_live_handles, 1, __ATOMIC_RELAXED);
    return h;
}

static HANDLE start_thread(LegacyThreadWorker *w, int fail)
{
    HANDLE h = fail ? NULL : (HANDLE)_beginthreadex(NULL, 0, thread_func, w, 0, NULL);
    if (h)
        __atomic_fetch_add(&g_live_handles, 1, __ATOMIC_RELAXED);
    return h;
}

static void close_handle(HANDLE *h)
{
    if (!*h)
        return;
    CloseHandle(*h);
    *h = NULL;
    __atomic_fetch_sub(&g_live_handles, 1, __ATOMIC_RELAXED);
}

static void init_times(LegacyThreadTimes *times)
{
    times->worker_spin = us_to_ticks(load_int(&g_worker_spin_us));
    times->caller_spin = us_to_ticks(load_int(&g_caller_spin_us));
    times->pause_only = us_to_ticks(PAUSE_ONLY_US);
    times->gap = us_to_ticks(DESCHEDULED_GAP_US);
    times->confirm = us_to_ticks(CONFIRM_GAP_US);
    times->first_backoff = us_to_ticks(FIRST_BACKOFF_US);
    times->repeat = us_to_ticks(BACKOFF_REPEAT_US);
    times->max_backoff = us_to_ticks(CONTENDED_BACKOFF_US);
}

int legacy_threads_start(int thread_count, LegacyThreadPool **out)
{
    const int fail_at = __atomic_exchange_n(&g_fail_step, 0, __ATOMIC_RELAXED);
    int step = 0;
    LegacyThreadPool *pool;

    if (!out)
        return -1;
    *out = NULL;
    if (thread_count < 1 || thread_count > LEGACY_MAX_THREADS)
        return -1;
    {
        /* The platform's allocation is 16-byte aligned; the records want their lines. */
        uint8_t *block =
            step_fails(&step, fail_at) ? NULL : VtAlignedMallocZ(sizeof(*pool) + LEGACY_THREAD_LINE);
        if (!block)
            return -1;
        pool = (LegacyThreadPool *)(block + (-(uintptr_t)block & (LEGACY_THREAD_LINE - 1)));
        pool->block = block;
    }
    pool->thread_count = thread_count;
    pool->processors = VtAllowedProcessorCount();
    if (pool->processors < 1) /* not known: as many as the pool has threads */
        pool->processors = thread_count + 1;
    init_times(&pool->times);
    pool->running = 1; /* the caller */
    pool->hand_off_threads = thread_count + 1;
    for (int i = 0; i < thread_count; i++) {
        LegacyThreadWorker *w = &pool->workers[i];
        w->index = i;
        w->pool = pool;
        w->work_sem = make_semaphore(thread_count, step_fails(&step, fail_at));
        if (!w->work_sem)
            goto fail;
        w->done_sem = make_semaphore(thread_count, step_fails(&step, fail_at));
        if (!w->done_sem)
            goto fail;
        /* A new worker runs until its first wait. */
        __atomic_fetch_add(&pool->running, 1, __ATOMIC_SEQ_CST);
        w->thread = start_thread(w, step_fails(&step, fail_at));
        if (!w->thread)
            goto fail;
        /* One step above normal; a system that refuses the raise leaves the worker at normal. */
        SetThreadPriority(w->thread, THREAD_PRIORITY_ABOVE_NORMAL);
    }
    *out = pool;
    return 0;

fail:
    legacy_threads_stop(pool);
    return -1;
}

void legacy_threads_stop(LegacyThreadPool *pool)
{
    if (!pool)
        return;
    for (int i = 0; i < pool->thread_count; i++) {
        LegacyThreadWorker *w = &pool->workers[i];
        if (w->thread) {
            w->func = NULL;
            fast_signal(pool, &w->work_count, w->work_sem);
            WaitForSingleObject(w->thread, INFINITE);
        }
        close_handle(&w->thread);
        close_handle(&w->work_sem);
        close_handle(&w->done_sem);
    }
    VtAlignedFree(pool->block);
}

/* The spinners read the pool's state on every look; it is written only when it changes, so that
 * its line stays in every processor's cache. */
static void set_hand_off_threads(LegacyThreadPool *pool, int n)
{
    if (__atomic_load_n(&pool->hand_off_threads, __ATOMIC_RELAXED) != n)
        __atomic_store_n(&pool->hand_off_threads, n, __ATOMIC_RELAXED);
}

/* Jobs base to base + n - 1 to workers 0 to n - 1. */
static void hand_out(LegacyThreadPool *pool, struct AVCodecContext *c, LegacyThreadJob func, void *arg,
                     int base, int n, int size)
{
    for (int i = 0; i < n; i++) {
        LegacyThreadWorker *w = &pool->workers[i];
        w->avctx = c;
        w->func = func;
        w->arg = (char *)arg + (ptrdiff_t)(base + i) * size;
        w->ret = LEGACY_THREAD_RET_PENDING;
        fast_signal(pool, &w->work_count, w->work_sem);
    }
}

/* Waits for workers 0 to n - 1 and copies their results to ret[base + i]. */
static void collect(LegacyThreadPool *pool, int *ret, int base, int n)
{
    for (int i = 0; i < n; i++) {
        LegacyThreadWorker *w = &pool->workers[i];
        fast_wait(pool, &w->done_count, w->done_sem, pool->times.caller_spin);
        w->func = NULL;
        if (ret)
            ret[base + i] = w->ret;
    }
}

int legacy_threads_execute(LegacyThreadPool *pool, struct AVCodecContext *c, LegacyThreadJob func,
                           void *arg, int *ret, int count, int size)
{
    if (!func || count <= 0)
        return 0;
    if (!pool) { /* no workers: the jobs run here, one after the other */
        for (int i = 0; i < count; i++) {
            int r = func(c, (char *)arg + (ptrdiff_t)i * size);
            if (ret)
                ret[i] = r;
        }
        return 0;
    }
    set_hand_off_threads(pool, pool->thread_count + 1);
    for (int base = 0; base < count; base += pool->thread_count) {
        const int n = count - base < pool->thread_count ? count - base : pool->thread_count;
        hand_out(pool, c, func, arg, base, n, size);
        collect(pool, ret, base, n);
    }
    return 0;
}

/* The caller's own job, under the guard. */
typedef struct CallerJob {
    struct AVCodecContext *c;
    LegacyThreadJob func;
    void *arg;
    int ret;
} CallerJob;

static void run_caller_job(void *arg)
{
    CallerJob *job = arg;
    job->ret = job->func(job->c, job->arg);
}

int legacy_threads_execute_here(LegacyThreadPool *pool, struct AVCodecContext *c, LegacyThreadJob func,
                                void *arg, int *ret, int count, int size)
{
    CallerJob job;

    if (!pool || !func || count <= 0 || count > pool->thread_count + 1)
        return legacy_threads_execute(pool, c, func, arg, ret, count, size);
    set_hand_off_threads(pool, count);
    hand_out(pool, c, func, arg, 0, count - 1, size);
    job.c = c;
    job.func = func;
    job.arg = (char *)arg + (ptrdiff_t)(count - 1) * size;
    if (!VtGuardedCall(run_caller_job, &job, NULL))
        job.ret = -1;
    clear_mmx_state();
    collect(pool, ret, 0, count - 1);
    if (ret)
        ret[count - 1] = job.ret;
    return 0;
}

void legacy_threads_set_spin(int worker_us, int caller_us)
{
    __atomic_store_n(&g_worker_spin_us, worker_us < 0 ? LEGACY_THREADS_WORKER_SPIN_US : worker_us,
                     __ATOMIC_RELEASE);
    __atomic_store_n(&g_caller_spin_us, caller_us < 0 ? LEGACY_THREADS_CALLER_SPIN_US : caller_us,
                     __ATOMIC_RELEASE);
}

LegacyThreadWorker *legacy_threads_current(void)
{
    return t_current;
}

void legacy_threads_test_fail_step(int step)
{
    __atomic_store_n(&g_fail_step, step < 0 ? 0 : step, __ATOMIC_RELAXED);
}

int legacy_threads_test_live_handles(void)
{
    return __atomic_load_n(&g_live_handles, __ATOMIC_RELAXED);
}

int legacy_threads_test_backoffs(void)
{
    return __atomic_load_n(&g_backoffs, __ATOMIC_RELAXED);
}
