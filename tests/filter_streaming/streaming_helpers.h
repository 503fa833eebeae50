// Graph-level helpers for the streaming tests: a chain push source -> Kov Vantrel -> recording
// sink, output layouts, the pictures recorded by the sink as planes, the conversion kernels
// applied to reference pictures, and test access to the filter's streaming state.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Vantrel.h"
#include "conversion/conversion.h"
#include "fixtures.h"
#include "hostfilters.h"
#include "platform/graph/graph.h"

// State that no pin or interface shows.
struct VantrelTestAccess {
    static legacy::AVCodecContext *CodecContext(Vantrel *f) { return f->m_pCodecCtx; }
    static legacy::AVFrame *Frame(Vantrel *f) { return f->m_pFrame; }
    static int Delivered(Vantrel *f) { return f->m_nDelivered; }
    static int HurryUp(Vantrel *f) { return f->m_nHurryUp; }
    static BOOL QualityFlush(Vantrel *f) { return f->m_bQualityFlush; }
    static BOOL HalfSize(Vantrel *f) { return f->m_bHalfSize; }
    static LONG Deinterlace(Vantrel *f) { return f->m_bDeinterlace; }
    static const BITMAPINFOHEADER &OutputHeader(Vantrel *f) { return f->m_bihOutput; }
    static int AspectX(Vantrel *f) { return f->m_nAspectX; }
    static int AspectY(Vantrel *f) { return f->m_nAspectY; }
    static const char *SnapshotPath(Vantrel *f) { return f->m_szSnapshotPath; }
    static const InputFramer &Framer(Vantrel *f) { return f->m_framer; }
    static void SetThreads(Vantrel *f, int n) { f->m_nThreads = n; }
    static void Reopen(Vantrel *f)
    {
        CAutoLock lock(&f->m_csDecoder);
        f->ReopenDecoder();
    }
    static HRESULT WriteBitmap(int w, int h, FILE *file, const BYTE *bits)
    {
        return Vantrel::WriteBitmapFile(w, h, file, bits);
    }
    static HRESULT Reconnect(Vantrel *f, int w, int h) { return f->ReconnectOutput(w, h); }
    static IMemAllocator *Allocator(Vantrel *f) { return f->m_pAllocator; }
    // Puts another unit buffer in place (on the streaming thread or while it is idle); the
    // previous one is returned through the out-parameters.
    static void SwapUnitBuffer(Vantrel *f, BYTE **buffer, int *size)
    {
        std::swap(f->m_pUnitBuffer, *buffer);
        std::swap(f->m_cbUnitBuffer, *size);
    }
    static bool DecoderLockFree(Vantrel *f);
};

namespace vtstream {

using vantrel::host::AcceptedType;
using vantrel::host::Chunking;
using vantrel::host::InputForm;
using vantrel::host::RecordedSample;
using vantrel::host::SinkConfig;
using vantrel::host::SourceConfig;
using vantrel::host::SyncMarking;
using vantrel::host::Timing;

// The five output layouts.
enum class Layout { YUY2, YV12, RGB32, ARGB32, RGB24 };
const char *LayoutName(Layout layout);
const GUID &LayoutSubtype(Layout layout);
int LayoutBits(Layout layout);

// A sink configuration that accepts one layout with one format block.
SinkConfig SinkFor(Layout layout, const GUID &formatType = FORMAT_VideoInfo);

// A 4:2:0 picture held in three tightly packed planes (strides w, w/2, w/2).
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> y, u, v;
    const uint8_t *planes[3] = {nullptr, nullptr, nullptr};
    void Allocate(int w, int h);
    void Bind();
    std::string Md5() const;
};

// The header of a media type's format block (VIDEOINFOHEADER or VIDEOINFOHEADER2), or null.
const BITMAPINFOHEADER *HeaderOfType(const AM_MEDIA_TYPE &type);

// A YV12 sample as recorded (its header from the type in force for it) back into planes.
Picture PictureFromYV12(const RecordedSample &sample);

// The bytes that delivery writes for a picture in a layout (full size, unblended unless
// blend): the conversion kernels applied to the picture. For RGB the rows are bottom-up.
std::vector<uint8_t> Convert(const Picture &p, Layout layout, bool blend);
// The same for half-size output of a full-size picture.
std::vector<uint8_t> ConvertHalf(const Picture &p, Layout layout);
// The vertical blend of a picture.
Picture Blend(const Picture &p);
// The bytes of a converted picture that a recorded sample holds (its layout's size).
std::vector<uint8_t> PayloadOf(const RecordedSample &sample, Layout layout, int width, int height);

// Push source -> filter -> recording sink in one graph. The source delivers on the calling
// thread (DeliverNext / DeliverRest) unless config.autoStream.
class Chain {
public:
    Chain(const std::vector<uint8_t> &stream, SourceConfig source, SinkConfig sink,
          bool legacyRenderer = false);
    ~Chain();
    Chain(const Chain &) = delete;
    Chain &operator=(const Chain &) = delete;

    bool ok() const { return m_ok; }
    HRESULT Run();
    HRESULT Stop();
    // Every remaining sample, then end of stream.
    void DeliverAll();
    std::vector<RecordedSample> Samples() { return sink->Samples(); }
    std::vector<VtGraphEvent> Events() { return graph->TakeEvents(); }

    Vantrel *filter = nullptr;
    IBaseFilter *filterBase = nullptr;
    CFilterGraph *graph = nullptr;
    vantrel::host::PushSource *source = nullptr;
    vantrel::host::RecordingSink *sink = nullptr;
    std::string error;
    // A test that raises faults on purpose; otherwise the chain's end checks that the filter's
    // guard caught none.
    bool faultsExpected = false;

private:
    bool m_ok = false;
};

// A source configuration that delivers on the caller's thread, one NAL unit per sample.
SourceConfig ManualSource(Chunking chunking = Chunking::NalUnits);

// The reference decode of a stream that holds the first YV12 output picture: the loop-filter
// decode or the one without (whichever the engine gives), and the index of that picture in it
// (0 unless the reference shows pictures before the first one the filter can decode). Empty
// when neither holds it.
std::vector<vtest::RefFrame> MatchingReference(const vtest::Stream &stream,
                                               const std::vector<std::string> &md5s, size_t *offset = nullptr);

// Decodes a whole stream into YV12 through the filter, unblended; the pictures in output order.
std::vector<Picture> DecodeYV12(const std::vector<uint8_t> &stream, SourceConfig source,
                                std::vector<RecordedSample> *samples = nullptr);

// The pictures that the engine itself gives for an Annex B stream fed as the filter feeds it: one
// decoder call per unit of the framer's boundaries (each followed by 8 zero bytes), a flush after
// a negative result and a reopen after FF_ERR_NO_FREE_PICTURE, then calls without data until no
// held picture is left; the md5 of every 8-bit 4:2:0 picture in output order.
std::vector<std::string> EngineDecode(const std::vector<uint8_t> &annexB, int width, int height);

// Collects the debug output lines written while it lives.
class DebugLines {
public:
    DebugLines();
    ~DebugLines();
    std::vector<std::string> Lines();

private:
    static void Hook(void *context, const char *text);
    VtDebugOutputHook m_previous = nullptr;
    void *m_previousContext = nullptr;
    std::vector<std::string> m_lines;
};

}  // namespace vtstream
