// CMediaType and the media-type helpers.
#include "platform/dshow/mediatype.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Every constructor and InitMediaType start from this state. memset overwrites pbFormat and pUnk
// without freeing them, so mt must own nothing yet: constructors pass a new object, and
// InitMediaType calls FreeMediaType first.
void ResetFields(AM_MEDIA_TYPE *mt) {
  memset(mt, 0, sizeof *mt);
  mt->lSampleSize = 1;
  mt->bFixedSizeSamples = TRUE;
}

}  // namespace

CMediaType::CMediaType() { ResetFields(this); }

CMediaType::CMediaType(const GUID *major_type) {
  ResetFields(this);
  if (major_type) majortype = *major_type;
}

CMediaType::CMediaType(const AM_MEDIA_TYPE &type, HRESULT *phr) {
  ResetFields(this);
  HRESULT hr = CopyMediaType(this, &type);
  if (phr) *phr = hr;
}

CMediaType::CMediaType(const CMediaType &type, HRESULT *phr) : AM_MEDIA_TYPE() {
  ResetFields(this);
  HRESULT hr = CopyMediaType(this, &type);
  if (phr) *phr = hr;
}

CMediaType::~CMediaType() { FreeMediaType(*this); }

CMediaType &CMediaType::operator=(const CMediaType &type) {
  Set(type);
  return *this;
}

CMediaType &CMediaType::operator=(const AM_MEDIA_TYPE &type) {
  Set(type);
  return *this;
}

HRESULT CMediaType::Set(const CMediaType &type) { return Set(static_cast<const AM_MEDIA_TYPE &>(type)); }

HRESULT CMediaType::Set(const AM_MEDIA_TYPE &type) {
  // Self-assignment must stop here, since FreeMediaType below would free the very block that is to
  // be copied.
  if (&type == static_cast<AM_MEDIA_TYPE *>(this)) return S_OK;
  FreeMediaType(*this);
  HRESULT hr = CopyMediaType(this, &type);
  if (FAILED(hr)) InitMediaType();
  return hr;
}

BOOL CMediaType::operator==(const CMediaType &type) const {
  // Sample size, the two flags and pUnk do not count. Lengths are compared before memcmp, so it
  // never reads past the shorter block, and a non-zero length with a null block on either side is
  // unequal.
  return IsEqualGUID(majortype, type.majortype) && IsEqualGUID(subtype, type.subtype) &&
         IsEqualGUID(formattype, type.formattype) && cbFormat == type.cbFormat &&
         (cbFormat == 0 || (pbFormat && type.pbFormat && memcmp(pbFormat, type.pbFormat, cbFormat) == 0));
}

BOOL CMediaType::operator!=(const CMediaType &type) const { return !(*this == type); }

BOOL CMediaType::IsValid() const { return !IsEqualGUID(majortype, GUID_NULL); }

// SetVariableSize leaves lSampleSize as it was, so the flag decides: after SetSampleSize(4) and
// then SetSampleSize(0) the field still holds 4, but this returns 0.
ULONG CMediaType::GetSampleSize() const { return IsFixedSize() ? lSampleSize : 0; }

void CMediaType::SetSampleSize(ULONG size) {
  if (size == 0) {
    SetVariableSize();
  } else {
    bFixedSizeSamples = TRUE;
    lSampleSize = size;
  }
}

void CMediaType::SetVariableSize() { bFixedSizeSamples = FALSE; }

void CMediaType::SetTemporalCompression(BOOL compressed) { bTemporalCompression = compressed; }

BOOL CMediaType::SetFormat(const BYTE *format, ULONG length) {
  if (length && !format) return FALSE;
  // A null block is a failure only for a non-zero length; for length 0 the old block has been
  // dropped as asked and the call succeeds.
  BYTE *block = AllocFormatBuffer(length);
  if (!block && length) return FALSE;
  if (length) memcpy(block, format, length);
  return TRUE;
}

// A format block of length bytes in place of mt's: the current one when it
// has that size already, else a new one, which takes over the old contents
// (the growth zeroed) when keep is set. Null (and no block) for length 0;
// null with the old block untouched when memory runs out.
static BYTE *ResizeFormatBuffer(CMediaType *mt, ULONG length, bool keep) {
  if (length == 0) {
    mt->ResetFormatBuffer();
    return nullptr;
  }
  if (mt->pbFormat && mt->cbFormat == length) return mt->pbFormat;
  // Allocated and filled before the old block is freed, because the copy reads from the old one
  // and a failed allocation must leave it in place.
  BYTE *block = static_cast<BYTE *>(CoTaskMemAlloc(length));
  if (!block) return nullptr;
  if (keep) {
    // Copies the shorter of the two lengths: growing from 40 to 88 bytes copies 40 and zeroes 48,
    // shrinking from 88 to 40 copies 40 and zeroes nothing.
    if (mt->pbFormat) memcpy(block, mt->pbFormat, mt->cbFormat < length ? mt->cbFormat : length);
    if (length > mt->cbFormat) memset(block + mt->cbFormat, 0, length - mt->cbFormat);
  }
  mt->ResetFormatBuffer();
  mt->pbFormat = block;
  mt->cbFormat = length;
  return block;
}

BYTE *CMediaType::AllocFormatBuffer(ULONG length) { return ResizeFormatBuffer(this, length, false); }

BYTE *CMediaType::ReallocFormatBuffer(ULONG length) { return ResizeFormatBuffer(this, length, true); }

void CMediaType::ResetFormatBuffer() {
  CoTaskMemFree(pbFormat);
  pbFormat = nullptr;
  cbFormat = 0;
}

void CMediaType::InitMediaType() {
  FreeMediaType(*this);
  ResetFields(this);
}

// The subtype is not looked at: with major and format types set, a null subtype still lets
// CBasePin::AgreeMediaType go straight to AttemptConnection instead of enumerating.
BOOL CMediaType::IsPartiallySpecified() const {
  return IsEqualGUID(majortype, GUID_NULL) || IsEqualGUID(formattype, GUID_NULL);
}

BOOL CMediaType::MatchesPartial(const CMediaType *partial) const {
  if (!partial) return TRUE;
  if (!IsEqualGUID(partial->majortype, GUID_NULL) && !IsEqualGUID(majortype, partial->majortype)) return FALSE;
  if (!IsEqualGUID(partial->subtype, GUID_NULL) && !IsEqualGUID(subtype, partial->subtype)) return FALSE;
  if (!IsEqualGUID(partial->formattype, GUID_NULL)) {
    if (!IsEqualGUID(formattype, partial->formattype)) return FALSE;
    if (cbFormat != partial->cbFormat) return FALSE;
    if (cbFormat && memcmp(pbFormat, partial->pbFormat, cbFormat) != 0) return FALSE;
  }
  return TRUE;
}

AM_MEDIA_TYPE *WINAPI CreateMediaType(const AM_MEDIA_TYPE *source) {
  if (!source) return nullptr;
  AM_MEDIA_TYPE *type = static_cast<AM_MEDIA_TYPE *>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (!type) return nullptr;
  if (FAILED(CopyMediaType(type, source))) {
    CoTaskMemFree(type);
    return nullptr;
  }
  return type;
}

// The target's old block and pUnk are overwritten, not freed, so a target that owns something
// needs FreeMediaType first, as in Set. CreateMediaType relies on this when it passes raw memory.
HRESULT WINAPI CopyMediaType(AM_MEDIA_TYPE *target, const AM_MEDIA_TYPE *source) {
  if (!target || !source) return E_POINTER;
  if (target == source) return S_OK;
  *target = *source;
  if (source->cbFormat && source->pbFormat) {
    target->pbFormat = static_cast<BYTE *>(CoTaskMemAlloc(source->cbFormat));
    if (!target->pbFormat) {
      target->cbFormat = 0;
      // The structure copy brought over source's pUnk without a reference; clearing it keeps a
      // later FreeMediaType from releasing what target does not own.
      target->pUnk = nullptr;
      return E_OUTOFMEMORY;
    }
    memcpy(target->pbFormat, source->pbFormat, source->cbFormat);
  } else {
    target->pbFormat = nullptr;
    target->cbFormat = 0;
  }
  if (target->pUnk) target->pUnk->AddRef();
  return S_OK;
}

void WINAPI FreeMediaType(AM_MEDIA_TYPE &type) {
  if (type.cbFormat || type.pbFormat) {
    CoTaskMemFree(type.pbFormat);
    type.cbFormat = 0;
    type.pbFormat = nullptr;
  }
  if (type.pUnk) {
    type.pUnk->Release();
    type.pUnk = nullptr;
  }
}

void WINAPI DeleteMediaType(AM_MEDIA_TYPE *type) {
  if (!type) return;
  FreeMediaType(*type);
  CoTaskMemFree(type);
}

DWORD WINAPI GetBitmapSize(const BITMAPINFOHEADER *header) {
  if (!header) return 0;
  // Negating as unsigned also covers the most negative biHeight, which has no positive LONG. For
  // width 5, 24 bits and height -3, a row of 120 bits is padded to 128, or 16 bytes, and the
  // result is 48.
  DWORD rows = header->biHeight < 0 ? 0u - static_cast<DWORD>(header->biHeight)
                                    : static_cast<DWORD>(header->biHeight);
  return DIBWIDTHBYTES(*header) * rows;
}
