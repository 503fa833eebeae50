/*
 * The decoder's worker pool (see legacy_threads.h), on the Win32 calls: CreateSemaphore,
 * ReleaseSemaphore, WaitForSingleObject, _beginthreadex, SetThreadPriority, CloseHandle and
 * QueryPerformanceCounter. The same file builds for Windows against the system's API and
 * elsewhere against the platform layer's.
 */
#include "legacy_threads.h"

#include <stddef.h>

#ifdef _WIN32
#include <windows.h>
#include <process.h>
#else
#include "platform/win32/sync.h"
#endif
#include "platform/win32/guard.h"
#include "platform/win32/memory.h"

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

/* The back-off's state, behind the pool's records (in the same allocation). */
typedef struct PoolCalm {
    int64_t level;                /* the last back-off's length, in ticks (atomic) */
    int64_t first;                /* FIRST_BACKOFF_US in ticks */
    int64_t repeat;               /* BACKOFF_REPEAT_US in ticks */
    int64_t confirm;              /* CONFIRM_GAP_US in ticks */
    int64_t suspect;              /* the time of a gap not yet confirmed, or 0 (atomic) */
} PoolCalm;

static int g_worker_spin_us = LEGACY_THREADS_WORKER_SPIN_US;
static int g_caller_spin_us = LEGACY_THREADS_CALLER_SPIN_US;
static int g_fail_step;
static int g_live_handles;
static int g_backoffs;
static _Thread_local LegacyThreadContext *t_current;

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

/* Signals once: the waiter takes the count from the spin, or, when it already sleeps (the count
 * was -1), through the semaphore. */
static void fast_signal(int *count, HANDLE sem)
{
    if (__atomic_fetch_add(count, 1, __ATOMIC_SEQ_CST) < 0)
        ReleaseSemaphore(sem, 1, NULL);
}

/* A waiter of `pool` (record 0) saw a gap at `now`. When it confirms one seen shortly before, the
 * pool's waits sleep at once from here on for the next back-off length. A gap while another
 * waiter's back-off already runs changes nothing (both were off their processors at the same
 * time). */
static void back_off(LegacyThreadContext *pool, int64_t now)
{
    PoolCalm *calm = (PoolCalm *)(pool + pool->thread_count);
    const int64_t until = __atomic_load_n(&pool->calm_until, __ATOMIC_RELAXED);
    const int64_t suspect = __atomic_load_n(&calm->suspect, __ATOMIC_RELAXED);
    int64_t level = __atomic_load_n(&calm->level, __ATOMIC_RELAXED);

    if (until > now)
        return;
    if (!suspect || now - suspect > calm->confirm) {
        __atomic_store_n(&calm->suspect, now, __ATOMIC_RELAXED);
        return;
    }
    __atomic_store_n(&calm->suspect, 0, __ATOMIC_RELAXED);
    if (until && level && now - until < calm->repeat)
        level = level < pool->backoff_ticks / 4 ? level * 4 : pool->backoff_ticks;
    else
        level = calm->first < pool->backoff_ticks ? calm->first : pool->backoff_ticks;
    __atomic_store_n(&calm->level, level, __ATOMIC_RELAXED);
    __atomic_store_n(&pool->calm_until, now + level, __ATOMIC_RELAXED);
    __atomic_fetch_add(&g_backoffs, 1, __ATOMIC_RELAXED);
}

/* Takes one signal: spins for up to `spin` ticks on the count, then sleeps on the semaphore.
 * `pool` is the pool's record 0 (its back-off time and the spin constants). */
static void fast_wait(int *count, HANDLE sem, int64_t spin, LegacyThreadContext *pool)
{
    int64_t now = spin > 0 ? now_ticks() : 0;

    if (spin > 0 && now >= __atomic_load_n(&pool->calm_until, __ATOMIC_RELAXED)) {
        const int64_t start = now;
        for (;;) {
            int c = __atomic_load_n(count, __ATOMIC_RELAXED);
            const int64_t last = now;
            int descheduled;
            now = now_ticks();
            /* Also when the signal is there now: the waiter was off its processor meanwhile. */
            descheduled = now - last >= pool->gap_ticks;
            if (descheduled)
                back_off(pool, now);
            if (c > 0 && __atomic_compare_exchange_n(count, &c, c - 1, 0, __ATOMIC_SEQ_CST,
                                                     __ATOMIC_RELAXED))
                return;
            if (descheduled || now - start >= spin)
                break;
            if (now - start < pool->pause_ticks)
                cpu_pause();
            else
                Sleep(0);
        }
    }
    if (__atomic_fetch_sub(count, 1, __ATOMIC_SEQ_CST) > 0)
        return;
    WaitForSingleObject(sem, INFINITE);
}

/* ---- workers ---------------------------------------------------------------------------- */

/* The worker's loop, run under the access-violation guard: takes jobs until it is told to end. */
static void worker_loop(void *record)
{
    LegacyThreadContext *t = record;

    for (;;) {
        fast_wait(&t->work_count, t->work_sem, t->worker_spin, t - t->index);
        if (!t->func)
            return;
        t->ret = t->func(t->avctx, t->arg);
        clear_mmx_state();
        fast_signal(&t->done_count, t->done_sem);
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
    LegacyThreadContext *t = arg;

    t_current = t;
    /* A fault inside a job is this thread's: the filter's own guard covers only its streaming
     * thread. The guard stays armed between jobs (arming it costs a system call); a caught fault
     * ends the job with -1 and the loop is armed again. */
    while (!VtGuardedCall(worker_loop, t, NULL)) {
        t->ret = -1;
        clear_mmx_state();
        fast_signal(&t->done_count, t->done_sem);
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

static HANDLE start_thread(LegacyThreadContext *t, int fail)
{
    HANDLE h = fail ? NULL : (HANDLE)_beginthreadex(NULL, 0, thread_func, t, 0, NULL);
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

int legacy_threads_start(int thread_count, LegacyThreadContext **records)
{
    const int fail_at = __atomic_exchange_n(&g_fail_step, 0, __ATOMIC_RELAXED);
    int step = 0;
    LegacyThreadContext *t;

    if (!records)
        return -1;
    *records = NULL;
    if (thread_count < 1 || thread_count > LEGACY_MAX_THREADS)
        return -1;
    t = step_fails(&step, fail_at)
            ? NULL
            : VtAlignedMallocZ(sizeof(*t) * (size_t)thread_count + sizeof(PoolCalm));
    if (!t)
        return -1;
    ((PoolCalm *)(t + thread_count))->first = us_to_ticks(FIRST_BACKOFF_US);
    ((PoolCalm *)(t + thread_count))->repeat = us_to_ticks(BACKOFF_REPEAT_US);
    ((PoolCalm *)(t + thread_count))->confirm = us_to_ticks(CONFIRM_GAP_US);
    for (int i = 0; i < thread_count; i++) {
        t[i].thread_count = thread_count;
        t[i].index = i;
        t[i].worker_spin = us_to_ticks(load_int(&g_worker_spin_us));
        t[i].caller_spin = us_to_ticks(load_int(&g_caller_spin_us));
        t[i].pause_ticks = us_to_ticks(PAUSE_ONLY_US);
        t[i].gap_ticks = us_to_ticks(DESCHEDULED_GAP_US);
        t[i].backoff_ticks = us_to_ticks(CONTENDED_BACKOFF_US);
    }
    for (int i = 0; i < thread_count; i++) {
        LegacyThreadContext *r = &t[i];
        r->work_sem = make_semaphore(thread_count, step_fails(&step, fail_at));
        if (!r->work_sem)
            goto fail;
        r->done_sem = make_semaphore(thread_count, step_fails(&step, fail_at));
        if (!r->done_sem)
            goto fail;
        r->thread = start_thread(r, step_fails(&step, fail_at));
        if (!r->thread)
            goto fail;
        /* One step above normal; a system that refuses the raise leaves the worker at normal. */
        SetThreadPriority(r->thread, THREAD_PRIORITY_ABOVE_NORMAL);
    }
    *records = t;
    return 0;

fail:
    legacy_threads_stop(t);
    return -1;
}

void legacy_threads_stop(LegacyThreadContext *t)
{
    if (!t)
        return;
    for (int i = 0; i < t[0].thread_count; i++) {
        LegacyThreadContext *r = &t[i];
        if (r->thread) {
            r->func = NULL;
            fast_signal(&r->work_count, r->work_sem);
            WaitForSingleObject(r->thread, INFINITE);
        }
        close_handle(&r->thread);
        close_handle(&r->work_sem);
        close_handle(&r->done_sem);
    }
    VtAlignedFree(t);
}

int legacy_threads_execute(LegacyThreadContext *t, struct AVCodecContext *c, LegacyThreadJob func,
                           void *arg, int *ret, int count, int size)
{
    if (!func || count <= 0)
        return 0;
    if (!t) { /* no workers: the jobs run here, one after the other */
        for (int i = 0; i < count; i++) {
            int r = func(c, (char *)arg + (ptrdiff_t)i * size);
            if (ret)
                ret[i] = r;
        }
        return 0;
    }
    for (int base = 0; base < count; base += t[0].thread_count) {
        const int n = count - base < t[0].thread_count ? count - base : t[0].thread_count;
        for (int i = 0; i < n; i++) {
            LegacyThreadContext *r = &t[i];
            r->avctx = c;
            r->func = func;
            r->arg = (char *)arg + (ptrdiff_t)(base + i) * size;
            r->ret = LEGACY_THREAD_RET_PENDING;
            fast_signal(&r->work_count, r->work_sem);
        }
        for (int i = 0; i < n; i++) {
            LegacyThreadContext *r = &t[i];
            fast_wait(&r->done_count, r->done_sem, r->caller_spin, t);
            r->func = NULL;
            if (ret)
                ret[base + i] = r->ret;
        }
    }
    return 0;
}

void legacy_threads_set_spin(int worker_us, int caller_us)
{
    __atomic_store_n(&g_worker_spin_us, worker_us < 0 ? LEGACY_THREADS_WORKER_SPIN_US : worker_us,
                     __ATOMIC_RELEASE);
    __atomic_store_n(&g_caller_spin_us, caller_us < 0 ? LEGACY_THREADS_CALLER_SPIN_US : caller_us,
                     __ATOMIC_RELEASE);
}

LegacyThreadContext *legacy_threads_current(void)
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
