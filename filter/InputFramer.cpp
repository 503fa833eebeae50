// InputFramer: splitting the input byte stream into NAL units.
#include "InputFramer.h"

#include <string.h>

#include "legacy_api.h"

InputFramer::InputFramer()
    : m_pBuffer(nullptr),
      m_cbBuffer(0),
      m_nRead(0),
      m_nFill(0),
      m_state(kNoUnit),
      m_nScan(0),
      m_nUnitStart(0),
      m_nUnitEnd(0),
      m_bLengthPrefixed(FALSE),
      m_nLengthSize(0),
      m_nUnitLength(0)
{
}

InputFramer::~InputFramer()
{
    Close();
}

void InputFramer::ResetOffsets()
{
    m_nRead = 0;
    m_nFill = 0;
    m_state = kNoUnit;
    m_nScan = 0;
    m_nUnitStart = 0;
    m_nUnitEnd = 0;
    m_nUnitLength = 0;
}

HRESULT InputFramer::Open(BOOL bLengthPrefixed)
{
    Close();
    m_pBuffer = static_cast<BYTE *>(legacy::av_malloc(kBufferSize));
    if (!m_pBuffer)
        return E_OUTOFMEMORY;
    m_cbBuffer = kBufferSize;
    ResetOffsets();
    m_bLengthPrefixed = bLengthPrefixed ? TRUE : FALSE;
    return S_OK;
}

void InputFramer::Close()
{
    if (m_pBuffer)
        legacy::av_free(m_pBuffer);
    m_pBuffer = nullptr;
    m_cbBuffer = 0;
    ResetOffsets();
}

void InputFramer::MoveUnconsumedTo(BYTE *pTo)
{
    const uint32_t nRead = m_nRead;
    memmove(pTo, m_pBuffer + nRead, m_nFill - nRead);
    m_nFill -= nRead;
    m_nScan = m_nScan >= static_cast<int>(nRead) ? m_nScan - static_cast<int>(nRead) : 0;
    if (m_state != kNoUnit) {
        // A unit that has begun, or is handed out (m_nUnitEnd set), keeps its place relative to
        // the moved bytes.
        m_nUnitStart -= nRead;
        if (m_nUnitEnd != 0)
            m_nUnitEnd -= nRead;
    }
    m_nRead = 0;
}

bool InputFramer::BegunUnitCanComplete() const
{
    if (m_state == kNoUnit)
        return false;
    // Length-prefixed: the size is known; one beyond the bound would only fill the buffer.
    return !m_bLengthPrefixed ||
           static_cast<uint64_t>(m_nLengthSize) + m_nUnitLength <= static_cast<uint64_t>(kMaxBufferSize);
}

bool InputFramer::Grow(uint64_t cbNeeded)
{
    if (!m_pBuffer || cbNeeded > kMaxBufferSize)
        return false;
    // Capacities are multiples of 16 (the bound is one). Doubling keeps the copies few.
    const uint64_t cbLeast = (cbNeeded + 15) & ~static_cast<uint64_t>(15);
    uint64_t cbTarget = static_cast<uint64_t>(m_cbBuffer) * 2;
    if (cbTarget < cbLeast)
        cbTarget = cbLeast;
    if (cbTarget > kMaxBufferSize)
        cbTarget = kMaxBufferSize;
    BYTE *pGrown = static_cast<BYTE *>(legacy::av_malloc(static_cast<size_t>(cbTarget)));
    if (!pGrown && cbTarget > cbLeast) {  // no memory for the margin: the bytes needed alone
        cbTarget = cbLeast;
        pGrown = static_cast<BYTE *>(legacy::av_malloc(static_cast<size_t>(cbTarget)));
    }
    if (!pGrown)
        return false;
    MoveUnconsumedTo(pGrown);
    legacy::av_free(m_pBuffer);
    m_pBuffer = pGrown;
    m_cbBuffer = static_cast<uint32_t>(cbTarget);
    return true;
}

HRESULT InputFramer::AppendBytes(const BYTE *pData, uint32_t cb)
{
    if (!pData)
        return E_POINTER;

    if (m_cbBuffer - m_nFill < cb) {
        const uint32_t cbHeld = m_nFill - m_nRead;
        if (m_cbBuffer - cbHeld < cb) {
            // Not even compaction makes room. A unit that has begun keeps its bytes in a larger
            // buffer; otherwise everything unconsumed is lost.
            if (!BegunUnitCanComplete() || !Grow(static_cast<uint64_t>(cbHeld) + cb)) {
                ResetOffsets();
                // A sample larger than the whole buffer needs a larger one; one that cannot be
                // had (or any sample while closed) is discarded and framing resumes with the
                // next sample.
                if (m_cbBuffer < cb && !Grow(cb))
                    return E_INVALIDARG;
            }
        } else {
            MoveUnconsumedTo(m_pBuffer);
        }
    }

    if (cb) {
        memcpy(m_pBuffer + m_nFill, pData, cb);
        m_nFill += cb;
    }
    return S_OK;
}

int InputFramer::FindStartCode(const BYTE **ppCursor, const BYTE *pEnd)
{
    const BYTE *p = *ppCursor;
    while (p < pEnd) {
        p = static_cast<const BYTE *>(memchr(p, 0, static_cast<size_t>(pEnd - p)));
        if (!p)
            break;
        // p is a zero byte: count the run of zeros behind it (the count stops at 2).
        int zeros = 1;
        const BYTE *q = p + 1;
        while (q < pEnd && *q == 0) {
            if (zeros < 2)
                ++zeros;
            ++q;
        }
        if (q >= pEnd)
            break;
        if (*q == 1 && zeros == 2) {
            // 00 00 01 complete at q - 2 .. q; the NAL header byte must follow.
            if (q + 1 >= pEnd)
                break;
            *ppCursor = q - 2;
            return q[1];
        }
        // Any other byte ends the run; the search goes on behind it.
        p = q + 1;
    }
    *ppCursor = pEnd;
    return -1;
}

uint32_t InputFramer::NextUnit()
{
    if (!m_pBuffer)
        return 0;
    return m_bLengthPrefixed ? NextUnitLengthPrefixed() : NextUnitAnnexB();
}

uint32_t InputFramer::NextUnitAnnexB()
{
    if (m_state == kUnitComplete)  // handed out and not yet consumed: the same unit again
        return m_nUnitEnd - m_nUnitStart;

    const BYTE *const pEnd = m_pBuffer + m_nFill;
    uint32_t pos = static_cast<uint32_t>(m_nScan);
    if (pos < m_nRead)
        pos = m_nRead;
    while (pos < m_nFill) {
        const BYTE *cursor = m_pBuffer + pos;
        if (FindStartCode(&cursor, pEnd) < 0)
            break;
        const uint32_t at = static_cast<uint32_t>(cursor - m_pBuffer);
        if (m_state == kNoUnit) {
            m_state = kUnitBegun;
            m_nUnitStart = at;
            pos = at + 4;  // past the start code and the NAL header byte
        } else {
            m_nUnitEnd = at;
            m_state = kUnitComplete;
            return m_nUnitEnd - m_nUnitStart;
        }
    }
    // No complete unit: resume 3 bytes before the end so that a start code split across two
    // samples is found when the rest arrives.
    const uint32_t nScan = m_nFill >= m_nRead + 3 ? m_nFill - 3 : m_nRead;
    m_nScan = static_cast<int>(nScan);
    return 0;
}

uint32_t InputFramer::NextUnitLengthPrefixed()
{
    if (m_nUnitEnd != 0)  // handed out and not yet consumed: the same unit again
        return m_nUnitEnd - m_nUnitStart;
    if (m_state == kNoUnit) {
        const uint32_t available = m_nFill - m_nRead;
        if (m_nLengthSize == 0 || available < m_nLengthSize)
            return 0;
        uint32_t length = 0;
        for (uint32_t i = 0; i < m_nLengthSize; ++i)
            length = (length << 8) | m_pBuffer[m_nRead + i];  // of a longer prefix the last 4 bytes count
        m_nUnitLength = length;
        m_state = kUnitBegun;
        m_nUnitStart = m_nRead;
    }
    // A size beyond the capacity never completes; 64-bit arithmetic keeps it from wrapping.
    const uint64_t size = static_cast<uint64_t>(m_nLengthSize) + m_nUnitLength;
    const uint32_t available = m_nFill - m_nUnitStart;
    if (size > available)
        return 0;
    m_nUnitEnd = m_nUnitStart + static_cast<uint32_t>(size);
    m_nUnitLength = 0;
    return static_cast<uint32_t>(size);
}

uint32_t InputFramer::FinalUnit()
{
    if (!m_pBuffer || m_bLengthPrefixed || m_state != kUnitBegun || m_nFill <= m_nUnitStart)
        return 0;
    m_nUnitEnd = m_nFill;
    m_state = kUnitComplete;
    return m_nUnitEnd - m_nUnitStart;
}

void InputFramer::ConsumeUnit(uint32_t cbUnit)
{
    if (m_nUnitEnd == 0)  // nothing handed out (a drop took the unit): the bytes stay
        return;
    uint32_t next = m_nUnitStart + cbUnit;
    if (next < m_nUnitStart || next > m_nFill)  // a length that was never handed out
        next = m_nFill;
    m_nRead = next;
    m_nScan = static_cast<int>(next);
    m_state = kNoUnit;
    m_nUnitStart = 0;
    m_nUnitEnd = 0;
}
