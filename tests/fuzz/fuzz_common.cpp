#include "fuzz_common.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "h264_stream.h"

#ifndef VANTREL_FUZZ_FIXTURE_DIR
#define VANTREL_FUZZ_FIXTURE_DIR ""
#endif

// A memory access fault is a finding: the sanitizer reports it instead of the filter's fault guard
// (which would otherwise catch it and carry on).
extern "C" const char *__asan_default_options()
{
    return "allow_user_segv_handler=0:detect_leaks=1";
}

namespace vtfuzz {
namespace {

// SPS and PPS of a 176x144 baseline stream.
const uint8_t kParameterSets[] = {
    0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xc0, 0x0b, 0xd9, 0x02, 0xc4, 0xec, 0x04, 0x40, 0x00, 0x00, 0x03,
    0x00, 0x40, 0x00, 0x00, 0x0c, 0x83, 0xc5, 0x0a, 0x92, 0x00, 0x00, 0x00, 0x01, 0x68, 0xcb, 0x83, 0xcb, 0x20};

std::vector<uint8_t> Load()
{
    const char *env = std::getenv("VANTREL_FIXTURE_DIR");
    const std::string dir = env && *env ? env : VANTREL_FUZZ_FIXTURE_DIR;
    std::vector<uint8_t> bytes;
    if (FILE *f = std::fopen((dir + "/cavlc_baseline.264").c_str(), "rb")) {
        uint8_t buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            bytes.insert(bytes.end(), buf, buf + n);
        std::fclose(f);
    }
    // Parameter sets and the first four pictures (and the start code of the fifth, so that the
    // fourth is complete for the framer).
    const std::vector<vantrel::host::AnnexBUnit> units = vantrel::host::SplitAnnexBUnits(bytes.data(), bytes.size());
    int slices = 0;
    for (const vantrel::host::AnnexBUnit &u : units) {
        if (vantrel::host::IsSliceUnit(u.type) && ++slices == 5) {
            bytes.resize(u.offset + 4);
            return bytes;
        }
    }
    return std::vector<uint8_t>(kParameterSets, kParameterSets + sizeof kParameterSets);
}

}  // namespace

const std::vector<uint8_t> &StartOfStream()
{
    static const std::vector<uint8_t> stream = Load();
    return stream;
}

const std::vector<uint8_t> &StartSequenceHeader()
{
    static const std::vector<uint8_t> header = [] {
        vantrel::host::Avc1Stream avc1;
        std::string error;
        const std::vector<uint8_t> &s = StartOfStream();
        if (!vantrel::host::ConvertAnnexBToAvc1(s.data(), s.size(), 4, &avc1, &error))
            return std::vector<uint8_t>();
        return avc1.sequenceHeader;
    }();
    return header;
}

}  // namespace vtfuzz
