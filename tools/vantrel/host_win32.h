// The Windows host's graph: the project's push source, the decoder filter made through the COM
// runtime, and a renderer, in the system's filter graph manager.
#ifndef KOV_VANTREL_TOOLS_VANTREL_HOST_WIN32_H_
#define KOV_VANTREL_TOOLS_VANTREL_HOST_WIN32_H_

#include <cstdint>
#include <string>

#include "frame_writer.h"
#include "host_common.h"
#include "hostfilters.h"
#include "messages.h"
#include "options.h"

namespace vantrel {
namespace tool {

// What the Windows host adds to the command line of vantrel decode (taken out of argv before
// the shared parser sees it).
struct WindowsOptions {
    bool systemRenderer = false;  // --system-renderer: the system's SampleGrabber + NullRenderer
    bool sampleCallback = false;  // --sample-callback: count the filter's sample callbacks
};

struct GraphResult : RunOutcome {
    uint64_t callbacks = 0;       // sample callbacks seen (--sample-callback)
    std::string callbackProblem;  // a callback record that does not describe its picture
};

// Builds source -> filter -> renderer in a new graph of the system's graph manager, streams to
// EC_COMPLETE (or the timeout), saves the snapshot, and stops. The pictures go to writer.
// The source's reference is taken over; the filter's (the decoder) is borrowed.
GraphResult RunSystemGraph(const DecodeOptions& o, const WindowsOptions& w, const RunFacts& facts,
                           host::PushSource* source, IBaseFilter* filter, FrameWriter* writer);

}  // namespace tool
}  // namespace vantrel

#endif  // KOV_VANTREL_TOOLS_VANTREL_HOST_WIN32_H_
