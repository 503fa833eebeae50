// The pipelined decode against its baselines, all measured in the same run, per stream:
//  - FFmpeg 5.1.9's stock decoder, one thread, loop filter off, whole pictures from its parser (in
//    chunk mode it conceals the rest of the picture after every slice: see bench_common.h);
//  - the engine with one thread (engine/stock should be close to 1);
//  - the engine with two threads and a serial executor that times the two jobs of every call:
//    job 0 (parse) and job 1 (reconstruct); whatever runs outside the executor (the slice's tail,
//    headers, output) runs on the calling thread and counts on the reconstruct side;
//  - the engine with two threads on the worker pool, with its spinning waits and with blocking
//    ones (the plain semaphores).
// The bound is what a perfect overlap of the two sides would give: total / max(parse, total -
// parse) of the serial run. The last line per stream reads "speed-up S of bound B", S being the
// one-thread engine's time over the pipelined one. First, the cost of one hand-off: an executor
// call with two empty jobs, with blocking waits and with the pool's spinning waits.
//
//   pipeline_bench [--repeats N] [STREAM.264 ...]   (default: the streams of make-streams.sh)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"
#include "legacy_api.h"
#include "legacy_threads.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using bench::Clock;
using bench::MsSince;
using bench::Unit;

// Times of the serial executor's jobs, summed over a run.
struct JobTimes {
    double parse = 0, reconstruct = 0, other = 0;
    long calls = 0;
};
JobTimes* g_times = nullptr;
int g_spin[2] = {-1, -1};  // the pool runs' spin budgets

int TimingExecute(AVCodecContext* c, int (*func)(AVCodecContext*, void*), void* arg, int* ret, int count,
                  int size) {
    for (int i = 0; i < count; i++) {
        auto t0 = Clock::now();
        int r = func(c, static_cast<char*>(arg) + static_cast<ptrdiff_t>(i) * size);
        double ms = MsSince(t0);
        if (count == 2)
            (i == 0 ? g_times->parse : g_times->reconstruct) += ms;
        else
            g_times->other += ms;
        if (ret) ret[i] = r;
    }
    g_times->calls++;
    return 0;
}

// The pool's executor with each job timed on its worker and each call timed on the caller: how
// much of a call is the jobs and how much the hand-off (VANTREL_BENCH_PROBE=1). With
// VANTREL_BENCH_PROBE=parse the reconstruct job is skipped (the pictures are wrong): the parse
// job's time on the pool without the other job beside it, against its time with it.
struct ProbeTimes {
    double call = 0, job[2] = {0, 0}, longest = 0;
    long calls = 0;
};
ProbeTimes g_probe;
int (*g_probeJob)(AVCodecContext*, void*) = nullptr;
bool g_probeParseOnly = false;
int (*g_poolExecute)(AVCodecContext*, int (*)(AVCodecContext*, void*), void*, int*, int, int) = nullptr;
struct ProbeArg {
    void* arg;
    double ms;
    int index;
};
int ProbeJob(AVCodecContext* c, void* a) {
    ProbeArg* p = static_cast<ProbeArg*>(a);
    if (g_probeParseOnly && p->index == 1) return 0;
    auto t0 = Clock::now();
    int r = g_probeJob(c, p->arg);
    p->ms = MsSince(t0);
    return r;
}
int ProbeExecute(AVCodecContext* c, int (*func)(AVCodecContext*, void*), void* arg, int* ret, int count, int size) {
    ProbeArg a[2];
    if (count != 2) return g_poolExecute(c, func, arg, ret, count, size);
    for (int i = 0; i < 2; i++) a[i] = {static_cast<char*>(arg) + static_cast<ptrdiff_t>(i) * size, 0, i};
    g_probeJob = func;
    auto t0 = Clock::now();
    int r = g_poolExecute(c, ProbeJob, a, ret, 2, sizeof(ProbeArg));
    double ms = MsSince(t0);
    g_probe.call += ms;
    g_probe.job[0] += a[0].ms;
    g_probe.job[1] += a[1].ms;
    g_probe.longest += std::max(a[0].ms, a[1].ms);
    g_probe.calls++;
    return r;
}

// The engine through the facade, one unit per call, as the filter drives it. With `times` the
// real context's executor is replaced by the timing one.
double EngineRun(const std::vector<uint8_t>& data, const std::vector<Unit>& units, int threads,
                 JobTimes* times, int* pictures) {
    auto* ctx = legacy::avcodec_alloc_context();
    auto* frame = legacy::avcodec_alloc_frame();
    legacy::avcodec_thread_init(ctx, threads);
    legacy::avcodec_open(ctx, legacy::avcodec_find_decoder(legacy::CODEC_ID_H264));
    ctx->flags2 |= legacy::CODEC_FLAG2_CHUNKS | legacy::CODEC_FLAG2_FAST;
    if (!times && threads == 2 && std::getenv("VANTREL_BENCH_PROBE")) {
        auto* real = static_cast<AVCodecContext*>(legacy_test_real_context(ctx));
        g_poolExecute = real->execute;
        g_probeParseOnly = !std::strcmp(std::getenv("VANTREL_BENCH_PROBE"), "parse");
        real->execute = ProbeExecute;
        g_probe = ProbeTimes();
    }
    if (times) {
        *times = JobTimes();
        g_times = times;
        static_cast<AVCodecContext*>(legacy_test_real_context(ctx))->execute = TimingExecute;
    }
    std::vector<uint8_t> buf;
    *pictures = 0;
    auto t0 = Clock::now();
    for (const auto& u : units) {
        buf.assign(data.begin() + u.offset, data.begin() + u.offset + u.size);
        buf.resize(u.size + 8, 0);
        int got = 0;
        int r = legacy::avcodec_decode_video(ctx, frame, &got, buf.data(), static_cast<int>(u.size));
        if (r == legacy::FF_ERR_NO_FREE_PICTURE) {
            legacy::avcodec_close(ctx);
            legacy::avcodec_open(ctx, legacy::avcodec_find_decoder(legacy::CODEC_ID_H264));
        } else if (r < 0) {
            legacy::avcodec_flush_buffers(ctx);
        }
        *pictures += got != 0;
    }
    for (int got = 1; got;) {
        got = 0;
        legacy::avcodec_decode_video(ctx, frame, &got, buf.data(), 0);
        *pictures += got != 0;
    }
    double ms = MsSince(t0);
    if (g_probe.calls)
        std::printf("    probe: %ld calls %.1f ms, parse jobs %.1f ms, reconstruct jobs %.1f ms, longer of the two %.1f ms\n",
                    g_probe.calls, g_probe.call, g_probe.job[0], g_probe.job[1], g_probe.longest);
    g_probe = ProbeTimes();
    legacy::avcodec_free_context(&ctx);
    legacy::av_free(frame);
    return ms;
}

int EmptyJob(AVCodecContext*, void*) { return 0; }

// Microseconds per executor call with two empty jobs: the median of `batches` batches of 1000
// calls (a batch in which the system took a worker away does not decide the figure).
double HandOffUs(int workerSpinUs, int callerSpinUs, int batches) {
    legacy_threads_set_spin(workerSpinUs, callerSpinUs);
    LegacyThreadContext* pool = nullptr;
    int ok = legacy_threads_start(2, &pool);
    legacy_threads_set_spin(g_spin[0], g_spin[1]);
    if (ok < 0) return -1;
    void* args[2] = {};
    int rets[2];
    std::vector<double> us;
    for (int i = 0; i < 100; i++) legacy_threads_execute(pool, nullptr, EmptyJob, args, rets, 2, sizeof(void*));
    for (int b = 0; b < batches; b++) {
        auto t0 = Clock::now();
        for (int i = 0; i < 1000; i++)
            legacy_threads_execute(pool, nullptr, EmptyJob, args, rets, 2, sizeof(void*));
        us.push_back(MsSince(t0));  // ms per 1000 calls = us per call
    }
    legacy_threads_stop(pool);
    std::sort(us.begin(), us.end());
    return us[us.size() / 2];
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

void BenchStream(const std::string& path, int repeats) {
    std::vector<uint8_t> data = bench::ReadFile(path);
    if (data.empty()) {
        std::printf("stream %s: cannot be read (run bench/engine/make-streams.sh)\n", path.c_str());
        return;
    }
    auto units = bench::Split(data);
    Measure stock, one, serial, pipe, blocking;
    JobTimes best{};
    int ps = 0, p1 = 0, p2 = 0, pp = 0, pb = 0, backoffs = 0;
    for (int r = 0; r < repeats; r++) {  // modes interleaved, so that load changes hit them alike
        stock.Add(bench::StockRun(data, units, false, 1, true, &ps));
        one.Add(EngineRun(data, units, 1, nullptr, &p1));
        JobTimes t;
        double ms = EngineRun(data, units, 2, &t, &p2);
        if (ms < serial.best) best = t;
        serial.Add(ms);
        const int b0 = legacy_threads_test_backoffs();
        pipe.Add(EngineRun(data, units, 2, nullptr, &pp));
        backoffs += legacy_threads_test_backoffs() - b0;
        legacy_threads_set_spin(0, 0);
        blocking.Add(EngineRun(data, units, 2, nullptr, &pb));
        legacy_threads_set_spin(g_spin[0], g_spin[1]);
    }
    const double total = serial.best;
    const double parse = best.parse;
    const double reconstruct = total - parse;  // job 1, the tail and everything outside the jobs
    const double bound = total / std::max(parse, reconstruct);
    const double speedup = one.best / pipe.best;
    std::printf("stream %s: %zu bytes, %zu units\n", path.c_str(), data.size(), units.size());
    std::printf("  stock 5.1.9, 1 thread, no loop filter   %9.1f ms  %4d pictures  (spread %4.1f%%)\n", stock.best,
                ps, stock.Spread());
    std::printf("  engine, 1 thread                        %9.1f ms  %4d pictures  (spread %4.1f%%)  engine/stock %.3f\n",
                one.best, p1, one.Spread(), one.best / stock.best);
    std::printf("  engine, 2 threads, serial executor      %9.1f ms  %4d pictures  (spread %4.1f%%)  serial/1-thread %.3f\n",
                serial.best, p2, serial.Spread(), serial.best / one.best);
    std::printf("    %ld executor calls: parse jobs %.1f ms, reconstruct jobs %.1f ms, tail and the rest %.1f ms\n",
                best.calls, parse, best.reconstruct, total - parse - best.reconstruct);
    std::printf("  engine, 2 threads, worker pool          %9.1f ms  %4d pictures  (spread %4.1f%%)  1-thread/pool %.3f\n",
                pipe.best, pp, pipe.Spread(), speedup);
    std::printf("    the pool backed off %d times in %d runs (processors all taken, or so it seemed)\n", backoffs,
                repeats);
    std::printf("  engine, 2 threads, pool, blocking waits %9.1f ms  %4d pictures  (spread %4.1f%%)  1-thread/this %.3f\n",
                blocking.best, pb, blocking.Spread(), one.best / blocking.best);
    std::printf("  %.0f%% of the bound; pool against its own serial run %.3f\n", speedup / bound * 100.0,
                serial.best / pipe.best);
    std::printf("speed-up %.2f of bound %.2f\n", speedup, bound);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    int repeats = 3;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--repeats") && i + 1 < argc)
            repeats = std::max(1, std::atoi(argv[++i]));
        else
            paths.push_back(argv[i]);
    }
    // VANTREL_BENCH_SPIN=worker_us,caller_us: the spin budgets of the pool runs.
    if (const char* spin = std::getenv("VANTREL_BENCH_SPIN")) {
        int w = -1, c = -1;
        std::sscanf(spin, "%d,%d", &w, &c);
        g_spin[0] = w;
        g_spin[1] = c;
    }
    legacy_threads_set_spin(g_spin[0], g_spin[1]);
    if (paths.empty())
        for (const char* name : {"crf18", "crf28", "mbaff", "slices4"})
            paths.push_back(std::string(VANTREL_BENCH_STREAM_DIR) + "/" + name + ".264");

    const double blocking = HandOffUs(0, 0, 5);
    const double spinning = HandOffUs(-1, -1, 21);
    std::printf("hand-off (executor call with two empty jobs, median): blocking %.2f us, spinning %.2f us, ratio %.1f\n",
                blocking, spinning, spinning > 0 ? blocking / spinning : 0);
    for (const auto& p : paths) BenchStream(p, repeats);
    return 0;
}
