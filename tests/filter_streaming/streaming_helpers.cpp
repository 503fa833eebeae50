// Graph-level helpers for the streaming tests.
#include "streaming_helpers.h"

#include <cstdlib>
#include <mutex>

#include "../filter_module/host_graph.h"
#include "platform/win32/debug.h"

// The probe runs on a thread of its own because a critical section is recursive: tried from the
// calling thread, it would succeed even while that thread held the lock. The answer holds only for
// the moment of the probe.
bool VantrelTestAccess::DecoderLockFree(Vantrel *f)
{
    // Another thread can take the lock exactly when nobody holds it.
    bool taken = false;
    std::thread t([&] {
        if (TryEnterCriticalSection(reinterpret_cast<LPCRITICAL_SECTION>(&f->m_csDecoder))) {
            taken = true;
            LeaveCriticalSection(reinterpret_cast<LPCRITICAL_SECTION>(&f->m_csDecoder));
        }
    });
    // The join comes before the read of taken, so a plain bool is enough.
    t.join();
    return taken;
}

namespace vtstream {

const char *LayoutName(Layout layout)
{
    switch (layout) {
    case Layout::YUY2: return "YUY2";
    case Layout::YV12: return "YV12";
    case Layout::RGB32: return "RGB32";
    case Layout::ARGB32: return "ARGB32";
    case Layout::RGB24: return "RGB24";
    }
    return "?";
}

const GUID &LayoutSubtype(Layout layout)
{
    switch (layout) {
    case Layout::YUY2: return MEDIASUBTYPE_YUY2;
    case Layout::YV12: return MEDIASUBTYPE_YV12;
    case Layout::RGB32: return MEDIASUBTYPE_RGB32;
    case Layout::ARGB32: return MEDIASUBTYPE_ARGB32;
    case Layout::RGB24: return MEDIASUBTYPE_RGB24;
    }
    return MEDIASUBTYPE_YV12;
}

int LayoutBits(Layout layout)
{
    switch (layout) {
    case Layout::YUY2: return 16;
    case Layout::YV12: return 12;
    case Layout::RGB32:
    case Layout::ARGB32: return 32;
    case Layout::RGB24: return 24;
    }
    return 0;
}

SinkConfig SinkFor(Layout layout, const GUID &formatType)
{
    SinkConfig config;
    config.accept.push_back(vantrel::host::VideoType(LayoutSubtype(layout), formatType));
    return config;
}

// Each plane is zero-filled and tightly packed, with chroma at half size rounded down: 16x8 gives
// 128 luma bytes and 32 per chroma plane. assign() may move the storage, so Bind() has to come
// last.
void Picture::Allocate(int w, int h)
{
    width = w;
    height = h;
    y.assign(static_cast<size_t>(w) * h, 0);
    u.assign(static_cast<size_t>(w / 2) * (h / 2), 0);
    v.assign(static_cast<size_t>(w / 2) * (h / 2), 0);
    Bind();
}

void Picture::Bind()
{
    planes[0] = y.data();
    planes[1] = u.data();
    planes[2] = v.data();
}

// Hashes through the planes pointers, not the vectors, so they must be bound to the current
// storage.
std::string Picture::Md5() const
{
    const int strides[3] = {width, width / 2, width / 2};
    return vtest::FrameMd5(planes, strides, width, height);
}

// The block's size is checked before the cast, so a truncated format gives null just as an unknown
// one does. The result points into the type's own format block and must not outlive it.
const BITMAPINFOHEADER *HeaderOfType(const AM_MEDIA_TYPE &type)
{
    if (!type.pbFormat)
        return nullptr;
    if (IsEqualGUID(type.formattype, FORMAT_VideoInfo) && type.cbFormat >= sizeof(VIDEOINFOHEADER))
        return &reinterpret_cast<const VIDEOINFOHEADER *>(type.pbFormat)->bmiHeader;
    if (IsEqualGUID(type.formattype, FORMAT_VideoInfo2) && type.cbFormat >= sizeof(VIDEOINFOHEADER2))
        return &reinterpret_cast<const VIDEOINFOHEADER2 *>(type.pbFormat)->bmiHeader;
    return nullptr;
}

// Gives an unallocated picture when the type has no video header or the data is too short. Rows
// are taken as biWidth bytes with no padding.
Picture PictureFromYV12(const RecordedSample &sample)
{
    Picture p;
    const BITMAPINFOHEADER *bih = HeaderOfType(sample.type);
    if (!bih)
        return p;
    // biHeight is negative for a top-down image; only its size matters here.
    const int w = bih->biWidth, h = std::abs(bih->biHeight);
    const size_t q = static_cast<size_t>(w) * h / 4;
    if (sample.data.size() < static_cast<size_t>(w) * h + 2 * q)
        return p;
    p.Allocate(w, h);
    std::memcpy(p.y.data(), sample.data.data(), p.y.size());
    // V is stored before U. For 16x16, q is 64: luma fills bytes 0 to 255, V starts at 256 and U
    // at 320, and the whole is 384 bytes.
    std::memcpy(p.v.data(), sample.data.data() + 4 * q, p.v.size());
    std::memcpy(p.u.data(), sample.data.data() + 5 * q, p.u.size());
    return p;
}

Picture Blend(const Picture &p)
{
    Picture b;
    b.Allocate(p.width, p.height);
    BlendCopyI420(p.y.data(), b.y.data(), p.width, p.height, b.u.data(), b.v.data(), p.width, p.u.data(),
                  p.v.data(), p.width, p.width / 2, p.width / 2);
    return b;
}

namespace {

// Rows of RGB are padded to a multiple of 4 bytes: 5 pixels at 24 bits are 15 bytes and give (120
// + 31) / 32 * 4 = 16.
int RgbStride(int width, int bits)
{
    return (width * bits + 31) / 32 * 4;
}

// w and h are the size to write, lumaStride the distance between source rows; source chroma rows
// are taken to be half that apart.
std::vector<uint8_t> ConvertAt(const Picture &p, int w, int h, Layout layout, int lumaStride)
{
    std::vector<uint8_t> out;
    switch (layout) {
    case Layout::YUY2:
        out.assign(static_cast<size_t>(2) * w * h, 0);
        PackI420ToYUY2(p.y.data(), out.data(), w, h, 2 * w, p.u.data(), p.v.data(), lumaStride,
                       lumaStride / 2, lumaStride / 2);
        break;
    case Layout::YV12: {
        const size_t q = static_cast<size_t>(w) * h / 4;
        out.assign(static_cast<size_t>(w) * h + 2 * q, 0);
        // The U destination is passed first but lies at 5q, behind V at 4q, the same order that
        // PictureFromYV12 reads.
        CopyI420ToYV12(p.y.data(), w, h, out.data(), out.data() + 5 * q, out.data() + 4 * q, p.u.data(),
                       p.v.data(), lumaStride, lumaStride / 2, lumaStride / 2);
        break;
    }
    // The RGB layouts share this path and differ in bit count; ARGB32 has the same 32 bits as
    // RGB32 and is told apart by the last argument alone.
    default: {
        const int bits = LayoutBits(layout);
        const int stride = RgbStride(w, bits);
        out.assign(static_cast<size_t>(stride) * h, 0);
        ConvertI420ToRGB(w, h, out.data(), stride, bits, p.y.data(), p.u.data(), p.v.data(), lumaStride, 0,
                         layout == Layout::ARGB32);
        break;
    }
    }
    return out;
}

}  // namespace

// blend has an effect on YUY2 and YV12 only; for the RGB layouts it is ignored and the picture is
// converted as it is.
std::vector<uint8_t> Convert(const Picture &p, Layout layout, bool blend)
{
    if (blend && (layout == Layout::YUY2 || layout == Layout::YV12))
        return ConvertAt(Blend(p), p.width, p.height, layout, p.width);
    return ConvertAt(p, p.width, p.height, layout, p.width);
}

std::vector<uint8_t> ConvertHalf(const Picture &p, Layout layout)
{
    // Every second row and column of the picture, then that picture in the layout.
    Picture half;
    half.Allocate(p.width / 2, p.height / 2);
    // Doubled source strides skip every second row, which is why the row count passed is already
    // halved while the width is still the full one.
    CopyHalfSizeYV12(p.width, p.height / 2, half.y.data(), half.u.data(), half.v.data(), half.width,
                     p.y.data(), p.u.data(), p.v.data(), 2 * p.width, p.width, p.width);
    // YUY2 is packed straight from the full-size planes instead of going through half.
    if (layout == Layout::YUY2) {
        std::vector<uint8_t> out(static_cast<size_t>(2) * half.width * half.height, 0);
        PackHalfSizeYUY2(p.width, p.height, out.data(), 2 * half.width, p.y.data(), p.u.data(), p.v.data(),
                         p.width);
        return out;
    }
    return ConvertAt(half, half.width, half.height, layout, half.width);
}

// Cuts off whatever follows the picture in the sample's buffer. A sample shorter than the picture
// is returned whole, so the shortage shows in the size of the result.
std::vector<uint8_t> PayloadOf(const RecordedSample &sample, Layout layout, int width, int height)
{
    size_t size = 0;
    switch (layout) {
    case Layout::YUY2: size = static_cast<size_t>(2) * width * height; break;
    case Layout::YV12: size = static_cast<size_t>(width) * height * 3 / 2; break;
    default: size = static_cast<size_t>(RgbStride(width, LayoutBits(layout))) * height; break;
    }
    if (sample.data.size() < size)
        return sample.data;
    return std::vector<uint8_t>(sample.data.begin(), sample.data.begin() + size);
}

// Stops at the first step that fails. m_ok is set only once both connections stand, so callers
// check ok() before they use the members.
Chain::Chain(const std::vector<uint8_t> &stream, SourceConfig sourceConfig, SinkConfig sinkConfig,
             bool legacyRenderer)
{
    if (FAILED(CFilterGraph::Create(&graph)))
        return;
    if (FAILED(vantrel::host::PushSource::Create(stream, sourceConfig, &source, &error)))
        return;
    HRESULT hr = S_OK;
    CUnknown *unknown = Vantrel::CreateInstance(nullptr, &hr);
    filter = static_cast<Vantrel *>(unknown);
    if (!filter)
        return;
    // This reference belongs to the chain and is given back in the destructor, apart from those
    // the graph takes.
    filter->NonDelegatingAddRef();
    filterBase = static_cast<IBaseFilter *>(filter);
    hr = legacyRenderer ? vantrel::host::CreateLegacyRendererSink(sinkConfig, &sink)
                        : vantrel::host::RecordingSink::Create(sinkConfig, &sink);
    if (FAILED(hr))
        return;
    if (FAILED(graph->AddFilter(source, VT_WIDE("source"))) ||
        FAILED(graph->AddFilter(filterBase, VT_WIDE("Kov Vantrel"))) ||
        FAILED(graph->AddFilter(sink, VT_WIDE("sink"))))
        return;
    if (FAILED(hr = graph->ConnectFilters(source, filterBase))) {
        // The stream end tests compare this text exactly.
        error = "input connection failed";
        return;
    }
    if (FAILED(hr = graph->ConnectFilters(filterBase, sink))) {
        error = "output connection failed";
        return;
    }
    m_ok = true;
}

Chain::~Chain()
{
    // The fault check needs a live filter, so it precedes the teardown; the chain's own reference
    // goes last and keeps the filter alive while the graph is released.
    if (!faultsExpected)
        vtest::ExpectNoCaughtFaults(filterBase);
    vtest::ReleaseHostGraph(graph, source, sink);
    if (filter)
        filter->NonDelegatingRelease();
}

HRESULT Chain::Run()
{
    return graph->Run();
}

HRESULT Chain::Stop()
{
    return graph->Stop();
}

void Chain::DeliverAll()
{
    source->DeliverRest(true);
}

// With autoStream off, the test decides when each sample goes out, through DeliverNext or
// DeliverAll.
SourceConfig ManualSource(Chunking chunking)
{
    SourceConfig config;
    config.autoStream = false;
    config.chunking = chunking;
    return config;
}

// Only the first hash is looked up, in the reference without loop filter and then in the one with
// it. The whole list is returned, not the part from the match on: if the output starts at
// reference picture 15, offset is 15 and md5s[i] belongs to ref[15 + i]. With no match the list is
// empty and offset is left untouched.
std::vector<vtest::RefFrame> MatchingReference(const vtest::Stream &stream,
                                               const std::vector<std::string> &md5s, size_t *offset)
{
    if (md5s.empty())
        return {};
    for (const std::string *path : {&stream.refNoLoopFilter, &stream.refLoopFilter}) {
        std::vector<vtest::RefFrame> ref = vtest::ReadFrameMd5(*path);
        for (size_t i = 0; i < ref.size(); ++i) {
            if (ref[i].md5 == md5s[0]) {
                if (offset)
                    *offset = i;
                return ref;
            }
        }
    }
    return {};
}

std::vector<Picture> DecodeYV12(const std::vector<uint8_t> &stream, SourceConfig source,
                                std::vector<RecordedSample> *samples)
{
    std::vector<Picture> pictures;
    source.autoStream = false;
    Chain chain(stream, source, SinkFor(Layout::YV12));
    EXPECT_TRUE(chain.ok()) << chain.error;
    if (!chain.ok())
        return pictures;
    // The pictures as decoded: interlaced ones unblended.
    chain.filter->SetDeinterlace(0);
    EXPECT_EQ(S_OK, chain.Run());
    chain.DeliverAll();
    std::vector<RecordedSample> recorded = chain.Samples();
    for (const RecordedSample &s : recorded)
        pictures.push_back(PictureFromYV12(s));
    // Moved out only after the pictures have been built from it.
    if (samples)
        *samples = std::move(recorded);
    return pictures;
}

// Decodes with the decoder library directly, without filter or graph, and returns one hash for
// each 8-bit 4:2:0 picture in output order.
std::vector<std::string> EngineDecode(const std::vector<uint8_t> &annexB, int width, int height)
{
    using namespace legacy;
    std::vector<std::string> md5s;
    avcodec_init();
    avcodec_register_all();
    const AVCodec *codec = avcodec_find_decoder(CODEC_ID_H264);
    AVCodecContext *ctx = avcodec_alloc_context();
    AVFrame *frame = avcodec_alloc_frame();
    if (!codec || !ctx || !frame)
        return md5s;
    avcodec_thread_init(ctx, 1);
    ctx->width = width;
    ctx->height = height;
    if (avcodec_open(ctx, codec) < 0)
        return md5s;
    // The chunks flag lets a call carry a single unit instead of a whole frame, which is how the
    // loop below feeds the decoder.
    ctx->flags2 |= CODEC_FLAG2_CHUNKS | CODEC_FLAG2_FAST;

    // One call; the picture it gives, if any, hashed. Whether a picture came.
    auto call = [&](const uint8_t *data, int size) {
        int got = 0;
        const int r = avcodec_decode_video(ctx, frame, &got, data, size);
        // A full picture pool is cleared by reopening the decoder, other errors by a flush;
        // decoding then goes on with the next unit.
        if (r == FF_ERR_NO_FREE_PICTURE) {
            avcodec_close(ctx);
            avcodec_open(ctx, codec);
        } else if (r < 0) {
            avcodec_flush_buffers(ctx);
        }
        if (!got || !frame->data[0])
            return false;
        // Still reports a picture although nothing is hashed; otherwise the draining loop would
        // stop at it.
        if (frame->bit_depth != 8 || frame->chroma_format != CHROMA_420)
            return true;  // not a picture that the filter shows
        // The smaller of the context's and the frame's size is hashed, and a frame size of 0 is
        // ignored: a 1088-line context with a 1080-line frame gives 1080.
        int w = ctx->width, h = ctx->height;
        if (frame->width > 0 && frame->width < w)
            w = frame->width;
        if (frame->height > 0 && frame->height < h)
            h = frame->height;
        const uint8_t *planes[3] = {frame->data[0], frame->data[1], frame->data[2]};
        const int strides[3] = {frame->linesize[0], frame->linesize[1], frame->linesize[2]};
        md5s.push_back(vtest::FrameMd5(planes, strides, w, h));
        return true;
    };
    std::vector<uint8_t> unit;
    for (const vtest::Unit &u : vtest::SplitAnnexB(annexB)) {
        unit.assign(annexB.begin() + u.offset, annexB.begin() + u.offset + u.size);
        // Eight zero bytes follow the unit because the decoder's bit reader may read past the end;
        // the size passed on leaves them out.
        unit.resize(unit.size() + 8, 0);
        call(unit.data(), static_cast<int>(u.size));
    }
    // Empty input makes the decoder hand out the pictures it holds back for reordering, one per
    // call, until none comes.
    while (call(nullptr, 0)) {
    }
    avcodec_free_context(&ctx);
    av_free(frame);
    return md5s;
}

namespace {
// One lock for all DebugLines objects, as the hook may be called from a thread other than the one
// reading the lines.
std::mutex g_debugMutex;
}

// The previous hook is kept and put back by the destructor, so nested objects must end in reverse
// order. While nested, only the innermost records, since Hook passes nothing on.
DebugLines::DebugLines()
{
    m_previous = VtSetDebugOutputHook(&DebugLines::Hook, this, &m_previousContext);
}

DebugLines::~DebugLines()
{
    VtSetDebugOutputHook(m_previous, m_previousContext, nullptr);
}

std::vector<std::string> DebugLines::Lines()
{
    std::lock_guard<std::mutex> lock(g_debugMutex);
    return m_lines;
}

void DebugLines::Hook(void *context, const char *text)
{
    std::lock_guard<std::mutex> lock(g_debugMutex);
    // A null text is recorded as an empty line, so it still counts.
    static_cast<DebugLines *>(context)->m_lines.push_back(text ? text : "");
}

}  // namespace vtstream
