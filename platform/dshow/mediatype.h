// CMediaType, an AM_MEDIA_TYPE that owns its format block, and the media-type
// helpers. Format blocks are task-allocated (CoTaskMemAlloc), so a type can be
// handed between modules and freed by the receiver.
#ifndef PLATFORM_DSHOW_MEDIATYPE_H_
#define PLATFORM_DSHOW_MEDIATYPE_H_

#include "platform/dshow/dshow.h"

class CMediaType : public AM_MEDIA_TYPE {
 public:
  // All zero, then lSampleSize 1 and bFixedSizeSamples TRUE.
  CMediaType();
  explicit CMediaType(const GUID *major_type);
  CMediaType(const AM_MEDIA_TYPE &type, HRESULT *phr = nullptr);
  CMediaType(const CMediaType &type, HRESULT *phr = nullptr);
  ~CMediaType();

  // A copy whose format block cannot be allocated leaves this type reset.
  CMediaType &operator=(const CMediaType &type);
  CMediaType &operator=(const AM_MEDIA_TYPE &type);
  // Same major type, subtype, format type and format bytes.
  BOOL operator==(const CMediaType &type) const;
  BOOL operator!=(const CMediaType &type) const;

  HRESULT Set(const CMediaType &type);
  HRESULT Set(const AM_MEDIA_TYPE &type);
  BOOL IsValid() const;  // a major type is set

  const GUID *Type() const { return &majortype; }
  void SetType(const GUID *type) { majortype = *type; }
  const GUID *Subtype() const { return &subtype; }
  void SetSubtype(const GUID *type) { subtype = *type; }
  const GUID *FormatType() const { return &formattype; }
  void SetFormatType(const GUID *type) { formattype = *type; }
  BOOL IsFixedSize() const { return bFixedSizeSamples; }
  BOOL IsTemporalCompressed() const { return bTemporalCompression; }
  ULONG GetSampleSize() const;
  // A size of 0 makes the samples variable-sized.
  void SetSampleSize(ULONG size);
  void SetVariableSize();
  void SetTemporalCompression(BOOL compressed);

  BYTE *Format() const { return pbFormat; }
  ULONG FormatLength() const { return cbFormat; }
  // Replaces the format block with a copy of length bytes (FALSE when no
  // memory; the type then has no format block).
  BOOL SetFormat(const BYTE *format, ULONG length);
  // A block of length bytes (the present one when its size matches, else a
  // new, uninitialised one); null when no memory.
  BYTE *AllocFormatBuffer(ULONG length);
  // Resizes the block keeping its bytes; null when no memory (the old block
  // then stays).
  BYTE *ReallocFormatBuffer(ULONG length);
  void ResetFormatBuffer();

  // Back to the state of the default constructor (the format block freed).
  void InitMediaType();
  // Major type or subtype or format type GUID_NULL (FORMAT_None counts as a
  // format) means partially specified.
  BOOL IsPartiallySpecified() const;
  // Each non-null field of partial equals this type's.
  BOOL MatchesPartial(const CMediaType *partial) const;
};

// Task-allocated media types.
AM_MEDIA_TYPE *WINAPI CreateMediaType(const AM_MEDIA_TYPE *source);
// Copies source into target, with a new format block. E_OUTOFMEMORY leaves
// target without a format block.
HRESULT WINAPI CopyMediaType(AM_MEDIA_TYPE *target, const AM_MEDIA_TYPE *source);
// Frees the format block (and releases pUnk); the structure stays.
void WINAPI FreeMediaType(AM_MEDIA_TYPE &type);
// Frees a type from CreateMediaType (format block and structure); null is ignored.
void WINAPI DeleteMediaType(AM_MEDIA_TYPE *type);

// Bytes of a DIB row of width pixels at bits per pixel, padded to 4 bytes.
#define WIDTHBYTES(bits) ((DWORD)(((bits) + 31) & (~31)) / 8)
#define DIBWIDTHBYTES(bi) (DWORD) WIDTHBYTES((DWORD)(bi).biWidth * (DWORD)(bi).biBitCount)
// The size of the picture: the padded row times the row count (the magnitude
// of biHeight, whose sign only gives the row order).
DWORD WINAPI GetBitmapSize(const BITMAPINFOHEADER *header);

// The BITMAPINFOHEADER inside a VIDEOINFOHEADER format block.
#define HEADER(pVideoInfo) (&(((VIDEOINFOHEADER *)(pVideoInfo))->bmiHeader))
#define SIZE_VIDEOHEADER (sizeof(BITMAPINFOHEADER) + sizeof(VIDEOINFOHEADER) - sizeof(BITMAPINFOHEADER))

#endif  // PLATFORM_DSHOW_MEDIATYPE_H_
