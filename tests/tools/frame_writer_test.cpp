// The host's output helpers: frame file names (a pattern is never used as a format string),
// picture sizes per layout, the header reader's refusal of short format blocks, and the writer's
// failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frame_writer.h"

using namespace vantrel::tool;

// Without a usable number conversion, the name gets an underscore, the frame number padded to at
// least six digits, and .bmp in place of any extension. A dot in a folder name or at the start of
// the file name does not begin an extension, as out.d/pic and .hidden show.
TEST(FrameWriter, FrameFileNames) {
    struct {
        const char* pattern;
        uint64_t frame;
        const char* name;
    } cases[] = {
        {"out/pic.bmp", 7, "out/pic_000007.bmp"},
        {"out/pic", 7, "out/pic_000007.bmp"},
        {"out.d/pic", 1234567, "out.d/pic_1234567.bmp"},
        {"f%d.bmp", 42, "f42.bmp"},
        {"f%05d.bmp", 42, "f00042.bmp"},
        {"f%3d.bmp", 42, "f 42.bmp"},
        {"f%s%n.bmp", 3, "f%s%n_000003.bmp"},  // not a frame number conversion: taken literally
        {"%x.y4m", 0, "%x_000000.bmp"},
        {".hidden", 1, ".hidden_000001.bmp"},
    };
    for (const auto& c : cases) EXPECT_EQ(FrameFileName(c.pattern, c.frame), c.name) << c.pattern;
}

// Zero is the refusal value, for unsupported layouts as well as for sizes that are empty, negative
// or too large.
TEST(FrameWriter, PictureBytesPerLayout) {
    auto header = [](LONG w, LONG h, WORD bits, DWORD compression) {
        BITMAPINFOHEADER b = {};
        b.biSize = 40;
        b.biWidth = w;
        b.biHeight = h;
        b.biBitCount = bits;
        b.biCompression = compression;
        return b;
    };
    const DWORD yv12 = MAKEFOURCC('Y', 'V', '1', '2'), yuy2 = MAKEFOURCC('Y', 'U', 'Y', '2');
    EXPECT_EQ(PictureBytes(header(1920, 1080, 12, yv12)), 3110400u);
    EXPECT_EQ(PictureBytes(header(1920, -1080, 16, yuy2)), 4147200u);
    // 1366 * 3 = 4098 bytes, padded to 4100 so that each row ends on a four-byte boundary.
    EXPECT_EQ(PictureBytes(header(1366, 768, 24, BI_RGB)), 4100u * 768);
    EXPECT_EQ(PictureBytes(header(1366, -768, 32, BI_RGB)), 1366u * 4 * 768);
    EXPECT_EQ(PictureBytes(header(1366, 768, 8, BI_RGB)), 0u);  // palettes are not written
    EXPECT_EQ(PictureBytes(header(64, 64, 32, BI_BITFIELDS)), 0u);
    EXPECT_EQ(PictureBytes(header(0, 64, 32, BI_RGB)), 0u);
    EXPECT_EQ(PictureBytes(header(-64, 64, 32, BI_RGB)), 0u);
    EXPECT_EQ(PictureBytes(header(0x7FFFFFFF, 0x7FFFFFFF, 32, BI_RGB)), 0u);  // beyond 31 bits
    // The most negative LONG has no positive counterpart in 32 bits, so this height covers the
    // sign handling as well as the size limit.
    EXPECT_EQ(PictureBytes(header(64, LONG(0x80000000), 16, yuy2)), 0u);
}

TEST(FrameWriter, HeaderReaderRefusesShortBlocks) {
    std::vector<BYTE> block(132, 0);
    BITMAPINFOHEADER in = {};
    in.biWidth = 320;
    AM_MEDIA_TYPE mt = {};
    mt.pbFormat = block.data();
    BITMAPINFOHEADER out;
    struct {
        GUID format;
        // at is the offset of the picture header within the block, and full the smallest cbFormat
        // accepted. For VIDEOINFOHEADER, 48 + 40 header bytes = 88.
        size_t at, full;
    } cases[] = {{FORMAT_VideoInfo, 48, 88}, {FORMAT_VideoInfo2, 72, 112}, {FORMAT_MPEG2Video, 72, 132}};
    for (const auto& c : cases) {
        std::memcpy(block.data() + c.at, &in, sizeof(in));
        mt.formattype = c.format;
        mt.cbFormat = static_cast<ULONG>(c.full);
        ASSERT_TRUE(ReadPictureHeader(mt, &out));
        EXPECT_EQ(out.biWidth, 320);
        // The bytes are still all there and only the declared size is one short, so the refusal
        // must come from cbFormat.
        mt.cbFormat = static_cast<ULONG>(c.full - 1);
        EXPECT_FALSE(ReadPictureHeader(mt, &out));
    }
    mt.formattype = FORMAT_None;
    mt.cbFormat = 132;
    EXPECT_FALSE(ReadPictureHeader(mt, &out));
    mt.formattype = FORMAT_VideoInfo;
    // Type and size are acceptable here, which leaves the null pointer as the only reason to
    // refuse.
    mt.pbFormat = nullptr;
    EXPECT_FALSE(ReadPictureHeader(mt, &out));
}

namespace {

// A YV12 or YUY2 picture type of the given size, with its block.
struct PictureType {
    VIDEOINFOHEADER vih = {};
    AM_MEDIA_TYPE mt = {};
    PictureType(LONG w, LONG h, bool yuy2) {
        vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        vih.bmiHeader.biWidth = w;
        vih.bmiHeader.biHeight = h;
        vih.bmiHeader.biBitCount = yuy2 ? 16 : 12;
        vih.bmiHeader.biCompression = yuy2 ? MAKEFOURCC('Y', 'U', 'Y', '2') : MAKEFOURCC('Y', 'V', '1', '2');
        mt.formattype = FORMAT_VideoInfo;
        mt.cbFormat = sizeof(vih);
        mt.pbFormat = reinterpret_cast<BYTE*>(&vih);
    }
};

}  // namespace

// A full device: a picture too large for the stream's buffer fails at its write, small ones only
// at the close. Either way the first failure stays with the writer: later pictures and the finish
// give it again, although the stream itself has nothing left to fail on.
TEST(FrameWriter, WriteAndCloseFailuresStay) {
    std::vector<BYTE> data(176 * 144 * 2, 0x80);
    std::string error;

    FrameWriter raw(FrameWriter::Kind::Raw, "/dev/full");
    ASSERT_TRUE(raw.Open(&error)) << error;
    PictureType big(176, 144, true);
    EXPECT_FALSE(raw.Write(big.mt, data.data(), data.size(), false, 0, &error));
    EXPECT_EQ(error, "cannot write /dev/full: No space left on device");
    error.clear();
    EXPECT_FALSE(raw.Write(big.mt, data.data(), data.size(), false, 0, &error));
    EXPECT_EQ(error, "cannot write /dev/full: No space left on device");
    error.clear();
    EXPECT_FALSE(raw.Finish(&error));
    EXPECT_EQ(error, "cannot write /dev/full: No space left on device");
    EXPECT_EQ(raw.Written(), 0u);

    FrameWriter y4m(FrameWriter::Kind::Y4m, "/dev/full");
    ASSERT_TRUE(y4m.Open(&error)) << error;
    PictureType small(16, 16, false);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(y4m.Write(small.mt, data.data(), data.size(), true, i * 400000, &error));
    error.clear();
    EXPECT_FALSE(y4m.Finish(&error));
    EXPECT_EQ(error, "cannot finish /dev/full: No space left on device");
}

// Pictures a y4m stream cannot carry are passed over with the reason (and their size); the writer
// then has written nothing, which the host reports as a failure.
TEST(FrameWriter, OddYv12PicturesArePassedOver) {
    char dir[] = "/tmp/frame-writer-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/odd.y4m";
    std::vector<BYTE> data(88 * 72 * 2, 0x10);
    std::string error;
    FrameWriter w(FrameWriter::Kind::Y4m, path);
    ASSERT_TRUE(w.Open(&error)) << error;
    PictureType odd(87, 71, false);
    EXPECT_TRUE(w.Write(odd.mt, data.data(), data.size(), true, 0, &error));
    EXPECT_TRUE(w.Finish(&error)) << error;
    EXPECT_EQ(w.Written(), 0u);
    EXPECT_EQ(w.Skipped(), 1u);
    EXPECT_NE(w.SkipReason().find("odd size (87x71"), std::string::npos) << w.SkipReason();
    std::remove(path.c_str());
    rmdir(dir);
}
