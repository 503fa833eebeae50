// The application interfaces while a graph streams: the sample callback with its record and
// type, the picture snapshot (header, pixels, the bitmap file), and the two switches.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include "streaming_helpers.h"

namespace {

using namespace vtstream;
using A = VantrelTestAccess;

// What one call of the sample callback saw.
struct CallbackRecord {
    // The callback copies everything into this record by value, so the test can check it after the
    // run without relying on the filter's pointers.
    GUID majortype, subtype, formattype;
    // For fixed, temporal, preroll and reserved, the defaults are the opposite of what the test
    // expects, so a field the callback left unfilled would fail its check.
    BOOL fixed = FALSE, temporal = TRUE;
    ULONG sampleSize = 0, cbFormat = 0;
    VIDEOINFOHEADER vih;
    BOOL preroll = TRUE, discontinuity = FALSE, sync = FALSE;
    REFERENCE_TIME start = 0, stop = 0;
    DWORD reserved[2] = {1, 1};
    Picture planes;
};

struct CallbackLog {
    // Not owned. RecordingCallback uses it only when unregisterAfter is reached, so it must be set
    // before streaming if that is non-zero.
    Vantrel *filter = nullptr;
    std::vector<CallbackRecord> records;
    size_t unregisterAfter = 0;  // 0: never
    // Starts as a failure, so S_OK can only come from a snapshot taken inside the callback.
    HRESULT snapshotFromCallback = E_FAIL;
};

void RecordingCallback(void *context, SampleCallbackInfo *info)
{
    CallbackLog *log = static_cast<CallbackLog *>(context);
    CallbackRecord r;
    const AM_MEDIA_TYPE *mt = info->pMediaType;
    r.majortype = mt->majortype;
    r.subtype = mt->subtype;
    r.formattype = mt->formattype;
    r.fixed = mt->bFixedSizeSamples;
    r.temporal = mt->bTemporalCompression;
    r.sampleSize = mt->lSampleSize;
    r.cbFormat = mt->cbFormat;
    // Copies a fixed sizeof(VIDEOINFOHEADER) bytes whatever cbFormat says; the format length is
    // recorded above and checked separately.
    std::memcpy(&r.vih, mt->pbFormat, sizeof(r.vih));
    r.preroll = info->bPreroll;
    r.discontinuity = info->bDiscontinuity;
    r.sync = info->bSyncPoint;
    r.start = info->rtStart;
    r.stop = info->rtStop;
    r.reserved[0] = info->dwReserved[0];
    r.reserved[1] = info->dwReserved[1];
    // The size comes from the media type in the call, so a wrong header size would also show up as
    // wrong planes.
    const int w = r.vih.bmiHeader.biWidth, h = r.vih.bmiHeader.biHeight;
    r.planes.Allocate(w, h);
    // Copies row by row because the source advances by lStride, which may be wider than the
    // picture, while the destination rows are packed at w bytes.
    for (int y = 0; y < h; ++y)
        std::memcpy(r.planes.y.data() + y * w, info->pPlane[0] + y * info->lStride[0], w);
    // Chroma has half the width and half the height. Plane 1 goes to u and plane 2 to v; swapping
    // them would change the MD5 that the test compares.
    for (int y = 0; y < h / 2; ++y) {
        std::memcpy(r.planes.u.data() + y * (w / 2), info->pPlane[1] + y * info->lStride[1], w / 2);
        std::memcpy(r.planes.v.data() + y * (w / 2), info->pPlane[2] + y * info->lStride[2], w / 2);
    }
    // Stored before the unregister check, so the count includes the current call: with
    // unregisterAfter = 6, the sixth call is recorded and is also the last.
    log->records.push_back(std::move(r));
    // The locks are re-entrant: the callback may query the picture and unregister itself.
    if (log->unregisterAfter && log->records.size() == log->unregisterAfter) {
        BITMAPINFOHEADER bih;
        // Null bits ask for the header only. This runs while the filter is still inside its
        // delivery of the picture.
        log->snapshotFromCallback = log->filter->GetCurrentImage(&bih, nullptr);
        log->filter->SetSampleCallback(nullptr, nullptr, nullptr);
    }
}

std::vector<uint8_t> StreamBytes(const char *name)
{
    return vtest::ReadFile(vtest::GeneratedStream(name).path);
}

// The record of every delivered picture: a YV12 VIDEOINFOHEADER type of the decoded size, the
// decoder's own planes (unblended, full size also in half-size mode), the sample's flags and times.
TEST(SampleCallback, RecordAndTypeOfEveryDeliveredPicture)
{
    VTEST_REQUIRE_FIXTURES();
    const std::vector<uint8_t> bytes = StreamBytes("mbaff_cabac");
    // These pictures are the unblended reference: the planes handed to the callback must have the
    // same MD5s in both passes, although the sink gets YUY2.
    const std::vector<Picture> pictures = DecodeYV12(bytes, ManualSource());
    ASSERT_GT(pictures.size(), 5u);
    const int w = pictures[0].width, h = pictures[0].height;

    for (bool half : {false, true}) {
        SCOPED_TRACE(half ? "half size" : "full size");
        SourceConfig source = ManualSource();
        source.timing = Timing::PictureStarts;
        source.sync = SyncMarking::IdrPictures;
        Chain chain(bytes, source, SinkFor(Layout::YUY2));
        ASSERT_TRUE(chain.ok()) << chain.error;
        CallbackLog log;
        log.filter = chain.filter;
        // The type argument points at a plain int, much smaller than an AM_MEDIA_TYPE, so the call
        // must succeed without a media type being read through it.
        int ignored = 0;
        ASSERT_EQ(S_OK, chain.filter->SetSampleCallback(&log, RecordingCallback,
                                                        reinterpret_cast<const AM_MEDIA_TYPE *>(&ignored)));
        LONG on = half ? 1 : 0;
        chain.filter->AccessProperty(KOV_PROPERTY_HALF_SIZE, TRUE, &on, 0, 0, 0);
        ASSERT_EQ(S_OK, chain.Run());
        chain.DeliverAll();

        const std::vector<RecordedSample> samples = chain.Samples();
        // Pictures, callbacks and sink samples must agree in number before the loop pairs them by
        // index. A fatal assertion here also keeps the indexing in range.
        ASSERT_EQ(pictures.size(), log.records.size());
        ASSERT_EQ(samples.size(), log.records.size());
        for (size_t i = 0; i < log.records.size(); ++i) {
            const CallbackRecord &r = log.records[i];
            EXPECT_TRUE(IsEqualGUID(MEDIATYPE_Video, r.majortype));
            EXPECT_TRUE(IsEqualGUID(MEDIASUBTYPE_YV12, r.subtype));
            EXPECT_TRUE(IsEqualGUID(FORMAT_VideoInfo, r.formattype));
            EXPECT_EQ(TRUE, r.fixed);
            EXPECT_EQ(FALSE, r.temporal);
            EXPECT_EQ(1u, r.sampleSize);
            // 88 is the size of a VIDEOINFOHEADER: 48 bytes of rectangles, rates and frame time,
            // then the 40-byte bitmap header.
            EXPECT_EQ(88u, r.cbFormat);
            EXPECT_EQ(0, r.vih.rcSource.right);
            EXPECT_EQ(0, r.vih.rcTarget.bottom);
            // In units of 100 ns: 10,000,000 / 333,667 is about 29.97 frames per second.
            EXPECT_EQ(333667, r.vih.AvgTimePerFrame);
            EXPECT_EQ(40u, r.vih.bmiHeader.biSize);
            // These stay the decoded size in the half-size pass too, when the sink receives
            // pictures of w / 2 by h / 2.
            EXPECT_EQ(w, r.vih.bmiHeader.biWidth);
            EXPECT_EQ(h, r.vih.bmiHeader.biHeight);
            EXPECT_EQ(3, r.vih.bmiHeader.biPlanes);
            EXPECT_EQ(12, r.vih.bmiHeader.biBitCount);
            EXPECT_EQ(static_cast<DWORD>(MAKEFOURCC('Y', 'V', '1', '2')), r.vih.bmiHeader.biCompression);
            // Luma takes w * h bytes and the two chroma planes a quarter of that each: a 16 by 16
            // picture gives 256 + 64 + 64 = 384, or 12 bits per pixel.
            EXPECT_EQ(static_cast<DWORD>(3 * w * h / 2), r.vih.bmiHeader.biSizeImage);
            EXPECT_EQ(FALSE, r.preroll);
            EXPECT_EQ(samples[i].discontinuity, r.discontinuity != FALSE);
            // Only the first picture of the run carries the discontinuity flag.
            EXPECT_EQ(i == 0, r.discontinuity != FALSE);
            EXPECT_EQ(samples[i].sync, r.sync != FALSE);
            EXPECT_EQ(samples[i].start, r.start);
            // The record's stop time repeats its start time, so a callback cannot work out a
            // duration from the pair.
            EXPECT_EQ(r.start, r.stop);
            EXPECT_EQ(0u, r.reserved[0]);
            EXPECT_EQ(0u, r.reserved[1]);
            // The decoder's planes, not the blended output.
            ASSERT_EQ(pictures[i].Md5(), r.planes.Md5()) << "picture " << i;
        }
    }
}

// No call after unregistering (also from inside the callback), and none for a sample that the
// downstream pin refused.
TEST(SampleCallback, UnregisteredAndRefusedPicturesAreNotCalledBack)
{
    VTEST_REQUIRE_FIXTURES();
    const std::vector<uint8_t> bytes = StreamBytes("cavlc_baseline");
    Chain chain(bytes, ManualSource(), SinkFor(Layout::YV12));
    ASSERT_TRUE(chain.ok()) << chain.error;
    CallbackLog log;
    log.filter = chain.filter;
    log.unregisterAfter = 6;
    chain.filter->SetSampleCallback(&log, RecordingCallback, nullptr);
    // The first argument is the zero-based arrival and the second how many to refuse, so only
    // arrival 2 gets a failure.
    chain.sink->RefuseSamples(2, 1);
    ASSERT_EQ(S_OK, chain.Run());
    chain.DeliverAll();

    ASSERT_EQ(6u, log.records.size());
    EXPECT_EQ(S_OK, log.snapshotFromCallback);
    const std::vector<RecordedSample> samples = chain.Samples();
    // The sixth callback belongs to arrival 6, the seventh sample. More than eight samples prove
    // that delivery went on after the callback removed itself.
    ASSERT_GT(samples.size(), 8u);
    // Arrivals 0, 1, 3, 4, 5, 6 were called back; arrival 2 was refused.
    EXPECT_TRUE(FAILED(samples[2].answer));
    // Maps record number to arrival number: records 0 and 1 match arrivals 0 and 1, and from
    // record 2 on the arrival is one higher.
    const size_t accepted[] = {0, 1, 3, 4, 5, 6};
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(samples[accepted[i]].start, log.records[i].start) << i;
}

// A downstream answer of S_FALSE is a success: every picture is counted and called back, and
// the rest of the sample's units are decoded at once (two samples carry the whole stream).
TEST(SampleCallback, PicturesAnsweredSFalseAreCountedAndCalledBack)
{
    VTEST_REQUIRE_FIXTURES();
    const std::vector<uint8_t> bytes = StreamBytes("cavlc_baseline");
    const size_t clean = DecodeYV12(bytes, ManualSource()).size();
    ASSERT_GT(clean, 20u);
    SourceConfig config = ManualSource(Chunking::Fixed);
    // The + 1 keeps an odd length to two samples: 1001 bytes split as 501 and 500, whereas chunks
    // of 500 would leave a third sample of one byte.
    config.chunkSize = bytes.size() / 2 + 1;
    Chain chain(bytes, config, SinkFor(Layout::YV12));
    ASSERT_TRUE(chain.ok()) << chain.error;
    ASSERT_EQ(2u, chain.source->Plan().size());
    CallbackLog log;
    log.filter = chain.filter;
    chain.filter->SetSampleCallback(&log, RecordingCallback, nullptr);
    // With a count of 0 the answer applies to every sample from arrival 0 on, as the check of each
    // answer below confirms.
    chain.sink->RefuseSamples(0, 0, S_FALSE);
    DebugLines debug;
    ASSERT_EQ(S_OK, chain.Run());
    chain.DeliverAll();

    const std::vector<RecordedSample> samples = chain.Samples();
    EXPECT_EQ(clean, samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        EXPECT_EQ(S_FALSE, samples[i].answer) << i;
    ASSERT_EQ(samples.size(), log.records.size());
    for (size_t i = 0; i < samples.size(); ++i)
        EXPECT_EQ(samples[i].start, log.records[i].start) << i;
    EXPECT_EQ(static_cast<int>(samples.size()), A::Delivered(chain.filter));
    // An S_FALSE answer must not be reported as a problem either, so no debug line may appear
    // during the run.
    EXPECT_TRUE(debug.Lines().empty());
}

// The expected snapshot of a picture: blended, 24-bit, bottom row first.
std::vector<uint8_t> SnapshotOf(const Picture &p)
{
    // Blends unconditionally: the snapshot does not follow the deinterlace switch.
    const Picture b = Blend(p);
    // Bytes per row rounded up to a multiple of four. For width 2: (48 + 31) / 32 = 2, times 4
    // gives 8 bytes, of which 6 hold pixels.
    const int S = (p.width * 24 + 31) / 32 * 4;
    std::vector<uint8_t> topDown(static_cast<size_t>(S) * p.height, 0), out(topDown.size());
    ConvertI420ToRGB(p.width, p.height, topDown.data(), S, 24, b.y.data(), b.u.data(), b.v.data(), p.width, 1);
    // Flips the picture: output row i comes from row height - 1 - i, so for height 4 output row 0
    // is source row 3.
    for (int i = 0; i < p.height; ++i)
        std::memcpy(out.data() + static_cast<size_t>(i) * S,
                    topDown.data() + static_cast<size_t>(p.height - 1 - i) * S, S);
    return out;
}

std::string TempPath(const char *leaf)
{
    // The process id keeps test processes that share the temporary directory from touching each
    // other's files.
    return testing::TempDir() + "vantrel_stream_" + std::to_string(getpid()) + "_" + leaf;
}

bool FileExists(const std::string &path)
{
    // True for anything that exists at the path, directories and devices included, not just
    // regular files.
    return access(path.c_str(), F_OK) == 0;
}

uint32_t Le32(const std::vector<uint8_t> &b, size_t at)
{
    // Reads four bytes, lowest first, without a bounds check, so callers assert the file size
    // beforehand. The top byte is widened to unsigned before the shift because a value of 128 or
    // more would not fit a signed int.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

TEST(Snapshot, BeforeStreamingAndBeforeTheFirstPicture)
{
    VTEST_REQUIRE_FIXTURES();
    Chain chain(StreamBytes("cavlc_baseline"), ManualSource(), SinkFor(Layout::YV12));
    ASSERT_TRUE(chain.ok()) << chain.error;
    const std::string path = TempPath("early.bmp");
    // Removes a leftover file, so that the later check for no file speaks about this run.
    std::remove(path.c_str());
    BITMAPINFOHEADER bih;
    // A recognisable fill pattern makes any write to the header visible.
    std::memset(&bih, 0xAB, sizeof(bih));
    // Not streaming: no decoder.
    EXPECT_EQ(E_FAIL, chain.filter->GetCurrentImage(&bih, nullptr));
    EXPECT_EQ(E_FAIL, chain.filter->SaveCurrentImage(path.c_str()));
    // Streaming, nothing delivered yet: S_FALSE, the header untouched, no file.
    ASSERT_EQ(S_OK, chain.Run());
    // S_FALSE counts as success for SUCCEEDED, so callers must compare with S_OK before using the
    // header or the pixels.
    EXPECT_EQ(S_FALSE, chain.filter->GetCurrentImage(&bih, nullptr));
    EXPECT_EQ(0xABABABABu, bih.biSize);
    EXPECT_EQ(S_FALSE, chain.filter->SaveCurrentImage(path.c_str()));
    EXPECT_FALSE(FileExists(path));
    // The null path is rejected even though no picture exists yet, so this check comes ahead of
    // the S_FALSE answer.
    EXPECT_EQ(E_POINTER, chain.filter->SaveCurrentImage(nullptr));
}

// The snapshot has the decoded size and is blended, also in half-size mode and with the blend
// switch off; the file is the header and those pixels byte for byte.
TEST(Snapshot, HeaderPixelsAndFile)
{
    VTEST_REQUIRE_FIXTURES();
    Chain chain(StreamBytes("mbaff_cabac"), ManualSource(), SinkFor(Layout::YV12));
    ASSERT_TRUE(chain.ok()) << chain.error;
    CallbackLog log;
    log.filter = chain.filter;
    chain.filter->SetSampleCallback(&log, RecordingCallback, nullptr);
    chain.filter->SetDeinterlace(0);
    LONG on = 1;
    chain.filter->AccessProperty(KOV_PROPERTY_HALF_SIZE, TRUE, &on, 0, 0, 0);
    ASSERT_EQ(S_OK, chain.Run());
    for (int i = 0; i < 12; ++i)
        chain.source->DeliverNext();
    ASSERT_FALSE(log.records.empty());
    // The latest record holds the planes of the picture the snapshot should show. The reference
    // stays valid because no more samples are delivered, so the vector does not grow.
    const Picture &last = log.records.back().planes;
    const int w = last.width, h = last.height;
    const int S = (w * 24 + 31) / 32 * 4;

    EXPECT_EQ(E_POINTER, chain.filter->GetCurrentImage(nullptr, nullptr));
    BITMAPINFOHEADER bih;
    // The usual two steps: a call with null bits returns the header, whose biSizeImage then sizes
    // the buffer for the second call.
    ASSERT_EQ(S_OK, chain.filter->GetCurrentImage(&bih, nullptr));
    EXPECT_EQ(40u, bih.biSize);
    EXPECT_EQ(w, bih.biWidth);
    // A positive height marks a bottom-up bitmap, which matches the row order that SnapshotOf
    // produces.
    EXPECT_EQ(h, bih.biHeight);
    EXPECT_EQ(1, bih.biPlanes);
    EXPECT_EQ(24, bih.biBitCount);
    EXPECT_EQ(static_cast<DWORD>(BI_RGB), bih.biCompression);
    EXPECT_EQ(static_cast<DWORD>(S * h), bih.biSizeImage);
    EXPECT_EQ(0, bih.biXPelsPerMeter);
    EXPECT_EQ(0u, bih.biClrUsed);

    std::vector<uint8_t> bits(bih.biSizeImage);
    ASSERT_EQ(S_OK, chain.filter->GetCurrentImage(&bih, bits.data()));
    const std::vector<uint8_t> expected = SnapshotOf(last);
    // Row padding is not defined: compare the pixels of each row.
    for (int r = 0; r < h; ++r)
        ASSERT_EQ(0, std::memcmp(expected.data() + r * S, bits.data() + r * S, 3 * w)) << "row " << r;

    const std::string path = TempPath("snap.bmp");
    ASSERT_EQ(S_OK, chain.filter->SaveCurrentImage(path.c_str()));
    EXPECT_STREQ(path.c_str(), A::SnapshotPath(chain.filter));
    const std::vector<uint8_t> file = vtest::ReadFile(path);
    std::remove(path.c_str());
    // 54 is the 14-byte file header plus the 40-byte bitmap header; the pixels start right after
    // them.
    ASSERT_EQ(54u + S * h, file.size());
    EXPECT_EQ('B', file[0]);
    EXPECT_EQ('M', file[1]);
    EXPECT_EQ(file.size(), Le32(file, 2));
    EXPECT_EQ(0u, Le32(file, 6));
    EXPECT_EQ(54u, Le32(file, 10));
    EXPECT_EQ(0, std::memcmp(file.data() + 14, &bih, 40));
    // Unlike the row comparison above, this one covers the row padding too.
    EXPECT_EQ(0, std::memcmp(file.data() + 54, bits.data(), bits.size()));
}

TEST(Snapshot, PathsThatCannotBeUsed)
{
    VTEST_REQUIRE_FIXTURES();
    Chain chain(StreamBytes("cavlc_baseline"), ManualSource(), SinkFor(Layout::YV12));
    ASSERT_TRUE(chain.ok()) << chain.error;
    ASSERT_EQ(S_OK, chain.Run());
    for (int i = 0; i < 6; ++i)
        chain.source->DeliverNext();
    // At least one picture is needed: without one, saving answers S_FALSE and the bad paths would
    // go untested.
    ASSERT_GT(A::Delivered(chain.filter), 0);

    // A file that cannot be opened (a directory that does not exist, a directory, an empty
    // path) is a failure, and no file is left.
    for (const std::string &bad : {TempPath("no_such_dir/x.bmp"), testing::TempDir(), std::string()})
        EXPECT_EQ(E_FAIL, chain.filter->SaveCurrentImage(bad.c_str())) << bad;
    // A file that opens but cannot take the bytes: the failed write is reported.
    if (FileExists("/dev/full")) {
        // This device opens normally, but writes to it fail for lack of space. It is skipped where
        // the device does not exist.
        EXPECT_EQ(E_FAIL, chain.filter->SaveCurrentImage("/dev/full"));
    }
    const std::string missing = TempPath("no_such_dir/snap.bmp");
    EXPECT_EQ(E_FAIL, chain.filter->SaveCurrentImage(missing.c_str()));
    EXPECT_FALSE(FileExists(missing));
    // The path is stored although the save failed, so the field holds the last path accepted, not
    // the last file written.
    EXPECT_STREQ(missing.c_str(), A::SnapshotPath(chain.filter));

    // 259 characters fit the field with the terminating zero; 260 do not and are refused,
    // leaving the field as it was.
    const std::string fits = TempPath("") + std::string(259 - TempPath("").size(), 'a');
    ASSERT_EQ(259u, fits.size());
    EXPECT_EQ(S_OK, chain.filter->SaveCurrentImage(fits.c_str()));
    EXPECT_STREQ(fits.c_str(), A::SnapshotPath(chain.filter));
    std::remove(fits.c_str());
    const std::string tooLong = fits + "b";
    EXPECT_EQ(E_INVALIDARG, chain.filter->SaveCurrentImage(tooLong.c_str()));
    EXPECT_STREQ(fits.c_str(), A::SnapshotPath(chain.filter));
    EXPECT_FALSE(FileExists(tooLong));
}

// The file of pictures of any size: row padding, the sizes in the headers.
TEST(Snapshot, BitmapFileLayout)
{
    // The sizes cover rows with and without padding. Width 1366 needs 4098 bytes, padded to 4100:
    // 4100 * 768 + 54 = 3148854. Width 1920 needs no padding: 5760 * 1080 + 54 = 6220854. Width 2
    // pads 6 bytes to 8: 8 * 2 + 54 = 70.
    struct Case {
        int w, h;
        size_t fileSize;
    } cases[] = {{1920, 1080, 6220854}, {1366, 768, 3148854}, {2, 2, 70}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.w);
        const int S = (c.w * 24 + 31) / 32 * 4;
        std::vector<uint8_t> pixels(static_cast<size_t>(S) * c.h);
        // Neighbouring bytes differ and the pattern repeats only every 256 bytes, so pixels
        // shifted by a few bytes would fail the comparison. Padding bytes are filled as well.
        for (size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = static_cast<uint8_t>(i * 7);
        const std::string path = TempPath("layout.bmp");
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        // The test does not close f and reads the file by name straight afterwards, so all bytes
        // must have reached it when WriteBitmap returns.
        EXPECT_EQ(S_OK, A::WriteBitmap(c.w, c.h, f, pixels.data()));
        const std::vector<uint8_t> file = vtest::ReadFile(path);
        std::remove(path.c_str());
        ASSERT_EQ(c.fileSize, file.size());
        const uint8_t head[] = {'B', 'M'};
        EXPECT_EQ(0, std::memcmp(file.data(), head, 2));
        EXPECT_EQ(c.fileSize, Le32(file, 2));
        EXPECT_EQ(54u, Le32(file, 10));
        EXPECT_EQ(40u, Le32(file, 14));
        EXPECT_EQ(static_cast<uint32_t>(c.w), Le32(file, 18));
        EXPECT_EQ(static_cast<uint32_t>(c.h), Le32(file, 22));
        // Two 16-bit fields read as one value: planes in the low half, bits per pixel in the high
        // half.
        EXPECT_EQ(1u | 24u << 16, Le32(file, 26));  // biPlanes, biBitCount
        EXPECT_EQ(0u, Le32(file, 30));
        EXPECT_EQ(c.fileSize - 54, Le32(file, 34));
        // The last four header fields, at offsets 38, 42, 46 and 50, are zero.
        for (size_t at = 38; at < 54; at += 4)
            EXPECT_EQ(0u, Le32(file, at));
        EXPECT_EQ(0, std::memcmp(file.data() + 54, pixels.data(), pixels.size()));
    }
    EXPECT_EQ(E_POINTER, A::WriteBitmap(2, 2, nullptr, nullptr));
}

// Reached through the interfaces themselves (their method order).
TEST(Switches, DeinterlaceAndHalfSize)
{
    HRESULT hr = S_OK;
    Vantrel *filter = static_cast<Vantrel *>(Vantrel::CreateInstance(nullptr, &hr));
    ASSERT_NE(nullptr, filter);
    // A new object starts with a reference count of zero, so the test takes its own reference
    // before querying; the last release at the end destroys the filter.
    filter->NonDelegatingAddRef();
    IKovVantrelConfig *config = nullptr;
    IKovVantrelControl *control = nullptr;
    ASSERT_EQ(S_OK, filter->NonDelegatingQueryInterface(IID_IKovVantrelConfig, reinterpret_cast<void **>(&config)));
    ASSERT_EQ(S_OK, filter->NonDelegatingQueryInterface(IID_IKovVantrelControl, reinterpret_cast<void **>(&control)));

    EXPECT_EQ(1, A::Deinterlace(filter));
    EXPECT_EQ(0, A::HalfSize(filter));
    EXPECT_EQ(S_OK, control->SetDeinterlace(0));
    EXPECT_EQ(0, A::Deinterlace(filter));
    // The value is kept as given, not reduced to 0 or 1.
    EXPECT_EQ(S_OK, control->SetDeinterlace(5));
    EXPECT_EQ(5, A::Deinterlace(filter));

    LONG value = 1;
    EXPECT_EQ(S_OK, config->AccessProperty(KOV_PROPERTY_HALF_SIZE, TRUE, &value, 0, 0, 0));
    // Cleared first, so the 1 found after the read must have come from the filter. The three
    // trailing arguments have no effect on it.
    value = 0;
    EXPECT_EQ(S_OK, config->AccessProperty(KOV_PROPERTY_HALF_SIZE, FALSE, &value, 9, 9, 9));
    EXPECT_EQ(1, value);
    // Other property numbers answer S_OK and change nothing, even with a null pointer; only the
    // half-size property insists on a valid one.
    EXPECT_EQ(S_OK, config->AccessProperty(7, TRUE, nullptr, 0, 0, 0));
    EXPECT_EQ(S_OK, config->AccessProperty(0, FALSE, nullptr, 0, 0, 0));
    EXPECT_EQ(1, A::HalfSize(filter));
    EXPECT_EQ(E_POINTER, config->AccessProperty(KOV_PROPERTY_HALF_SIZE, FALSE, nullptr, 0, 0, 0));
    EXPECT_EQ(E_POINTER, config->AccessProperty(KOV_PROPERTY_HALF_SIZE, TRUE, nullptr, 0, 0, 0));
    // The rejected write with a null pointer left the setting as it was.
    EXPECT_EQ(1, A::HalfSize(filter));

    // Both interface references go before the test's own, so the filter still exists while they
    // are released.
    config->Release();
    control->Release();
    filter->NonDelegatingRelease();
}

}  // namespace
