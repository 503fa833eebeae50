// The engine's decode (through the facade, one NAL unit per call) against FFmpeg 5.1.9's stock
// H.264 decoder in the same library and the same run: one unit per packet in chunk mode with the
// loop filter off (the same work), and whole access units with frame threads (what a player would
// do). Prints milliseconds per stream and the ratios.
//
//   engine_bench [STREAM.264] [repeats]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "legacy_api.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using Clock = std::chrono::steady_clock;

struct Unit {
    size_t offset, size;
};

std::vector<Unit> Split(const std::vector<uint8_t>& d) {
    // Each unit runs from its 00 00 01 up to the next one. For 00 00 01 67 AA 00 00 00 01 68 the
    // starts are 0 and 6, giving units {0, 6} and {6, 4}: the extra zero of a four-byte start code
    // ends the unit before it. Bytes ahead of the first start code are dropped, and a stream
    // without one yields no units.
    std::vector<size_t> starts;
    // Adding to i, rather than subtracting from the unsigned size, avoids a wrap for inputs
    // shorter than 2 bytes.
    for (size_t i = 0; i + 2 < d.size(); i++)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) starts.push_back(i);
    std::vector<Unit> u;
    for (size_t k = 0; k < starts.size(); k++)
        u.push_back({starts[k], (k + 1 < starts.size() ? starts[k + 1] : d.size()) - starts[k]});
    return u;
}

double EngineRun(const std::vector<uint8_t>& data, const std::vector<Unit>& units, int* pictures) {
    auto* ctx = legacy::avcodec_alloc_context();
    auto* frame = legacy::avcodec_alloc_frame();
    legacy::avcodec_open(ctx, legacy::avcodec_find_decoder(legacy::CODEC_ID_H264));
    ctx->flags2 |= legacy::CODEC_FLAG2_CHUNKS | legacy::CODEC_FLAG2_FAST;
    std::vector<uint8_t> buf;
    *pictures = 0;
    // Set-up stays outside the clock. The copy of each unit into buf stays inside, here and in the
    // per-unit stock run alike, so it weighs on both.
    auto t0 = Clock::now();
    for (const auto& u : units) {
        buf.assign(data.begin() + u.offset, data.begin() + u.offset + u.size);
        // The zero bytes are padding behind the unit and are not counted in the size passed to the
        // decoder.
        buf.resize(u.size + 8, 0);
        int got = 0;
        int r = legacy::avcodec_decode_video(ctx, frame, &got, buf.data(), static_cast<int>(u.size));
        if (r < 0) legacy::avcodec_flush_buffers(ctx);
        *pictures += got != 0;
    }
    // got starts at 1 just to enter the loop. Each call with size 0 asks for one held picture, and
    // the first call that returns none ends it.
    for (int got = 1; got;) {  // the held pictures, as the stock runs output them too
        got = 0;
        legacy::avcodec_decode_video(ctx, frame, &got, buf.data(), 0);
        *pictures += got != 0;
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    legacy::avcodec_free_context(&ctx);
    legacy::av_free(frame);
    return ms;
}

// Stock decoder: one unit per packet (chunk mode, loop filter off) or whole access units from
// the parser (frame threads, loop filter on).
double StockRun(const std::vector<uint8_t>& data, const std::vector<Unit>& units, bool perUnit,
                int threads, int* pictures) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->thread_count = threads;
    if (perUnit) {
        c->flags2 |= AV_CODEC_FLAG2_CHUNKS;
        c->skip_loop_filter = AVDISCARD_ALL;
    }
    c->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
    avcodec_open2(c, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    AVCodecParserContext* parser = perUnit ? nullptr : av_parser_init(AV_CODEC_ID_H264);
    std::vector<uint8_t> buf;
    *pictures = 0;
    // Takes every frame that is ready; a non-zero result means that the decoder wants more input,
    // has ended or has failed. Draining after a send makes room, since a decoder with unread
    // output may refuse the next packet.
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
            // The packet carries no reference-counted buffer, so the library copies the bytes it
            // has to keep and buf can be refilled for the next unit.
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
            // The parser may consume bytes without completing an access unit, so the position
            // moves on by used whatever outSize says.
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
        // The end of an access unit shows only when the next one begins, so the last is still
        // inside the parser; empty input pushes it out.
        av_parser_parse2(parser, c, &out, &outSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (outSize) {
            pkt->data = out;
            pkt->size = outSize;
            avcodec_send_packet(c, pkt);
        }
    }
    // A null packet switches the decoder to draining, so frames delayed by reordering or by frame
    // threads are still counted and timed.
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

template <typename F>
double Best(int repeats, F f) {
    // The fastest run counts. repeats must be at least 1, or the result stays 1e300; main sees to
    // that.
    double best = 1e300;
    for (int i = 0; i < repeats; i++) best = std::min(best, f());
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = argc > 1 ? argv[1] : std::string(VANTREL_BENCH_FIXTURE_DIR) + "/cabac_720p.264";
    int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.empty()) {
        std::fprintf(stderr, "engine_bench: cannot read %s (run scripts/make-fixtures.sh)\n", path.c_str());
        return 1;
    }
    auto units = Split(data);
    int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // Each run resets its counter, so these end up with the pictures of the last run. Compare them
    // before the times: unequal counts mean unequal work.
    int pe = 0, ps = 0, pt = 0;
    double engine = Best(repeats, [&] { return EngineRun(data, units, &pe); });
    double stock = Best(repeats, [&] { return StockRun(data, units, true, 1, &ps); });
    double framed = Best(repeats, [&] { return StockRun(data, units, false, threads, &pt); });
    std::printf("stream %s: %zu bytes, %zu units\n", path.c_str(), data.size(), units.size());
    std::printf("engine, one unit per call, 1 thread       %9.2f ms  %3d pictures\n", engine, pe);
    // Below 1 the engine is the faster one: 40 ms against 50 ms prints 0.800.
    std::printf("stock 5.1.9, one unit per packet, 1 thread %9.2f ms  %3d pictures  engine/stock %.3f\n",
                stock, ps, engine / stock);
    std::printf("stock 5.1.9, access units, %2d frame threads %8.2f ms  %3d pictures  engine/this  %.3f\n",
                threads, framed, pt, engine / framed);
    return 0;
}
