/*
 * The macroblock record (save on the parse side, restore on the reconstruct side) and the slice
 * clone that gives the reconstructing context its slice-level state.
 */
#include <string.h>

#include "h264_engine_mbrecord.h"

/* The parts of a parsed macroblock that hold something: coefficient ranges from the macroblock
 * type and the coded block pattern (whose low six bits the parser sets for every coded
 * macroblock), motion for inter macroblocks of slices with motion, one set per list in use, the
 * prediction modes for intra 4x4/8x8 macroblocks. */
static int saved_parts(const H264SliceContext *sl, int mb_type)
{
    int parts = 0;

    if (!IS_SKIP(mb_type) && !IS_INTRA_PCM(mb_type)) {
        if (IS_INTRA16x16(mb_type))
            parts = MB_RECORD_LUMA_DC | (sl->cbp & 15 ? MB_RECORD_LUMA_ALL : 0);
        else
            parts = sl->cbp & MB_RECORD_LUMA_ALL;
        if (sl->cbp & 0x30)
            parts |= MB_RECORD_CHROMA;
        if (IS_INTRA4x4(mb_type))
            parts |= MB_RECORD_INTRA4x4;
    }
    if (!IS_INTRA(mb_type) && sl->slice_type != AV_PICTURE_TYPE_I &&
        sl->slice_type != AV_PICTURE_TYPE_SI)
        parts |= sl->list_count > 1 ? MB_RECORD_MOTION0 | MB_RECORD_MOTION1 : MB_RECORD_MOTION0;
    return parts;
}

/* Copies the luma 8x8 blocks named in `parts` from `src` to `dst` (runs of neighbouring blocks in
 * one copy); with `clear`, clears them in `src` afterwards. */
static void copy_luma(int16_t *dst, const int16_t *src, int parts, int clear)
{
    int i = 0;

    parts &= MB_RECORD_LUMA_ALL;
    while (parts) {
        int n;
        while (!(parts & 1)) {
            parts >>= 1;
            i++;
        }
        for (n = 0; parts & 1; n++)
            parts >>= 1;
        memcpy(dst + 64 * i, src + 64 * i, 64 * n * sizeof(*dst));
        if (clear)
            memset((int16_t *)src + 64 * i, 0, 64 * n * sizeof(*src));
        i += n;
    }
}

/* The macroblock's own entries of a cache with 8 entries of `size` bytes per row (scan8 rows 1 to
 * 4, columns 4 to 7), to or from 16 packed entries. */
static void pack_own(void *packed, const void *cache, size_t size)
{
    for (int r = 0; r < 4; r++)
        memcpy((uint8_t *)packed + 4 * size * r, (const uint8_t *)cache + (4 + 8 * (r + 1)) * size,
               4 * size);
}

static void unpack_own(void *cache, const void *packed, size_t size)
{
    for (int r = 0; r < 4; r++)
        memcpy((uint8_t *)cache + (4 + 8 * (r + 1)) * size, (const uint8_t *)packed + 4 * size * r,
               4 * size);
}

/* Count cache entries beyond the luma ones: Cb rows 6 and 7, Cr rows 11 and 12 (columns 4 and 5),
 * and the luma, Cb and Cr DC flags. */
static const uint8_t nnz_chroma_rows[4] = { 4 + 6 * 8, 4 + 7 * 8, 4 + 11 * 8, 4 + 12 * 8 };
static const uint8_t nnz_dc[MB_RECORD_NNZ_DC] = { 0, 5 * 8, 10 * 8 };

static void pack_nnz(uint8_t *packed, const uint8_t *cache)
{
    pack_own(packed, cache, 1);
    packed += MB_RECORD_NNZ_LUMA;
    for (int r = 0; r < 4; r++)
        memcpy(packed + 2 * r, cache + nnz_chroma_rows[r], 2);
    packed += MB_RECORD_NNZ_CHROMA;
    for (int i = 0; i < MB_RECORD_NNZ_DC; i++)
        packed[i] = cache[nnz_dc[i]];
}

static void unpack_nnz(uint8_t *cache, const uint8_t *packed)
{
    unpack_own(cache, packed, 1);
    packed += MB_RECORD_NNZ_LUMA;
    for (int r = 0; r < 4; r++)
        memcpy(cache + nnz_chroma_rows[r], packed + 2 * r, 2);
    packed += MB_RECORD_NNZ_CHROMA;
    for (int i = 0; i < MB_RECORD_NNZ_DC; i++)
        cache[nnz_dc[i]] = packed[i];
}

void ff_h264_engine_save_mb_record(H264SliceContext *sl, MbRecord *rec, int mb_type)
{
    const int parts = saved_parts(sl, mb_type);

    rec->intra_pcm_ptr = sl->intra_pcm_ptr;
    rec->mb_xy = sl->mb_xy;
    rec->mb_x = sl->mb_x;
    rec->mb_y = sl->mb_y;
    rec->saved = parts;
    rec->cbp = sl->cbp;
    rec->topleft_samples_available = sl->topleft_samples_available;
    rec->topright_samples_available = sl->topright_samples_available;
    rec->qscale = sl->qscale;
    rec->chroma_qp[0] = sl->chroma_qp[0];
    rec->chroma_qp[1] = sl->chroma_qp[1];
    rec->chroma_pred_mode = sl->chroma_pred_mode;
    rec->intra16x16_pred_mode = sl->intra16x16_pred_mode;
    rec->mb_field_decoding_flag = sl->mb_field_decoding_flag;
    rec->mb_mbaff = sl->mb_mbaff;
    pack_nnz(rec->nnz, sl->non_zero_count_cache);

    if (parts & MB_RECORD_INTRA4x4)
        pack_own(rec->intra4x4_pred_mode_cache, sl->intra4x4_pred_mode_cache, 1);
    /* The parser clears the luma DC block itself before it decodes one. */
    if (parts & MB_RECORD_LUMA_DC)
        memcpy(rec->mb_luma_dc, sl->mb_luma_dc[0], sizeof(rec->mb_luma_dc));
    copy_luma(rec->luma, sl->mb, parts, 1);
    if (parts & MB_RECORD_CHROMA) {
        memcpy(rec->cb, sl->mb + MB_RECORD_CB_OFFSET, sizeof(rec->cb));
        memcpy(rec->cr, sl->mb + MB_RECORD_CR_OFFSET, sizeof(rec->cr));
        memset(sl->mb + MB_RECORD_CB_OFFSET, 0, sizeof(rec->cb));
        memset(sl->mb + MB_RECORD_CR_OFFSET, 0, sizeof(rec->cr));
    }
    if (parts & (MB_RECORD_MOTION0 | MB_RECORD_MOTION1)) {
        const int lists = parts & MB_RECORD_MOTION1 ? 2 : 1;
        memcpy(rec->sub_mb_type, sl->sub_mb_type, sizeof(rec->sub_mb_type));
        for (int l = 0; l < lists; l++) {
            pack_own(rec->mv_cache[l], sl->mv_cache[l], sizeof(sl->mv_cache[l][0]));
            pack_own(rec->ref_cache[l], sl->ref_cache[l], 1);
        }
    }
}

H264SliceContext *ff_h264_engine_restore_mb_record(H264SliceContext *sl, const MbRecord *rec)
{
    const int parts = rec->saved;

    sl->intra_pcm_ptr = rec->intra_pcm_ptr;
    sl->mb_xy = rec->mb_xy;
    sl->mb_x = rec->mb_x;
    sl->mb_y = rec->mb_y;
    sl->cbp = rec->cbp;
    sl->topleft_samples_available = rec->topleft_samples_available;
    sl->topright_samples_available = rec->topright_samples_available;
    sl->qscale = rec->qscale;
    sl->chroma_qp[0] = rec->chroma_qp[0];
    sl->chroma_qp[1] = rec->chroma_qp[1];
    sl->chroma_pred_mode = rec->chroma_pred_mode;
    sl->intra16x16_pred_mode = rec->intra16x16_pred_mode;
    sl->mb_field_decoding_flag = rec->mb_field_decoding_flag;
    sl->mb_mbaff = rec->mb_mbaff;
    unpack_nnz(sl->non_zero_count_cache, rec->nnz);

    if (parts & MB_RECORD_INTRA4x4)
        unpack_own(sl->intra4x4_pred_mode_cache, rec->intra4x4_pred_mode_cache, 1);
    if (parts & MB_RECORD_LUMA_DC)
        memcpy(sl->mb_luma_dc[0], rec->mb_luma_dc, sizeof(rec->mb_luma_dc));
    copy_luma(sl->mb, rec->luma, parts, 0);
    if (parts & MB_RECORD_CHROMA) {
        memcpy(sl->mb + MB_RECORD_CB_OFFSET, rec->cb, sizeof(rec->cb));
        memcpy(sl->mb + MB_RECORD_CR_OFFSET, rec->cr, sizeof(rec->cr));
    }
    if (parts & (MB_RECORD_MOTION0 | MB_RECORD_MOTION1)) {
        const int lists = parts & MB_RECORD_MOTION1 ? 2 : 1;
        memcpy(sl->sub_mb_type, rec->sub_mb_type, sizeof(rec->sub_mb_type));
        for (int l = 0; l < lists; l++) {
            unpack_own(sl->mv_cache[l], rec->mv_cache[l], sizeof(sl->mv_cache[l][0]));
            unpack_own(sl->ref_cache[l], rec->ref_cache[l], 1);
        }
    }
    return sl;
}

/* What ff_h264_hl_decode_mb reads of the slice. The rest stays behind: the slice number, the
 * filter offsets, the reference counts and the picture structure are read only by the parser and
 * the loop filter. The slice type stays so that both contexts name the same slice. */
void ff_h264_engine_clone_slice(H264SliceContext *dst, const H264SliceContext *src)
{
    dst->slice_type = src->slice_type;
    dst->list_count = src->list_count;
    /* entries 16 to 47 are the field references of MBAFF frames */
    memcpy(dst->ref_list, src->ref_list, sizeof(dst->ref_list));
    if (src->pwt.use_weight)
        dst->pwt = src->pwt;
    else
        dst->pwt.use_weight = 0;
    /* 0 with the loop filter off: the reconstruction then keeps no borders for it */
    dst->deblocking_filter = src->deblocking_filter;
    dst->linesize = src->linesize;
    dst->uvlinesize = src->uvlinesize;
    dst->is_complex = src->is_complex;
}
