// The picture snapshot: the picture that the decoder produced last, always at its full decoded
// size and vertically blended, as a 24-bit bottom-up bitmap, or written to a bitmap file.
#include <stdio.h>
#include <string.h>

#include "Vantrel.h"
#include "conversion/conversion.h"

using namespace legacy;

namespace {

// Sizes of the bitmap file header and of the whole header in front of the pixels.
constexpr DWORD kFileHeaderSize = 14;
constexpr DWORD kPixelOffset = kFileHeaderSize + sizeof(BITMAPINFOHEADER);  // 54
// Largest picture or buffer size that the snapshot works with (the allocator's limit).
constexpr int64_t kMaxSnapshotBytes = 0x7FFFFFEF;

void PutLe16(BYTE *p, uint32_t v)
{
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
}

void PutLe32(BYTE *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<BYTE>(v >> (8 * i));
}

// An aligned scratch buffer of one call.
struct Scratch {
    explicit Scratch(int64_t size)
        : p(size > 0 && size < kMaxSnapshotBytes ? static_cast<BYTE *>(av_mallocz(static_cast<size_t>(size)))
                                                 : nullptr)
    {
    }
    ~Scratch() { av_free(p); }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    BYTE *p;
};

}  // namespace

STDMETHODIMP Vantrel::GetCurrentImage(BITMAPINFOHEADER *header, BYTE *bits)
{
    CAutoLock lock(&m_csDecoder);
    if (!m_pCodecCtx || !m_pFrame)
        return E_FAIL;
    if (m_nDelivered == 0)
        return S_FALSE;

    // The decoded size, never larger than the planes of the frame in hand.
    int w, h;
    DecodedSize(&w, &h);
    if (w <= 0 || h <= 0)
        return E_FAIL;
    if (!header)
        return E_POINTER;

    const int64_t S = (static_cast<int64_t>(w) * 24 + 31) / 32 * 4;
    if (S * h > kMaxSnapshotBytes || 2 * static_cast<int64_t>(w) * h > kMaxSnapshotBytes)
        return E_FAIL;

    memset(header, 0, sizeof(*header));
    header->biSize = sizeof(BITMAPINFOHEADER);
    header->biWidth = w;
    header->biHeight = h;
    header->biPlanes = 1;
    header->biBitCount = 24;
    header->biCompression = BI_RGB;
    header->biSizeImage = GetBitmapSize(header);
    if (!bits)
        return S_OK;

    const BYTE *pY = m_pFrame->data[0];
    const BYTE *pU = m_pFrame->data[1];
    const BYTE *pV = m_pFrame->data[2];
    if (!pY || !pU || !pV)
        return E_FAIL;

    const int64_t cbLuma = static_cast<int64_t>(w) * h;
    Scratch rgb(S * h);
    Scratch yuv(2 * cbLuma);
    if (!rgb.p || !yuv.p)
        return E_FAIL;

    BYTE *pBlendY = yuv.p;
    BYTE *pBlendU = yuv.p + cbLuma;
    BYTE *pBlendV = yuv.p + cbLuma + cbLuma / 4;
    if (!BlendCopyI420(pY, pBlendY, w, h, pBlendU, pBlendV, w, pU, pV, m_pFrame->linesize[0],
                       m_pFrame->linesize[1], m_pFrame->linesize[2])) {
        // Below the blend's limits (an odd width): the picture is taken unblended.
        for (int r = 0; r < h; ++r)
            memcpy(pBlendY + static_cast<int64_t>(r) * w, pY + static_cast<int64_t>(r) * m_pFrame->linesize[0], w);
        for (int r = 0; r < h / 2; ++r) {
            memcpy(pBlendU + static_cast<int64_t>(r) * (w / 2), pU + static_cast<int64_t>(r) * m_pFrame->linesize[1], w / 2);
            memcpy(pBlendV + static_cast<int64_t>(r) * (w / 2), pV + static_cast<int64_t>(r) * m_pFrame->linesize[2], w / 2);
        }
    }
    // A size the converter refuses (odd) leaves the zero-filled scratch: a black picture.
    ConvertI420ToRGB(w, h, rgb.p, static_cast<int32_t>(S), 24, pBlendY, pBlendU, pBlendV, w, 1);

    // Bottom row first, as the positive biHeight says.
    for (int i = 0; i < h; ++i)
        memcpy(bits + static_cast<int64_t>(i) * S, rgb.p + static_cast<int64_t>(h - 1 - i) * S,
               static_cast<size_t>(S));
    return S_OK;
}

STDMETHODIMP Vantrel::SaveCurrentImage(const char *path)
{
    if (!path)
        return E_POINTER;
    // A path that does not fit the field with its terminating zero is refused.
    if (strnlen(path, MAX_PATH) >= MAX_PATH)
        return E_INVALIDARG;
    memset(m_szSnapshotPath, 0, sizeof(m_szSnapshotPath));
    memcpy(m_szSnapshotPath, path, strlen(path) + 1);

    BITMAPINFOHEADER bih;
    memset(&bih, 0, sizeof(bih));
    BYTE *pBits = nullptr;
    HRESULT hr;
    {
        // Both queries under one hold of the (re-entrant) decoder lock: the picture cannot
        // change size between the header query and the pixel query.
        CAutoLock lock(&m_csDecoder);
        hr = GetCurrentImage(&bih, nullptr);
        if (FAILED(hr))
            return hr;
        // S_FALSE: no picture delivered yet, nothing to write.
        if (hr != S_OK)
            return hr;
        // From here on a picture exists: a file that cannot be written is a failure, never S_OK.
        if (bih.biSizeImage == 0 || bih.biSizeImage > static_cast<DWORD>(kMaxSnapshotBytes))
            return E_FAIL;
        pBits = static_cast<BYTE *>(av_malloc(bih.biSizeImage));
        if (!pBits)
            return E_OUTOFMEMORY;
        const DWORD cbBuffer = bih.biSizeImage;
        hr = GetCurrentImage(&bih, pBits);
        if (FAILED(hr) || bih.biSizeImage != cbBuffer) {
            av_free(pBits);
            return FAILED(hr) ? hr : E_FAIL;
        }
    }

    FILE *pFile = fopen(m_szSnapshotPath, "wb");
    if (!pFile) {
        av_free(pBits);
        return E_FAIL;
    }
    HRESULT hrWrite = WriteBitmapFile(bih.biWidth, bih.biHeight < 0 ? -bih.biHeight : bih.biHeight, pFile, pBits);
    av_free(pBits);
    // A write that fails leaves a short file; the caller is told.
    return FAILED(hrWrite) ? hrWrite : hr;
}

HRESULT Vantrel::WriteBitmapFile(int width, int height, FILE *pFile, const BYTE *pBits)
{
    if (!pFile)
        return E_POINTER;
    BITMAPINFOHEADER bih;
    memset(&bih, 0, sizeof(bih));
    bih.biSize = sizeof(BITMAPINFOHEADER);
    bih.biWidth = width;
    bih.biHeight = height;
    bih.biPlanes = 1;
    bih.biBitCount = 24;
    bih.biCompression = BI_RGB;
    bih.biSizeImage = GetBitmapSize(&bih);

    BYTE head[kPixelOffset];
    memset(head, 0, sizeof(head));
    PutLe16(head + 0, 0x4D42);  // 'BM'
    PutLe32(head + 2, kPixelOffset + bih.biSizeImage);
    PutLe16(head + 6, 0);
    PutLe16(head + 8, 0);
    PutLe32(head + 10, kPixelOffset);
    PutLe32(head + 14, bih.biSize);
    PutLe32(head + 18, static_cast<uint32_t>(bih.biWidth));
    PutLe32(head + 22, static_cast<uint32_t>(bih.biHeight));
    PutLe16(head + 26, bih.biPlanes);
    PutLe16(head + 28, bih.biBitCount);
    PutLe32(head + 30, bih.biCompression);
    PutLe32(head + 34, bih.biSizeImage);
    // biXPelsPerMeter, biYPelsPerMeter, biClrUsed and biClrImportant: 0.

    bool written = fwrite(head, 1, sizeof(head), pFile) == sizeof(head);
    if (written && pBits && bih.biSizeImage)
        written = fwrite(pBits, 1, bih.biSizeImage, pFile) == bih.biSizeImage;
    if (fclose(pFile) != 0)
        written = false;
    return written ? S_OK : E_FAIL;
}
