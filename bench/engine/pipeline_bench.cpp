// The pipelined decode against its baselines and its ceiling, all measured in the same run, per
// stream and per processor setting:
//  - FFmpeg 5.1.9's stock decoder, one thread, loop filter off, whole pictures from its parser (in
//    chunk mode it conceals the rest of the picture after every slice: see bench_common.h);
//  - the engine with one thread (engine/stock should be close to 1);
//  - the engine with two threads and a serial executor that times the two jobs of every pass:
//    job 0 (parse) and job 1 (reconstruct). Whatever runs outside the passes (the slice's tail,
//    headers, output) runs on the calling thread, in the pool too.
//  - the engine with two threads on its worker pool, each job timed and its processor noted (the
//    parse job runs on a worker, the reconstruct job on the calling thread).
//
// The ceiling. The two jobs of a pass run in lock step: a pass takes as long as its longer job,
// and the work outside the passes overlaps with nothing. So the best the pool can do is
// sum over passes of max(parse, reconstruct) plus the outside work, all from the serial run; the
// ceiling is the one-thread engine's time over that. (Pictures differ: in P pictures
// reconstruction is the longer job, in I pictures the parse, so this is below the even split
// total / max(parse total, the rest), which is printed beside it.) With one processor nothing
// overlaps and the ceiling is 1. The last line per stream and setting reads "speed-up S of bound B":
// S the one-thread engine's time over the pool's, B the lock-step ceiling.
// With every processor kept busy the ceiling is only a guide: the serial run's jobs share their
// processors with the spinners, and a decode with more threads gets a larger share of a busy
// machine, so the speed-up may pass it.
//
// The processors. The pool's jobs note the processor they start on (sched_getcpu). After each pool
// run two probe threads, pinned to the pair of processors that ran most of its passes (the worker's
// and the caller's), hand a
// cache line back and forth: half that round trip is the one-way latency the hand-off and the
// records paid in that run. The probe runs beside the run, not in it: the decoder is never pinned
// (a library inside someone's application must not pin its threads), so its pair can change within
// a run, and the share of passes that ran on the pair is printed with it. The hand-off itself
// would mix the latency with the wake-ups and the jobs' ends.
//
// Every picture of every engine run is hashed (untimed) and compared with the one-thread engine's
// first run; a difference is an error: it is printed and the bench exits with 1. Before timing,
// each stream is decoded once by the one-thread engine (the reference pictures, and the picture
// buffers' first allocations), and at each setting every mode decodes the stream's first units.
// The modes are interleaved over the repeats, so that load changes hit them alike; the best of
// the repeats counts, and the spread (worst over best) says how noisy it was.
//
//   pipeline_bench [--repeats N] [--cpus 1,2,3,all] [--busy] [--blocking] [--pipeline-always] [STREAM.264 ...]
//     --cpus      each setting limits the process to the first N processors it may use, before the
//                 decoder starts its threads (they inherit it); default: all
//     --busy      adds a setting with all of them, each kept busy by a spinning thread
//     --blocking  adds a pool run whose waits block at once (no spinning)
//     --pipeline-always  the pool runs pipeline every slice that suits it (what the pipeline
//                 itself gives), not only those the engine's measured choice sends there
//   (default streams: those of make-streams.sh). VANTREL_BENCH_SPIN=worker_us,caller_us sets the
//   spin budgets of the pool runs.
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_common.h"
#include "legacy_api.h"
#include "legacy_threads.h"
#include "processors.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include "libavcodec/h264_engine.h"
#include "libavcodec/h264_engine_threads.h"
}

namespace {

using bench::Clock;
using bench::MsSince;
using bench::Unit;


double g_clockNs = 0;     // the cost of one clock read
bool g_failed = false;    // a picture differed, or a run could not be measured
int g_spin[2] = {-1, -1};  // the pool runs' spin budgets

// ---------------------------------------------------------------------------------------------
// The serial executor: the jobs of a pass one after the other on the calling thread, timed.
struct SerialTimes {
    double job[2] = {0, 0};
    double lockStep = 0;  // sum over passes of the longer job
    long passes = 0;
};
SerialTimes* g_serial = nullptr;
bool g_pipelineAlways = false;  // --pipeline-always

int SerialExecute(AVCodecContext* c, int (*func)(AVCodecContext*, void*), void* arg, int* ret, int count, int size) {
    double ms[2] = {0, 0};
    for (int i = 0; i < count; i++) {
        auto t0 = Clock::now();
        int r = func(c, static_cast<char*>(arg) + static_cast<ptrdiff_t>(i) * size);
        if (i < 2) ms[i] = MsSince(t0);
        if (ret) ret[i] = r;
    }
    if (count == 2) {
        g_serial->job[0] += ms[0];
        g_serial->job[1] += ms[1];
        g_serial->lockStep += std::max(ms[0], ms[1]);
        g_serial->passes++;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The pool's executor, in the form the engine's passes take (the parse job on a worker, the
// reconstruct job on the calling thread), with each job timed where it runs, its processor noted,
// and each pass timed on the caller (a few clock reads per pass: well under 1% of a pass).
struct PoolTimes {
    double call = 0, job[2] = {0, 0}, longer = 0;
    long passes = 0;
    std::map<std::pair<int, int>, long> pairs;  // passes per pair of processors (lower one first)
};
PoolTimes* g_pool = nullptr;

int PoolForm(AVCodecContext* c, int (*func)(AVCodecContext*, void*), void* arg, int* ret, int count, int size) {
    return legacy_threads_execute_here(static_cast<LegacyThreadPool*>(ff_h264_engine_executor_data(c)), c, func,
                                       arg, ret, count, size);
}
int (*g_poolJob)(AVCodecContext*, void*) = nullptr;

struct PoolArg {
    void* arg;
    double ms;
    int cpu;
};

int PoolJob(AVCodecContext* c, void* a) {
    auto* p = static_cast<PoolArg*>(a);
    p->cpu = sched_getcpu();
    auto t0 = Clock::now();
    int r = g_poolJob(c, p->arg);
    p->ms = MsSince(t0);
    return r;
}

int PoolExecute(AVCodecContext* c, int (*func)(AVCodecContext*, void*), void* arg, int* ret, int count, int size) {
    if (count != 2) return PoolForm(c, func, arg, ret, count, size);
    PoolArg a[2];
    for (int i = 0; i < 2; i++) a[i] = {static_cast<char*>(arg) + static_cast<ptrdiff_t>(i) * size, 0, -1};
    g_poolJob = func;
    auto t0 = Clock::now();
    int r = PoolForm(c, PoolJob, a, ret, 2, sizeof(PoolArg));
    g_pool->call += MsSince(t0);
    g_pool->job[0] += a[0].ms;
    g_pool->job[1] += a[1].ms;
    g_pool->longer += std::max(a[0].ms, a[1].ms);
    g_pool->passes++;
    g_pool->pairs[{std::min(a[0].cpu, a[1].cpu), std::max(a[0].cpu, a[1].cpu)}]++;
    return r;
}

// ---------------------------------------------------------------------------------------------
enum class Mode { OneThread, Serial, Pool };

struct Run {
    double ms = 0;
    std::vector<uint64_t> hashes;
    H264EnginePipelineStats stats{};  // summed over the opens of the run
    SerialTimes serial;
    PoolTimes pool;
};

void AddStats(LegacyAVCodecContext* ctx, H264EnginePipelineStats* sum) {
    H264EnginePipelineStats s;
    auto* real = static_cast<AVCodecContext*>(legacy_test_real_context(ctx));
    if (!real || ff_h264_engine_pipeline_stats(real, &s) < 0) return;
    sum->slices += s.slices;
    sum->failed += s.failed;
    sum->passes += s.passes;
    sum->lost += s.lost;
}

// Opens the decoder and puts the mode's executor in place of the real context's.
void Open(LegacyAVCodecContext* ctx, Mode mode) {
    legacy::avcodec_open(ctx, legacy::avcodec_find_decoder(legacy::CODEC_ID_H264));
    auto* real = static_cast<AVCodecContext*>(legacy_test_real_context(ctx));
    if (!real) return;
    if (mode == Mode::Serial) real->execute = SerialExecute;
    // The timed form in place of the pool's own; the executor's data (the pool) stays.
    if (mode == Mode::Pool)
        ff_h264_engine_set_executor(real, real->execute, PoolExecute, ff_h264_engine_executor_data(real));
}

// The engine through the facade, one unit per call, as the filter drives it, over the first
// `unitCount` units (all when negative). Only the decode calls are timed.
Run EngineRun(const std::vector<uint8_t>& data, const std::vector<Unit>& units, Mode mode, int unitCount = -1) {
    Run run;
    g_serial = &run.serial;
    g_pool = &run.pool;
    // The ceiling is measured on every slice that suits the pipeline, whatever the engine's own
    // choice between the two ways would make of this machine.
    ff_h264_engine_test_force_way(mode == Mode::Serial || (mode == Mode::Pool && g_pipelineAlways) ? 1 : -1);
    auto* ctx = legacy::avcodec_alloc_context();
    auto* frame = legacy::avcodec_alloc_frame();
    legacy::avcodec_thread_init(ctx, mode == Mode::OneThread ? 1 : 2);
    Open(ctx, mode);
    ctx->flags2 |= legacy::CODEC_FLAG2_CHUNKS | legacy::CODEC_FLAG2_FAST;
    std::vector<uint8_t> buf;
    const size_t n = unitCount < 0 ? units.size() : std::min(units.size(), static_cast<size_t>(unitCount));
    auto decode = [&](const uint8_t* p, int size) {
        int got = 0;
        auto t0 = Clock::now();
        int r = legacy::avcodec_decode_video(ctx, frame, &got, p, size);
        if (r == legacy::FF_ERR_NO_FREE_PICTURE) {
            AddStats(ctx, &run.stats);
            legacy::avcodec_close(ctx);
            Open(ctx, mode);
        } else if (r < 0) {
            legacy::avcodec_flush_buffers(ctx);
        }
        run.ms += MsSince(t0);
        if (got) run.hashes.push_back(bench::PictureHash(frame->data, frame->linesize, frame->width, frame->height));
        return got;
    };
    for (size_t i = 0; i < n; i++) {
        const Unit& u = units[i];
        buf.assign(data.begin() + u.offset, data.begin() + u.offset + u.size);
        buf.resize(u.size + 8, 0);
        decode(buf.data(), static_cast<int>(u.size));
    }
    while (decode(buf.data(), 0)) {
    }
    AddStats(ctx, &run.stats);
    legacy::avcodec_free_context(&ctx);
    legacy::av_free(frame);
    g_serial = nullptr;
    g_pool = nullptr;
    ff_h264_engine_test_force_way(-1);
    return run;
}

// Prints an error for a run whose pictures are not the reference's.
void Compare(const char* what, int repeat, const std::vector<uint64_t>& ref, const std::vector<uint64_t>& got) {
    size_t k = 0;
    while (k < ref.size() && k < got.size() && ref[k] == got[k]) k++;
    if (k == ref.size() && k == got.size()) return;
    g_failed = true;
    if (k < ref.size() && k < got.size())
        std::printf("  ERROR: %s, run %d: picture %zu differs from the one-thread engine's (pictures: %zu, "
                    "one thread %zu)\n",
                    what, repeat + 1, k, got.size(), ref.size());
    else
        std::printf("  ERROR: %s, run %d: %zu pictures, the one-thread engine %zu (the first %zu equal)\n", what,
                    repeat + 1, got.size(), ref.size(), k);
}

int EmptyJob(AVCodecContext*, void*) { return 0; }

// Microseconds per pass with two empty jobs, in the pool's form for the passes: the median
// of batches of 1000 calls (a batch in which the system took a worker away does not decide it).
double HandOffUs() {
    auto* ctx = legacy::avcodec_alloc_context();
    legacy::avcodec_thread_init(ctx, 2);
    legacy::avcodec_open(ctx, legacy::avcodec_find_decoder(legacy::CODEC_ID_H264));
    auto* real = static_cast<AVCodecContext*>(legacy_test_real_context(ctx));
    double result = -1;
    if (real) {
        void* args[2] = {};
        int rets[2];
        std::vector<double> us;
        for (int i = 0; i < 100; i++) PoolForm(real, EmptyJob, args, rets, 2, sizeof(void*));
        for (int b = 0; b < 21; b++) {
            auto t0 = Clock::now();
            for (int i = 0; i < 1000; i++) PoolForm(real, EmptyJob, args, rets, 2, sizeof(void*));
            us.push_back(MsSince(t0));  // ms per 1000 calls = us per call
        }
        std::sort(us.begin(), us.end());
        result = us[us.size() / 2];
    }
    legacy::avcodec_free_context(&ctx);
    return result;
}

// Best and worst of the repeats, for the noise.
struct Measure {
    double best = 1e300, worst = 0;
    void Add(double ms) {
        best = std::min(best, ms);
        worst = std::max(worst, ms);
    }
    double Spread() const { return best > 0 ? (worst - best) / best * 100.0 : 0; }
};

// A processor setting: the processors the process may use, and whether they are all kept busy.
struct Setting {
    std::string name;
    std::vector<int> cpus;
    bool busy = false;
};

struct Stream {
    std::string path, name;
    std::vector<uint8_t> data;
    std::vector<Unit> units;
    int slices = 0;
    std::vector<uint64_t> reference;  // the one-thread engine's pictures
};

struct Result {
    double speedup = 0, bound = 0, latencyNs = -1;
};

// The lock step of a serial run in milliseconds, and in *outside the work outside its passes. The
// timing adds its own clock reads: about one inside each job's time and two between the jobs.
double LockStep(const Run& t, double* outside) {
    const double clockMs = g_clockNs * 1e-6 * t.serial.passes;
    const double out = t.ms - t.serial.job[0] - t.serial.job[1] - 2 * clockMs;
    if (outside) *outside = out;
    return t.serial.lockStep - clockMs + out;
}

// The processor pair that ran most passes of a pool run, and its share of them.
std::pair<int, int> MainPair(const PoolTimes& t, double* share) {
    std::pair<int, int> best{-1, -1};
    long most = 0;
    for (const auto& [pair, n] : t.pairs)
        if (n > most) most = n, best = pair;
    *share = t.passes ? 100.0 * most / t.passes : 0;
    return best;
}

Result BenchSetting(Stream& s, const Setting& setting, int repeats, bool blocking, bench::Spinners* spinners) {
    const std::string cpuText = bench::CpuList(setting.cpus);
    std::printf("stream %s on %s (processors %s%s): %zu bytes, %zu units, %d slices\n", s.name.c_str(),
                setting.name.c_str(), cpuText.c_str(), setting.busy ? ", each kept busy" : "", s.data.size(),
                s.units.size(), s.slices);
    std::printf("  hand-off: %.2f us per pass with two empty jobs (median)\n", HandOffUs());

    constexpr int kWarmUnits = 60;
    for (Mode m : {Mode::OneThread, Mode::Serial, Mode::Pool}) EngineRun(s.data, s.units, m, kWarmUnits);

    Measure stock, one, serial, pool, block;
    std::vector<uint64_t> stockHashes;
    int stockPictures = 0;
    double bestStep = 1e300;  // lock step of the best serial run: the ceiling's denominator
    Run bestSerial;
    std::vector<Run> pools;
    std::vector<double> latencies;
    int backoffs = 0;
    for (int r = 0; r < repeats; r++) {
        stock.Add(bench::StockRun(s.data, s.units, false, 1, true, &stockPictures, &stockHashes));
        Run o = EngineRun(s.data, s.units, Mode::OneThread);
        Compare("one thread", r, s.reference, o.hashes);
        one.Add(o.ms);

        Run t = EngineRun(s.data, s.units, Mode::Serial);
        Compare("two threads, serial executor", r, s.reference, t.hashes);
        serial.Add(t.ms);
        const double step = LockStep(t, nullptr);
        if (step < bestStep) bestStep = step, bestSerial = t;
        if (t.stats.passes > 0 && t.serial.passes == 0) {
            std::printf("  ERROR: the engine made %d passes, none through the context's executor: no ceiling\n",
                        t.stats.passes);
            g_failed = true;
        }

        const int b0 = legacy_threads_test_backoffs();
        Run p = EngineRun(s.data, s.units, Mode::Pool);
        backoffs += legacy_threads_test_backoffs() - b0;
        Compare("two threads, worker pool", r, s.reference, p.hashes);
        pool.Add(p.ms);
        double share = 0;
        auto pair = MainPair(p.pool, &share);
        double ns = -1;
        if (pair.first >= 0 && pair.second >= 0 && pair.first != pair.second) {
            bench::Spinners::Pause pause(spinners);
            ns = bench::OneWayLatencyNs(pair.first, pair.second);
        }
        latencies.push_back(ns);
        pools.push_back(std::move(p));

        if (blocking) {
            legacy_threads_set_spin(0, 0);
            Run b = EngineRun(s.data, s.units, Mode::Pool);
            legacy_threads_set_spin(g_spin[0], g_spin[1]);
            Compare("two threads, pool with blocking waits", r, s.reference, b.hashes);
            block.Add(b.ms);
        }
    }

    size_t stockEqual = 0;
    while (stockEqual < stockHashes.size() && stockEqual < s.reference.size() &&
           stockHashes[stockEqual] == s.reference[stockEqual])
        stockEqual++;
    std::printf("  stock 5.1.9, 1 thread, no loop filter   %9.1f ms  (spread %4.1f%%)  %d pictures, the first %zu "
                "equal the engine's\n",
                stock.best, stock.Spread(), stockPictures, stockEqual);
    std::printf("  engine, 1 thread                        %9.1f ms  (spread %4.1f%%)  engine/stock %.3f\n", one.best,
                one.Spread(), one.best / stock.best);

    const SerialTimes& st = bestSerial.serial;
    double outside = 0;
    LockStep(bestSerial, &outside);
    const bool oneCpu = setting.cpus.size() == 1;
    const double bound = oneCpu ? 1.0 : one.best / bestStep;
    const double even = one.best / std::max(st.job[0], bestSerial.ms - st.job[0]);
    std::printf("  engine, 2 threads, serial executor      %9.1f ms  (spread %4.1f%%)  %d of %d slices pipelined, "
                "%ld passes\n",
                serial.best, serial.Spread(), bestSerial.stats.slices, s.slices, st.passes);
    if (bestSerial.stats.slices < s.slices)
        std::printf("    (the engine decoded the other slices on its one-thread path: the ceiling counts them as "
                    "outside work)\n");
    std::printf("    parse jobs %.1f ms, reconstruct jobs %.1f ms, outside the passes %.1f ms; lock step %.1f ms\n",
                st.job[0], st.job[1], outside, bestStep);
    if (oneCpu)
        std::printf("    ceiling 1 (one processor: nothing overlaps); with two it would be %.2f\n", one.best / bestStep);
    else
        std::printf("    lock-step ceiling %.2f (one thread / lock step); an even split would give %.2f\n", bound,
                    even);

    // The pool's best run, then each run's processors.
    size_t bi = 0;
    for (size_t i = 0; i < pools.size(); i++)
        if (pools[i].ms < pools[bi].ms) bi = i;
    const double speedup = one.best / pool.best;
    std::printf("  engine, 2 threads, worker pool          %9.1f ms  (spread %4.1f%%)  speed-up %.3f, %.0f%% of the "
                "ceiling\n",
                pool.best, pool.Spread(), speedup, speedup / bound * 100.0);
    std::printf("    %d of %d slices pipelined (%d of them finished on the calling thread, having lost), %d passes; "
                "the pool backed off %d times in %d runs\n",
                pools[bi].stats.slices, s.slices, pools[bi].stats.lost, pools[bi].stats.passes, backoffs, repeats);
    for (size_t i = 0; i < pools.size(); i++) {
        const PoolTimes& pt = pools[i].pool;
        double share = 0;
        auto pair = MainPair(pt, &share);
        std::printf("    run %zu: %.1f ms", i + 1, pools[i].ms);
        if (!pt.passes) {
            std::printf(", no passes\n");
            continue;
        }
        if (pair.first == pair.second)
            std::printf("; both jobs on processor %d in %.0f%% of passes", pair.first, share);
        else
            std::printf("; jobs on %d+%d in %.0f%% of passes (pairs seen: %zu), one-way latency %.0f ns", pair.first,
                        pair.second, share, pt.pairs.size(), latencies[i]);
        std::printf("; parse %.1f ms (x%.2f of serial), reconstruct %.1f ms (x%.2f), waits and hand-offs %.1f ms\n",
                    pt.job[0], st.job[0] > 0 ? pt.job[0] / st.job[0] : 0, pt.job[1],
                    st.job[1] > 0 ? pt.job[1] / st.job[1] : 0, pt.call - pt.longer);
    }
    if (blocking)
        std::printf("  engine, 2 threads, pool, blocking waits %9.1f ms  (spread %4.1f%%)  speed-up %.3f\n", block.best,
                    block.Spread(), one.best / block.best);
    std::printf("speed-up %.2f of bound %.2f\n", speedup, bound);
    std::fflush(stdout);
    // The table's latency: the median of the runs whose jobs ran mostly on two processors.
    std::vector<double> measured;
    for (double ns : latencies)
        if (ns >= 0) measured.push_back(ns);
    std::sort(measured.begin(), measured.end());
    return {speedup, bound, measured.empty() ? -1 : measured[measured.size() / 2]};
}

double ClockNs() {
    std::vector<double> v;
    for (int b = 0; b < 9; b++) {
        auto t0 = Clock::now();
        for (int i = 0; i < 1000; i++) (void)Clock::now();
        v.push_back(MsSince(t0) * 1e3);  // ns per read
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void PrintLoad(const char* when) {
    char buf[128] = "?";
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (!std::fgets(buf, sizeof buf, f)) std::strcpy(buf, "?");
        std::fclose(f);
    }
    std::printf("load average %s: %s", when, buf);
}

}  // namespace

int main(int argc, char** argv) {
    int repeats = 3;
    bool busy = false, blocking = false;
    std::vector<std::string> cpuArgs, paths;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--repeats") && i + 1 < argc) {
            repeats = std::max(1, std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--cpus") && i + 1 < argc) {
            std::string list = argv[++i];
            for (size_t p = 0; p <= list.size();) {
                size_t q = list.find(',', p);
                if (q == std::string::npos) q = list.size();
                if (q > p) cpuArgs.push_back(list.substr(p, q - p));
                p = q + 1;
            }
        } else if (!std::strcmp(argv[i], "--busy")) {
            busy = true;
        } else if (!std::strcmp(argv[i], "--blocking")) {
            blocking = true;
        } else if (!std::strcmp(argv[i], "--pipeline-always")) {
            g_pipelineAlways = true;
        } else if (argv[i][0] == '-') {
            std::fprintf(stderr,
                         "usage: pipeline_bench [--repeats N] [--cpus 1,2,3,all] [--busy] [--blocking] [--pipeline-always] "
                         "[STREAM.264 ...]\n");
            return 2;
        } else {
            paths.push_back(argv[i]);
        }
    }
    // VANTREL_BENCH_SPIN=worker_us,caller_us: the spin budgets of the pool runs.
    if (const char* spin = std::getenv("VANTREL_BENCH_SPIN")) std::sscanf(spin, "%d,%d", &g_spin[0], &g_spin[1]);
    legacy_threads_set_spin(g_spin[0], g_spin[1]);
    if (paths.empty())
        for (const char* name : {"crf18", "crf28", "mbaff", "slices4"})
            paths.push_back(std::string(VANTREL_BENCH_STREAM_DIR) + "/" + name + ".264");

    const std::vector<int> all = bench::AllowedCpus();
    if (all.empty()) {
        std::fprintf(stderr, "pipeline_bench: cannot read the processors this process may use\n");
        return 1;
    }
    std::vector<Setting> settings;
    if (cpuArgs.empty()) cpuArgs.push_back("all");
    for (const auto& a : cpuArgs) {
        const int n = a == "all" ? static_cast<int>(all.size()) : std::atoi(a.c_str());
        if (n < 1 || n > static_cast<int>(all.size())) {
            std::printf("--cpus %s: the process may use %zu processors; left out\n", a.c_str(), all.size());
            continue;
        }
        Setting st;
        st.cpus.assign(all.begin(), all.begin() + n);
        st.name = n == static_cast<int>(all.size()) ? "all " + std::to_string(n) + " processors"
                                                    : std::to_string(n) + (n == 1 ? " processor" : " processors");
        settings.push_back(st);
    }
    if (busy) settings.push_back({"all " + std::to_string(all.size()) + " processors, busy", all, true});

    g_clockNs = ClockNs();
    std::printf("processors the process may use: %s; a clock read %.0f ns\n", bench::CpuList(all).c_str(),
                g_clockNs);
    PrintLoad("at the start");

    struct Row {
        std::string stream;
        std::vector<Result> results;
    };
    std::vector<Row> table;
    for (const auto& path : paths) {
        Stream s;
        s.path = path;
        s.name = path.substr(path.find_last_of('/') + 1);
        s.data = bench::ReadFile(path);
        if (s.data.empty()) {
            std::printf("stream %s: cannot be read (run bench/engine/make-streams.sh)\n", path.c_str());
            g_failed = true;
            continue;
        }
        s.units = bench::Split(s.data);
        s.slices = bench::CountSlices(s.data, s.units);
        bench::LimitToCpus(all);
        s.reference = EngineRun(s.data, s.units, Mode::OneThread).hashes;
        Row row{s.name, {}};
        for (const auto& setting : settings) {
            if (!bench::LimitToCpus(setting.cpus)) {
                std::printf("stream %s on %s: the system refused the processors %s\n", s.name.c_str(),
                            setting.name.c_str(), bench::CpuList(setting.cpus).c_str());
                g_failed = true;
                row.results.push_back({});
                continue;
            }
            std::unique_ptr<bench::Spinners> spinners;
            if (setting.busy) spinners = std::make_unique<bench::Spinners>(setting.cpus);
            row.results.push_back(BenchSetting(s, setting, repeats, blocking, spinners.get()));
            spinners.reset();
            bench::LimitToCpus(all);
        }
        table.push_back(std::move(row));
    }

    if (!table.empty()) {
        std::printf("\nall settings: speed-up / lock-step ceiling (share of it), one-way latency between the workers' "
                    "processors (\"one\": the jobs ran mostly on one processor)\n");
        std::printf("%-14s", "stream");
        for (const auto& st : settings) std::printf("  %-26s", st.name.c_str());
        std::printf("\n");
        for (const auto& row : table) {
            std::printf("%-14s", row.stream.c_str());
            for (const auto& r : row.results) {
                char lat[32] = "one";
                if (r.latencyNs >= 0) std::snprintf(lat, sizeof lat, "%.0f ns", r.latencyNs);
                char cell[64];
                std::snprintf(cell, sizeof cell, "%.2f / %.2f (%3.0f%%) %s", r.speedup, r.bound,
                              r.bound > 0 ? r.speedup / r.bound * 100.0 : 0, lat);
                std::printf("  %-26s", cell);
            }
            std::printf("\n");
        }
    }
    PrintLoad("at the end");
    if (g_failed) std::printf("pipeline_bench: FAILED (see the errors above)\n");
    return g_failed ? 1 : 0;
}
