// CMediaType and the media-type helpers, GetBitmapSize, and media samples.
#include <gtest/gtest.h>
#include <string.h>

#include "test_filters.h"

namespace {

// The steps share mt, so their order matters: it starts empty, takes over the contents of video,
// loses its format block and is reset at the end.
TEST(MediaType, DefaultsCopiesAndFormatBlocks) {
  CMediaType mt;
  EXPECT_FALSE(mt.IsValid());
  EXPECT_TRUE(mt.IsFixedSize());
  EXPECT_EQ(mt.lSampleSize, 1u);
  EXPECT_TRUE(mt.IsPartiallySpecified());

  CMediaType video = MakeVideoType(MEDIASUBTYPE_YV12, 64, 48);
  CMediaType copy(video);
  EXPECT_TRUE(copy == video);
  EXPECT_NE(copy.Format(), video.Format()) << "a copy owns its own format block";
  // Width 65 goes into the copy's block alone; with a shared block both types would change and
  // still compare equal.
  reinterpret_cast<VIDEOINFOHEADER *>(copy.Format())->bmiHeader.biWidth = 65;
  EXPECT_TRUE(copy != video);

  // Assignment from a plain AM_MEDIA_TYPE and to itself.
  AM_MEDIA_TYPE *task = CreateMediaType(&video);
  ASSERT_NE(task, nullptr);
  // The plain type is freed right after this, so the comparison holds only if mt made its own copy
  // of the format block.
  mt = *task;
  DeleteMediaType(task);
  EXPECT_TRUE(mt == video);
  // Self-assignment must not free the format block before reading from it.
  mt = mt;
  EXPECT_TRUE(mt == video);

  EXPECT_TRUE(mt.SetFormat(nullptr, 0));
  EXPECT_EQ(mt.Format(), nullptr);
  // A null pointer is accepted with length 0 but not with a nonzero length.
  EXPECT_FALSE(mt.SetFormat(nullptr, 8));
  BYTE *grown = mt.ReallocFormatBuffer(16);
  ASSERT_NE(grown, nullptr);
  // The block was empty before, so all 16 bytes are new and must be zero.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(grown[i], 0);
  mt.SetSampleSize(0);
  EXPECT_FALSE(mt.IsFixedSize());
  mt.InitMediaType();
  EXPECT_EQ(mt.FormatLength(), 0u);
  DeleteMediaType(nullptr);
}

TEST(MediaType, PartialMatching) {
  CMediaType full = MakeVideoType(MEDIASUBTYPE_YUY2, 32, 32);
  // Fields left at GUID_NULL act as wildcards; each field set below narrows the match.
  CMediaType partial;
  EXPECT_TRUE(full.MatchesPartial(&partial));
  partial.SetType(&MEDIATYPE_Video);
  EXPECT_TRUE(full.MatchesPartial(&partial));
  partial.SetSubtype(&MEDIASUBTYPE_YV12);
  EXPECT_FALSE(full.MatchesPartial(&partial));
  partial.SetSubtype(&MEDIASUBTYPE_YUY2);
  // MakeVideoType uses FORMAT_VideoInfo, so this format type alone breaks the match.
  partial.SetFormatType(&FORMAT_VideoInfo2);
  EXPECT_FALSE(full.MatchesPartial(&partial));
  EXPECT_FALSE(full.IsPartiallySpecified());
}

TEST(MediaType, BitmapSizes) {
  // Rows are padded to a multiple of 4 bytes and the sign of the height is ignored. At 24 bits,
  // 1366 pixels take 4098 bytes, padded to 4100, times 768 rows.
  struct Case {
    LONG width, height;
    WORD bits;
    DWORD size;
  } cases[] = {
      {1920, 1080, 12, 3110400}, {1920, -1080, 16, 4147200}, {1366, 768, 24, 4100 * 768},
      {1, 1, 24, 4},             {3, 2, 8, 8},               {0, 100, 32, 0},
  };
  for (const Case &c : cases) {
    BITMAPINFOHEADER h = {};
    h.biSize = sizeof h;
    h.biWidth = c.width;
    h.biHeight = c.height;
    h.biBitCount = c.bits;
    EXPECT_EQ(GetBitmapSize(&h), c.size) << c.width << "x" << c.height << "x" << c.bits;
  }
  EXPECT_EQ(GetBitmapSize(nullptr), 0u);
}

TEST(MediaSample, TimesFlagsLengthAndAttachedType) {
  HRESULT hr = S_OK;
  BYTE buffer[64];
  CMediaSample *s = new CMediaSample(TEXT("sample"), nullptr, &hr, buffer, sizeof buffer);
  s->AddRef();
  REFERENCE_TIME start = 0, stop = 0;
  EXPECT_EQ(s->GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);
  REFERENCE_TIME t0 = 400000;
  EXPECT_EQ(s->SetTime(&t0, nullptr), S_OK);
  EXPECT_EQ(s->GetTime(&start, &stop), VFW_S_NO_STOP_TIME);
  EXPECT_EQ(start, t0);
  // Without a stop time the sample reports start + 1, here 400001.
  EXPECT_EQ(stop, t0 + 1);
  REFERENCE_TIME t1 = 733667;
  s->SetTime(&t0, &t1);
  EXPECT_EQ(s->GetTime(&start, &stop), S_OK);
  EXPECT_EQ(stop, t1);
  s->SetTime(nullptr, nullptr);
  EXPECT_EQ(s->GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);

  EXPECT_EQ(s->IsSyncPoint(), S_FALSE);
  s->SetSyncPoint(TRUE);
  s->SetDiscontinuity(TRUE);
  EXPECT_EQ(s->IsSyncPoint(), S_OK);
  EXPECT_EQ(s->IsDiscontinuity(), S_OK);
  EXPECT_EQ(s->IsPreroll(), S_FALSE);

  // 65 is one byte more than the buffer holds and -1 is negative; both get the same error.
  EXPECT_EQ(s->SetActualDataLength(65), VFW_E_BUFFER_OVERFLOW);
  EXPECT_EQ(s->SetActualDataLength(-1), VFW_E_BUFFER_OVERFLOW);
  EXPECT_EQ(s->SetActualDataLength(10), S_OK);
  EXPECT_EQ(s->GetActualDataLength(), 10);
  EXPECT_EQ(s->GetSize(), 64);

  // A junk non-null pointer, so the null check proves that the output is cleared even on S_FALSE.
  AM_MEDIA_TYPE *mt = reinterpret_cast<AM_MEDIA_TYPE *>(1);
  EXPECT_EQ(s->GetMediaType(&mt), S_FALSE);
  EXPECT_EQ(mt, nullptr);
  CMediaType attached = MakeVideoType(MEDIASUBTYPE_RGB32, 8, 8);
  EXPECT_EQ(s->SetMediaType(&attached), S_OK);
  ASSERT_EQ(s->GetMediaType(&mt), S_OK);
  EXPECT_EQ(mt->subtype, MEDIASUBTYPE_RGB32);
  EXPECT_EQ(mt->cbFormat, sizeof(VIDEOINFOHEADER));
  // GetMediaType hands out a copy that the caller must free.
  DeleteMediaType(mt);
  s->SetMediaType(nullptr);
  EXPECT_EQ(s->GetMediaType(&mt), S_FALSE);
  LONGLONG m0 = 0, m1 = 0;
  EXPECT_EQ(s->GetMediaTime(&m0, &m1), VFW_E_MEDIA_TIME_NOT_SET);
  s->Release();
}

}  // namespace
