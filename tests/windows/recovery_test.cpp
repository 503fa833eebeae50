// Recovery of the filter's code (the module's sources, linked in) in the system's graph manager:
// a decoder that finds no free picture slot reopens and resumes at the next intra picture, and a
// damaged stream leaves the filter decoding, as in the project's own graph.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Vantrel.h"
#include "hostfilters.h"
#include "legacy_api.h"

#ifndef VANTREL_FIXTURE_DIR
#define VANTREL_FIXTURE_DIR "build/fixtures"
#endif

struct VantrelTestAccess {
    static legacy::AVCodecContext *CodecContext(Vantrel *f) { return f->m_pCodecCtx; }
    static int Delivered(Vantrel *f) { return f->m_nDelivered; }
};

namespace {

using namespace vantrel;
using A = VantrelTestAccess;
using Pictures = std::vector<std::vector<uint8_t>>;

std::vector<uint8_t> Fixture(const char *name)
{
    std::vector<uint8_t> bytes;
    host::ReadStreamFile(std::string(VANTREL_FIXTURE_DIR) + "/" + name + ".264", &bytes);
    return bytes;
}

template <class T> void SafeRelease(T *&p)
{
    if (p) {
        p->Release();
        p = nullptr;
    }
}

// push source (delivering on the test's thread) -> the filter -> recording sink (YV12), in a
// graph of the system's graph manager without a clock, running.
struct SystemChain {
    IGraphBuilder *graph = nullptr;
    IMediaControl *control = nullptr;
    host::PushSource *source = nullptr;
    host::RecordingSink *sink = nullptr;
    IBaseFilter *filterUnknown = nullptr;
    Vantrel *filter = nullptr;
    std::string error;

    explicit SystemChain(const std::vector<uint8_t> &bytes)
    {
        host::SourceConfig sc;
        sc.autoStream = false;
        HRESULT hr = host::PushSource::Create(bytes, sc, &source, &error);
        if (FAILED(hr))
            return;
        host::SinkConfig kc;
        kc.accept.push_back(host::VideoType(MEDIASUBTYPE_YV12, FORMAT_VideoInfo));
        if (FAILED(host::RecordingSink::Create(kc, &sink))) {
            error = "no sink";
            return;
        }
        CUnknown *object = Vantrel::CreateInstance(nullptr, &hr);
        if (!object || FAILED(hr) ||
            FAILED(object->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void **>(&filterUnknown)))) {
            error = "no filter";
            return;
        }
        filter = static_cast<Vantrel *>(object);
        IMediaFilter *clock = nullptr;
        if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                    reinterpret_cast<void **>(&graph))) ||
            FAILED(graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void **>(&control))) ||
            FAILED(graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void **>(&clock)))) {
            error = "no system graph";
            return;
        }
        clock->SetSyncSource(nullptr);
        clock->Release();
        if (FAILED(graph->AddFilter(source, L"source")) || FAILED(graph->AddFilter(filterUnknown, L"decoder")) ||
            FAILED(graph->AddFilter(sink, L"renderer")) ||
            FAILED(graph->ConnectDirect(source->OutputPin(), filter->GetPin(0), nullptr)) ||
            FAILED(graph->ConnectDirect(filter->GetPin(1), sink->InputPin(), nullptr))) {
            error = "the chain does not connect";
            return;
        }
        if (FAILED(control->Run()))
            error = "the graph does not run";
    }
    ~SystemChain()
    {
        if (control)
            control->Stop();
        if (graph)
            for (IBaseFilter *f : {static_cast<IBaseFilter *>(source), filterUnknown, static_cast<IBaseFilter *>(sink)})
                if (f)
                    graph->RemoveFilter(f);
        SafeRelease(control);
        SafeRelease(graph);
        SafeRelease(filterUnknown);
        SafeRelease(sink);
        SafeRelease(source);
    }
    bool ok() const { return error.empty(); }
    Pictures Delivered()
    {
        Pictures out;
        // The picture itself (YV12, stride = width): the rest of the buffer is not written.
        for (const host::RecordedSample &s : sink->Samples()) {
            BITMAPINFOHEADER h = {};
            if (s.type.formattype == FORMAT_VideoInfo && s.type.cbFormat >= sizeof(VIDEOINFOHEADER))
                h = reinterpret_cast<const VIDEOINFOHEADER *>(s.type.pbFormat)->bmiHeader;
            const size_t bytes = size_t(h.biWidth) * size_t(h.biHeight < 0 ? -h.biHeight : h.biHeight) * 3 / 2;
            out.emplace_back(s.data.begin(), s.data.begin() + std::min(bytes, s.data.size()));
        }
        return out;
    }
    void DeliverAll()
    {
        while (source->DeliverNext() != S_FALSE) {
        }
        source->SendEndOfStream();
    }
};

class WindowsRecovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        bytes = Fixture("cavlc_baseline");
        if (bytes.empty())
            GTEST_SKIP() << "no fixture cavlc_baseline.264 in " << VANTREL_FIXTURE_DIR;
        SystemChain chain(bytes);
        ASSERT_TRUE(chain.ok()) << chain.error;
        chain.DeliverAll();
        clean = chain.Delivered();
        ASSERT_GT(clean.size(), 20u);
    }
    void TearDown() override { CoUninitialize(); }

    std::vector<uint8_t> bytes;
    Pictures clean;
};

// Every slot held: the next picture cannot start; the decoder is reopened (the same context, no
// picture delivered since) and resumes at the next IDR picture (every 15th).
TEST_F(WindowsRecovery, NoFreePictureReopensAndResumesAtTheNextIntraPicture)
{
    SystemChain chain(bytes);
    ASSERT_TRUE(chain.ok()) << chain.error;
    while (chain.sink->SampleCount() < 5 && chain.source->DeliverNext() != S_FALSE) {
    }
    legacy::AVCodecContext *const before = A::CodecContext(chain.filter);
    ASSERT_GT(legacy_test_fill_picture_pool(before, 0), 0);
    ASSERT_EQ(S_OK, chain.source->DeliverNext());
    EXPECT_EQ(before, A::CodecContext(chain.filter));
    EXPECT_EQ(0, A::Delivered(chain.filter));
    chain.DeliverAll();
    const Pictures out = chain.Delivered();
    ASSERT_EQ(out.size(), 5 + clean.size() - 15);
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_TRUE(out[i] == clean[i < 5 ? i : i - 5 + 15]) << "picture " << i;
}

// Bytes overwritten inside the pictures: no fault is caught, the filter keeps decoding, and the
// pictures after the next IDR picture are the clean stream's.
TEST_F(WindowsRecovery, DamagedPicturesLeaveTheFilterDecoding)
{
    std::vector<uint8_t> damaged = bytes;
    for (size_t at = damaged.size() / 5, i = 0; at + 24 < damaged.size() / 3; at += 97, ++i)
        for (size_t k = 0; k < 24; ++k)
            damaged[at + k] = static_cast<uint8_t>(0x5A * (i + 1) + 37 * k);
    SystemChain chain(damaged);
    ASSERT_TRUE(chain.ok()) << chain.error;
    chain.DeliverAll();
    const Pictures out = chain.Delivered();
    ASSERT_GE(out.size(), 15u);
    EXPECT_TRUE(out.back() == clean.back());
    LONG faults = -1;
    IKovVantrelDiagnostics *d = nullptr;
    ASSERT_EQ(S_OK, chain.filterUnknown->QueryInterface(IID_IKovVantrelDiagnostics, reinterpret_cast<void **>(&d)));
    d->GetCaughtFaultCount(&faults);
    d->Release();
    EXPECT_EQ(0, faults);
}

}  // namespace
