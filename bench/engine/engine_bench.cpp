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

#include "bench_common.h"
#include "legacy_api.h"

namespace {

using bench::Clock;
using bench::Split;
using bench::StockRun;
using bench::Unit;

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
    int pe = 0, ps = 0, pt = 0;
    double engine = Best(repeats, [&] { return EngineRun(data, units, &pe); });
    double stock = Best(repeats, [&] { return StockRun(data, units, true, 1, true, &ps); });
    double framed = Best(repeats, [&] { return StockRun(data, units, false, threads, false, &pt); });
    std::printf("stream %s: %zu bytes, %zu units\n", path.c_str(), data.size(), units.size());
    std::printf("engine, one unit per call, 1 thread       %9.2f ms  %3d pictures\n", engine, pe);
    std::printf("stock 5.1.9, one unit per packet, 1 thread %9.2f ms  %3d pictures  engine/stock %.3f\n",
                stock, ps, engine / stock);
    std::printf("stock 5.1.9, access units, %2d frame threads %8.2f ms  %3d pictures  engine/this  %.3f\n",
                threads, framed, pt, engine / framed);
    return 0;
}
