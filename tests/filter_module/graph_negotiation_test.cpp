// Negotiation in a graph: the ten offered output types byte for byte, half-size and top-down
// inputs, the buffers asked of the output allocator, and DecideBufferSize's answers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "graph_helpers.h"

namespace {

using vtfilter::FilterGraphChain;
using vtfilter::MakeVideoType;
using A = VantrelTestAccess;

// The expected block of offered type `position`, written field by field from the published
// layouts (offsets in bytes).
std::vector<uint8_t> ExpectedBlock(int position, LONG w, LONG h, DWORD aspectX, DWORD aspectY)
{
    struct Layout {
        WORD planes, bits;
        DWORD compression;
        DWORD rowBits;
    };
    // One row for each pair of positions. YV12 counts 12 bits a pixel over all its planes, so row
    // times height covers luma and chroma together. RGB32 and ARGB32 have equal blocks; only the
    // subtype, compared in ExpectOfferedTypes, tells them apart.
    const Layout layouts[] = {{1, 16, kFourCC_YUY2, 16}, {3, 12, kFourCC_YV12, 12}, {1, 32, 0, 32},
                              {1, 32, 0, 32},            {1, 24, 0, 24}};
    // Positions run in pairs, the even one a VIDEOINFOHEADER and the odd one a VIDEOINFOHEADER2:
    // position 5 uses row 2 (32 bits) with the longer header.
    const Layout &l = layouts[position / 2];
    const bool vih2 = position % 2;
    // The block starts as zeros, so any field not written below is expected to be zero. The longer
    // header is 72 + 40 = 112 bytes; the other form has 48 + 40 = 88 bytes of header and 1040 zero
    // bytes behind them.
    std::vector<uint8_t> b(vih2 ? 112 : 1128, 0);
    // The offsets are counted from the start of the block. A RECT holds left, top, right, bottom,
    // so 8 and 12 are the right and bottom of the first one, 24 and 28 those of the second.
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); };
    // rcSource and rcTarget
    put32(8, static_cast<uint32_t>(w));
    put32(12, static_cast<uint32_t>(h));
    put32(24, static_cast<uint32_t>(w));
    put32(28, static_cast<uint32_t>(h));
    size_t hdr = 48;
    if (vih2) {
        // The frame time is in units of 100 ns, so this is 34 ms. It is expected only in the
        // VIDEOINFOHEADER2 types; in the others the same field at offset 40 stays zero.
        const int64_t avg = 340000;
        std::memcpy(&b[40], &avg, 8);
        put32(56, aspectX);
        put32(60, aspectY);
        hdr = 72;
    }
    put32(hdr + 0, 40);
    put32(hdr + 4, static_cast<uint32_t>(w));
    put32(hdr + 8, static_cast<uint32_t>(h));
    put16(hdr + 12, l.planes);
    put16(hdr + 14, l.bits);
    put32(hdr + 16, l.compression);
    // Rows are padded to whole 32-bit words: 1366 pixels of 24 bits are 32784 bits, rounded up to
    // 32800, which is 4100 bytes.
    const uint32_t row = ((static_cast<uint32_t>(w) * l.rowBits + 31) & ~31u) / 8;
    put32(hdr + 20, row * static_cast<uint32_t>(h));
    return b;
}

// Reads the pin's types through its enumerator, one at a time. A failed enumeration gives an empty
// list, which the caller's size check then reports.
std::vector<CMediaType> OfferedTypes(IPin *pin)
{
    std::vector<CMediaType> types;
    IEnumMediaTypes *e = nullptr;
    if (pin->EnumMediaTypes(&e) != S_OK)
        return types;
    AM_MEDIA_TYPE *mt = nullptr;
    ULONG fetched = 0;
    while (e->Next(1, &mt, &fetched) == S_OK && fetched == 1) {
        // The CMediaType makes its own copy of the format block, so the enumerated type can be
        // deleted at once.
        types.emplace_back(*mt);
        DeleteMediaType(mt);
    }
    e->Release();
    return types;
}

// Takes the size and aspect the types should show. A failed ASSERT leaves only this helper, not
// the test that called it.
void ExpectOfferedTypes(IPin *pin, LONG w, LONG h, DWORD ax, DWORD ay)
{
    const std::vector<CMediaType> types = OfferedTypes(pin);
    ASSERT_EQ(10u, types.size());
    const GUID *subtypes[] = {&MEDIASUBTYPE_YUY2, &MEDIASUBTYPE_YV12, &MEDIASUBTYPE_RGB32, &MEDIASUBTYPE_ARGB32,
                              &MEDIASUBTYPE_RGB24};
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE("position " + std::to_string(i));
        const CMediaType &t = types[i];
        EXPECT_TRUE(IsEqualGUID(MEDIATYPE_Video, t.majortype));
        EXPECT_TRUE(IsEqualGUID(*subtypes[i / 2], t.subtype));
        EXPECT_TRUE(IsEqualGUID(i % 2 ? FORMAT_VideoInfo2 : FORMAT_VideoInfo, t.formattype));
        EXPECT_TRUE(t.bFixedSizeSamples);
        EXPECT_FALSE(t.bTemporalCompression);
        EXPECT_EQ(1u, t.lSampleSize);
        EXPECT_EQ(nullptr, t.pUnk);
        const std::vector<uint8_t> expected = ExpectedBlock(i, w, h, ax, ay);
        // The lengths must agree before the bytes are compared, because the range below is built
        // from cbFormat.
        ASSERT_EQ(expected.size(), t.cbFormat);
        EXPECT_EQ(expected, std::vector<uint8_t>(t.pbFormat, t.pbFormat + t.cbFormat));
    }
}

TEST(GraphNegotiation, TenOutputTypesAtTheInputSize)
{
    // 1920 x 1088 is taken as 1080.
    FilterGraphChain chain(MakeVideoType(MEDIASUBTYPE_H264, FORMAT_VideoInfo, 88, 1920, 1088, kFourCC_H264), false);
    ASSERT_EQ(S_OK, chain.inputResult);
    EXPECT_EQ(1080, A::InputHeader(chain.v()).biHeight);
    ExpectOfferedTypes(chain.OutputPin(), 1920, 1080, 4, 3);
    // The YUY2 image size is W x H x 2.
    CMediaType mt;
    ASSERT_EQ(S_OK, chain.v()->GetMediaType(0, &mt));
    EXPECT_EQ(1920u * 1080 * 2, vtfilter::HeaderOf(mt)->biSizeImage);
    // The valid positions are 0 to 9. The first one past the end gives VFW_S_NO_MORE_ITEMS, which
    // is a success code, so SUCCEEDED alone does not show that a type was returned.
    EXPECT_EQ(E_INVALIDARG, chain.v()->GetMediaType(-1, &mt));
    EXPECT_EQ(VFW_S_NO_MORE_ITEMS, chain.v()->GetMediaType(10, &mt));
    EXPECT_EQ(E_FAIL, chain.v()->GetMediaType(0, nullptr));

    // A recorded picture aspect ratio goes into the VIDEOINFOHEADER2 types.
    A::SetAspect(chain.v(), 16, 9);
    // Only the odd positions may change here; the even ones have no aspect fields and must match
    // the same blocks as before.
    ExpectOfferedTypes(chain.OutputPin(), 1920, 1080, 16, 9);
}

TEST(GraphNegotiation, HalfSizeTopDownAndPaddedRows)
{
    struct Case {
        LONG w, h;
        BOOL half;
        LONG expectW, expectH;
    };
    // Halving rounds down: 175 x 143 gives 87 x 71. The third case keeps 1088 lines, unlike the
    // positive 1088 of the test above, which becomes 1080.
    const Case cases[] = {
        {1920, 1080, TRUE, 960, 540},
        {1920, -1080, TRUE, 960, 540},  // top-down input: the types say 540, bottom-up
        {1920, -1088, FALSE, 1920, 1088},
        {1366, 768, FALSE, 1366, 768},  // RGB24 rows of 4100 bytes
        {175, 143, TRUE, 87, 71},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (c.half ? " half" : ""));
        FilterGraphChain chain(MakeVideoType(MEDIASUBTYPE_H264, FORMAT_VideoInfo, 88, c.w, c.h, kFourCC_H264), false);
        ASSERT_EQ(S_OK, chain.inputResult);
        // The half-size switch through the application's interface.
        IKovVantrelConfig *config = nullptr;
        ASSERT_EQ(S_OK, chain.filter.base()->QueryInterface(IID_IKovVantrelConfig, reinterpret_cast<void **>(&config)));
        LONG on = c.half;
        // The switch is written after the input is connected, and the types listed afterwards must
        // already follow it. The cases without halving write FALSE through the same call.
        EXPECT_EQ(S_OK, config->AccessProperty(KOV_PROPERTY_HALF_SIZE, TRUE, &on, 0, 0, 0));
        config->Release();
        ExpectOfferedTypes(chain.OutputPin(), c.expectW, c.expectH, 4, 3);
    }
    FilterGraphChain chain(MakeVideoType(MEDIASUBTYPE_H264, FORMAT_VideoInfo, 88, 1366, 768, kFourCC_H264), false);
    CMediaType rgb24;
    // Position 8 is RGB24 with a VIDEOINFOHEADER. Its 4098 bytes of pixels a row are padded to
    // 4100.
    ASSERT_EQ(S_OK, chain.v()->GetMediaType(8, &rgb24));
    EXPECT_EQ(4100u * 768, vtfilter::HeaderOf(rgb24)->biSizeImage);
}

TEST(GraphNegotiation, ConnectedOutputAsksForTwoBuffersOfFourBytesAPixel)
{
    FilterGraphChain chain(MakeVideoType(MEDIASUBTYPE_H264, FORMAT_VideoInfo, 88, 1920, 1088, kFourCC_H264));
    ASSERT_EQ(S_OK, chain.inputResult);
    ASSERT_EQ(S_OK, chain.outputResult);
    const ALLOCATOR_PROPERTIES p = chain.sink->LastAllocatorProperties();
    EXPECT_EQ(2, p.cBuffers);
    // 1920 x 1080 x 4 = 8294400, although the connected YUY2 type needs only half of that.
    EXPECT_EQ(8294400, p.cbBuffer);
    EXPECT_NE(nullptr, A::Allocator(chain.v()));
    // The connected output type is the first one offered, and its header is the output header.
    EXPECT_EQ(kFourCC_YUY2, A::OutputHeader(chain.v()).biCompression);
    EXPECT_EQ(1920, A::OutputHeader(chain.v()).biWidth);
    EXPECT_EQ(1080, A::OutputHeader(chain.v()).biHeight);
}

// An allocator that answers SetProperties as told.
class FakeAllocator : public IMemAllocator {
public:
    HRESULT answer = S_OK;
    // Bytes taken off the granted buffer size, to act as an allocator that gives less than it was
    // asked for.
    LONG shortBy = 0;
    ALLOCATOR_PROPERTIES asked = {0, 0, 0, 0};
    STDMETHODIMP QueryInterface(REFIID, void **ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The counts are fixed because the object lives on the test's stack: no Release may delete it.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES *request, ALLOCATOR_PROPERTIES *actual) override
    {
        // Copied before the reply is changed, so the test sees the request itself and not what was
        // granted.
        asked = *request;
        *actual = *request;
        actual->cbBuffer -= shortBy;
        actual->cBuffers = 1;  // the count is not checked
        return answer;
    }
    STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES *) override { return E_NOTIMPL; }
    STDMETHODIMP Commit() override { return S_OK; }
    STDMETHODIMP Decommit() override { return S_OK; }
    STDMETHODIMP GetBuffer(IMediaSample **, REFERENCE_TIME *, REFERENCE_TIME *, DWORD) override { return E_FAIL; }
    STDMETHODIMP ReleaseBuffer(IMediaSample *) override { return S_OK; }
};

TEST(GraphNegotiation, DecideBufferSizeAnswers)
{
    FilterGraphChain chain(MakeVideoType(MEDIASUBTYPE_H264, FORMAT_VideoInfo, 88, 1920, 1080, kFourCC_H264), false);
    ASSERT_EQ(S_OK, chain.inputResult);
    struct Case {
        HRESULT answer;
        LONG shortBy;
        HRESULT expected;
    };
    // A grant one byte short fails even though the call succeeded. A failure code is passed on as
    // it is, while another success code, S_FALSE, comes back as S_OK.
    const Case cases[] = {{S_OK, 0, S_OK}, {S_OK, 1, E_FAIL}, {VFW_E_BADALIGN, 0, VFW_E_BADALIGN}, {S_FALSE, 0, S_OK}};
    for (const Case &c : cases) {
        FakeAllocator alloc;
        alloc.answer = c.answer;
        alloc.shortBy = c.shortBy;
        // The order is count, size, alignment, prefix. The 7 and 5 must be replaced by the
        // filter's own 2 and 8294400.
        ALLOCATOR_PROPERTIES props = {7, 5, 32, 16};
        EXPECT_EQ(c.expected, chain.v()->DecideBufferSize(&alloc, &props));
        EXPECT_EQ(&alloc, A::Allocator(chain.v()));  // remembered whatever the answer
        EXPECT_EQ(2, alloc.asked.cBuffers);
        EXPECT_EQ(8294400, alloc.asked.cbBuffer);
        EXPECT_EQ(32, alloc.asked.cbAlign);  // alignment and prefix as the caller set them
        EXPECT_EQ(16, alloc.asked.cbPrefix);
    }
    // No picture size: nothing to ask for.
    FilterGraphChain empty(MakeVideoType(MEDIASUBTYPE_H264, FORMAT_VideoInfo, 88, 0, 0, kFourCC_H264), false);
    // A type without a picture size still connects, so it is the buffer request that has to refuse
    // it.
    ASSERT_EQ(S_OK, empty.inputResult);
    FakeAllocator alloc;
    ALLOCATOR_PROPERTIES props = {0, 0, 1, 0};
    EXPECT_EQ(E_FAIL, empty.v()->DecideBufferSize(&alloc, &props));
    // The null pointer is answered before the missing size is: the same filter gave E_FAIL just
    // above.
    EXPECT_EQ(E_POINTER, empty.v()->DecideBufferSize(&alloc, nullptr));
}

}  // namespace
