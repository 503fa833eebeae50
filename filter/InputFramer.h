// InputFramer: collects the bytes of successive input samples in one buffer and hands out one
// complete NAL unit at a time, either in Annex B mode (units separated by start codes) or in
// length-prefixed mode (each unit preceded by its big-endian length of a fixed number of bytes).
//
// Calling order per input sample: AppendBytes once, then NextUnit until it returns 0; after each
// non-zero result the caller uses the unit (UnitData(), the length returned) and calls
// ConsumeUnit with that length before the next NextUnit.
//
// Offsets are byte offsets into the buffer and always stay within 0 and the capacity:
//   m_nRead <= m_nUnitStart <= m_nFill <= m_cbBuffer while a unit has begun,
//   m_nRead <= m_nScan <= m_nFill in Annex B mode.
// The buffer starts at 2 MiB and grows (never beyond kMaxBufferSize) when a unit that has begun
// needs more room, or when one sample is larger than the whole buffer. What cannot be held
// within that bound, or when the larger buffer cannot be had, is dropped as described at
// AppendBytes; framing starts again with the next sample.
#ifndef KOV_VANTREL_FILTER_INPUTFRAMER_H_
#define KOV_VANTREL_FILTER_INPUTFRAMER_H_

#include <stdint.h>

#include "platform/win32/hresult.h"
#include "platform/win32/types.h"

class InputFramer {
public:
    // Capacity of the buffer allocated by Open: 2 MiB.
    static constexpr uint32_t kBufferSize = 0x200000;
    // Largest capacity the buffer grows to: a coded picture of the largest frame size that any
    // level allows (level 6.2: 139264 macroblocks) at 384 bytes per macroblock (its 8-bit 4:2:0
    // samples, uncoded), times 3/2 for the macroblock headers and emulation prevention bytes:
    // 80,216,064 bytes (76.5 MiB, a multiple of 16).
    static constexpr uint32_t kMaxBufferSize = 139264u * 384u * 3u / 2u;

    // States of m_state.
    enum { kNoUnit = 0, kUnitBegun = 1, kUnitComplete = 2 };

    InputFramer();
    ~InputFramer();

    // Allocates the buffer (16-byte aligned) and resets every offset; bLengthPrefixed selects the
    // mode (0 Annex B, 1 length-prefixed). An open framer is closed first. E_OUTOFMEMORY when the
    // buffer cannot be had (the framer is then closed).
    HRESULT Open(BOOL bLengthPrefixed);
    // Frees the buffer and clears every offset. Safe on a closed framer.
    void Close();

    // Size of the length prefix in length-prefixed mode (set when streaming starts).
    void SetLengthSize(uint32_t nLengthSize) { m_nLengthSize = nLengthSize; }

    // Appends cb bytes. When they do not fit even after the unconsumed bytes are moved to the
    // front, a unit that has begun (and, length-prefixed, whose size is within kMaxBufferSize)
    // keeps its bytes in a larger buffer; failing that everything unconsumed is dropped, and a
    // sample larger than the whole buffer gets a larger empty one. E_POINTER for a null pointer
    // (nothing changes); E_INVALIDARG for a sample that still does not fit (beyond
    // kMaxBufferSize, no memory for a larger buffer, or a closed framer: everything unconsumed
    // is dropped and the sample discarded); S_OK otherwise.
    HRESULT AppendBytes(const BYTE *pData, uint32_t cb);

    // Length of the next complete unit (m_nUnitStart .. m_nUnitEnd), or 0 when none is complete.
    uint32_t NextUnit();

    // Passes over the unit handed out by NextUnit (cbUnit is the length it returned).
    void ConsumeUnit(uint32_t cbUnit);

    // At the end of the stream, once NextUnit has returned 0: in Annex B mode the unit that has
    // begun runs to the end of the valid data and is handed out like a unit from NextUnit (its
    // length, or 0 when no unit has begun). A length-prefixed unit that is still short of its
    // bytes never completes: 0.
    uint32_t FinalUnit();

    // Drops every byte held (a unit that has begun included); the buffer and the mode stay.
    void Reset() { ResetOffsets(); }

    // Searches [*ppCursor, pEnd) for a three-byte start code 00 00 01 followed by at least one
    // byte. Found: *ppCursor points at the start code's first byte and the result is the NAL
    // header byte (0..255). Not found: *ppCursor = pEnd and the result is -1.
    static int FindStartCode(const BYTE **ppCursor, const BYTE *pEnd);

    // The current unit, valid between a non-zero NextUnit and the ConsumeUnit that follows it.
    // An AppendBytes in between keeps the unit handed out (NextUnit gives it again) but may move
    // its bytes: ask again after it. When that append drops the unit, ConsumeUnit does nothing.
    const BYTE *UnitData() const { return m_pBuffer ? m_pBuffer + m_nUnitStart : nullptr; }

    // Read access to the state, for the decode loop and for tests.
    const BYTE *Buffer() const { return m_pBuffer; }
    uint32_t Capacity() const { return m_cbBuffer; }
    uint32_t ReadOffset() const { return m_nRead; }
    uint32_t FillOffset() const { return m_nFill; }
    int State() const { return m_state; }
    int ScanOffset() const { return m_nScan; }
    uint32_t UnitStart() const { return m_nUnitStart; }
    uint32_t UnitEnd() const { return m_nUnitEnd; }
    BOOL IsLengthPrefixed() const { return m_bLengthPrefixed; }
    uint32_t LengthSize() const { return m_nLengthSize; }
    uint32_t UnitLength() const { return m_nUnitLength; }
    bool IsOpen() const { return m_pBuffer != nullptr; }

    InputFramer(const InputFramer &) = delete;
    InputFramer &operator=(const InputFramer &) = delete;

private:
    uint32_t NextUnitAnnexB();
    uint32_t NextUnitLengthPrefixed();
    void ResetOffsets();
    // Moves the unconsumed bytes to the front of pTo (the buffer itself or a new one) and
    // shifts every offset with them.
    void MoveUnconsumedTo(BYTE *pTo);
    // A buffer of at least cbNeeded bytes (within kMaxBufferSize) holding the unconsumed bytes
    // at its front; false with the buffer unchanged when it cannot be had.
    bool Grow(uint64_t cbNeeded);
    // The unit that has begun may still complete in a buffer of kMaxBufferSize.
    bool BegunUnitCanComplete() const;

    BYTE *m_pBuffer;          // 16-byte aligned; null while closed
    uint32_t m_cbBuffer;      // capacity (kBufferSize to kMaxBufferSize while open, 0 while closed)
    uint32_t m_nRead;         // first unconsumed byte
    uint32_t m_nFill;         // just past the last valid byte
    int m_state;              // kNoUnit, kUnitBegun, kUnitComplete
    int m_nScan;              // Annex B: where the next start-code search resumes
    uint32_t m_nUnitStart;    // offset of the current unit
    uint32_t m_nUnitEnd;      // just past the current unit while it is handed out
    BOOL m_bLengthPrefixed;   // 0 Annex B, 1 length-prefixed
    uint32_t m_nLengthSize;   // size of the length prefix in bytes
    uint32_t m_nUnitLength;   // length read from the current prefix; 0 when none is held
};

#endif  // KOV_VANTREL_FILTER_INPUTFRAMER_H_
