/*
 * Edits the H.264 part of a fuzz input one NAL unit at a time and rebuilds the buffer from the
 * result. MutateStream splits the stream into pieces, applies one randomly chosen edit to copies
 * of them, and writes back only if the result fits. For a field edit the payload is unescaped,
 * ParseFields lists where its fields lie, NewValue picks a replacement, ReplaceField splices it in
 * at bit level, and Escape restores the emulation prevention. Field offsets count bits of the
 * unescaped payload, so they hold only for the exact bytes that were parsed.
 */
#include "h264_mutator.h"

#include <algorithm>
#include <cstring>

#include "fuzz_input.h"

namespace vtfuzz {
namespace {

// Reads bits from the highest of each byte down. It keeps a reference, so the vector must outlive
// it. Once a read runs past the end or a code is too long, Ok stays false for good.
class BitReader {
public:
    explicit BitReader(const std::vector<uint8_t> &b) : m_b(b) {}
    size_t Pos() const { return m_pos; }
    bool Ok() const { return m_ok; }
    uint32_t Bit()
    {
        if (m_pos >= m_b.size() * 8) {
            m_ok = false;
            return 0;
        }
        const uint32_t v = (m_b[m_pos / 8] >> (7 - m_pos % 8)) & 1;
        ++m_pos;
        return v;
    }
    uint32_t Bits(int n)
    {
        uint32_t v = 0;
        while (n-- > 0)
            v = (v << 1) | Bit();
        return v;
    }
    // Exp-Golomb: n zeros, a one, then n more bits give 2^n - 1 plus those bits, so 00101 is 3 + 1
    // = 4. More than 31 zeros are refused, which keeps the largest value, 0xfffffffe, within 32
    // bits.
    uint32_t Ue()
    {
        int zeros = 0;
        while (m_ok && Bit() == 0)
            if (++zeros > 31) {
                m_ok = false;
                return 0;
            }
        return m_ok ? static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + Bits(zeros)) : 0;
    }

private:
    const std::vector<uint8_t> &m_b;
    size_t m_pos = 0;
    bool m_ok = true;
};

class BitWriter {
public:
    void Bit(uint32_t v)
    {
        // A new zero byte is added at each byte boundary, so only ones need setting and an
        // unfinished last byte is padded with zeros.
        if (m_pos % 8 == 0)
            m_b.push_back(0);
        if (v & 1)
            m_b.back() |= static_cast<uint8_t>(0x80 >> (m_pos % 8));
        ++m_pos;
    }
    void Bits(uint64_t v, size_t n)
    {
        while (n-- > 0)
            Bit(static_cast<uint32_t>(v >> n));
    }
    void Ue(uint32_t v)
    {
        // Widened to 64 bits because v + 1 would wrap to 0 for 0xffffffff. For v = 4, x is 5 and
        // len is 2: two zeros, then 101.
        const uint64_t x = uint64_t{v} + 1;
        int len = 0;
        while ((x >> len) > 1)
            ++len;
        Bits(0, len);
        Bits(x, len + 1);
    }
    // Empties the writer without resetting its position, so this has to be the last call on it.
    std::vector<uint8_t> Take() { return std::move(m_b); }

private:
    std::vector<uint8_t> m_b;
    size_t m_pos = 0;
};

// Maps a signed value to its Exp-Golomb code number: 0, 1, -1, 2 become 0, 1, 2, 3. Negating in 64
// bits keeps the lowest int32_t from overflowing.
uint32_t SeToUe(int32_t v) { return v > 0 ? 2u * v - 1 : 2u * static_cast<uint32_t>(-static_cast<int64_t>(v)); }

// Profiles whose SPS carries the chroma format, bit depth and scaling matrix fields. A wrong
// answer here would shift every field after them.
bool HighProfile(uint32_t p)
{
    static const uint32_t kHigh[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    return std::find(std::begin(kHigh), std::end(kHigh), p) != std::end(kHigh);
}

// Reads fields in order and records each one's place. A field that runs past the end is not
// recorded, nor is any after it, since Ok never recovers. An Se field is stored as its unsigned
// code number, not its signed value.
struct FieldList {
    BitReader &r;
    std::vector<Field> out;
    uint32_t Add(Field::Kind kind, int bits = 0)
    {
        const size_t at = r.Pos();
        const uint32_t v = kind == Field::Bits ? r.Bits(bits) : r.Ue();
        if (r.Ok())
            out.push_back({kind, at, r.Pos() - at, v});
        return v;
    }
};

void ParseSps(FieldList &f)
{
    const uint32_t profile = f.Add(Field::Bits, 8);
    f.Add(Field::Bits, 8);  // constraint flags
    f.Add(Field::Bits, 8);  // level
    f.Add(Field::Ue);       // seq_parameter_set_id
    if (HighProfile(profile)) {
        // A chroma_format_idc of 3 is followed by one extra flag, which must be consumed to stay
        // aligned.
        if (f.Add(Field::Ue) == 3)  // chroma_format_idc
            f.Add(Field::Bits, 1);
        f.Add(Field::Ue);  // bit depths
        f.Add(Field::Ue);
        f.Add(Field::Bits, 1);
        if (f.Add(Field::Bits, 1))  // scaling matrices: not followed
            return;
    }
    f.Add(Field::Ue);  // log2_max_frame_num_minus4
    const uint32_t pocType = f.Add(Field::Ue);
    if (pocType == 0) {
        f.Add(Field::Ue);
    } else if (pocType == 1) {
        f.Add(Field::Bits, 1);
        f.Add(Field::Se);
        f.Add(Field::Se);
        const uint32_t cycle = f.Add(Field::Ue);
        // The count comes from fuzzed data and could be in the billions, so a large one ends the
        // parse; the fields found so far remain usable.
        if (cycle > 32)
            return;
        for (uint32_t i = 0; i < cycle; ++i)
            f.Add(Field::Se);
    }
    f.Add(Field::Ue);       // max_num_ref_frames
    f.Add(Field::Bits, 1);  // gaps allowed
    f.Add(Field::Ue);       // width in macroblocks - 1
    f.Add(Field::Ue);       // height in map units - 1
    // A zero flag is followed by one more bit, so the offsets of the later fields depend on this
    // value.
    if (!f.Add(Field::Bits, 1))  // frame_mbs_only
        f.Add(Field::Bits, 1);
    f.Add(Field::Bits, 1);  // direct_8x8_inference
    if (f.Add(Field::Bits, 1))
        for (int i = 0; i < 4; ++i)
            f.Add(Field::Ue);  // cropping
    // What follows this flag is not listed, but ReplaceField still copies it bit for bit.
    f.Add(Field::Bits, 1);  // vui present
}

void ParsePps(FieldList &f)
{
    f.Add(Field::Ue);       // pic_parameter_set_id
    f.Add(Field::Ue);       // seq_parameter_set_id
    f.Add(Field::Bits, 1);  // entropy coding
    f.Add(Field::Bits, 1);  // bottom_field_pic_order_in_frame_present
    if (f.Add(Field::Ue))   // slice groups: not followed
        return;
    f.Add(Field::Ue);  // num_ref_idx defaults
    f.Add(Field::Ue);
    f.Add(Field::Bits, 1);
    f.Add(Field::Bits, 2);
    f.Add(Field::Se);  // pic_init_qp_minus26, qs, chroma offset
    f.Add(Field::Se);
    f.Add(Field::Se);
    f.Add(Field::Bits, 1);
    f.Add(Field::Bits, 1);
    f.Add(Field::Bits, 1);
}

// Returns the number to be coded, in the form ReplaceField expects: plain bits for a Bits field, a
// code number for Ue, and a signed value already mapped by SeToUe for Se.
uint32_t NewValue(const Field &field, uint32_t pick, uint32_t noise)
{
    if (field.kind == Field::Bits) {
        if (field.length == 1)
            return field.value ^ 1u;
        static const uint32_t kBytes[] = {0, 1, 66, 77, 88, 100, 110, 122, 244, 255, 9, 30, 51, 52};
        return pick % 2 ? noise & ((1u << field.length) - 1) : kBytes[pick % 14] & ((1u << field.length) - 1);
    }
    if (field.kind == Field::Se) {
        static const int32_t kSigned[] = {0, 1, -1, 25, -26, 51, -51, 52, -52, 127, -128, 1000};
        const int32_t v = pick % 3 == 0 ? static_cast<int32_t>(field.value) + 1 : kSigned[pick % 12];
        return SeToUe(v);
    }
    static const uint32_t kValues[] = {0, 1, 2, 3, 4, 5, 8, 12, 15, 16, 17, 31, 32, 33, 63, 64, 119, 120, 255, 256,
                                       511, 1023, 1024, 65535, 0x7ffffffeu, 0xfffffffeu};
    // A quarter of the picks add one, a quarter subtract one (0 becomes 1 instead of wrapping),
    // and the rest take a table entry chosen by noise.
    switch (pick % 4) {
    case 0: return field.value + 1;
    case 1: return field.value ? field.value - 1 : 1;
    default: return kValues[noise % (sizeof kValues / sizeof kValues[0])];
    }
}

// A unit's start code, header byte and payload, as separate pieces.
struct Piece {
    // Normally four bytes, 00 00 01 and the header. A start code directly followed by another, or
    // by the end of the stream, gives three, so the header byte may be read only after checking
    // the size.
    std::vector<uint8_t> prefix;   // start code (and header byte)
    std::vector<uint8_t> payload;  // escaped
};

Piece Split(const uint8_t *unit, size_t size)
{
    Piece p;
    const size_t head = std::min<size_t>(4, size);
    p.prefix.assign(unit, unit + head);
    p.payload.assign(unit + head, unit + size);
    return p;
}

}  // namespace

std::vector<uint8_t> Unescape(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> out;
    out.reserve(size);
    int zeros = 0;
    for (size_t i = 0; i < size; ++i) {
        if (zeros >= 2 && data[i] == 3) {
            // The count restarts after a dropped byte, so 00 00 03 00 00 03 loses both 03 bytes
            // and leaves four zeros.
            zeros = 0;
            continue;
        }
        zeros = data[i] == 0 ? zeros + 1 : 0;
        out.push_back(data[i]);
    }
    return out;
}

std::vector<uint8_t> Escape(const std::vector<uint8_t> &rbsp)
{
    std::vector<uint8_t> out;
    out.reserve(rbsp.size() + rbsp.size() / 64 + 2);
    int zeros = 0;
    for (uint8_t b : rbsp) {
        // For example 00 00 01 becomes 00 00 03 01; without the inserted byte the payload would
        // contain a start code and be split in two.
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
    // A payload followed by a 4-byte start code ends in that code's first zero, so after an edit
    // 80 00 comes out as 80 00 03.
    if (!out.empty() && out.back() == 0)
        out.push_back(3);  // the next start code must not join the trailing zeros
    return out;
}

// Any other NAL type gives an empty list, which MutateStream takes as nothing to rewrite.
std::vector<Field> ParseFields(int nalType, const std::vector<uint8_t> &rbsp)
{
    BitReader r(rbsp);
    FieldList f{r, {}};
    if (nalType == 7) {
        ParseSps(f);
    } else if (nalType == 8) {
        ParsePps(f);
    } else if (nalType == 1 || nalType == 5) {
        f.Add(Field::Ue);  // first_mb_in_slice
        f.Add(Field::Ue);  // slice_type
        f.Add(Field::Ue);  // pic_parameter_set_id
    }
    return f.out;
}

// The field must come from ParseFields on this same rbsp. Bits after it move when the code length
// changes: replacing a 1-bit code by a 5-bit one in two bytes gives 20 bits, stored as three bytes
// with four zero bits at the end.
std::vector<uint8_t> ReplaceField(const std::vector<uint8_t> &rbsp, const Field &field, uint32_t value)
{
    BitReader r(rbsp);
    BitWriter w;
    for (size_t i = 0; i < field.offset; ++i)
        w.Bit(r.Bit());
    for (size_t i = 0; i < field.length; ++i)
        r.Bit();
    if (field.kind == Field::Bits)
        w.Bits(value, field.length);
    else
        w.Ue(value);
    const size_t total = rbsp.size() * 8;
    while (r.Pos() < total)
        w.Bit(r.Bit());
    return w.Take();
}

size_t MutateStream(uint8_t *data, size_t size, size_t maxSize, unsigned seed)
{
    if (size <= kHeaderSize)
        return 0;
    // The choices below are drawn from this one generator, so adding or reordering draws changes
    // what a given seed does.
    Rng rng(seed);
    const uint8_t *stream = data + kHeaderSize;
    const size_t streamSize = size - kHeaderSize;
    const std::vector<Unit> units = SplitUnits(stream, streamSize);
    if (units.empty())
        return 0;
    std::vector<Piece> pieces;
    pieces.reserve(units.size());
    for (const Unit &u : units)
        pieces.push_back(Split(stream + u.offset, u.size));
    const size_t lead = units.front().offset;  // bytes before the first start code stay

    const size_t k = rng.Below(static_cast<uint32_t>(pieces.size()));
    switch (rng.Below(8)) {
    case 0: {  // move a unit
        const size_t to = rng.Below(static_cast<uint32_t>(pieces.size()));
        Piece p = pieces[k];
        pieces.erase(pieces.begin() + static_cast<ptrdiff_t>(k));
        // The index was drawn before the erase: with five pieces it is 0 to 4 and four remain, so
        // 4 means the end.
        pieces.insert(pieces.begin() + static_cast<ptrdiff_t>(std::min(to, pieces.size())), std::move(p));
        break;
    }
    case 1:  // drop units
        // Removes one to three units but leaves at least one, so the stream does not become empty.
        for (uint32_t n = 1 + rng.Below(3); n > 0 && pieces.size() > 1; --n)
            pieces.erase(pieces.begin() + static_cast<ptrdiff_t>(rng.Below(static_cast<uint32_t>(pieces.size()))));
        break;
    case 2: {  // duplicate a unit somewhere
        // One more than the number of pieces, so that the copy can also land after the last unit.
        const size_t to = rng.Below(static_cast<uint32_t>(pieces.size() + 1));
        pieces.insert(pieces.begin() + static_cast<ptrdiff_t>(to), pieces[k]);
        break;
    }
    case 3: case 4: {  // rewrite a field of a parameter set or slice header
        std::vector<size_t> candidates;
        for (size_t i = 0; i < pieces.size(); ++i) {
            // A piece without a header byte gets type -1, which matches none of the types below;
            // p.prefix[3] can therefore be read for every candidate.
            const int type = pieces[i].prefix.size() == 4 ? pieces[i].prefix[3] & 0x1f : -1;
            if (type == 7 || type == 8 || type == 1 || type == 5)
                candidates.push_back(i);
        }
        if (candidates.empty())
            return 0;
        Piece &p = pieces[candidates[rng.Below(static_cast<uint32_t>(candidates.size()))]];
        const std::vector<uint8_t> rbsp = Unescape(p.payload.data(), p.payload.size());
        const std::vector<Field> fields = ParseFields(p.prefix[3] & 0x1f, rbsp);
        if (fields.empty())
            return 0;
        const Field &field = fields[rng.Below(static_cast<uint32_t>(fields.size()))];
        p.payload = Escape(ReplaceField(rbsp, field, NewValue(field, rng.Next(), rng.Next())));
        break;
    }
    case 5: {  // flip bits of the payload, emulation prevention kept
        Piece &p = pieces[k];
        std::vector<uint8_t> rbsp = Unescape(p.payload.data(), p.payload.size());
        if (rbsp.empty())
            return 0;
        // Mostly near the front, where the headers are.
        const uint32_t span = static_cast<uint32_t>(std::min<size_t>(rbsp.size(), rng.Below(2) ? 16 : rbsp.size()));
        // One to three flips on the unescaped bytes; a start code pattern they create is broken up
        // by Escape.
        for (uint32_t n = 1 + rng.Below(3); n > 0; --n)
            rbsp[rng.Below(span)] ^= static_cast<uint8_t>(1u << rng.Below(8));
        p.payload = Escape(rbsp);
        break;
    }
    case 6:  // cut a unit short
        if (pieces[k].payload.empty())
            return 0;
        // The new length is below the old one, so at least one byte goes: a payload of 10 bytes
        // keeps 0 to 9. The cut is made in the escaped bytes, with no new escaping.
        pieces[k].payload.resize(rng.Below(static_cast<uint32_t>(pieces[k].payload.size())));
        break;
    default: {  // swap the header byte's type or reference bits
        Piece &p = pieces[k];
        if (p.prefix.size() < 4)
            return 0;
        static const uint8_t kTypes[] = {1, 5, 6, 7, 8, 9, 10, 11, 12, 2, 3, 4, 0, 14, 20};
        // Replacing the type keeps the top three bits, so 0x67 with type 1 becomes 0x61. The other
        // branch flips one of the two nal_ref_idc bits, turning 0x67 into 0x47 or 0x27; neither
        // touches the forbidden bit.
        if (rng.Below(2))
            p.prefix[3] = static_cast<uint8_t>((p.prefix[3] & 0xe0) | kTypes[rng.Below(15)]);
        else
            p.prefix[3] ^= static_cast<uint8_t>(0x20 << rng.Below(2));
        break;
    }
    }

    std::vector<uint8_t> out(data, data + kHeaderSize + lead);
    for (const Piece &p : pieces) {
        out.insert(out.end(), p.prefix.begin(), p.prefix.end());
        out.insert(out.end(), p.payload.begin(), p.payload.end());
    }
    // Duplicated units, longer codes and added escape bytes can outgrow the buffer. Edits so far
    // were made to copies, so returning 0 here, as in the cases above, leaves data unchanged.
    if (out.size() > maxSize)
        return 0;
    memcpy(data, out.data(), out.size());
    return out.size();
}

}  // namespace vtfuzz
