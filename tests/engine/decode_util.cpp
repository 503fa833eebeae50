/*
 * Runs the legacy H.264 decoder for the tests and compares its pictures by md5. The constructor
 * allocates, Open configures and opens the codec, Decode feeds one unit per call, and Drain
 * fetches the pictures still held back. Both pass each output frame to Take, which appends a
 * Picture to the shared pictures_ list. The free functions below build on this: they split or
 * convert streams, collect md5 lists and match them against a reference list.
 */
#include "decode_util.h"

#include <algorithm>
#include <utility>
#include <cstring>

namespace etest {

Decoder::Decoder(const DecoderOptions& o) : opts_(o) {
    legacy::avcodec_init();
    legacy::avcodec_register_all();
    codec_ = legacy::avcodec_find_decoder(legacy::CODEC_ID_H264);
    ctx_ = legacy::avcodec_alloc_context();
    frame_ = legacy::avcodec_alloc_frame();
    // The thread setup comes before avcodec_open. A failed allocation is not reported here; Open
    // returns false for it.
    if (ctx_) legacy::avcodec_thread_init(ctx_, opts_.threads);
}

Decoder::~Decoder() {
    if (ctx_) {
        // The sequence is closed while the context still exists, since codec state, buffers and
        // threads are all released through ctx_.
        CloseSequence();
        legacy::avcodec_thread_free(ctx_);
        legacy::av_free(ctx_);
    }
    legacy::av_free(frame_);
}

bool Decoder::Open() {
    if (!ctx_ || !codec_ || !frame_) return false;
    if (opts_.lengthPrefixed) {
        ctx_->nal_length_size = opts_.nalLengthSize;
        ctx_->codec_tag = opts_.codecTag;
        // The context is given a pointer into opts_, so the header bytes must stay unchanged and
        // alive as long as the context may read them.
        ctx_->extradata = opts_.sequenceHeader.empty() ? nullptr : opts_.sequenceHeader.data();
        ctx_->extradata_size = static_cast<int>(opts_.sequenceHeader.size());
    }
    if (legacy::avcodec_open(ctx_, codec_) < 0) return false;
    ctx_->flags2 |= legacy::CODEC_FLAG2_CHUNKS | legacy::CODEC_FLAG2_FAST;
    return true;
}

void Decoder::CloseSequence() {
    // close runs while priv_data is still allocated. Clearing both pointers afterwards lets a
    // second call, such as the destructor's, skip the codec close and free nothing twice.
    if (ctx_->codec) ctx_->codec->close(ctx_);
    legacy::avcodec_default_free_buffers(ctx_);
    legacy::av_free(ctx_->priv_data);
    ctx_->priv_data = nullptr;
    ctx_->codec = nullptr;
}

// md5 of every visible sample of a picture in another layout than 8-bit 4:2:0: the Y rows, then
// the U and V rows, each of its plane's width times the bytes per sample.
static std::string LayoutMd5(const legacy::AVFrame* f, int width, int height) {
    const int bytes = f->bit_depth > 8 ? 2 : 1;
    // Odd sizes round up: a 4:2:0 picture 175 samples wide has chroma rows of 88.
    const int cw = f->chroma_format == legacy::CHROMA_444 ? width : (width + 1) / 2;
    const int ch = f->chroma_format == legacy::CHROMA_420 ? (height + 1) / 2 : height;
    std::vector<uint8_t> packed;
    for (int plane = 0; plane < 3; ++plane) {
        const int w = plane ? cw : width, h = plane ? ch : height;
        for (int y = 0; y < h; ++y) {
            // Rows are packed one at a time because linesize may be larger than the visible row,
            // and padding must not enter the hash.
            const uint8_t* row = f->data[plane] + static_cast<ptrdiff_t>(y) * f->linesize[plane];
            packed.insert(packed.end(), row, row + static_cast<size_t>(w) * bytes);
        }
    }
    return vtest::Md5Hex(packed.data(), packed.size());
}

// Must run right after the call that output the frame: the samples are hashed at once because
// frame_ is reused by the next decode call, and the size is taken from ctx_ as it stands now.
void Decoder::Take() {
    Picture p;
    const uint8_t* planes[3] = {frame_->data[0], frame_->data[1], frame_->data[2]};
    const int strides[3] = {frame_->linesize[0], frame_->linesize[1], frame_->linesize[2]};
    p.width = ctx_->width;
    p.height = ctx_->height;
    p.bitDepth = frame_->bit_depth;
    p.chromaFormat = frame_->chroma_format;
    p.md5 = p.bitDepth == 8 && p.chromaFormat == legacy::CHROMA_420
                ? vtest::FrameMd5(planes, strides, p.width, p.height)
                : LayoutMd5(frame_, p.width, p.height);
    p.pictType = frame_->pict_type;
    p.interlaced = frame_->interlaced_frame;
    pictures_.push_back(p);
}

int Decoder::Decode(const uint8_t* data, size_t size) {
    unit_.assign(data, data + size);
    // Adds eight zero bytes behind the data for reads past the end. The decoder is still told the
    // plain size, so a 10-byte unit sits in an 18-byte buffer.
    unit_.resize(size + 8, 0);
    got_ = 0;
    int r = legacy::avcodec_decode_video(ctx_, frame_, &got_, unit_.data(), static_cast<int>(size));
    if (got_ && frame_->data[0]) Take();
    results_.push_back(r);
    // Keeps the picture count at the first failure only; a picture output by the failing call
    // itself is already counted.
    if (r < 0 && firstError_ < 0) firstError_ = static_cast<long>(pictures_.size());
    // Recovery happens after the result is stored, and the caller still gets the failing code.
    // Running out of pictures leads to a full reopen, other errors to a flush.
    if (opts_.recover && r < 0) {
        if (r == legacy::FF_ERR_NO_FREE_PICTURE)
            Reopen();
        else
            Flush();
    }
    return r;
}

int Decoder::CountResults(int code) const {
    return static_cast<int>(std::count(results_.begin(), results_.end(), code));
}

int Decoder::Drain() {
    int n = 0;
    for (int guard = 0; guard < 64; guard++) {
        got_ = 0;
        // Size 0 asks for a delayed picture. The loop ends at the first error or call without a
        // picture, at the latest after 64 calls, and these results do not go into results_.
        int r = legacy::avcodec_decode_video(ctx_, frame_, &got_, unit_.data(), 0);
        if (r < 0 || !got_) break;
        Take();
        n++;
    }
    return n;
}

std::vector<Picture> DecodeAnnexB(Decoder& d, const std::vector<uint8_t>& stream,
                                  std::vector<int>* results) {
    // The decoder may hold pictures from earlier calls; only those added from here on are
    // returned.
    size_t first = d.pictures().size();
    for (const auto& u : vtest::SplitAnnexB(stream)) {
        int r = d.Decode(stream.data() + u.offset, u.size);
        if (results) results->push_back(r);
    }
    d.Drain();
    return std::vector<Picture>(d.pictures().begin() + first, d.pictures().end());
}

std::vector<std::string> Md5s(const std::vector<Picture>& pics) {
    std::vector<std::string> v;
    for (const auto& p : pics) v.push_back(p.md5);
    return v;
}

std::vector<std::string> RefMd5s(const std::string& path) {
    std::vector<std::string> v;
    for (const auto& f : vtest::ReadFrameMd5(path)) v.push_back(f.md5);
    return v;
}

// Walks both lists in step and lets up to leadingSkips reference pictures be missing, only at
// reference indexes below twice that number. With leadingSkips 2, two of the first four may be
// absent; with 0 the lists must be equal.
testing::AssertionResult SameAsReference(const std::vector<std::string>& ours,
                                         const std::vector<std::string>& ref, int leadingSkips) {
    size_t i = 0, j = 0;
    int skipped = 0;
    while (i < ref.size() && j < ours.size()) {
        if (ref[i] == ours[j]) {
            i++;
            j++;
            continue;
        }
        // A reference picture the decoder left out: only allowed near the start.
        if (skipped < leadingSkips && i < static_cast<size_t>(2 * leadingSkips)) {
            i++;
            skipped++;
            continue;
        }
        return testing::AssertionFailure()
               << "picture " << j << " differs from reference picture " << i << " (" << ours[j]
               << " vs " << ref[i] << "); " << ours.size() << " pictures, reference " << ref.size();
    }
    // When our list ends first, the remaining reference pictures may still use up the allowance,
    // under the same limits.
    while (i < ref.size() && j == ours.size() && skipped < leadingSkips &&
           i < static_cast<size_t>(2 * leadingSkips)) {
        i++;
        skipped++;
    }
    if (i != ref.size() || j != ours.size())
        return testing::AssertionFailure()
               << ours.size() << " pictures, reference " << ref.size() << " (matched " << j
               << " against " << i << ", " << skipped << " leading reference pictures left out)";
    return testing::AssertionSuccess();
}

// Takes the earliest match for each picture, which leaves the longest rest of the reference for
// later ones. Against A B C, the list A C passes and C A fails; an empty list passes.
testing::AssertionResult SubsequenceOfReference(const std::vector<std::string>& ours,
                                                const std::vector<std::string>& ref) {
    size_t i = 0;
    for (size_t j = 0; j < ours.size(); j++) {
        while (i < ref.size() && ref[i] != ours[j]) i++;
        if (i == ref.size())
            return testing::AssertionFailure() << "picture " << j << " of " << ours.size() << " ("
                                               << ours[j] << ") is not in the reference in order";
        // Moves past the match so that one reference entry cannot serve two pictures.
        i++;
    }
    return testing::AssertionSuccess();
}

static size_t TrimmedEnd(const std::vector<uint8_t>& s, const vtest::Unit& u, size_t start) {
    size_t end = u.offset + u.size;
    while (end > start && s[end - 1] == 0) end--;
    return end;
}

std::vector<std::vector<uint8_t>> NalPayloads(const std::vector<uint8_t>& s) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& u : vtest::SplitAnnexB(s)) {
        size_t start = u.offset + 3;  // after 00 00 01
        size_t end = TrimmedEnd(s, u, start);
        // Empty payloads are left out, so callers can read the type from the first byte without a
        // size check.
        if (end > start) out.emplace_back(s.begin() + start, s.begin() + end);
    }
    return out;
}

AvcStream ToLengthPrefixed(const std::vector<uint8_t>& annexB, int lengthSize) {
    AvcStream a;
    bool sliceSeen = false;
    for (const auto& nal : NalPayloads(annexB)) {
        int type = nal[0] & 0x1f;
        if (type >= 1 && type <= 5) sliceSeen = true;
        // Only parameter sets ahead of the first slice move to the header, with 2-byte lengths
        // whatever lengthSize is. Later ones stay in the stream as units, so they take effect at
        // their original place.
        if (!sliceSeen && (type == 7 || type == 8)) {
            a.header.push_back(static_cast<uint8_t>(nal.size() >> 8));
            a.header.push_back(static_cast<uint8_t>(nal.size()));
            a.header.insert(a.header.end(), nal.begin(), nal.end());
            continue;
        }
        std::vector<uint8_t> u;
        // The length is written high byte first: 0x1234 with lengthSize 4 gives 00 00 12 34.
        for (int k = lengthSize - 1; k >= 0; k--) u.push_back(static_cast<uint8_t>(nal.size() >> (8 * k)));
        u.insert(u.end(), nal.begin(), nal.end());
        a.units.push_back(std::move(u));
    }
    return a;
}

Loaded Load(const char* name) {
    Loaded l;
    l.stream = vtest::GeneratedStream(name);
    if (l.stream.path.empty()) return l;
    l.data = vtest::ReadFile(l.stream.path);
    l.units = vtest::SplitAnnexB(l.data);
    l.ref = RefMd5s(l.stream.refNoLoopFilter);
    // Set last, and only true when both the stream bytes and the reference list were read, so
    // tests can check this one flag.
    l.ok = !l.data.empty() && !l.ref.empty();
    return l;
}

}  // namespace etest
