// The decoder's worker pool: job i on worker i with its result copied, the argument stride, the
// calling thread running no job, the form that runs the last job on the caller (and the engine's
// passes that take it), the workers' priority and the caller's, every creation step failing
// cleanly, the executor on the decoder's real context across reopens, a faulting job, the MMX
// state between jobs, when waits spin, and many hand-offs in a row (also under ThreadSanitizer).
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "decode_util.h"
#include "legacy_api.h"
#include "legacy_threads.h"
#include "platform/win32/sync.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include "libavcodec/h264_engine.h"
#include "libavcodec/h264_engine_threads.h"
}

namespace {

using etest::Decoder;
using etest::DecoderOptions;
using etest::Load;
using etest::Md5s;
using etest::SameAsReference;

int ProcessThreads() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// The count before the test starts threads: after one thread has come and gone (a runtime may
// start a helper thread with the first one, as ThreadSanitizer does), once it holds still.
int ProcessThreadsBaseline() {
    std::thread([] {}).join();
    int n = ProcessThreads();
    for (int i = 0; i < 200; ++i) {
        usleep(1000);
        const int m = ProcessThreads();
        if (m == n && i >= 5) break;
        n = m;
    }
    return n;
}

// The count once it has come down to `expected` (a joined thread may stay listed for a moment).
int ProcessThreadsSettlingTo(int expected) {
    int n = ProcessThreads();
    for (int i = 0; i < 1000 && n != expected; ++i) {
        usleep(1000);
        n = ProcessThreads();
    }
    return n;
}

// The executor's two forms: every job on a worker, or the last one on the calling thread.
enum class Form { Workers, Here };

const char* FormName(Form f) { return f == Form::Here ? "last job on the caller" : "jobs on workers"; }

AVCodecContext* Real(Decoder& d) { return static_cast<AVCodecContext*>(legacy_test_real_context(d.ctx())); }

// Pool and its workers, started for one test.
struct Pool {
    explicit Pool(int n) { ok = legacy_threads_start(n, &pool) == 0; }
    ~Pool() { legacy_threads_stop(pool); }
    int Execute(LegacyThreadJob f, void* args, int* rets, int count, int size, Form form = Form::Workers) {
        return form == Form::Here ? legacy_threads_execute_here(pool, nullptr, f, args, rets, count, size)
                                  : legacy_threads_execute(pool, nullptr, f, args, rets, count, size);
    }
    LegacyThreadPool* pool = nullptr;
    bool ok = false;
};

// What a job saw, in an argument record larger than a pointer (the executor must step by size).
struct Seen {
    int value = 0;           // in: the job's result
    int worker = -2;         // which worker ran it (-1: not a worker)
    int presetRet = 0;       // the worker record's ret while the job ran
    DWORD thread = 0;        // the thread that ran it
    std::atomic<int>* meet = nullptr;  // when set: wait until `meetCount` jobs have arrived
    int meetCount = 0;
    bool met = false;
    char pad[24] = {};
};

int RecordJob(AVCodecContext*, void* arg) {
    Seen* s = static_cast<Seen*>(arg);
    LegacyThreadWorker* self = legacy_threads_current();
    s->worker = self ? self->index : -1;
    s->presetRet = self ? self->ret : 0;
    s->thread = GetCurrentThreadId();
    if (s->meet) {
        s->meet->fetch_add(1);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (s->meet->load() < s->meetCount && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        s->met = s->meet->load() >= s->meetCount;
    }
    return s->value;
}

TEST(ThreadPool, JobIRunsOnWorkerIAtTheSameTimeWithItsResultCopied) {
    for (int workers : {1, 2, 3}) {
        SCOPED_TRACE(workers);
        Pool pool(workers);
        ASSERT_TRUE(pool.ok);
        const DWORD caller = GetCurrentThreadId();
        for (int round = 0; round < 3; ++round) {
            std::atomic<int> meet{0};
            std::vector<Seen> seen(workers);
            std::vector<int> rets(workers, 777);
            for (int i = 0; i < workers; ++i) {
                seen[i].value = i == 0 ? -1 : i * 10;  // a failing first job does not fail the call
                seen[i].meet = &meet;
                seen[i].meetCount = workers;
            }
            EXPECT_EQ(0, pool.Execute(RecordJob, seen.data(), rets.data(), workers, sizeof(Seen)));
            for (int i = 0; i < workers; ++i) {
                EXPECT_EQ(i, seen[i].worker);
                EXPECT_EQ(LEGACY_THREAD_RET_PENDING, seen[i].presetRet);
                EXPECT_NE(caller, seen[i].thread) << "the caller ran job " << i;
                EXPECT_TRUE(seen[i].met) << "job " << i << " did not run alongside the others";
                EXPECT_EQ(seen[i].value, rets[i]);
                EXPECT_EQ(nullptr, pool.pool->workers[i].func) << "the record keeps no job";
            }
        }
    }
}

// The other form: jobs 0 to count - 2 on their workers, the last on the caller, all at the same
// time; more jobs than workers plus one run as the first form runs them (in rounds, none here).
TEST(ThreadPool, TheLastJobOnTheCallerRunsBesideTheWorkersJobs) {
    const DWORD caller = GetCurrentThreadId();
    for (int workers : {1, 2, 3}) {
        for (int count = 1; count <= workers + 2; ++count) {
            SCOPED_TRACE(std::to_string(workers) + " workers, " + std::to_string(count) + " jobs");
            Pool pool(workers);
            ASSERT_TRUE(pool.ok);
            const bool here = count <= workers + 1;
            std::atomic<int> meet{0};
            std::vector<Seen> seen(count);
            std::vector<int> rets(count, 777);
            for (int i = 0; i < count; ++i) {
                seen[i].value = i == count - 1 ? -1 : i * 10 + 3;
                if (here) {
                    seen[i].meet = &meet;
                    seen[i].meetCount = count;
                }
            }
            EXPECT_EQ(0, pool.Execute(RecordJob, seen.data(), rets.data(), count, sizeof(Seen), Form::Here));
            for (int i = 0; i < count; ++i) {
                const bool onCaller = here && i == count - 1;
                EXPECT_EQ(onCaller ? -1 : i % workers, seen[i].worker) << "job " << i;
                EXPECT_EQ(onCaller, seen[i].thread == caller) << "job " << i;
                if (here) {
                    EXPECT_TRUE(seen[i].met) << "job " << i << " did not run alongside the others";
                }
                EXPECT_EQ(seen[i].value, rets[i]);
            }
            for (int i = 0; i < workers; ++i) EXPECT_EQ(nullptr, pool.pool->workers[i].func);
        }
    }
}

// The engine's passes take that form where the pool's executor is the context's, and whatever
// executor was put in its place otherwise (tests and benches time or reorder the jobs that way).
struct FormCounts {
    std::atomic<int> workers{0}, here{0}, lastOnCaller{0};
    DWORD caller = 0;
} g_formCounts;

int CountLastJob(AVCodecContext* c, void* arg) {
    auto** pair = static_cast<void**>(arg);
    if (pair[1]) g_formCounts.lastOnCaller += GetCurrentThreadId() == g_formCounts.caller;
    return reinterpret_cast<LegacyThreadJob>(pair[2])(c, pair[0]);
}

// Wraps each job argument as {argument, is the last job, job}.
template <bool Here>
int CountingExecute(AVCodecContext* c, int (*func)(AVCodecContext*, void*), void* arg, int* ret, int count, int size) {
    (Here ? g_formCounts.here : g_formCounts.workers)++;
    std::vector<void*> wrapped(3 * count);
    for (int i = 0; i < count; ++i) {
        wrapped[3 * i] = static_cast<char*>(arg) + static_cast<ptrdiff_t>(i) * size;
        wrapped[3 * i + 1] = reinterpret_cast<void*>(static_cast<intptr_t>(i == count - 1));
        wrapped[3 * i + 2] = reinterpret_cast<void*>(func);
    }
    auto* pool = static_cast<LegacyThreadPool*>(ff_h264_engine_executor_data(c));
    return Here ? legacy_threads_execute_here(pool, c, CountLastJob, wrapped.data(), ret, count, 3 * sizeof(void*))
                : legacy_threads_execute(pool, c, CountLastJob, wrapped.data(), ret, count, 3 * sizeof(void*));
}

TEST(ThreadPool, ThePipelinesPassesRunTheirReconstructJobOnTheCaller) {
    VTEST_REQUIRE_FIXTURES();
    auto l = Load("cabac_main_b");
    ff_h264_engine_test_force_way(1);  // every CABAC slice pipelined, whatever this machine measures
    for (bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "executor replaced" : "the pool's executor");
        DecoderOptions o;
        o.threads = 2;
        Decoder d(o);
        ASSERT_TRUE(d.Open());
        AVCodecContext* real = Real(d);
        ASSERT_NE(nullptr, real);
        ASSERT_EQ(0, ff_h264_engine_set_executor(real, real->execute, CountingExecute<true>,
                                                 ff_h264_engine_executor_data(real)));
        if (replaced) real->execute = CountingExecute<false>;
        g_formCounts.workers = g_formCounts.here = g_formCounts.lastOnCaller = 0;
        g_formCounts.caller = GetCurrentThreadId();
        EXPECT_TRUE(SameAsReference(Md5s(etest::DecodeAnnexB(d, l.data)), l.ref));
        H264EnginePipelineStats stats{};
        ASSERT_EQ(0, ff_h264_engine_pipeline_stats(real, &stats));
        ASSERT_GT(stats.passes, 0);
        EXPECT_EQ(replaced ? 0 : stats.passes, g_formCounts.here.load());
        EXPECT_EQ(replaced ? stats.passes : 0, g_formCounts.workers.load());
        EXPECT_EQ(replaced ? 0 : stats.passes, g_formCounts.lastOnCaller.load());
    }
    ff_h264_engine_test_force_way(-1);
}

TEST(ThreadPool, SizeStepsThroughTheArgumentsAndExtraJobsRunInRounds) {
    Pool pool(2);
    ASSERT_TRUE(pool.ok);
    // Five jobs on two workers: job i on worker i % 2; no results array.
    std::vector<Seen> seen(5);
    for (int i = 0; i < 5; ++i) seen[i].value = i;
    EXPECT_EQ(0, pool.Execute(RecordJob, seen.data(), nullptr, 5, sizeof(Seen)));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(i % 2, seen[i].worker) << i;
    // A call without jobs runs nothing.
    Seen untouched;
    EXPECT_EQ(0, pool.Execute(RecordJob, &untouched, nullptr, 0, sizeof(Seen)));
    EXPECT_EQ(-2, untouched.worker);
}

TEST(ThreadPool, WorkersRunOneStepAboveNormal) {
    Pool pool(2);
    ASSERT_TRUE(pool.ok);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(THREAD_PRIORITY_ABOVE_NORMAL, GetThreadPriority(pool.pool->workers[i].thread));
    // Where the system allows the raise, the workers' scheduling priority is above the caller's.
    struct Nice {
        int value;
    };
    auto job = [](AVCodecContext*, void* arg) -> int {
        static_cast<Nice*>(arg)->value = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
        return 0;
    };
    Nice nice[2] = {{99}, {99}};
    pool.Execute(job, nice, nullptr, 2, sizeof(Nice));
    const int callerNice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    for (const Nice& n : nice) EXPECT_LE(n.value, callerNice);
    EXPECT_EQ(THREAD_PRIORITY_NORMAL, GetThreadPriority(GetCurrentThread())) << "the caller is unchanged";
}

// Each creation step in turn fails: the record array, then per worker its work semaphore, its
// done semaphore and its thread.
TEST(ThreadPool, EveryCreationStepThatFailsLeavesNothing) {
    const int threadsBefore = ProcessThreadsBaseline();
    const int steps = 1 + 3 * 2;
    for (int step = 1; step <= steps; ++step) {
        SCOPED_TRACE(step);
        legacy_threads_test_fail_step(step);
        LegacyThreadPool* pool = reinterpret_cast<LegacyThreadPool*>(0x1);
        EXPECT_EQ(-1, legacy_threads_start(2, &pool));
        EXPECT_EQ(nullptr, pool);
        EXPECT_EQ(0, legacy_threads_test_live_handles());
        EXPECT_EQ(threadsBefore, ProcessThreadsSettlingTo(threadsBefore));
    }
    // The hook is used once: the next start succeeds.
    legacy_threads_test_fail_step(steps + 1);
    {
        Pool pool(2);
        EXPECT_TRUE(pool.ok) << "step " << steps + 1 << " does not exist for two workers";
    }
    for (int bad : {0, -1, LEGACY_MAX_THREADS + 1}) {
        LegacyThreadPool* pool = nullptr;
        EXPECT_EQ(-1, legacy_threads_start(bad, &pool)) << bad;
        EXPECT_EQ(nullptr, pool);
    }
    EXPECT_EQ(0, legacy_threads_test_live_handles());
    EXPECT_EQ(threadsBefore, ProcessThreadsSettlingTo(threadsBefore));
}


// Through the facade: a pool that cannot be made keeps the count and the library's executor, and
// the decoder gives the same pictures as with its workers.
TEST(ThreadPool, DecoderWithoutItsWorkersKeepsTheDefaultExecutorAndThePictures) {
    VTEST_REQUIRE_FIXTURES();
    for (const char* name : {"cabac_main_b", "mbaff_cabac", "slices_cabac"}) {
        auto l = Load(name);
        ASSERT_TRUE(l.ok) << name;
        for (int step : {0, 4, 6}) {  // none, the first worker's thread, the second's done semaphore
            SCOPED_TRACE(std::string(name) + " step " + std::to_string(step));
            legacy::AVCodecContext* ctx = legacy::avcodec_alloc_context();
            ASSERT_NE(nullptr, ctx);
            legacy_threads_test_fail_step(step);
            EXPECT_EQ(step ? -1 : 0, legacy::avcodec_thread_init(ctx, 2));
            EXPECT_EQ(2, ctx->thread_count);
            EXPECT_EQ(step != 0, ctx->thread_opaque == nullptr);
            EXPECT_EQ(step ? 0 : 6, legacy_threads_test_live_handles());
            legacy::avcodec_free_context(&ctx);
            EXPECT_EQ(0, legacy_threads_test_live_handles());

            legacy_threads_test_fail_step(step);
            DecoderOptions o;
            o.threads = 2;
            Decoder d(o);
            EXPECT_EQ(2, d.ctx()->thread_count);
            ASSERT_TRUE(d.Open());
            AVCodecContext* real = Real(d);
            ASSERT_NE(nullptr, real);
            if (step) {
                EXPECT_EQ(&avcodec_default_execute, real->execute);
                EXPECT_EQ(nullptr, ff_h264_engine_executor_data(real));
            } else {
                EXPECT_NE(&avcodec_default_execute, real->execute);
                EXPECT_EQ(d.ctx()->thread_opaque, ff_h264_engine_executor_data(real));
            }
            EXPECT_EQ(1, real->thread_count) << "the library's own threads stay off";
            EXPECT_TRUE(SameAsReference(Md5s(etest::DecodeAnnexB(d, l.data)), l.ref));
        }
    }
}

TEST(ThreadPool, FreeAndInitInEveryOrderAndTheExecutorAcrossReopens) {
    // Free without init, twice; then init and free twice.
    legacy::AVCodecContext* ctx = legacy::avcodec_alloc_context();
    ASSERT_NE(nullptr, ctx);
    legacy::avcodec_thread_free(ctx);
    legacy::avcodec_thread_free(ctx);
    legacy::avcodec_thread_free(nullptr);
    EXPECT_EQ(-1, legacy::avcodec_thread_init(nullptr, 2));
    EXPECT_EQ(0, legacy::avcodec_thread_init(ctx, 0));  // below 1 counts as 1
    EXPECT_EQ(1, ctx->thread_count);
    EXPECT_EQ(3, legacy_threads_test_live_handles());  // one worker: two semaphores and a thread
    EXPECT_EQ(0, legacy::avcodec_thread_init(ctx, 2));   // replaces the pool
    EXPECT_EQ(2, ctx->thread_count);
    EXPECT_EQ(6, legacy_threads_test_live_handles());
    EXPECT_EQ(-1, legacy::avcodec_thread_init(ctx, LEGACY_MAX_THREADS + 1));
    EXPECT_EQ(nullptr, ctx->thread_opaque);
    EXPECT_EQ(0, legacy_threads_test_live_handles());
    legacy::avcodec_thread_free(ctx);
    legacy::avcodec_thread_free(ctx);
    legacy::av_free(ctx);

    DecoderOptions o;
    o.threads = 2;
    Decoder d(o);
    ASSERT_TRUE(d.Open());
    EXPECT_EQ(-1, legacy::avcodec_thread_init(d.ctx(), 1)) << "refused while the decoder is open";
    EXPECT_EQ(2, d.ctx()->thread_count);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(d.Reopen());
        AVCodecContext* real = Real(d);
        ASSERT_NE(nullptr, real);
        EXPECT_EQ(d.ctx()->thread_opaque, ff_h264_engine_executor_data(real));
        // A call through the real context's executor reaches the workers with that context.
        struct Arg {
            AVCodecContext* seen;
            int worker;
        } args[2] = {};
        auto job = [](AVCodecContext* c, void* a) -> int {
            static_cast<Arg*>(a)->seen = c;
            static_cast<Arg*>(a)->worker = legacy_threads_current() ? legacy_threads_current()->index : -1;
            return 5;
        };
        int rets[2] = {};
        EXPECT_EQ(0, real->execute(real, job, args, rets, 2, sizeof(Arg)));
        for (int j = 0; j < 2; ++j) {
            EXPECT_EQ(real, args[j].seen);
            EXPECT_EQ(j, args[j].worker);
            EXPECT_EQ(5, rets[j]);
        }
    }
    // Free while open: the decoder goes on with the library's executor.
    legacy::avcodec_thread_free(d.ctx());
    EXPECT_EQ(&avcodec_default_execute, Real(d)->execute);
    EXPECT_EQ(nullptr, ff_h264_engine_executor_data(Real(d)));
    EXPECT_EQ(0, legacy_threads_test_live_handles());
}

volatile char* ForbiddenPage() {
    static void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return static_cast<volatile char*>(page);
}

int FaultOrReturn(AVCodecContext*, void* arg) {
    int v = *static_cast<int*>(arg);
    if (v < 0) ForbiddenPage()[0] = 1;
    return v;
}

// In the second form the caller's own job faults on the caller (round 1 and 3): the fault ends
// that job alone, and the call still waits for the worker's.
TEST(ThreadPool, AJobThatFaultsGivesMinusOneAndThePoolGoesOn) {
    ASSERT_NE(MAP_FAILED, (void*)ForbiddenPage());
    for (Form form : {Form::Workers, Form::Here}) {
        SCOPED_TRACE(FormName(form));
        Pool pool(2);
        ASSERT_TRUE(pool.ok);
        for (int round = 0; round < 4; ++round) {
            int args[2] = {round % 2 ? 4 : -7, round % 2 ? -7 : 4};
            int rets[2] = {};
            EXPECT_EQ(0, pool.Execute(FaultOrReturn, args, rets, 2, sizeof(int), form));
            EXPECT_EQ(args[0] < 0 ? -1 : 4, rets[0]);
            EXPECT_EQ(args[1] < 0 ? -1 : 4, rets[1]);
            int good[2] = {1, 2};
            EXPECT_EQ(0, pool.Execute(FaultOrReturn, good, rets, 2, sizeof(int), form));
            EXPECT_EQ(1, rets[0]);
            EXPECT_EQ(2, rets[1]);
        }
    }
}

// Many calls in a row: the caller's writes before a call are seen by the jobs, the jobs' writes
// by the caller after it; with blocking and spinning waits on either side, and with pauses that
// let idle workers fall asleep.
struct Batch {
    const std::vector<int>* in;
    std::vector<int>* out;
    int base;
};

int SumJob(AVCodecContext*, void* arg) {
    Batch* b = static_cast<Batch*>(arg);
    int sum = 0;
    for (size_t i = 0; i < b->in->size(); ++i) sum += (*b->in)[i];
    (*b->out)[b->base] = sum;
    return sum;
}

TEST(ThreadPool, ManyHandOffsInARow) {
    struct Spin {
        int worker, caller;
    };
    const Spin spins[] = {{0, 0}, {-1, -1}, {0, 2000}, {50, 0}};
    for (const Spin& s : spins) {
        SCOPED_TRACE(std::to_string(s.worker) + "/" + std::to_string(s.caller));
        legacy_threads_set_spin(s.worker, s.caller);
        Pool pool(2);
        legacy_threads_set_spin(-1, -1);
        ASSERT_TRUE(pool.ok);
        std::vector<int> in(16), out0(1), out1(1);
        for (int call = 0; call < 3000; ++call) {
            for (int& v : in) v = call;  // written before the call
            Batch b[2] = {{&in, &out0, 0}, {&in, &out1, 0}};
            int rets[2] = {};
            ASSERT_EQ(0, pool.Execute(SumJob, b, rets, 2, sizeof(Batch)));
            ASSERT_EQ(call * 16, rets[0]);
            ASSERT_EQ(call * 16, rets[1]);
            ASSERT_EQ(call * 16, out0[0]);
            ASSERT_EQ(call * 16, out1[0]);
            if (call % 500 == 499) std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    }
}

// A waiter that was descheduled while it spun (here: a signal handler that sleeps on the caller's
// thread) makes the pool's waits sleep at once for a while: on a machine whose processors are all
// taken, spinning threads would only keep each other from running. One gap alone (a stray system
// thread on a quiet machine) does not; a second soon after it does. The first back-off is brief;
// one soon after the last back-off makes the next longer; after a quiet while it is brief again.
TEST(ThreadPool, AWaiterDescheduledWhileSpinningMakesThePoolSleepAtOnce) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer defers the signal that stands in for the scheduler";
#else
    struct sigaction action = {}, previous = {};
    action.sa_handler = [](int) { usleep(300); };
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, &previous));
    // The caller spins for the whole job, however slow; the workers only briefly, so that on a
    // loaded machine they are seldom descheduled while they spin (their gaps would back the
    // pool off too, and the lengths below count from the caller's alone).
    legacy_threads_set_spin(50, 200000);
    Pool pool(2);
    legacy_threads_set_spin(-1, -1);
    ASSERT_TRUE(pool.ok);
    if (pool.pool->processors <= 2) GTEST_SKIP() << "with no more processors than workers no wait spins";
    EXPECT_EQ(0, pool.pool->calm_until);
    static pthread_t caller;
    static LegacyThreadPool* pool0;
    static int64_t calm_before;
    caller = pthread_self();
    pool0 = pool.pool;
    // Holds the caller up once while it spins for the job (it then sleeps for the rest of that
    // wait).
    auto hold_up = [](AVCodecContext*, void* arg) -> int {
        if (*static_cast<int*>(arg)) {
            usleep(1000);
            pthread_kill(caller, SIGUSR1);
        }
        return 0;
    };
    LARGE_INTEGER freq;
    ASSERT_TRUE(QueryPerformanceFrequency(&freq));
    const int64_t ms = freq.QuadPart / 1000;
    // The back-off time left right after the caller was held up in calls one after the other (a
    // signal that comes while the system has it off its processor anyway shows nothing), in ticks.
    auto back_off = [&]() -> int64_t {
        calm_before = __atomic_load_n(&pool0->calm_until, __ATOMIC_RELAXED);
        int args[2] = {1, 0};
        for (int i = 0; i < 20 && __atomic_load_n(&pool0->calm_until, __ATOMIC_RELAXED) == calm_before; ++i)
            pool.Execute(hold_up, args, nullptr, 2, sizeof(int));
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        const int64_t calm = __atomic_load_n(&pool0->calm_until, __ATOMIC_RELAXED);
        EXPECT_NE(calm_before, calm) << "no back-off after the caller was held up while it spun";
        EXPECT_LE(calm - now.QuadPart, pool0->times.max_backoff);
        return calm - now.QuadPart;
    };
    // Sleeps until the back-off has ended, and `extra_ms` beyond.
    auto wait_out = [&](int extra_ms) {
        LARGE_INTEGER now;
        do {
            usleep(1000);
            QueryPerformanceCounter(&now);
        } while (now.QuadPart < __atomic_load_n(&pool0->calm_until, __ATOMIC_RELAXED));
        usleep(extra_ms * 1000);
    };

    // One gap alone. A gap of the system's own may come with it on a busy machine: a few tries.
    bool kept = false;
    for (int attempt = 0; attempt < 5 && !kept; ++attempt) {
        wait_out(10);  // past any back-off and the confirmation window
        calm_before = __atomic_load_n(&pool0->calm_until, __ATOMIC_RELAXED);
        int args[2] = {1, 0};
        pool.Execute(hold_up, args, nullptr, 2, sizeof(int));
        kept = __atomic_load_n(&pool0->calm_until, __ATOMIC_RELAXED) == calm_before;
    }
    EXPECT_TRUE(kept) << "a single gap made the pool back off";

    const int64_t first = back_off();
    EXPECT_GT(first, 0);
    EXPECT_LE(first, 20 * ms) << "the first back-off is brief";
    // The pool still works while every wait sleeps.
    std::vector<Seen> seen(2);
    seen[0].value = 3;
    seen[1].value = 4;
    int rets[2] = {};
    EXPECT_EQ(0, pool.Execute(RecordJob, seen.data(), rets, 2, sizeof(Seen)));
    EXPECT_EQ(3, rets[0]);
    EXPECT_EQ(4, rets[1]);

    wait_out(0);
    EXPECT_GT(back_off(), 40 * ms) << "a gap right after a back-off makes the next one longer";
    wait_out(250);
    EXPECT_LE(back_off(), 20 * ms) << "after a quiet while a gap backs off briefly again";
    sigaction(SIGUSR1, &previous, nullptr);
#endif
}

}  // namespace

namespace {

// The scheduler's state of a thread of this process: 'R' running or ready, 'S' asleep.
char ThreadState(long tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", tid);
    FILE* f = std::fopen(path, "r");
    if (!f) return '?';
    char line[512] = {};
    const size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    const char* close = std::strrchr(line, ')');
    return close && close + 2 < line + n ? close[2] : '?';
}

long Tid() { return static_cast<long>(syscall(SYS_gettid)); }

// Whether a thread of this process is seen asleep within `ms` milliseconds (a thread that is
// ready to run but not yet given a processor, as on a busy machine, counts as running until it
// gets one and goes to sleep).
bool SeenAsleepWithin(long tid, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        if (ThreadState(tid) == 'S') return true;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// The waits' rule: a waiter spins only while a processor is free for it. The jobs on workers
// watch the caller while it waits for them, and the caller watches those workers right after the
// call, while they wait for their next job. With both jobs on workers and no more processors than
// workers (one or two) every wait sleeps at once; with a processor for every thread all of them
// spin (the budgets are longer than the watch, so a spinner is still spinning when it ends). With
// the second job on the caller, two processors are enough for the caller and the one worker.
TEST(ThreadPool, AWaiterSpinsOnlyWhileAProcessorIsFreeForIt) {
    struct Case {
        int processors;
        Form form;
        char callerWhileWaiting;  // 'S': the caller is seen asleep while it waits for the workers;
                                  // 'R': never
        char workersAfter;        // the same for the workers right after the call
    };
    for (const Case& k : {Case{1, Form::Workers, 'S', 'S'}, Case{2, Form::Workers, 'S', 'S'},
                          Case{3, Form::Workers, 'R', 'R'}, Case{1, Form::Here, 'S', 'S'},
                          Case{2, Form::Here, 'R', 'R'}, Case{3, Form::Here, 'R', 'R'}}) {
        SCOPED_TRACE(std::to_string(k.processors) + " processors, " + FormName(k.form));
        legacy_threads_set_spin(500000, 500000);
        Pool pool(2);
        legacy_threads_set_spin(-1, -1);
        ASSERT_TRUE(pool.ok);
        __atomic_store_n(&pool.pool->processors, k.processors, __ATOMIC_RELAXED);
        // A busy machine's descheduling makes no back-off here.
        __atomic_store_n(&pool.pool->times.gap, INT64_MAX / 4, __ATOMIC_RELAXED);
        // With fewer processors than the pool's threads, its new workers find no processor free
        // for their first wait and go to sleep: wait until they have (on a loaded machine a worker
        // may take a while to get a processor and see it), so that no call starts beside one still
        // counted as running.
        if (k.processors < 3) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (__atomic_load_n(&pool.pool->running, __ATOMIC_SEQ_CST) > 1 &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        struct Look {
            std::atomic<int>* arrived;
            long caller;
            bool callerAsleep;
            long tid;
        };
        static auto job = [](AVCodecContext*, void* a) -> int {
            Look* l = static_cast<Look*>(a);
            l->tid = Tid();
            l->arrived->fetch_add(1);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (l->arrived->load() < 2 && std::chrono::steady_clock::now() < until) {
            }
            if (l->tid == l->caller) return 0;  // the caller's own job: on to its wait
            l->callerAsleep = SeenAsleepWithin(l->caller, 50);  // the caller waits meanwhile
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return 0;
        };
        int callerAsleep = 0, workersAsleep = 0;
        const int calls = 4;
        for (int call = 0; call < calls; ++call) {
            std::atomic<int> arrived{0};
            Look looks[2] = {{&arrived, Tid(), false, 0}, {&arrived, Tid(), false, 0}};
            ASSERT_EQ(0, pool.Execute(job, looks, nullptr, 2, sizeof(Look), k.form));
            for (const Look& l : looks)
                if (l.tid != Tid()) workersAsleep += SeenAsleepWithin(l.tid, 50);
            callerAsleep += looks[0].callerAsleep || looks[1].callerAsleep;
        }
        const int workerJobs = k.form == Form::Here ? calls : 2 * calls;
        if (k.callerWhileWaiting == 'S')
            EXPECT_EQ(calls, callerAsleep) << "the caller spun with no processor free";
        else
            EXPECT_EQ(0, callerAsleep) << "the caller slept with a processor free for it";
        if (k.workersAfter == 'S')
            EXPECT_EQ(workerJobs, workersAsleep) << "a worker spun with no processor free";
        else
            EXPECT_EQ(0, workersAsleep) << "a worker slept with a processor free for it";
    }
}

// A pool asks the processors the process may run on when it starts (the rule above then keeps a
// process limited to one processor from spinning beside its workers).
TEST(ThreadPool, APoolCountsTheProcessorsTheProcessMayUse) {
    cpu_set_t saved;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof saved, &saved));
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(0, sched_setaffinity(0, sizeof one, &one));
    {
        Pool pool(2);
        EXPECT_TRUE(pool.ok);
        EXPECT_EQ(1, pool.ok ? pool.pool->processors : 1);
    }
    ASSERT_EQ(0, sched_setaffinity(0, sizeof saved, &saved));
    Pool pool(2);
    ASSERT_TRUE(pool.ok);
    EXPECT_EQ(CPU_COUNT(&saved) < 64 ? CPU_COUNT(&saved) : 64, pool.pool->processors);
}

// The jobs use MMX registers; a job that leaves them in use would hand the next job on the same
// worker an x87 unit whose registers are all taken, and its floating-point results would be
// NaN. The pool clears the state after every job, also after one that faulted.
#if defined(__x86_64__) || defined(__i386__)
int MmxJob(AVCodecContext*, void* arg) {
    __asm__ volatile("pxor %%mm0, %%mm0\n\tmovq %%mm0, %%mm1" ::: "mm0", "mm1");
    if (*static_cast<int*>(arg) < 0) ForbiddenPage()[0] = 1;
    return 0;
}

int X87Job(AVCodecContext*, void* arg) {
    volatile long double x = 1.5L;
    x = x * 3.0L + 0.5L;
    *static_cast<int*>(arg) = static_cast<int>(x * 10.0L);  // 50
    return x == 5.0L ? 0 : -5;
}

TEST(ThreadPool, FloatingPointWorksInTheJobAfterAnMmxJob) {
    ASSERT_NE(MAP_FAILED, (void*)ForbiddenPage());
    // In the second form job 1 runs on the caller, whose state the pool clears as well.
    for (Form form : {Form::Workers, Form::Here}) {
        Pool pool(2);
        ASSERT_TRUE(pool.ok);
        // No fault, then a fault in job 0, then in job 1 (one at a time: the faulting write is a
        // write for ThreadSanitizer too).
        for (int faulting : {-1, 0, 1}) {
            SCOPED_TRACE(std::string(FormName(form)) + ", faulting job " + std::to_string(faulting));
            int args[2] = {faulting == 0 ? -1 : 0, faulting == 1 ? -1 : 0};
            int rets[2] = {};
            EXPECT_EQ(0, pool.Execute(MmxJob, args, rets, 2, sizeof(int), form));
            int out[2] = {};
            EXPECT_EQ(0, pool.Execute(X87Job, out, rets, 2, sizeof(int), form));
            EXPECT_EQ(0, rets[0]);
            EXPECT_EQ(0, rets[1]);
            EXPECT_EQ(50, out[0]);
            EXPECT_EQ(50, out[1]);
        }
    }
}
#endif

}  // namespace
