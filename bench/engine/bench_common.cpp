#include "bench_common.h"

#include <fstream>
#include <iterator>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace bench {

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<Unit> Split(const std::vector<uint8_t>& d) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 2 < d.size(); i++)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) starts.push_back(i);
    std::vector<Unit> u;
    for (size_t k = 0; k < starts.size(); k++)
        u.push_back({starts[k], (k + 1 < starts.size() ? starts[k + 1] : d.size()) - starts[k]});
    return u;
}

double StockRun(const std::vector<uint8_t>& data, const std::vector<Unit>& units, bool perUnit,
                int threads, bool loopFilterOff, int* pictures) {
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
    auto drain = [&] {
        while (avcodec_receive_frame(c, f) == 0) {
            (*pictures)++;
            av_frame_unref(f);
        }
    };
    auto t0 = Clock::now();
    if (perUnit) {
        for (const auto& u : units) {
            buf.assign(data.begin() + u.offset, data.begin() + u.offset + u.size);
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
        av_parser_parse2(parser, c, &out, &outSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (outSize) {
            pkt->data = out;
            pkt->size = outSize;
            avcodec_send_packet(c, pkt);
        }
    }
    avcodec_send_packet(c, nullptr);
    drain();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (parser) av_parser_close(parser);
    pkt->data = nullptr;
    pkt->size = 0;
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return ms;
}

}  // namespace bench
