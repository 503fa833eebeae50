/*
 * Loads an H.264 byte stream, cuts it into units at its start codes and times FFmpeg's own decoder
 * on it as a baseline. Units are offsets into the byte vector, not copies, so CountSlices and
 * StockRun need the same vector that Split was given. StockRun feeds either those units or the
 * packets a parser builds, collects pictures as the decoder releases them, and can pass each
 * through PictureHash, whose time it subtracts. Nothing is kept between calls.
 */
#include "bench_common.h"

#include <cstring>
#include <fstream>
#include <iterator>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace bench {

// A file that cannot be opened gives an empty vector, not an error, so callers test for that.
std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// For 00 00 01 65 AA 00 00 00 01 41 the starts are 0 and 6, giving units of 6 and 4 bytes: the
// extra zero of a four-byte start code stays with the unit before. Bytes ahead of the first start
// code belong to no unit.
std::vector<Unit> Split(const std::vector<uint8_t>& d) {
    std::vector<size_t> starts;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (size_t i = 0; i + 2 < d.size(); i++)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) starts.push_back(i);
    std::vector<Unit> u;
    for (size_t k = 0; k < starts.size(); k++)
        u.push_back({starts[k], (k + 1 < starts.size() ? starts[k + 1] : d.size()) - starts[k]});
    return u;
}

int CountSlices(const std::vector<uint8_t>& d, const std::vector<Unit>& units) {
    int n = 0;
    for (const auto& u : units) {
        // The byte after 00 00 01 carries the type in its low five bits: 0x65 gives 5 and counts,
        // 0x67 gives 7 and does not. A bare start code gets type 0.
        const int type = u.size > 3 ? d[u.offset + 3] & 0x1f : 0;
        n += type == 1 || type == 5;
    }
    return n;
}

uint64_t PictureHash(uint8_t* const data[3], const int linesize[3], int width, int height) {
    // Four independent lanes over 8-byte words keep the multiplies in flight: a 1080p picture
    // hashes in well under a millisecond.
    constexpr uint64_t kMul = 0x9e3779b97f4a7c15ull;
    uint64_t lane[4] = {1, 2, 3, 4};
    auto mix = [&](int k, uint64_t w) {
        lane[k] = (lane[k] ^ w) * kMul;
        lane[k] ^= lane[k] >> 29;
    };
    for (int plane = 0; plane < 3; plane++) {
        // Chroma rounds up, so an odd width of 5 has 3 chroma columns.
        const int w = plane ? (width + 1) >> 1 : width, h = plane ? (height + 1) >> 1 : height;
        for (int y = 0; y < h; y++) {
            const uint8_t* row = data[plane] + static_cast<ptrdiff_t>(y) * linesize[plane];
            int x = 0;
            for (; x + 32 <= w; x += 32)
                for (int k = 0; k < 4; k++) {
                    uint64_t v;
                    std::memcpy(&v, row + x + 8 * k, 8);
                    mix(k, v);
                }
            uint64_t tail = 0;
            // The last w % 32 bytes are gathered into words: with 13 left, the first 8 go to lane
            // 0 and the other 5, zero-filled, to lane 1.
            for (int b = 0; x < w; x++, b++) {
                tail |= static_cast<uint64_t>(row[x]) << (8 * (b & 7));
                if ((b & 7) == 7 || x + 1 == w) {
                    mix(b >> 3 & 3, tail);
                    tail = 0;
                }
            }
        }
    }
    // Starting from the size separates pictures with equal bytes but different dimensions.
    uint64_t h = static_cast<uint64_t>(width) << 32 | static_cast<uint32_t>(height);
    for (uint64_t l : lane) h = (h ^ l) * kMul, h ^= h >> 31;
    return h;
}

double StockRun(const std::vector<uint8_t>& data, const std::vector<Unit>& units, bool perUnit,
                int threads, bool loopFilterOff, int* pictures, std::vector<uint64_t>* hashes) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->thread_count = threads;
    if (perUnit) c->flags2 |= AV_CODEC_FLAG2_CHUNKS;
    if (loopFilterOff) c->skip_loop_filter = AVDISCARD_ALL;
    c->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
    avcodec_open2(c, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    AVCodecParserContext* parser = perUnit ? nullptr : av_parser_init(AV_CODEC_ID_H264);
    std::vector<uint8_t> buf;
    *pictures = 0;
    if (hashes) hashes->clear();
    double hashMs = 0;
    auto drain = [&] {
        while (avcodec_receive_frame(c, f) == 0) {
            (*pictures)++;
            if (hashes) {
                auto h0 = Clock::now();
                hashes->push_back(PictureHash(f->data, f->linesize, f->width, f->height));
                hashMs += MsSince(h0);
            }
            av_frame_unref(f);
        }
    };
    auto t0 = Clock::now();
    if (perUnit) {
        for (const auto& u : units) {
            buf.assign(data.begin() + u.offset, data.begin() + u.offset + u.size);
            // The decoder may read beyond the packet's end, so zeroed padding follows the data but
            // is not counted in pkt->size.
            buf.resize(u.size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
            pkt->data = buf.data();
            pkt->size = static_cast<int>(u.size);
            avcodec_send_packet(c, pkt);
            drain();
        }
    } else {
        std::vector<uint8_t> all(data);
        all.resize(data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        const uint8_t* p = all.data();
        int left = static_cast<int>(data.size());
        while (left > 0) {
            uint8_t* out = nullptr;
            int outSize = 0;
            // outSize stays 0 until the parser has a complete access unit, which may take several
            // calls.
            int used = av_parser_parse2(parser, c, &out, &outSize, p, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            p += used;
            left -= used;
            if (outSize) {
                pkt->data = out;
                pkt->size = outSize;
                avcodec_send_packet(c, pkt);
                drain();
            }
        }
        uint8_t* out = nullptr;
        int outSize = 0;
        // Empty input makes the parser give up the last access unit, which it holds because no
        // later one marked its end.
        av_parser_parse2(parser, c, &out, &outSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (outSize) {
            pkt->data = out;
            pkt->size = outSize;
            avcodec_send_packet(c, pkt);
        }
    }
    // A null packet starts the flush; without it, pictures held for reordering or by frame threads
    // would be missing from the count.
    avcodec_send_packet(c, nullptr);
    drain();
    double ms = MsSince(t0) - hashMs;
    if (parser) av_parser_close(parser);
    // The bytes belong to buf or the parser, so the packet drops its pointer before it is freed.
    pkt->data = nullptr;
    pkt->size = 0;
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return ms;
}

}  // namespace bench
