// Helpers of the engine tests: a decoder driven through the facade exactly as the filter drives
// it (one NAL unit per call, 8 zero bytes behind it), the pictures it outputs as md5s, and the
// comparison of a run with a reference decode.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "fixtures.h"
#include "legacy_api.h"

namespace etest {

struct Picture {
    std::string md5;
    int pictType = 0;
    int interlaced = 0;
    int width = 0;
    int height = 0;
    int bitDepth = 0;
    int chromaFormat = 0;  // legacy::CHROMA_*
};

struct DecoderOptions {
    int threads = 1;
    bool lengthPrefixed = false;
    std::vector<uint8_t> sequenceHeader;  // AVC1 form; only with lengthPrefixed
    int nalLengthSize = 4;
    unsigned codecTag = 0;
    // React to errors as the filter does: -99 closes and reopens, any other negative result
    // flushes.
    bool recover = false;
};

// One decoder context with its frame, configured as the filter configures it.
class Decoder {
public:
    explicit Decoder(const DecoderOptions& o = DecoderOptions());
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    bool Open();           // avcodec_open and the flags set after it; false on failure
    void CloseSequence();  // codec->close, default buffer release, private state freed
    bool Reopen() { CloseSequence(); return Open(); }
    void Flush() { legacy::avcodec_flush_buffers(ctx_); }

    // One decoder call on a copy of [data, data + size) followed by 8 zero bytes. Appends the
    // picture, if any, to pictures() and the result to results(). Returns the call's result.
    int Decode(const uint8_t* data, size_t size);
    // Size-0 calls until no picture comes; returns how many came.
    int Drain();

    legacy::AVCodecContext* ctx() { return ctx_; }
    legacy::AVFrame* frame() { return frame_; }
    std::vector<Picture>& pictures() { return pictures_; }
    std::vector<int>& results() { return results_; }
    // Pictures output before the first negative result (all of them without one).
    size_t picturesBeforeFirstError() const { return firstError_ < 0 ? pictures_.size() : firstError_; }
    // Calls that returned `code`.
    int CountResults(int code) const;
    bool gotPicture() const { return got_ != 0; }

private:
    void Take();
    DecoderOptions opts_;
    legacy::AVCodecContext* ctx_ = nullptr;
    legacy::AVFrame* frame_ = nullptr;
    const legacy::AVCodec* codec_ = nullptr;
    std::vector<uint8_t> unit_;
    std::vector<Picture> pictures_;
    std::vector<int> results_;
    long firstError_ = -1;
    int got_ = 0;
};

// Every unit of an Annex B stream, one call each, then the drain. Results of the calls go to
// *results when given.
std::vector<Picture> DecodeAnnexB(Decoder& d, const std::vector<uint8_t>& stream,
                                  std::vector<int>* results = nullptr);

std::vector<std::string> Md5s(const std::vector<Picture>& pics);
std::vector<std::string> RefMd5s(const std::string& framemd5Path);

// Exact comparison: the same pictures in the same order. With `leadingSkips` > 0 the decoder may
// leave out up to that many reference pictures among the first 2 * leadingSkips (the reference
// decoder knows the reordering depth from probing and outputs early pictures that a decoder
// starting without that knowledge drops); every other picture must match one to one.
// Every picture of `ours` appears in `ref`, in the same order (pictures may be missing).
testing::AssertionResult SubsequenceOfReference(const std::vector<std::string>& ours,
                                                const std::vector<std::string>& ref);

testing::AssertionResult SameAsReference(const std::vector<std::string>& ours,
                                         const std::vector<std::string>& ref, int leadingSkips = 0);

// Length-prefixed form of an Annex B stream: the SPS and PPS units before the first slice moved
// into an AVC1 sequence header (2-byte lengths), every other unit prefixed with a
// `lengthSize`-byte length.
struct AvcStream {
    std::vector<uint8_t> header;
    std::vector<std::vector<uint8_t>> units;  // each with its length prefix
};
AvcStream ToLengthPrefixed(const std::vector<uint8_t>& annexB, int lengthSize);

// The NAL units of an Annex B stream without start codes (and without trailing zero bytes).
std::vector<std::vector<uint8_t>> NalPayloads(const std::vector<uint8_t>& annexB);

// A generated fixture loaded for unit-by-unit tests: its bytes, its units as the framer hands
// them out and its reference md5s (loop filter off). `ok` is false when anything is missing.
struct Loaded {
    vtest::Stream stream;
    std::vector<uint8_t> data;
    std::vector<vtest::Unit> units;
    std::vector<std::string> ref;
    bool ok = false;
};
Loaded Load(const char* name);

inline int Type(const Loaded& l, size_t i) { return vtest::UnitType(l.data.data(), l.units[i]); }
inline int RefIdc(const Loaded& l, size_t i) { return l.data[l.units[i].offset + 3] >> 5; }
// first_mb_in_slice is 0 when the first bit after the NAL header is 1.
inline bool FirstMbZero(const Loaded& l, size_t i) { return l.data[l.units[i].offset + 4] & 0x80; }
inline bool IsSlice(const Loaded& l, size_t i) { return Type(l, i) == 1 || Type(l, i) == 5; }

// Unit i of `l`, whole, through the decoder; its result.
inline int DecodeUnit(Decoder& d, const Loaded& l, size_t i) {
    return d.Decode(l.data.data() + l.units[i].offset, l.units[i].size);
}
// Units from..to-1 (to is capped at the stream's end); their results into *results if given.
inline void DecodeRange(Decoder& d, const Loaded& l, size_t from, size_t to, std::vector<int>* results = nullptr) {
    for (size_t i = from; i < to && i < l.units.size(); i++) {
        const int r = DecodeUnit(d, l, i);
        if (results) results->push_back(r);
    }
}

// Test names from stream names: every character that is not a letter or digit becomes '_'.
inline std::string ParamName(const testing::TestParamInfo<std::string>& info) {
    std::string n;
    for (char c : info.param) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return n;
}

}  // namespace etest
