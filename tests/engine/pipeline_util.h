// Helpers of the pipelined-decoder tests, on the engine's FFmpeg context (as
// legacy_test_real_context gives it): the pipelined decoder's counters, and executors installed
// in place of the one the context came with. This header includes no FFmpeg header (the
// facade's old names and FFmpeg's cannot meet in one file).
#pragma once

namespace etest {

// The engine's test counters (H264EnginePipelineStats).
struct PipeStats {
    int slices = 0;
    int mbaffSlices = 0;
    int failed = 0;
    int passes = 0;
    int reconstructed = 0;
    int tailRecords = 0;
    int endedByPosition = 0;
    int batchAllocations = 0;
    int lastPasses = 0;
    int lastResults[4] = {0, 0, 0, 0};
};
// false for a null context or one without an engine.
bool EngineStats(void* engineContext, PipeStats* out);
// The pipelined decoder's blocks that every engine of the process holds (its batch buffers and
// its reconstructing context, allocated at its first pipelined slice, freed at its close).
int LivePipelineBlocks();

enum class Executor {
    Installed,   // whatever the decoder was opened with
    Concurrent,  // the jobs at the same time, each on a thread of its own
    Reversed,    // one after the other on the calling thread, the last job first
    Job0Faults,  // both jobs run, and job 0 is reported -1 (as a fault guard reports a fault)
    Job1Faults,  // the same for job 1
};
// Installs `x` on the context (nothing for Installed); false for a null context.
bool UseExecutor(void* engineContext, Executor x);
const char* Name(Executor x);

}  // namespace etest
