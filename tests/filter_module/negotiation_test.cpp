// Media type negotiation: the input types accepted and what they record, the output check, the
// connected types' headers, and the format-block bounds checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_access.h"

// libavutil's limit on the size of one allocation (the filter's buffers come from libavutil).
extern "C" void av_max_alloc(size_t max);

namespace {

using vtfilter::FilterRef;
using vtfilter::HeaderOf;
using vtfilter::MakeAvc1Type;
using vtfilter::MakeType;
using vtfilter::MakeVideoType;
using A = VantrelTestAccess;

std::vector<uint8_t> Bytes(size_t n, uint8_t first)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(first + i);
    return v;
}

TEST(Negotiation, InputTypesAcceptedAndRefused)
{
    struct Case {
        const char *name;
        CMediaType type;
        HRESULT expected;
        BOOL lengthPrefixed;  // after the check (checked only on S_OK)
    };
    CMediaType wrongMajor = MakeVideoType(MEDIASUBTYPE_H264, FORMAT_VideoInfo, 88, 176, 144, kFourCC_H264);
    wrongMajor.SetType(&MEDIATYPE_Stream);
    CMediaType noBlock = MakeType(MEDIASUBTYPE_H264, FORMAT_VideoInfo, 0);
    CMediaType noFormat = MakeVideoType(MEDIASUBTYPE_H264, FORMAT_VideoInfo, 88, 176, 144, kFourCC_H264);
    noFormat.SetFormatType(&FORMAT_None);
    const std::vector<uint8_t> seq = Bytes(30, 1);

    Case cases[] = {
        {"H264 VIDEOINFOHEADER", MakeVideoType(MEDIASUBTYPE_H264, FORMAT_VideoInfo, 88, 176, 144, kFourCC_H264), S_OK, FALSE},
        {"h264 VIDEOINFOHEADER2", MakeVideoType(MEDIASUBTYPE_h264, FORMAT_VideoInfo2, 112, 176, 144, kFourCC_h264), S_OK, FALSE},
        {"further H.264 subtype", MakeVideoType(MEDIASUBTYPE_H264_BIS, FORMAT_VideoInfo, 88, 176, 144, 0), S_OK, FALSE},
        {"H264 with MPEG2VIDEOINFO", MakeVideoType(MEDIASUBTYPE_H264, FORMAT_MPEG2Video, 132, 176, 144, kFourCC_H264), S_OK, FALSE},
        {"AVC1 'avc1'", MakeAvc1Type(176, 144, kFourCC_avc1, seq, 4), S_OK, TRUE},
        {"AVC1 'AVC1'", MakeAvc1Type(176, 144, kFourCC_AVC1, seq, 4), S_OK, FALSE},
        {"AVC1 VIDEOINFOHEADER 'avc1'", MakeVideoType(MEDIASUBTYPE_AVC1, FORMAT_VideoInfo, 88, 176, 144, kFourCC_avc1), S_OK, TRUE},
        {"MPEG-2 subtype 'avc1'", MakeVideoType(MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_VideoInfo, 88, 176, 144, kFourCC_avc1), S_OK, FALSE},
        {"MPEG-2 subtype 'H264'", MakeVideoType(MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, 132, 176, 144, kFourCC_H264), S_OK, FALSE},
        {"MPEG-2 subtype 'MPG2'", MakeVideoType(MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_VideoInfo, 88, 176, 144, KovFourCC('M', 'P', 'G', '2')), E_INVALIDARG, FALSE},
        {"unknown subtype", MakeVideoType(MEDIASUBTYPE_YUY2, FORMAT_VideoInfo, 88, 176, 144, kFourCC_YUY2), E_INVALIDARG, FALSE},
        {"wrong major type", wrongMajor, E_INVALIDARG, FALSE},
        {"no format block", noBlock, E_INVALIDARG, FALSE},
        {"unknown format type", noFormat, E_INVALIDARG, FALSE},
        {"VIDEOINFOHEADER of 87 bytes", MakeType(MEDIASUBTYPE_H264, FORMAT_VideoInfo, 87), E_INVALIDARG, FALSE},
        {"VIDEOINFOHEADER2 of 111 bytes", MakeType(MEDIASUBTYPE_H264, FORMAT_VideoInfo2, 111), E_INVALIDARG, FALSE},
        {"MPEG2VIDEOINFO of 131 bytes", MakeType(MEDIASUBTYPE_AVC1, FORMAT_MPEG2Video, 131), E_INVALIDARG, FALSE},
        {"sequence header beyond its block", MakeAvc1Type(176, 144, kFourCC_avc1, seq, 4, 31), E_INVALIDARG, FALSE},
        {"sequence header size wrapping", MakeAvc1Type(176, 144, kFourCC_avc1, seq, 4, 0xFFFFFFF0u), E_INVALIDARG, FALSE},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        FilterRef f;
        EXPECT_EQ(c.expected, f->CheckInputType(&c.type));
        if (c.expected == S_OK) {
            EXPECT_EQ(c.lengthPrefixed, A::LengthPrefixed(f.get()));
            EXPECT_EQ(HeaderOf(c.type)->biCompression, A::CodecTag(f.get()));
            // The input pin answers the same through its type check.
            EXPECT_EQ(S_OK, f->GetPin(0)->QueryAccept(&c.type));
        } else {
            EXPECT_EQ(S_FALSE, f->GetPin(0)->QueryAccept(&c.type));
        }
    }
    FilterRef f;
    EXPECT_EQ(E_INVALIDARG, f->CheckInputType(nullptr));
}

// The sample layout in the sequence parameter sets of a length-prefixed input's sequence header:
// more than 8 bits, 4:2:2 or 4:4:4 cannot be shown and the type is refused with nothing
// recorded; a set that cannot be read is left to the decoder; a start-code input ('AVC1') takes
// its parameter sets from the stream and is not judged by the block.
TEST(Negotiation, SequenceHeadersOfPicturesThatCannotBeShown)
{
    // Units behind 2-byte lengths; each set: header byte 67, profile_idc, constraints, level,
    // then the Exp-Golomb fields up to the bit depths.
    auto unit = [](std::vector<uint8_t> nal) {
        std::vector<uint8_t> u = {static_cast<uint8_t>(nal.size() >> 8), static_cast<uint8_t>(nal.size())};
        u.insert(u.end(), nal.begin(), nal.end());
        return u;
    };
    auto join = [](std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<uint8_t> high420 = unit({0x67, 100, 0, 30, 0xAE});            // id 0, 4:2:0, 8/8
    const std::vector<uint8_t> high422 = unit({0x67, 122, 0, 30, 0xBE});            // 4:2:2, 8/8
    const std::vector<uint8_t> high10 = unit({0x67, 110, 0, 0, 0x03, 0xA6, 0xE0});  // 10/10 behind 00 00 03
    const std::vector<uint8_t> planes444 = unit({0x67, 244, 0, 30, 0x93, 0xC0});    // 4:4:4, separate planes
    const std::vector<uint8_t> main420 = unit({0x67, 77, 0, 30, 0xE0});
    const std::vector<uint8_t> pps = unit({0x68, 0xCE, 0x38, 0x80});
    std::vector<uint8_t> pastTheEnd = high422;
    pastTheEnd[1] = 9;

    struct Case {
        const char *name;
        std::vector<uint8_t> header;
        DWORD compression;
        HRESULT expected;
    } cases[] = {
        {"High 4:2:0", join(high420, pps), kFourCC_avc1, S_OK},
        {"Main", join(main420, pps), kFourCC_avc1, S_OK},
        {"High 4:2:2", join(high422, pps), kFourCC_avc1, VFW_E_UNSUPPORTED_VIDEO},
        {"High 10, an emulation prevention byte before its fields", join(high10, pps), kFourCC_avc1, VFW_E_UNSUPPORTED_VIDEO},
        {"4:4:4 in separate planes", join(planes444, pps), kFourCC_avc1, VFW_E_UNSUPPORTED_VIDEO},
        {"a 4:2:2 set after a 4:2:0 one", join(join(high420, high422), pps), kFourCC_avc1, VFW_E_UNSUPPORTED_VIDEO},
        {"a 4:2:2 set cut before its chroma format", unit({0x67, 122, 0, 30}), kFourCC_avc1, S_OK},
        {"a 4:2:2 set whose length runs past the header", pastTheEnd, kFourCC_avc1, S_OK},
        {"High 4:2:2 as start-code input", join(high422, pps), kFourCC_AVC1, S_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FilterRef f;
        CMediaType type = MakeAvc1Type(176, 144, c.compression, c.header, 4);
        EXPECT_EQ(c.expected, f->CheckInputType(&type));
        EXPECT_EQ(c.expected == S_OK ? static_cast<int>(c.header.size()) : 0, A::SequenceHeaderSize(f.get()));
    }
}

TEST(Negotiation, SequenceHeaderRecording)
{
    FilterRef f;
    Vantrel *v = f.get();
    const std::vector<uint8_t> seq = Bytes(30, 0x40);
    CMediaType avc1 = MakeAvc1Type(176, 144, kFourCC_avc1, seq, 4, ~0u, 7);  // block longer than needed
    ASSERT_EQ(S_OK, v->CheckInputType(&avc1));
    ASSERT_NE(nullptr, A::SequenceHeader(v));
    EXPECT_EQ(30, A::SequenceHeaderSize(v));
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(A::SequenceHeader(v)) % 16);
    EXPECT_EQ(seq, std::vector<uint8_t>(A::SequenceHeader(v), A::SequenceHeader(v) + 30));
    EXPECT_EQ(4, A::NalLengthSize(v));
    EXPECT_TRUE(A::LengthPrefixed(v));

    // A refused block records nothing.
    const BYTE *before = A::SequenceHeader(v);
    CMediaType beyond = MakeAvc1Type(176, 144, kFourCC_AVC1, Bytes(10, 0), 2, 11);
    EXPECT_EQ(E_INVALIDARG, v->CheckInputType(&beyond));
    EXPECT_EQ(before, A::SequenceHeader(v));
    EXPECT_EQ(30, A::SequenceHeaderSize(v));
    EXPECT_EQ(4, A::NalLengthSize(v));
    EXPECT_TRUE(A::LengthPrefixed(v));

    // Another format block leaves the recorded header, size and flags as they were.
    CMediaType vih = MakeVideoType(MEDIASUBTYPE_AVC1, FORMAT_VideoInfo, 88, 176, 144, kFourCC_avc1);
    EXPECT_EQ(S_OK, v->CheckInputType(&vih));
    EXPECT_EQ(before, A::SequenceHeader(v));
    EXPECT_EQ(30, A::SequenceHeaderSize(v));

    // A size of 0 keeps the copy but records the size 0 and the new flags.
    CMediaType empty = MakeAvc1Type(176, 144, kFourCC_avc1, {}, 2);
    EXPECT_EQ(S_OK, v->CheckInputType(&empty));
    EXPECT_EQ(before, A::SequenceHeader(v));
    EXPECT_EQ(0, A::SequenceHeaderSize(v));
    EXPECT_EQ(2, A::NalLengthSize(v));

    // A new header replaces the copy.
    const std::vector<uint8_t> seq2 = Bytes(5, 0x90);
    CMediaType next = MakeAvc1Type(176, 144, kFourCC_avc1, seq2, 1);
    EXPECT_EQ(S_OK, v->CheckInputType(&next));
    EXPECT_EQ(5, A::SequenceHeaderSize(v));
    EXPECT_EQ(seq2, std::vector<uint8_t>(A::SequenceHeader(v), A::SequenceHeader(v) + 5));
    EXPECT_EQ(1, A::NalLengthSize(v));

    // A copy that cannot be allocated: E_OUTOFMEMORY, and the recorded header, its size and the
    // flags stay as they were (a size that no copy backs would send the decoder past the copy).
    CMediaType large = MakeAvc1Type(176, 144, kFourCC_avc1, Bytes(4096, 0x10), 4);
    av_max_alloc(1024);
    const HRESULT hrLarge = v->CheckInputType(&large);
    av_max_alloc(INT32_MAX);
    EXPECT_EQ(E_OUTOFMEMORY, hrLarge);
    EXPECT_EQ(5, A::SequenceHeaderSize(v));
    EXPECT_EQ(seq2, std::vector<uint8_t>(A::SequenceHeader(v), A::SequenceHeader(v) + 5));
    EXPECT_EQ(1, A::NalLengthSize(v));

    // An MPEG-2 video subtype with an unknown FourCC is refused but still clears the mode.
    CMediaType mpg2 = MakeVideoType(MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_VideoInfo, 88, 176, 144, KovFourCC('M', 'P', 'G', '2'));
    EXPECT_EQ(E_INVALIDARG, v->CheckInputType(&mpg2));
    EXPECT_FALSE(A::LengthPrefixed(v));
}

TEST(Negotiation, PictureAspectRatioIsRecordedByEveryRead)
{
    FilterRef f;
    Vantrel *v = f.get();
    CMediaType t = MakeVideoType(MEDIASUBTYPE_H264, FORMAT_VideoInfo2, 112, 176, 144, kFourCC_H264);
    vtfilter::SetAspectRatio(t, 16, 0);
    EXPECT_EQ(S_OK, v->CheckInputType(&t));
    EXPECT_EQ(4, A::AspectX(v));
    EXPECT_EQ(3, A::AspectY(v));
    // 16:9 is recorded also when the type is then refused.
    CMediaType refused = MakeVideoType(MEDIASUBTYPE_YUY2, FORMAT_VideoInfo2, 112, 176, 144, kFourCC_YUY2);
    vtfilter::SetAspectRatio(refused, 16, 9);
    EXPECT_EQ(E_INVALIDARG, v->CheckInputType(&refused));
    EXPECT_EQ(16, A::AspectX(v));
    EXPECT_EQ(9, A::AspectY(v));
    // MPEG2VIDEOINFO blocks carry it at the same place; the reader on its own records it too.
    CMediaType mpeg2 = MakeAvc1Type(176, 144, kFourCC_avc1, {}, 4);
    vtfilter::SetAspectRatio(mpeg2, 221, 100);
    BITMAPINFOHEADER h;
    ASSERT_NE(nullptr, Vantrel::ReadVideoHeader(&mpeg2, v, &h));
    EXPECT_EQ(221, A::AspectX(v));
    EXPECT_EQ(100, A::AspectY(v));
    EXPECT_EQ(176, h.biWidth);
    // VIDEOINFOHEADER blocks carry none; a ratio that is no positive 32-bit integer is ignored.
    CMediaType vih = MakeVideoType(MEDIASUBTYPE_H264, FORMAT_VideoInfo, 88, 176, 144, kFourCC_H264);
    std::memset(vih.pbFormat + 56, 0x7F, 8);  // inside bmiHeader here, not an aspect ratio
    EXPECT_EQ(S_OK, v->CheckInputType(&vih));
    EXPECT_EQ(221, A::AspectX(v));
    vtfilter::SetAspectRatio(mpeg2, 0x80000000u, 3);
    Vantrel::ReadVideoHeader(&mpeg2, v, nullptr);
    EXPECT_EQ(221, A::AspectX(v));
    // Without a filter nothing is recorded and the header is still read.
    vtfilter::SetAspectRatio(mpeg2, 5, 4);
    EXPECT_NE(nullptr, Vantrel::ReadVideoHeader(&mpeg2, nullptr, nullptr));
    EXPECT_EQ(221, A::AspectX(v));
    EXPECT_EQ(nullptr, Vantrel::ReadVideoHeader(nullptr, v, &h));
}

TEST(Negotiation, OutputTypeCheck)
{
    FilterRef f;
    CMediaType in = MakeVideoType(MEDIASUBTYPE_H264, FORMAT_VideoInfo, 88, 1920, 1080, kFourCC_H264);
    struct Case {
        const char *name;
        GUID subtype;
        GUID format;
        ULONG cb;
        DWORD compression;
        WORD bits;
        HRESULT expected;
    };
    const Case cases[] = {
        {"YUY2", MEDIASUBTYPE_YUY2, FORMAT_VideoInfo, 88, kFourCC_YUY2, 16, S_OK},
        {"YV12 VIH2", MEDIASUBTYPE_YV12, FORMAT_VideoInfo2, 112, kFourCC_YV12, 12, S_OK},
        {"RGB32", MEDIASUBTYPE_RGB32, FORMAT_VideoInfo, 88, BI_RGB, 32, S_OK},
        {"RGB555 under any subtype", MEDIASUBTYPE_YUY2, FORMAT_VideoInfo, 88, BI_RGB, 16, S_OK},
        {"BI_RGB in MPEG2VIDEOINFO", MEDIASUBTYPE_RGB24, FORMAT_MPEG2Video, 132, BI_RGB, 24, S_OK},
        {"I420", MEDIASUBTYPE_I420, FORMAT_VideoInfo, 88, KovFourCC('I', '4', '2', '0'), 12, E_FAIL},
        {"BI_BITFIELDS", MEDIASUBTYPE_RGB565, FORMAT_VideoInfo, 88, BI_BITFIELDS, 16, E_FAIL},
        {"short block", MEDIASUBTYPE_YUY2, FORMAT_VideoInfo, 80, kFourCC_YUY2, 16, E_FAIL},
        {"unknown format", MEDIASUBTYPE_YUY2, FORMAT_None, 88, kFourCC_YUY2, 16, E_FAIL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CMediaType out = MakeType(c.subtype, c.format, c.cb);
        const bool hasHeader = IsEqualGUID(c.format, FORMAT_VideoInfo)
                                   ? c.cb >= 88
                                   : c.cb >= 112 && !IsEqualGUID(c.format, FORMAT_None);
        if (hasHeader) {
            HeaderOf(out)->biCompression = c.compression;
            HeaderOf(out)->biBitCount = c.bits;
        }
        EXPECT_EQ(c.expected, f->CheckOutputType(&out));
        EXPECT_EQ(c.expected, f->CheckTransform(&in, &out));
    }
    CMediaType yuy2 = MakeVideoType(MEDIASUBTYPE_YUY2, FORMAT_VideoInfo, 88, 1920, 1080, kFourCC_YUY2);
    CMediaType wrongMajor = yuy2;
    wrongMajor.SetType(&MEDIATYPE_Stream);
    EXPECT_EQ(E_FAIL, f->CheckOutputType(&wrongMajor));
    // A refused input type makes any output type fail.
    CMediaType badIn = MakeVideoType(MEDIASUBTYPE_YUY2, FORMAT_VideoInfo, 88, 1920, 1080, kFourCC_YUY2);
    EXPECT_EQ(E_FAIL, f->CheckTransform(&badIn, &yuy2));
}

TEST(Negotiation, SetMediaTypeTakesTheConnectedHeaders)
{
    FilterRef f;
    Vantrel *v = f.get();
    CMediaType in = MakeVideoType(MEDIASUBTYPE_H264, FORMAT_VideoInfo, 88, 1920, 1088, kFourCC_H264);
    HeaderOf(in)->biBitCount = 12;
    HeaderOf(in)->biSizeImage = 1;
    ASSERT_EQ(S_OK, v->SetMediaType(PINDIR_INPUT, &in));
    EXPECT_EQ(1920, A::InputHeader(v).biWidth);
    EXPECT_EQ(1080, A::InputHeader(v).biHeight);
    EXPECT_EQ(1920u * 12 / 8 * 1080, A::InputHeader(v).biSizeImage);
    EXPECT_EQ(0, std::memcmp(&A::InputHeader(v), &A::DecodedHeader(v), sizeof(BITMAPINFOHEADER)));
    EXPECT_EQ(1920, A::OutWidth(v));
    EXPECT_EQ(1080, A::OutHeight(v));

    // A top-down 1088 stays as it is.
    HeaderOf(in)->biHeight = -1088;
    ASSERT_EQ(S_OK, v->SetMediaType(PINDIR_INPUT, &in));
    EXPECT_EQ(-1088, A::InputHeader(v).biHeight);
    EXPECT_EQ(1088, A::OutHeight(v));

    // A type without a readable header leaves the header as it was (no error).
    CMediaType none = MakeType(MEDIASUBTYPE_H264, FORMAT_VideoInfo, 20);
    EXPECT_EQ(S_OK, v->SetMediaType(PINDIR_INPUT, &none));
    EXPECT_EQ(-1088, A::InputHeader(v).biHeight);

    CMediaType out = MakeVideoType(MEDIASUBTYPE_RGB32, FORMAT_VideoInfo2, 112, 640, -480, BI_RGB);
    EXPECT_EQ(S_OK, v->SetMediaType(PINDIR_OUTPUT, &out));
    EXPECT_EQ(640, A::OutputHeader(v).biWidth);
    EXPECT_EQ(-480, A::OutputHeader(v).biHeight);
    EXPECT_EQ(E_FAIL, v->SetMediaType(PINDIR_OUTPUT, &none));
    EXPECT_EQ(640, A::OutputHeader(v).biWidth);
    EXPECT_EQ(S_OK, v->SetMediaType(static_cast<PIN_DIRECTION>(7), &none));
}

// The length-prefix size in dwFlags: 1, 2 and 4 (0 standing for 4) are taken; every other value
// is refused at once, with nothing recorded, rather than accepted and failing when streaming
// starts.
TEST(Negotiation, LengthPrefixSizesOutsideOneTwoFourAreRefused)
{
    const std::vector<uint8_t> first = Bytes(12, 0x20), second = Bytes(20, 0x40);
    for (DWORD flags : {0u, 1u, 2u, 3u, 4u, 5u, 8u, 255u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE("dwFlags " + std::to_string(flags));
        const bool defined = flags == 0 || flags == 1 || flags == 2 || flags == 4;
        FilterRef f;
        CMediaType earlier = MakeAvc1Type(176, 144, kFourCC_avc1, first, 2);
        ASSERT_EQ(S_OK, f->CheckInputType(&earlier));
        CMediaType type = MakeAvc1Type(176, 144, kFourCC_avc1, second, flags);
        EXPECT_EQ(defined ? S_OK : E_INVALIDARG, f->CheckInputType(&type));
        EXPECT_EQ(defined ? S_OK : S_FALSE, f->GetPin(0)->QueryAccept(&type));
        EXPECT_EQ(defined ? static_cast<int>(flags) : 2, A::NalLengthSize(f.get()));
        const std::vector<uint8_t> &kept = defined ? second : first;
        ASSERT_EQ(static_cast<int>(kept.size()), A::SequenceHeaderSize(f.get()));
        EXPECT_EQ(0, std::memcmp(kept.data(), A::SequenceHeader(f.get()), kept.size()));
    }
}

TEST(Negotiation, OfferedTypesAndBufferSizeNeedAConnectedInput)
{
    FilterRef f;
    CMediaType mt;
    EXPECT_EQ(E_UNEXPECTED, f->GetMediaType(0, &mt));
    ALLOCATOR_PROPERTIES props = {0, 0, 1, 0};
    HRESULT hr = S_OK;
    CMemAllocator *alloc = new CMemAllocator(nullptr, nullptr, &hr);
    alloc->NonDelegatingAddRef();
    EXPECT_EQ(E_UNEXPECTED, f->DecideBufferSize(alloc, &props));
    EXPECT_EQ(nullptr, A::Allocator(f.get()));
    alloc->NonDelegatingRelease();
    // The output pin offers nothing before the input is connected.
    IEnumMediaTypes *types = nullptr;
    EXPECT_EQ(VFW_E_NOT_CONNECTED, f->GetPin(1)->EnumMediaTypes(&types));
}

}  // namespace
