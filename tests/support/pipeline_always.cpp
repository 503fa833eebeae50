// Linked into the test programs that compare one and two threads: every slice that suits the
// pipeline is decoded by it, whatever it costs on the machine that runs them (the engine otherwise
// takes the one-thread way wherever that measures cheaper, and the comparison would then compare
// the one-thread way with itself).
extern "C" {
#include <libavcodec/avcodec.h>
#include "libavcodec/h264_engine_threads.h"
}

namespace {
const bool g_pipelineAlways = (ff_h264_engine_test_force_way(1), true);
}  // namespace
