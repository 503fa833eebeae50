// What the engine benchmarks share: reading a stream, its NAL units as the filter's framer hands
// them out, FFmpeg 5.1.9's stock decoder as the baseline, a picture's hash, and best-of-n timing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double MsSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Unit {
    size_t offset, size;
};

std::vector<uint8_t> ReadFile(const std::string& path);
// Each unit from its 00 00 01 to the next one.
std::vector<Unit> Split(const std::vector<uint8_t>& d);
// The units that are slices (NAL unit types 1 and 5).
int CountSlices(const std::vector<uint8_t>& d, const std::vector<Unit>& units);

// A 64-bit hash of a 4:2:0 picture's visible bytes (the rows' padding does not count) and its
// size: two decodes gave the same picture when the hashes agree.
uint64_t PictureHash(uint8_t* const data[3], const int linesize[3], int width, int height);

// The stock decoder: one unit per packet (chunk mode), or whole access units from the parser
// (what a player would do), with the loop filter on or off. Returns milliseconds; *pictures
// receives the pictures output, and `hashes` (when not null) their hashes in output order (the
// hashing is not timed). In chunk mode 5.1.9 runs error concealment over the rest of the picture
// after every slice (decode_nal_units ends with ff_er_frame_end), so for pictures of several
// slices only whole access units give a fair baseline.
double StockRun(const std::vector<uint8_t>& data, const std::vector<Unit>& units, bool perUnit,
                int threads, bool loopFilterOff, int* pictures, std::vector<uint64_t>* hashes = nullptr);

}  // namespace bench
