#include "pipeline_util.h"

#include <cstddef>
#include <thread>
#include <vector>

extern "C" {
#include "libavcodec/h264_engine.h"
}

namespace etest {

namespace {

using Job = int (*)(AVCodecContext*, void*);

// The jobs use MMX registers; a thread that ran one leaves the FPU usable again.
void ClearMmx() {
#if defined(__x86_64__) || defined(__i386__)
    __asm__ volatile("emms");
#endif
}

int ConcurrentExecute(AVCodecContext* c, Job func, void* arg, int* ret, int count, int size) {
    // Sized before any thread starts, so each job writes its own element without a lock or a
    // reallocation.
    std::vector<int> r(count, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; i++)
        threads.emplace_back([&, i] {
            r[i] = func(c, static_cast<char*>(arg) + static_cast<size_t>(i) * size);
            ClearMmx();
        });
    for (auto& t : threads) t.join();
    if (ret)
        for (int i = 0; i < count; i++) ret[i] = r[i];
    return 0;
}

int ReversedExecute(AVCodecContext* c, Job func, void* arg, int* ret, int count, int size) {
    for (int i = count - 1; i >= 0; i--) {
        int r = func(c, static_cast<char*>(arg) + static_cast<size_t>(i) * size);
        if (ret) ret[i] = r;
    }
    return 0;
}

// A template parameter, since `execute` is a plain function pointer and cannot carry state. With a
// count of 1, FaultingExecute<1> reports no fault.
template <int kFaulting>
int FaultingExecute(AVCodecContext* c, Job func, void* arg, int* ret, int count, int size) {
    for (int i = 0; i < count; i++) {
        int r = func(c, static_cast<char*>(arg) + static_cast<size_t>(i) * size);
        if (ret) ret[i] = i == kFaulting ? -1 : r;
    }
    return 0;
}

}  // namespace

bool EngineStats(void* engineContext, PipeStats* out) {
    H264EnginePipelineStats s;
    // On failure `out` keeps its earlier contents.
    if (!engineContext || ff_h264_engine_pipeline_stats(static_cast<AVCodecContext*>(engineContext), &s) < 0)
        return false;
    out->slices = s.slices;
    out->mbaffSlices = s.mbaff_slices;
    out->failed = s.failed;
    out->passes = s.passes;
    out->reconstructed = s.reconstructed;
    out->tailRecords = s.tail_records;
    out->endedByPosition = s.ended_by_position;
    out->batchAllocations = s.batch_allocations;
    out->lastPasses = s.last_passes;
    for (int i = 0; i < 4; i++) out->lastResults[i] = s.last_results[i];
    return true;
}

int LivePipelineBlocks() { return ff_h264_engine_pipeline_blocks_live(); }

bool UseExecutor(void* engineContext, Executor x) {
    auto* c = static_cast<AVCodecContext*>(engineContext);
    if (!c) return false;
    // Installed matches none of these, so it leaves the current executor in place, even one set by
    // an earlier call.
    if (x == Executor::Concurrent) c->execute = ConcurrentExecute;
    if (x == Executor::Reversed) c->execute = ReversedExecute;
    if (x == Executor::Job0Faults) c->execute = FaultingExecute<0>;
    if (x == Executor::Job1Faults) c->execute = FaultingExecute<1>;
    return true;
}

const char* Name(Executor x) {
    switch (x) {
    case Executor::Installed: return "installed";
    case Executor::Concurrent: return "concurrent";
    case Executor::Reversed: return "reversed";
    case Executor::Job0Faults: return "job 0 faults";
    case Executor::Job1Faults: return "job 1 faults";
    }
    return "?";
}

}  // namespace etest
