// What every test graph of the host filters does at its end; shared by the filter module's and
// the streaming tests' chains.
#pragma once

#include "hostfilters.h"
#include "platform/graph/graph.h"

namespace vtest {

// Stops and releases the graph (which lets go of its filters and their connections), then the
// references held on the sink and the source. Any of them may be null.
inline void ReleaseHostGraph(CFilterGraph *graph, vantrel::host::PushSource *source,
                             vantrel::host::RecordingSink *sink)
{
    if (graph) {
        graph->Stop();
        graph->Release();
    }
    if (sink)
        sink->Release();
    if (source)
        source->Release();
}

}  // namespace vtest
