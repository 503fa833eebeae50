// Fuzz target: the input framer in both modes, with the bytes appended in random splits, large
// appends that force compaction and drops, empty and null appends, and reopens.
//
// Input: byte 0 selects the mode (bit 0: length-prefixed) and the length-field size (bits 1-3:
// 0 to 7 bytes); then a run of operations, each one byte:
//   0x00-0xef  append the next (byte + 1) bytes of the input (fewer at its end)
//   0xf0-0xf7  append a large block (1 KiB to 3 MiB, by the low bits) filled with the next byte
//              (the first two such operations of an input)
//   0xf8       append nothing
//   0xf9       append from a null pointer (refused, nothing changes)
//   0xfa-0xff  close and open again
// After each operation every complete unit is taken and consumed, the framer's offsets are
// checked, and the units handed out since the last open or drop are compared with the units of a
// plain model of the bytes appended since then.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "InputFramer.h"
#include "fuzz_common.h"

namespace {

using vtfuzz::Require;

struct UnitSeen {
    uint32_t size;
    uint64_t hash;
};

uint64_t Hash(const uint8_t *p, size_t n)
{
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// The framer's view of the bytes appended since it last started over.
struct Model {
    std::vector<uint8_t> bytes;
    std::vector<UnitSeen> handedOut;
    // Annex B: a start code whose header byte begins another start code (00 00 01 00 00 01) may
    // or may not end a unit depending on where the samples were cut; such data is not compared.
    bool ambiguous = false;
};

// Complete units of the bytes, as the framer is to hand them out.
std::vector<UnitSeen> Expected(const Model &m, bool lengthPrefixed, uint32_t lengthSize)
{
    std::vector<UnitSeen> out;
    const std::vector<uint8_t> &b = m.bytes;
    if (lengthPrefixed) {
        if (lengthSize == 0)
            return out;
        size_t at = 0;
        while (b.size() - at >= lengthSize) {
            uint32_t n = 0;
            for (uint32_t i = 0; i < lengthSize; ++i)
                n = (n << 8) | b[at + i];
            const uint64_t size = static_cast<uint64_t>(lengthSize) + n;
            if (size > b.size() - at)
                break;
            out.push_back({static_cast<uint32_t>(size), Hash(b.data() + at, static_cast<size_t>(size))});
            at += static_cast<size_t>(size);
        }
        return out;
    }
    size_t start = SIZE_MAX;
    for (size_t i = 0; i + 3 < b.size();) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            if (start != SIZE_MAX)
                out.push_back({static_cast<uint32_t>(i - start), Hash(b.data() + start, i - start)});
            start = i;
            i += 4;  // past the start code and the header byte
        } else {
            ++i;
        }
    }
    return out;
}

void CheckOffsets(const InputFramer &f)
{
    if (!f.IsOpen()) {
        Require(f.Capacity() == 0 && f.ReadOffset() == 0 && f.FillOffset() == 0 && f.State() == 0);
        return;
    }
    Require(f.Capacity() >= InputFramer::kBufferSize && f.Capacity() <= InputFramer::kMaxBufferSize);
    Require(f.ReadOffset() <= f.FillOffset() && f.FillOffset() <= f.Capacity());
    Require(f.State() >= 0 && f.State() <= 2);
    if (f.State() != 0)
        Require(f.ReadOffset() <= f.UnitStart() && f.UnitStart() <= f.FillOffset());
    if (!f.IsLengthPrefixed()) {
        Require(f.ScanOffset() >= 0);
        Require(static_cast<uint32_t>(f.ScanOffset()) <= f.FillOffset());
    }
}

void Drain(InputFramer &f, Model &m)
{
    for (uint32_t n = f.NextUnit(); n != 0; n = f.NextUnit()) {
        Require(f.UnitStart() + static_cast<uint64_t>(n) <= f.FillOffset());
        Require(f.UnitEnd() == f.UnitStart() + n);
        const uint8_t *unit = f.UnitData();
        Require(unit == f.Buffer() + f.UnitStart());
        m.handedOut.push_back({n, Hash(unit, n)});
        const uint32_t next = f.UnitStart() + n;
        f.ConsumeUnit(n);
        Require(f.State() == 0 && f.ReadOffset() == next);
    }
}

void Compare(const Model &m, bool lengthPrefixed, uint32_t lengthSize)
{
    if (m.ambiguous)
        return;
    const std::vector<UnitSeen> want = Expected(m, lengthPrefixed, lengthSize);
    Require(want.size() == m.handedOut.size());
    for (size_t i = 0; i < want.size(); ++i)
        Require(want[i].size == m.handedOut[i].size && want[i].hash == m.handedOut[i].hash);
}

void NoteAppended(Model &m, const uint8_t *p, size_t n)
{
    m.bytes.insert(m.bytes.end(), p, p + n);
    // Only the tail can form a new ambiguous pattern.
    const size_t from = m.bytes.size() > n + 5 ? m.bytes.size() - n - 5 : 0;
    for (size_t i = from; i + 5 < m.bytes.size(); ++i)
        if (m.bytes[i] == 0 && m.bytes[i + 1] == 0 && m.bytes[i + 2] == 1 && m.bytes[i + 3] == 0 &&
            m.bytes[i + 4] == 0 && m.bytes[i + 5] == 1)
            m.ambiguous = true;
}

void Append(InputFramer &f, Model &m, const uint8_t *p, uint32_t n, bool lengthPrefixed, uint32_t lengthSize)
{
    // The framer grows its buffer for a unit that has begun (or a sample larger than the buffer),
    // so whether the unconsumed bytes are lost is read from the framer, and then checked: bytes
    // are only ever lost when they could not have stayed in the buffer as it was.
    const uint32_t cap = f.Capacity();
    const uint32_t held = f.FillOffset() - f.ReadOffset();
    const HRESULT hr = f.AppendBytes(p, n);
    const uint32_t nowHeld = f.FillOffset() - f.ReadOffset();
    if (SUCCEEDED(hr) && nowHeld == static_cast<uint64_t>(held) + n) {
        Require(hr == S_OK);
        NoteAppended(m, p, n);
        return;
    }
    Require(cap - held < n);
    Compare(m, lengthPrefixed, lengthSize);  // what was handed out before the drop
    m = Model();
    if (SUCCEEDED(hr)) {
        Require(hr == S_OK && f.ReadOffset() == 0 && f.FillOffset() == n);
        NoteAppended(m, p, n);
    } else {
        Require(hr == E_INVALIDARG && f.FillOffset() == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const bool lengthPrefixed = data[0] & 1;
    const uint32_t lengthSize = (data[0] >> 1) & 7;

    InputFramer f;
    Require(f.Open(lengthPrefixed ? TRUE : FALSE) == S_OK);
    f.SetLengthSize(lengthSize);
    Model m;
    int largeAppends = 0;
    static const uint32_t kLarge[] = {1024, 65536, 512 * 1024, 1024 * 1024, InputFramer::kBufferSize - 1,
                                      InputFramer::kBufferSize, InputFramer::kBufferSize + 1, 3 * 1024 * 1024};
    std::vector<uint8_t> block;

    size_t at = 1;
    while (at < size) {
        const uint8_t op = data[at++];
        if (op < 0xf0) {
            const size_t n = std::min<size_t>(op + 1u, size - at);
            Append(f, m, data + at, static_cast<uint32_t>(n), lengthPrefixed, lengthSize);
            at += n;
        } else if (op < 0xf8) {
            if (++largeAppends > 2)
                continue;
            const uint8_t fill = at < size ? data[at++] : 0;
            block.assign(kLarge[op & 7], fill);
            Append(f, m, block.data(), static_cast<uint32_t>(block.size()), lengthPrefixed, lengthSize);
        } else if (op == 0xf8) {
            Append(f, m, data + at, 0, lengthPrefixed, lengthSize);
        } else if (op == 0xf9) {
            const uint32_t fill = f.FillOffset(), read = f.ReadOffset();
            Require(f.AppendBytes(nullptr, 16) == E_POINTER);
            Require(f.FillOffset() == fill && f.ReadOffset() == read);
        } else {
            Compare(m, lengthPrefixed, lengthSize);
            f.Close();
            CheckOffsets(f);
            Require(f.NextUnit() == 0);
            Require(f.Open(lengthPrefixed ? TRUE : FALSE) == S_OK);
            f.SetLengthSize(lengthSize);
            m = Model();
        }
        CheckOffsets(f);
        Drain(f, m);
        CheckOffsets(f);
        // Complete units come out at once: checked after every operation while the model is
        // small, else at the end of each stretch (a drop, a reopen, the end of the input).
        if (m.bytes.size() < 65536)
            Compare(m, lengthPrefixed, lengthSize);
    }
    Compare(m, lengthPrefixed, lengthSize);
    f.Close();
    return 0;
}
