// The input layout of the engine and filter fuzz targets, and the small helpers they share.
//
// An input is a fixed header of kHeaderSize bytes followed by an Annex B H.264 stream:
//   byte 0      flags (meaning per target)
//   bytes 1..4  seed of the generator that picks the calls made between decoder calls / samples
//   byte 5      how often such a call is made (0: never, 255: almost before every unit)
//   bytes 6, 7  per target
// Seeds are a header and a prefix of a real stream; the structure-aware mutator edits the stream
// part and leaves the header to the byte-level mutator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vtfuzz {

constexpr size_t kHeaderSize = 8;

struct Input {
    uint8_t flags = 0;
    uint32_t seed = 0;
    uint8_t density = 0;
    uint8_t extra[2] = {0, 0};
    const uint8_t *stream = nullptr;
    size_t streamSize = 0;
};

// Splits data into header and stream; a short input gives a zero header and an empty stream.
inline Input ParseInput(const uint8_t *data, size_t size)
{
    Input in;
    if (size < kHeaderSize)
        return in;
    in.flags = data[0];
    in.seed = static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8 |
              static_cast<uint32_t>(data[3]) << 16 | static_cast<uint32_t>(data[4]) << 24;
    in.density = data[5];
    in.extra[0] = data[6];
    in.extra[1] = data[7];
    in.stream = data + kHeaderSize;
    in.streamSize = size - kHeaderSize;
    return in;
}

// A small deterministic generator (xorshift32), so that an input always replays the same calls.
class Rng {
public:
    explicit Rng(uint32_t seed) : m_state(seed ? seed : 0x9e3779b9u) {}
    uint32_t Next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 17;
        m_state ^= m_state << 5;
        return m_state;
    }
    // 0 .. n-1 (0 for n 0).
    uint32_t Below(uint32_t n) { return n ? Next() % n : 0; }
    // True with probability density / 256.
    bool Chance(uint8_t density) { return (Next() & 0xff) < density; }

private:
    uint32_t m_state;
};

// One NAL unit of an Annex B stream, as the filter's framer delimits it: from its 3-byte start
// code up to the next one (a 4-byte start code's leading zero ends the unit before it).
struct Unit {
    size_t offset;  // the start code
    size_t size;    // start code included
};

inline std::vector<Unit> SplitUnits(const uint8_t *data, size_t size)
{
    std::vector<Unit> units;
    size_t start = SIZE_MAX;
    for (size_t i = 0; i + 2 < size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (start != SIZE_MAX)
                units.push_back({start, i - start});
            start = i;
            i += 2;
        }
    }
    if (start != SIZE_MAX)
        units.push_back({start, size - start});
    return units;
}

// Reads every byte of a picture's planes (ASan checks that they lie inside their buffers); the
// sum keeps the reads from being optimised away.
inline uint32_t TouchPlanes(const uint8_t *const planes[3], const int strides[3], int width, int height)
{
    uint32_t sum = 0;
    for (int p = 0; p < 3; ++p) {
        const int w = p ? (width + 1) / 2 : width;
        const int h = p ? (height + 1) / 2 : height;
        if (!planes[p])
            continue;
        for (int y = 0; y < h; ++y) {
            const uint8_t *row = planes[p] + static_cast<ptrdiff_t>(y) * strides[p];
            for (int x = 0; x < w; ++x)
                sum += row[x];
        }
    }
    return sum;
}

}  // namespace vtfuzz
