// Bit-level tools for synthesised test units: unescaping, bit reading and writing, and a slice
// header rewriter for the simple streams the tests make (frame pictures, CAVLC or CABAC, POC type
// 0 or 2), so that a real slice can be turned into an SP, SI, or out-of-range type, or made to
// name another picture parameter set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace etest {

std::vector<uint8_t> Unescape(const std::vector<uint8_t>& nal);
std::vector<uint8_t> Escape(const std::vector<uint8_t>& rbsp);

class BitReader {
public:
    explicit BitReader(const std::vector<uint8_t>& d) : d_(d) {}
    uint32_t U(int n);
    uint32_t Ue();
    int32_t Se();
    size_t pos() const { return pos_; }
    size_t bits() const { return d_.size() * 8; }

private:
    const std::vector<uint8_t>& d_;
    size_t pos_ = 0;
};

class BitWriter {
public:
    void U(uint32_t v, int n);
    void Ue(uint32_t v);
    void Se(int32_t v);
    // The rest of `r`'s data from its position.
    void CopyRest(BitReader& r);
    const std::vector<uint8_t>& data();  // byte-aligned with zero bits

private:
    std::vector<uint8_t> d_;
    size_t pos_ = 0;
};

// What the header rewriter needs from the parameter sets.
struct StreamParams {
    int log2MaxFrameNum = 4;
    int pocType = 0;
    int log2MaxPocLsb = 4;
    bool frameMbsOnly = true;
    bool bottomFieldPicOrder = false;
    bool redundantPicCnt = false;
    bool cabac = false;
    bool weightedPred = false;
    int weightedBipred = 0;
};
// Parses the SPS and PPS (NAL units without start code; baseline, main or high profile).
bool ParseParams(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps, StreamParams* p);

// A copy of slice NAL unit `nal` (without start code) with slice_type `type` (0-9 or larger) and,
// when ppsId >= 0, pic_parameter_set_id ppsId. Adds the SP/SI header fields the new type needs.
// Empty when the header has syntax the rewriter does not know.
std::vector<uint8_t> RewriteSlice(const std::vector<uint8_t>& nal, const StreamParams& p,
                                  unsigned type, int ppsId = -1);

// pic_order_cnt_lsb of slice NAL unit `nal` (without start code), or -1 when the stream does
// not carry one in every slice header (POC type other than 0) or codes field pictures.
int PocLsb(const std::vector<uint8_t>& nal, const StreamParams& p);
// A copy of slice NAL unit `nal` (any slice type) with pic_order_cnt_lsb `lsb`; empty where
// PocLsb gives -1.
std::vector<uint8_t> WithPocLsb(const std::vector<uint8_t>& nal, const StreamParams& p, uint32_t lsb);

// Annex B unit (00 00 01 + nal) of a NAL unit.
std::vector<uint8_t> AnnexB(const std::vector<uint8_t>& nal);

}  // namespace etest
