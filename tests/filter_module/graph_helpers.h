// A graph of the host filters around one filter object: push source -> Vantrel -> recording sink.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host_graph.h"
#include "hostfilters.h"
#include "platform/graph/graph.h"
#include "test_access.h"

namespace vtfilter {

// Threads of this process (Linux: the entries of /proc/self/task).
inline int ThreadCount()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

// The thread count once it has come down to `expected` (a joined thread may stay listed for a
// moment after it has ended), or the count after a second of waiting.
inline int ThreadCountSettlingTo(int expected)
{
    int n = ThreadCount();
    for (int i = 0; i < 1000 && n != expected; ++i) {
        usleep(1000);
        n = ThreadCount();
    }
    return n;
}

// The thread count before a test starts threads of its own: after one thread has come and gone,
// so that a helper thread that a runtime starts with the process's first thread
// (ThreadSanitizer's) is counted already; once the count holds still.
inline int ThreadCountBaseline()
{
    std::thread([] {}).join();
    int n = ThreadCount();
    for (int i = 0; i < 200; ++i) {
        usleep(1000);
        const int m = ThreadCount();
        if (m == n && i >= 5)
            break;
        n = m;
    }
    return n;
}

class FilterGraphChain {
public:
    // The source offers `input` (its stream: the 176x144 parameter sets unless another is given);
    // nothing is delivered unless the test asks. The output is connected when connectOutput.
    explicit FilterGraphChain(const CMediaType &input, bool connectOutput = true,
                              const std::vector<uint8_t> &stream = ParameterSets176x144(),
                              vantrel::host::SinkConfig sinkConfig = vantrel::host::SinkConfig())
    {
        EXPECT_EQ(S_OK, CFilterGraph::Create(&graph));
        vantrel::host::SourceConfig config;
        config.autoStream = false;
        config.width = 176;
        config.height = 144;
        std::string error;
        EXPECT_EQ(S_OK, vantrel::host::PushSource::Create(stream, config, &source, &error)) << error;
        if (!graph || !source || !filter.get())
            return;
        source->SetOfferedType(input);
        Connect(connectOutput, sinkConfig);
    }
    // The source delivers `stream` as config says (its own offered type, edited by editType when
    // given); nothing is delivered until the test asks.
    FilterGraphChain(const std::vector<uint8_t> &stream, vantrel::host::SourceConfig config,
                     void (*editType)(CMediaType &) = nullptr)
    {
        EXPECT_EQ(S_OK, CFilterGraph::Create(&graph));
        config.autoStream = false;
        std::string error;
        EXPECT_EQ(S_OK, vantrel::host::PushSource::Create(stream, config, &source, &error)) << error;
        if (!graph || !source || !filter.get())
            return;
        if (editType) {
            CMediaType type = source->OfferedType();
            editType(type);
            source->SetOfferedType(type);
        }
        Connect(true, vantrel::host::SinkConfig());
    }
    ~FilterGraphChain()
    {
        vtest::ExpectNoCaughtFaults(filter.base());
        vtest::ReleaseHostGraph(graph, source, sink);
    }
    FilterGraphChain(const FilterGraphChain &) = delete;
    FilterGraphChain &operator=(const FilterGraphChain &) = delete;

    Vantrel *v() const { return filter.get(); }
    IPin *OutputPin() const { return filter->GetPin(1); }

    FilterRef filter;
    CFilterGraph *graph = nullptr;
    vantrel::host::PushSource *source = nullptr;
    vantrel::host::RecordingSink *sink = nullptr;
    HRESULT inputResult = E_FAIL;
    HRESULT outputResult = E_FAIL;

private:
    // Source and filter into the graph and connected; then, when connectOutput and the input
    // connected, a sink of sinkConfig to the filter's output.
    void Connect(bool connectOutput, const vantrel::host::SinkConfig &sinkConfig)
    {
        EXPECT_EQ(S_OK, graph->AddFilter(source, VT_WIDE("source")));
        EXPECT_EQ(S_OK, graph->AddFilter(filter.base(), VT_WIDE("Kov Vantrel")));
        inputResult = graph->ConnectFilters(source, filter.base());
        if (connectOutput && SUCCEEDED(inputResult)) {
            EXPECT_EQ(S_OK, vantrel::host::RecordingSink::Create(sinkConfig, &sink));
            if (sink) {
                EXPECT_EQ(S_OK, graph->AddFilter(sink, VT_WIDE("sink")));
                outputResult = graph->ConnectFilters(filter.base(), sink);
            }
        }
    }
};

}  // namespace vtfilter
