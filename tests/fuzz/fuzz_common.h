// What the graph-level fuzz targets share: the start of a real stream for the ones whose input is
// not a stream, and the sanitizer settings of every target.
#pragma once

#include <cstdint>
#include <vector>

namespace vtfuzz {

// The first pictures of the generated 176x144 baseline stream (VANTREL_FIXTURE_DIR, else the
// build's fixture folder); its parameter sets alone when the fixtures are not there.
const std::vector<uint8_t> &StartOfStream();
// The parameter sets of StartOfStream as an AVC1 sequence header (2-byte lengths).
const std::vector<uint8_t> &StartSequenceHeader();

}  // namespace vtfuzz
