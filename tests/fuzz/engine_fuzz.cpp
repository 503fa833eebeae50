// Fuzz target: the decoding engine through the library facade, one NAL unit per decoder call, as
// the filter drives it, with flushes, reopens, hurry-up changes, drains and a filled picture pool
// between the calls.
//
// Header (fuzz_input.h), byte 0:
//   bit 0     two decoder threads (else one)
//   bit 1     length-prefixed input: the parameter sets before the first slice become the AVC1
//             sequence header, every other unit goes behind a big-endian length
//   bits 2-3  length-field size - 1 (1 to 4 bytes)
//   bit 4     codec tag "AVC1" instead of "avc1"
//   bit 5     the container's picture size (bytes 6 and 7, in macroblocks) is set before opening
//   bit 6     length-prefixed: the parameter sets also stay in the stream
// Every result must be one of the facade's (a byte count, -1, -88, -99); every picture's planes
// must be readable over the picture's size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "legacy_api.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include "libavcodec/h264_engine_threads.h"
}

namespace {

using namespace vtfuzz;

struct Decoder {
    legacy::AVCodecContext *ctx = nullptr;
    legacy::AVFrame *frame = nullptr;
    const legacy::AVCodec *codec = nullptr;
    bool open = false;
};

// The AVC1 form of the stream's units.
struct Prepared {
    std::vector<uint8_t> header;               // 2-byte lengths and units
    std::vector<std::vector<uint8_t>> chunks;  // one decoder call each
};

void PutLength(std::vector<uint8_t> &out, size_t n, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(n >> (8 * i)));
}

Prepared Prepare(const Input &in, bool lengthPrefixed, int lengthSize, bool keepParameterSets)
{
    Prepared p;
    bool sliceSeen = false;
    for (const Unit &u : SplitUnits(in.stream, in.streamSize)) {
        const uint8_t *unit = in.stream + u.offset;
        if (!lengthPrefixed) {
            p.chunks.emplace_back(unit, unit + u.size);
            continue;
        }
        const uint8_t *nal = unit + 3;
        const size_t n = u.size - 3;
        const int type = n ? (nal[0] & 0x1f) : -1;
        if (type >= 1 && type <= 5)
            sliceSeen = true;
        if (!sliceSeen && (type == 7 || type == 8)) {
            PutLength(p.header, n, 2);  // a longer unit gets a wrong length, as it may in the field
            p.header.insert(p.header.end(), nal, nal + n);
            if (!keepParameterSets)
                continue;
        }
        std::vector<uint8_t> chunk;
        PutLength(chunk, n, lengthSize);
        chunk.insert(chunk.end(), nal, nal + n);
        p.chunks.push_back(std::move(chunk));
    }
    return p;
}

void Close(Decoder &d)
{
    if (d.open)
        legacy::avcodec_close(d.ctx);
    d.open = false;
}

void Open(Decoder &d)
{
    d.open = legacy::avcodec_open(d.ctx, d.codec) == 0;
}

void CheckResult(int r, int size)
{
    if (r >= 0 ? r > size : (r != -1 && r != legacy::FF_ERR_NO_FUTURE_REF && r != legacy::FF_ERR_NO_FREE_PICTURE))
        abort();  // not a result of the facade
}

void CheckPicture(const legacy::AVFrame *f)
{
    if (!f->data[0])
        return;
    if (f->width <= 0 || f->height <= 0 || f->linesize[0] < f->width)
        abort();  // a picture without a usable size
    const uint8_t *planes[3] = {f->data[0], f->data[1], f->data[2]};
    const int strides[3] = {f->linesize[0], f->linesize[1], f->linesize[2]};
    volatile uint32_t sum = TouchPlanes(planes, strides, f->width, f->height);
    (void)sum;
}

// One decoder call with the chunk behind exactly 8 zero bytes, in a buffer of its own so that a
// read past them is caught.
void DecodeChunk(Decoder &d, const std::vector<uint8_t> &chunk)
{
    std::vector<uint8_t> buf(chunk.size() + 8, 0);
    if (!chunk.empty())
        memcpy(buf.data(), chunk.data(), chunk.size());
    int got = 0;
    const int r = legacy::avcodec_decode_video(d.ctx, d.frame, &got, buf.data(), static_cast<int>(chunk.size()));
    CheckResult(r, static_cast<int>(chunk.size()));
    if (!d.open && (r != -1 || got))
        abort();  // a closed decoder answered
    if (r == legacy::FF_ERR_NO_FREE_PICTURE) {
        Close(d);
        Open(d);
    } else if (r < 0) {
        legacy::avcodec_flush_buffers(d.ctx);
    }
    if (got)
        CheckPicture(d.frame);
}

void Between(Decoder &d, Rng &rng, int threads)
{
    switch (rng.Below(16)) {
    case 0: case 1: case 2: case 3: case 4:
        legacy::avcodec_flush_buffers(d.ctx);
        break;
    case 5: case 6:
        Close(d);
        Open(d);
        break;
    case 7:  // a reopen with the worker threads restarted
        Close(d);
        legacy::avcodec_thread_free(d.ctx);
        legacy::avcodec_thread_init(d.ctx, threads);
        Open(d);
        break;
    case 8: case 9: case 10: case 11: {
        static const int kLevels[] = {0, 1, 2, 0, 1, 3, 5, -1};
        d.ctx->hurry_up = kLevels[rng.Below(8)];
        break;
    }
    case 12: case 13: {  // drain one held picture
        int got = 0;
        const int r = legacy::avcodec_decode_video(d.ctx, d.frame, &got, nullptr, 0);
        CheckResult(r, 0);
        if (got)
            CheckPicture(d.frame);
        break;
    }
    case 14:  // no free picture at the next picture start
        if (d.open)
            ::legacy_test_fill_picture_pool(d.ctx, static_cast<int>(rng.Below(3)));
        break;
    default:
        d.ctx->flags2 ^= legacy::CODEC_FLAG2_FAST;
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const Input in = ParseInput(data, size);
    if (!in.stream)
        return 0;
    const int threads = (in.flags & 1) ? 2 : 1;
    const bool lengthPrefixed = (in.flags & 2) != 0;
    const int lengthSize = 1 + ((in.flags >> 2) & 3);
    const Prepared prepared = Prepare(in, lengthPrefixed, lengthSize, (in.flags & 0x40) != 0);

    Decoder d;
    d.codec = legacy::avcodec_find_decoder(legacy::CODEC_ID_H264);
    d.ctx = legacy::avcodec_alloc_context();
    d.frame = legacy::avcodec_alloc_frame();
    if (!d.codec || !d.ctx || !d.frame)
        abort();
    legacy::avcodec_thread_init(d.ctx, threads);
    // With two threads every slice that suits the pipeline takes it: the engine's own choice by
    // measured times would leave most of them to the one-thread way.
    ff_h264_engine_test_force_way(threads == 2 ? 1 : -1);
    if (in.flags & 0x20) {
        d.ctx->width = in.extra[0] * 16;
        d.ctx->height = in.extra[1] * 16;
    }
    if (lengthPrefixed) {
        d.ctx->codec_tag = (in.flags & 0x10) ? 0x31435641u /* AVC1 */ : 0x31637661u /* avc1 */;
        d.ctx->nal_length_size = lengthSize;
        d.ctx->extradata = prepared.header.empty() ? nullptr : const_cast<uint8_t *>(prepared.header.data());
        d.ctx->extradata_size = static_cast<int>(prepared.header.size());
    }
    d.ctx->flags2 |= legacy::CODEC_FLAG2_CHUNKS | legacy::CODEC_FLAG2_FAST;
    Open(d);

    Rng rng(in.seed);
    for (const std::vector<uint8_t> &chunk : prepared.chunks) {
        if (rng.Chance(in.density))
            Between(d, rng, threads);
        DecodeChunk(d, chunk);
    }
    // The pictures still held come out one per empty call.
    for (int i = 0; i < 40; ++i) {
        int got = 0;
        const int r = legacy::avcodec_decode_video(d.ctx, d.frame, &got, nullptr, 0);
        CheckResult(r, 0);
        if (!got)
            break;
        CheckPicture(d.frame);
    }
    legacy::avcodec_free_context(&d.ctx);
    legacy::av_free(d.frame);
    return 0;
}
