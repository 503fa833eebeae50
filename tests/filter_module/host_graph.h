// What every test graph of the host filters does at its end; shared by the filter module's, the
// streaming and the robustness tests' chains.
#pragma once

#include <gtest/gtest.h>

#include "Interfaces.h"
#include "hostfilters.h"
#include "platform/graph/graph.h"

namespace vtest {

// The memory access faults that the filter's guard caught (IKovVantrelDiagnostics), or -1 when
// the object does not serve the count.
inline LONG CaughtFaults(IUnknown *filter)
{
    IKovVantrelDiagnostics *diagnostics = nullptr;
    if (!filter ||
        FAILED(filter->QueryInterface(IID_IKovVantrelDiagnostics, reinterpret_cast<void **>(&diagnostics))) ||
        !diagnostics)
        return -1;
    LONG count = -1;
    if (FAILED(diagnostics->GetCaughtFaultCount(&count)))
        count = -1;
    diagnostics->Release();
    return count;
}

// A graph that decoded without a planned fault: the guard caught nothing. Every chain of the
// tests checks this at its end (a fault caught on a clean stream is a fault of the filter, not
// a success).
inline void ExpectNoCaughtFaults(IUnknown *filter)
{
    if (filter) {
        EXPECT_EQ(0, CaughtFaults(filter)) << "the filter caught memory access faults";
    }
}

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
