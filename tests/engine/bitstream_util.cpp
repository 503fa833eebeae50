/*
 * Converts NAL units between escaped bytes and raw bits, and edits slice headers field by field.
 * The slice functions share one path: Unescape, a BitReader over the result, a BitWriter that
 * takes each field in step with the reader, CopyRest for the untouched remainder, then trimming
 * and Escape. ParseParams has to fill the StreamParams first, because field widths and the
 * presence of optional fields come from it. A BitReader keeps a reference to its vector, so the
 * unescaped bytes stay in a named local while it is in use.
 */
#include "bitstream_util.h"

#include <algorithm>

namespace etest {

std::vector<uint8_t> Unescape(const std::vector<uint8_t>& n) {
    std::vector<uint8_t> out;
    int zeros = 0;
    for (uint8_t b : n) {
        // The dropped 03 also restarts the zero count, so 00 00 03 00 00 03 01 becomes 00 00 00 00
        // 01.
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

std::vector<uint8_t> Escape(const std::vector<uint8_t>& r) {
    std::vector<uint8_t> out;
    int zeros = 0;
    for (uint8_t b : r) {
        // After two zeros a byte of 0 to 3 would read as a start code or an escape, so 00 00 01
        // becomes 00 00 03 01.
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

uint32_t BitReader::U(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
        // Bits past the end read as 0 while pos_ still advances, so a short unit gives zeros
        // instead of an out-of-range access, and pos() can exceed bits().
        uint32_t bit = pos_ < bits() ? (d_[pos_ / 8] >> (7 - pos_ % 8)) & 1 : 0;
        v = (v << 1) | bit;
        pos_++;
    }
    return v;
}

uint32_t BitReader::Ue() {
    int zeros = 0;
    while (U(1) == 0 && zeros < 32) zeros++;
    // The loop has already consumed the 1 bit that ends the zero run. For 00101, zeros is 2 and
    // the result is 3 + 1 = 4.
    return (zeros ? (1u << zeros) - 1 + U(zeros) : 0);
}

int32_t BitReader::Se() {
    uint32_t k = Ue();
    // Odd codes are positive and even ones zero or negative: 1, 2, 3, 4 give 1, -1, 2, -2.
    return k & 1 ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
}

void BitWriter::U(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; i--) {
        // A zero byte is added at each byte boundary, so d_.back() is the byte being filled and
        // its unwritten low bits are already zero padding.
        if (pos_ % 8 == 0) d_.push_back(0);
        if ((v >> i) & 1) d_.back() |= static_cast<uint8_t>(0x80 >> (pos_ % 8));
        pos_++;
    }
}

void BitWriter::Ue(uint32_t v) {
    uint32_t x = v + 1;
    int len = 0;
    while ((x >> len) > 1) len++;
    // v + 1 goes out in len + 1 bits after len zeros: v = 4 gives x = 5, len = 2 and the bits 00
    // 101.
    U(0, len);
    U(x, len + 1);
}

void BitWriter::Se(int32_t v) { Ue(v > 0 ? 2u * v - 1 : 2u * static_cast<uint32_t>(-v)); }

// Copies single bits because reader and writer usually stand at different bit offsets once a field
// has changed its length.
void BitWriter::CopyRest(BitReader& r) {
    while (r.pos() < r.bits()) U(r.U(1), 1);
}

const std::vector<uint8_t>& BitWriter::data() { return d_; }

// Reads many fields only to move the position to the next one needed. When it returns false, *p
// may already be partly filled.
bool ParseParams(const std::vector<uint8_t>& spsNal, const std::vector<uint8_t>& ppsNal, StreamParams* p) {
    auto sps = Unescape(spsNal);
    BitReader s(sps);
    s.U(8);  // header
    int profile = s.U(8);
    s.U(16);
    s.Ue();
    // These profiles put chroma format, bit depths and scaling flags before the frame number
    // length; without skipping them all later fields would be read from the wrong bits.
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 ||
        profile == 83 || profile == 86 || profile == 118 || profile == 128) {
        if (s.Ue() == 3) s.U(1);
        s.Ue();
        s.Ue();
        s.U(1);
        if (s.U(1)) return false;  // scaling matrices: not needed by the tests
    }
    p->log2MaxFrameNum = s.Ue() + 4;
    p->pocType = s.Ue();
    if (p->pocType == 0)
        p->log2MaxPocLsb = s.Ue() + 4;
    else if (p->pocType == 1)
        return false;
    s.Ue();
    s.U(1);
    s.Ue();
    s.Ue();
    p->frameMbsOnly = s.U(1);

    auto pps = Unescape(ppsNal);
    BitReader q(pps);
    q.U(8);
    q.Ue();
    q.Ue();
    p->cabac = q.U(1);
    p->bottomFieldPicOrder = q.U(1);
    if (q.Ue() != 0) return false;  // slice groups
    q.Ue();
    q.Ue();
    p->weightedPred = q.U(1);
    p->weightedBipred = q.U(2);
    q.Se();
    q.Se();
    q.Se();
    q.U(1);
    q.U(1);
    p->redundantPicCnt = q.U(1);
    return true;
}

std::vector<uint8_t> RewriteSlice(const std::vector<uint8_t>& nal, const StreamParams& p,
                                  unsigned newType, int ppsId) {
    auto rbsp = Unescape(nal);
    BitReader r(rbsp);
    BitWriter w;
    uint32_t header = r.U(8);
    w.U(header, 8);
    int refIdc = header >> 5, nalType = header & 31;
    if (!p.frameMbsOnly) return {};

    w.Ue(r.Ue());                      // first_mb_in_slice
    // Slice types 5 to 9 repeat 0 to 4, so the remainder is enough to tell the syntax.
    unsigned oldType = r.Ue() % 5;     // 0 P, 1 B, 2 I, 3 SP, 4 SI
    w.Ue(newType);
    unsigned type = newType > 9 ? oldType : newType % 5;  // types above 9 keep the old syntax
    uint32_t pps = r.Ue();
    w.Ue(ppsId >= 0 ? static_cast<uint32_t>(ppsId) : pps);
    w.U(r.U(p.log2MaxFrameNum), p.log2MaxFrameNum);
    if (nalType == 5) w.Ue(r.Ue());    // idr_pic_id
    if (p.pocType == 0) {
        w.U(r.U(p.log2MaxPocLsb), p.log2MaxPocLsb);
        if (p.bottomFieldPicOrder) w.Se(r.Se());
    }
    if (p.redundantPicCnt) w.Ue(r.Ue());
    bool inter = oldType == 0 || oldType == 1 || oldType == 3;
    if (oldType == 1) return {};       // B slices are not rewritten
    // The inter fields below are copied from the old header, so a type that needs them cannot be
    // made from one that lacks them.
    if ((type == 0 || type == 3) != (oldType == 0 || oldType == 3)) return {};  // P-like stays P-like
    if (inter) {
        uint32_t override = r.U(1);
        w.U(override, 1);
        if (override) w.Ue(r.Ue());
        uint32_t mod = r.U(1);         // ref_pic_list_modification_flag_l0
        w.U(mod, 1);
        if (mod) return {};
        if (p.weightedPred) return {};
    }
    if (refIdc) {
        if (nalType == 5) {
            // An IDR slice has two plain flags here; other reference slices have the adaptive
            // marking flag, whose commands are not copied.
            w.U(r.U(2), 2);
        } else {
            uint32_t adaptive = r.U(1);
            w.U(adaptive, 1);
            if (adaptive) return {};
        }
    }
    if (p.cabac && inter) w.Ue(r.Ue());  // cabac_init_idc
    w.Se(r.Se());                         // slice_qp_delta
    bool hadSp = oldType == 3, hadQs = oldType == 3 || oldType == 4;
    bool wantSp = type == 3, wantQs = type == 3 || type == 4;
    // The old SP/SI fields are read and dropped, then the new type's are written as zero, so P to
    // SP adds both fields and SP to SI keeps only the second.
    if (hadSp) r.U(1);
    if (hadQs) r.Se();
    if (wantSp) w.U(0, 1);                // sp_for_switch_flag
    if (wantQs) w.Se(0);                  // slice_qs_delta
    w.CopyRest(r);
    auto out = w.data();
    // The copied rest ends with the old stop bit and zero padding: trim zero bytes, keep the
    // stop bit where it now is.
    while (!out.empty() && out.back() == 0) out.pop_back();
    // The shifted bits can form new zero runs, so escaping is worked out afresh.
    return Escape(out);
}

namespace {

// Copies the header of a slice up to its pic_order_cnt_lsb into `w` and reads that field;
// -1 when the stream has none there.
int CopyToPocLsb(BitReader& r, BitWriter& w, const StreamParams& p) {
    // On success the reader stands just after the field and the writer just before it, which lets
    // WithPocLsb put its own value there.
    if (p.pocType != 0 || !p.frameMbsOnly) return -1;
    uint32_t header = r.U(8);
    w.U(header, 8);
    w.Ue(r.Ue());  // first_mb_in_slice
    w.Ue(r.Ue());  // slice_type
    w.Ue(r.Ue());  // pic_parameter_set_id
    w.U(r.U(p.log2MaxFrameNum), p.log2MaxFrameNum);
    if ((header & 31) == 5) w.Ue(r.Ue());  // idr_pic_id
    return static_cast<int>(r.U(p.log2MaxPocLsb));
}

}  // namespace

int PocLsb(const std::vector<uint8_t>& nal, const StreamParams& p) {
    auto rbsp = Unescape(nal);
    BitReader r(rbsp);
    BitWriter w;
    return CopyToPocLsb(r, w, p);
}

std::vector<uint8_t> WithPocLsb(const std::vector<uint8_t>& nal, const StreamParams& p, uint32_t lsb) {
    auto rbsp = Unescape(nal);
    BitReader r(rbsp);
    BitWriter w;
    if (CopyToPocLsb(r, w, p) < 0) return {};
    // Keeps the value within the field width: with log2MaxPocLsb 4, an lsb of 18 is written as 2.
    w.U(lsb & ((1u << p.log2MaxPocLsb) - 1), p.log2MaxPocLsb);
    w.CopyRest(r);
    auto out = w.data();
    while (!out.empty() && out.back() == 0) out.pop_back();
    return Escape(out);
}

std::vector<uint8_t> AnnexB(const std::vector<uint8_t>& nal) {
    std::vector<uint8_t> u(nal.size() + 3, 0);
    u[2] = 1;
    std::copy(nal.begin(), nal.end(), u.begin() + 3);
    return u;
}

}  // namespace etest
