// The pipeline tests decode every slice that suits the pipeline with it, whatever it costs on the
// machine that runs them (the engine otherwise takes the one-thread way where that is cheaper).
extern "C" {
#include <libavcodec/avcodec.h>
#include "libavcodec/h264_engine_threads.h"
}

namespace {
const bool g_pipelineAlways = (ff_h264_engine_test_force_way(1), true);
}  // namespace
