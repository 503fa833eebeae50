// What the fuzz targets share: the check that turns a broken expectation into a finding, the
// start of a real stream for the graph-level targets whose input is not a stream, and the
// sanitizer settings of every target.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace vtfuzz {

// A broken expectation is a finding: the process aborts, and libFuzzer keeps the input.
inline void Require(bool ok)
{
    if (!ok)
        abort();
}

// The first pictures of the generated 176x144 baseline stream (VANTREL_FIXTURE_DIR, else the
// build's fixture folder); its parameter sets alone when the fixtures are not there.
const std::vector<uint8_t> &StartOfStream();
// The parameter sets of StartOfStream as an AVC1 sequence header (2-byte lengths).
const std::vector<uint8_t> &StartSequenceHeader();

}  // namespace vtfuzz
