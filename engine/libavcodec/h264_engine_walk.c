/*
 * The engine's per-call driver: one chunk per call, walked unit by unit (start codes or length
 * prefixes), each NAL unit handled here, slices admitted by the engine's rules before the library
 * parses them, the picture completed when its last macroblock row is decoded, and output through
 * the library's reordering queue one picture per call.
 *
 * Everything below the walk is libavcodec's: parameter sets, SEI, ff_h264_queue_decode_slice,
 * ff_h264_execute_decode_slices (or the engine's pipelined slice decoder, h264_engine_pipeline.c),
 * ff_h264_field_end and error concealment.
 */
#include <limits.h>
#include <string.h>

#include "config_components.h"

#include "libavutil/intreadwrite.h"
#include "libavutil/internal.h"
#include "libavutil/mem.h"

#include "avcodec.h"
#include "error_resilience.h"
#include "golomb.h"
#include "h264dec.h"
#include "h264_ps.h"
#include "h264_sei.h"
#include "h264_engine_internal.h"

#define ENGINE_PADDING AV_INPUT_BUFFER_PADDING_SIZE

static H264Engine *engine_of(const AVCodecContext *avctx)
{
    return avctx ? avctx->opaque : NULL;
}

int ff_h264_engine_is_length_prefixed(const H264EngineConfig *cfg)
{
    return cfg && cfg->sequence_header && cfg->sequence_header_size > 0 &&
           (cfg->sequence_header[0] == 1 ||
            cfg->codec_tag == MKTAG('a', 'v', 'c', '1') ||
            cfg->codec_tag == MKTAG('A', 'V', 'C', '1'));
}

int ff_h264_engine_open(AVCodecContext *avctx, const H264EngineConfig *cfg)
{
    H264Engine *e;

    if (!avctx || !cfg || !avctx->priv_data || avctx->codec_id != AV_CODEC_ID_H264 || avctx->opaque)
        return AVERROR(EINVAL);
    e = av_mallocz(sizeof(*e));
    if (!e)
        return AVERROR(ENOMEM);

    e->is_avc = ff_h264_engine_is_length_prefixed(cfg);
    if (e->is_avc) {
        e->nal_length_size = cfg->nal_length_size ? cfg->nal_length_size : 4;
        if (e->nal_length_size < 1 || e->nal_length_size > 4 ||
            cfg->sequence_header_size > INT_MAX - ENGINE_PADDING) {
            av_free(e);
            return AVERROR(EINVAL);
        }
        e->header = av_mallocz(cfg->sequence_header_size + ENGINE_PADDING);
        if (!e->header) {
            av_free(e);
            return AVERROR(ENOMEM);
        }
        memcpy(e->header, cfg->sequence_header, cfg->sequence_header_size);
        e->header_size = cfg->sequence_header_size;
    }
    e->thread_count = cfg->thread_count > 0 ? cfg->thread_count : 1;
    avctx->opaque = e;
    return 0;
}

void ff_h264_engine_close(AVCodecContext *avctx)
{
    H264Engine *e = engine_of(avctx);

    if (!e)
        return;
    ff_h264_engine_pipeline_free(e);
    av_freep(&e->header);
    av_freep(&e->chunk);
    av_freep(&e->rbsp.rbsp_buffer);
    av_free(e);
    avctx->opaque = NULL;
}

/* Room for a chunk of `size` bytes with padding, and for its unescaped units. */
static int engine_reserve(H264Engine *e, int size)
{
    int64_t rbsp_size = (int64_t)size + MAX_MBPAIR_SIZE + ENGINE_PADDING;

    if (size > INT_MAX - ENGINE_PADDING || rbsp_size > INT_MAX)
        return AVERROR(ENOMEM);
    if (e->chunk_alloc < size + ENGINE_PADDING) {
        av_freep(&e->chunk);
        e->chunk_alloc = 0;
        e->chunk = av_malloc(size + ENGINE_PADDING);
        if (!e->chunk)
            return AVERROR(ENOMEM);
        e->chunk_alloc = size + ENGINE_PADDING;
    }
    if (e->rbsp.rbsp_buffer_alloc_size < rbsp_size) {
        av_freep(&e->rbsp.rbsp_buffer);
        e->rbsp.rbsp_buffer_alloc_size = 0;
        e->rbsp.rbsp_buffer = av_mallocz(rbsp_size);
        if (!e->rbsp.rbsp_buffer)
            return AVERROR(ENOMEM);
        e->rbsp.rbsp_buffer_alloc_size = rbsp_size;
    }
    return 0;
}

/* Bits of the unit up to its stop bit (trailing zero bytes skipped); a one-byte unit is its
 * header alone. 0 for a unit whose bit count does not fit an int (it is skipped). */
static int engine_bit_length(const H2645NAL *nal)
{
    int size = nal->size;
    int trailing = 0;

    while (size > 0 && nal->data[size - 1] == 0)
        size--;
    if (!size || size > INT_MAX / 8)
        return 0;
    if (size > 1) {
        int v = nal->data[size - 1];
        trailing = ff_ctz(v) + 1;
    }
    return size * 8 - trailing;
}

/* Takes the current, incomplete picture out of the output queue and gives back the picture that
 * its start took from the queue, so that no half-decoded picture is output and no good one lost. */
static void engine_abandon_picture(H264Engine *e, H264Context *h)
{
    H264Picture *cur = h->cur_pic_ptr;

    if (cur) {
        int i, j;
        for (i = j = 0; h->delayed_pic[i]; i++)
            if (h->delayed_pic[i] != cur)
                h->delayed_pic[j++] = h->delayed_pic[i];
        h->delayed_pic[j] = NULL;
        cur->reference &= ~DELAYED_PIC_REF;

        if (h->next_output_pic && h->next_output_pic != cur &&
            j + 2 < FF_ARRAY_ELEMS(h->delayed_pic)) {
            memmove(h->delayed_pic + 1, h->delayed_pic, (j + 1) * sizeof(*h->delayed_pic));
            h->delayed_pic[0] = h->next_output_pic;
            h->next_output_pic->reference |= DELAYED_PIC_REF;
        }
        h->next_outputed_poc = e->next_outputed_poc_before;
    }
    h->next_output_pic = NULL;
    h->cur_pic_ptr = NULL;
    h->current_slice = 0;
    h->first_field = 0;
    h->mb_y = 0;
}

/* The inverse transforms clear the coefficients they use, the parser only writes non-zero ones:
 * a macroblock that failed to parse leaves its coefficients behind for later macroblocks (and
 * pictures), unless they are cleared. */
static void engine_clear_coefficients(H264Context *h)
{
    for (int i = 0; i < h->nb_slice_ctx; i++) {
        memset(h->slice_ctx[i].mb, 0, sizeof(h->slice_ctx[i].mb));
        memset(h->slice_ctx[i].mb_luma_dc, 0, sizeof(h->slice_ctx[i].mb_luma_dc));
    }
}

/* One slice NAL unit: the engine's admission, then the library's header parse and decoding. */
static int engine_slice(H264Engine *e, H264Context *h, const H2645NAL *nal, int *idr_cleared)
{
    GetBitContext gb = nal->gb;
    unsigned first_mb = get_ue_golomb_long(&gb);
    unsigned slice_type = get_ue_golomb_31(&gb);
    int waiting_field, coded_before, started, ret, type;
    int mb_width = h->mb_width, mb_height = h->mb_height;

    /* A slice with first_mb_in_slice 0 begins a new picture: an unfinished one is dropped
     * (a first field waiting for its pair is the library's to finish). */
    if (first_mb == 0 && h->current_slice &&
        !(h->cur_pic_ptr && FIELD_PICTURE(h) && h->first_field))
        engine_abandon_picture(e, h);
    /* Any slice with first_mb_in_slice 0 ends the refusal of a dropped picture's slices, even
     * one that the admission below refuses: the slices after it belong to a new picture. */
    if (first_mb == 0)
        e->await_first_slice = 0;

    if (nal->type == H264_NAL_IDR_SLICE) {
        if ((nal->data[1] & 0xFC) == 0x98) { /* an inter slice in an IDR unit */
            h->next_outputed_poc = INT_MIN;
            return 0;
        }
        if (!*idr_cleared)
            ff_h264_engine_idr(h);
        *idr_cleared = 1;
        h->has_recovery_point = 1;
    }

    if (slice_type > 9)
        return 0;
    type = slice_type % 5; /* 0 P, 1 B, 2 I, 3 SP, 4 SI */
    if (type == 1 && !e->last_ref_available)
        return 0;
    if (type == 2)
        e->got_intra_slice = 1;
    if (type == 0 && !e->got_intra_slice)
        return 0;
    if (e->await_first_slice)
        return 0;

    h->has_slice = 1;
    waiting_field = h->cur_pic_ptr && h->first_field;
    coded_before = h->coded_picture_number;
    if (!h->current_slice)
        e->next_outputed_poc_before = h->next_outputed_poc;

    ret = ff_h264_queue_decode_slice(h, nal);

    started = h->coded_picture_number != coded_before && h->cur_pic_ptr &&
              !(waiting_field && !h->first_field);
    if (started) {
        e->latched_hurry_up = e->hurry_up;
        /* A picture size change tears the stream down as a flush does: the new picture has no
         * previous one, so B slices wait for the next reference picture after it. (The intra
         * flag is kept: the slice that carries the change is decoded.) */
        if (mb_width && (h->mb_width != mb_width || h->mb_height != mb_height))
            e->next_ref_started = e->last_ref_available = 0;
        if (type != 1) {
            e->last_ref_available = e->next_ref_started;
            if (!h->droppable)
                e->next_ref_started = 1;
        }
    }

    /* A picture that started with this slice and has no slice counted (its header failed after
     * the start) is not decoded at all: it must not stay in the output queue. */
    if (ret < 0 && started && !h->current_slice)
        engine_abandon_picture(e, h);
    if (ret == FF_H264_ENGINE_NO_FREE_PICTURE || ret == FF_H264_ENGINE_NO_FUTURE_REF)
        return ret;
    if (ret < 0) {
        H264SliceContext *sl = h->slice_ctx + h->nb_slice_ctx_queued;
        sl->ref_count[0] = sl->ref_count[1] = 0;
        return 0;
    }
    if (!h->nb_slice_ctx_queued) /* a redundant slice, or one the skip level dropped */
        return 0;
    if (e->latched_hurry_up >= 5) { /* parsed, not decoded */
        h->nb_slice_ctx_queued = 0;
        return 0;
    }

    /* Dispatch: the pipelined decoder or the library's slice decoding. */
    ret = ff_h264_engine_execute_slice(e, h);
    if (ret < 0) {
        engine_clear_coefficients(h);
        return AVERROR_INVALIDDATA;
    }
    return 0;
}

static int engine_nal(H264Engine *e, AVCodecContext *avctx, H2645NAL *nal, int *idr_cleared)
{
    H264Context *h = avctx->priv_data;

    nal->size_bits = engine_bit_length(nal);
    if (nal->size <= 0 || nal->size_bits <= 0)
        return 0;
    if (init_get_bits(&nal->gb, nal->data, nal->size_bits) < 0)
        return 0;
    if (get_bits1(&nal->gb)) /* forbidden_zero_bit */
        return 0;
    nal->ref_idc = get_bits(&nal->gb, 2);
    nal->type = get_bits(&nal->gb, 5);

    /* Hurry-up level 1: units nothing refers to are dropped unread. */
    if (e->latched_hurry_up == 1 && nal->ref_idc == 0)
        return 0;

    h->nal_ref_idc = nal->ref_idc;
    h->nal_unit_type = nal->type;

    switch (nal->type) {
    case H264_NAL_IDR_SLICE:
    case H264_NAL_SLICE:
        return engine_slice(e, h, nal, idr_cleared);
    case H264_NAL_SEI:
        ff_h264_sei_decode(&h->sei, &nal->gb, &h->ps, avctx);
        h->has_recovery_point = h->has_recovery_point || h->sei.recovery_point.recovery_frame_cnt != -1;
        break;
    case H264_NAL_SPS: {
        GetBitContext tmp = nal->gb;
        if (ff_h264_decode_seq_parameter_set(&tmp, avctx, &h->ps, 0) >= 0)
            break;
        /* again on the escaped bytes, then accepting a truncated set */
        if (nal->raw_size > 1 && init_get_bits8(&tmp, nal->raw_data + 1, nal->raw_size - 1) >= 0 &&
            ff_h264_decode_seq_parameter_set(&tmp, avctx, &h->ps, 0) >= 0)
            break;
        ff_h264_decode_seq_parameter_set(&nal->gb, avctx, &h->ps, 1);
        break;
    }
    case H264_NAL_PPS:
        ff_h264_decode_picture_parameter_set(&nal->gb, avctx, &h->ps, nal->size_bits);
        break;
    default: /* data partitions, AUD, end of sequence or stream, filler, ...: nothing to do */
        break;
    }
    return 0;
}

/*
 * Where the unescaping of the `n` bytes at `b` ends because of three zero bytes: the index of
 * the first 00 00 00, or n. libavcodec's unescaping reads on over such a run and only stops at
 * 00 00 01 and 00 00 02; here a unit ends at any of the three, so that the header check and the
 * length-prefixed walk see the same unit boundaries for all of them.
 */
static int engine_zero_run(const uint8_t *b, int n)
{
    for (int i = 0; i + 2 < n;) {
        if (b[i + 2]) {
            i += 3;
            continue;
        }
        if (!b[i] && !b[i + 1])
            return i;
        i++;
    }
    return n;
}

/*
 * Walks `size` bytes at `buf` (padded): with length_size 0 from start code to start code, else
 * over units of a length_size-byte big-endian length and the NAL unit. Returns the index where the
 * walk stopped, or the negative code that ended it.
 */
static int engine_walk(H264Engine *e, AVCodecContext *avctx, const uint8_t *buf, int size,
                       int length_size)
{
    int index = 0, idr_cleared = 0;

    while (index < size) {
        int n, consumed, ret;

        if (length_size) {
            uint32_t v = 0;
            for (int i = 0; i < length_size; i++)
                v = (v << 8) | buf[index++];
            n = v > INT_MAX ? -1 : (int)v;
            if (n == 1) {
                index++;
                continue;
            }
            if (n < 1 || index > size || n > size - index)
                break;
        } else {
            for (; index + 3 < size; index++)
                if (buf[index] == 0 && buf[index + 1] == 0 && buf[index + 2] == 1)
                    break;
            if (index + 3 >= size)
                break;
            index += 3;
            n = size - index;
        }

        n = engine_zero_run(buf + index, n);
        e->rbsp.rbsp_buffer_size = 0;
        consumed = ff_h2645_extract_rbsp(buf + index, n, &e->rbsp, &e->nal, 0);
        if (consumed < 0)
            return AVERROR_INVALIDDATA;
        index += consumed;

        ret = engine_nal(e, avctx, &e->nal, &idr_cleared);
        if (ret < 0)
            return ret;
    }
    return FFMIN(index, size);
}

/* The AVC1 sequence header: each unit walked on its own with 2-byte lengths and consumed whole. */
static int engine_parse_header(H264Engine *e, AVCodecContext *avctx)
{
    int off = 0;

    do {
        int left = e->header_size - off;
        int unit, ret;

        if (left < 2)
            return AVERROR_INVALIDDATA;
        unit = AV_RB16(e->header + off) + 2;
        ret = engine_walk(e, avctx, e->header + off, FFMIN(unit, left), 2);
        if (ret != unit)
            return ret < 0 ? ret : AVERROR_INVALIDDATA;
        off += unit;
    } while (e->header_size - off >= 3);

    e->header_parsed = 1;
    return 0;
}

/* Concealment of the picture's damaged parts, as the library does it for a frame picture. */
static void engine_conceal(H264Context *h)
{
#if CONFIG_ERROR_RESILIENCE
    H264SliceContext *sl = h->slice_ctx;
    int use_last_pic;

    if (FIELD_PICTURE(h) || !h->enable_er)
        return;
    use_last_pic = h->last_pic_for_ec.f->buf[0] && !sl->ref_count[0];
    ff_h264_set_erpic(&h->er.cur_pic, h->cur_pic_ptr);
    if (use_last_pic) {
        ff_h264_set_erpic(&h->er.last_pic, &h->last_pic_for_ec);
        sl->ref_list[0][0].parent = &h->last_pic_for_ec;
        memcpy(sl->ref_list[0][0].data, h->last_pic_for_ec.f->data, sizeof(sl->ref_list[0][0].data));
        memcpy(sl->ref_list[0][0].linesize, h->last_pic_for_ec.f->linesize,
               sizeof(sl->ref_list[0][0].linesize));
        sl->ref_list[0][0].reference = h->last_pic_for_ec.reference;
    } else if (sl->ref_count[0]) {
        ff_h264_set_erpic(&h->er.last_pic, sl->ref_list[0][0].parent);
    } else {
        ff_h264_set_erpic(&h->er.last_pic, NULL);
    }
    if (sl->ref_count[1])
        ff_h264_set_erpic(&h->er.next_pic, sl->ref_list[1][0].parent);
    ff_er_frame_end(&h->er);
    if (use_last_pic)
        memset(&sl->ref_list[0][0], 0, sizeof(sl->ref_list[0][0]));
#endif
}

static int engine_output(H264Context *h, H264Picture *pic, AVFrame *out, int *got_picture)
{
    int ret = ff_h264_engine_finalize_frame(h, out, pic, got_picture);
    if (ret < 0) {
        av_frame_unref(out);
        *got_picture = 0;
        return ret;
    }
    if (*got_picture)
        av_buffer_unref(&out->private_ref);
    return 0;
}

int ff_h264_engine_decode(AVCodecContext *avctx, AVFrame *out, int *got_picture,
                          const uint8_t *buf, int buf_size, int hurry_up)
{
    H264Engine *e = engine_of(avctx);
    H264Context *h;
    int ret, index;

    if (!e || !out || !got_picture || buf_size < 0 || (buf_size && !buf))
        return AVERROR(EINVAL);
    *got_picture = 0;
    h = avctx->priv_data;
    e->hurry_up = hurry_up;

    h->flags = avctx->flags;
    h->setup_finished = 0;
    h->nb_slice_ctx_queued = 0;
    ff_h264_unref_picture(h, &h->last_pic_for_ec);

    if (buf_size == 0) {
        /* Drain: an unfinished picture is not output. */
        if (h->current_slice)
            engine_abandon_picture(e, h);
        ret = ff_h264_engine_send_next_delayed_frame(h, out, got_picture);
        if (ret >= 0 && *got_picture)
            av_buffer_unref(&out->private_ref);
        emms_c();
        return ret < 0 ? ret : 0;
    }

    if ((ret = engine_reserve(e, FFMAX(buf_size, e->header_size))) < 0)
        return ret;
    memcpy(e->chunk, buf, buf_size);
    memset(e->chunk + buf_size, 0, ENGINE_PADDING);

    h->has_slice = 0;
    h->nal_unit_type = 0;

    if (e->is_avc && !e->header_parsed) {
        ret = engine_parse_header(e, avctx);
        if (ret < 0) {
            emms_c();
            return AVERROR_INVALIDDATA;
        }
        /* the header's units may have used the rbsp buffer: the chunk copy is intact */
    }

    index = engine_walk(e, avctx, e->chunk, buf_size, e->is_avc ? e->nal_length_size : 0);
    if (index < 0) {
        emms_c();
        return index;
    }

    /* Completion: the picture's last macroblock row is decoded. */
    if (h->has_slice && h->mb_height && h->mb_y >= h->mb_height && h->cur_pic_ptr && h->current_slice) {
        /* The interlaced flag tells how the picture was coded (fields or MBAFF); the library's
         * reading of picture-timing SEI (pic_struct, ct_type) is not taken over. */
        h->cur_pic_ptr->f->interlaced_frame = FIELD_OR_MBAFF_PICTURE(h);
        engine_conceal(h);
        ff_h264_field_end(h, &h->slice_ctx[0], 0);
        if (h->next_output_pic) {
            H264Picture *pic = h->next_output_pic;
            h->next_output_pic = NULL;
            ret = engine_output(h, pic, out, got_picture);
            if (ret < 0) {
                emms_c();
                return ret;
            }
        }
    }

    ff_h264_unref_picture(h, &h->last_pic_for_ec);
    emms_c();
    return index;
}

void ff_h264_engine_flush(AVCodecContext *avctx)
{
    H264Engine *e = engine_of(avctx);
    H264Context *h;

    if (!e)
        return;
    h = avctx->priv_data;
    /* The remaining slices of a picture the flush drops are refused until the next picture. */
    e->await_first_slice = h->current_slice != 0;

    avcodec_flush_buffers(avctx);

    engine_clear_coefficients(h);
    e->got_intra_slice = 0;
    e->next_ref_started = 0;
    e->last_ref_available = 0;
    for (int i = 0; i < h->nb_slice_ctx; i++) {
        memset(h->slice_ctx[i].ref_list, 0, sizeof(h->slice_ctx[i].ref_list));
        memset(h->slice_ctx[i].ref_cache, 0, sizeof(h->slice_ctx[i].ref_cache));
        h->slice_ctx[i].ref_count[0] = h->slice_ctx[i].ref_count[1] = 0;
    }
}

int ff_h264_engine_fill_pool(AVCodecContext *avctx, int keep_free)
{
    H264Context *h;
    int filled = 0, ret;

    if (!engine_of(avctx))
        return AVERROR(EINVAL);
    h = avctx->priv_data;
    /* Slots that only wait for the next picture start to be released count as free. */
    for (int i = 0; i < H264_MAX_PICTURE_COUNT; i++)
        if (h->DPB[i].f->buf[0] && !h->DPB[i].reference && &h->DPB[i] != h->cur_pic_ptr &&
            &h->DPB[i] != h->next_output_pic)
            ff_h264_unref_picture(h, &h->DPB[i]);
    for (int i = 0; i < H264_MAX_PICTURE_COUNT; i++) {
        H264Picture *pic = &h->DPB[i];
        if (pic->f->buf[0])
            continue;
        if (keep_free > 0) {
            keep_free--;
            continue;
        }
        pic->f->format = AV_PIX_FMT_YUV420P;
        pic->f->width = pic->f->height = 16;
        if ((ret = av_frame_get_buffer(pic->f, 0)) < 0)
            return ret;
        pic->tf.f = pic->f;
        pic->reference = DELAYED_PIC_REF;
        filled++;
    }
    return filled;
}
