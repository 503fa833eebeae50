/*
 * The macroblock record (save on the parse side, restore on the reconstruct side) and the slice
 * clone that gives the reconstructing context its slice-level state.
 */
#include <string.h>

#include "libavutil/intreadwrite.h"

#include "h264_engine_mbrecord.h"

_Static_assert(sizeof(MbRecord) == 2 * MB_RECORD_UNIT, "the header is two units");
_Static_assert(offsetof(MbRecord, nnz) == MB_RECORD_UNIT, "the counts are the header's second unit");
_Static_assert(MB_RECORD_MAX_SIZE / MB_RECORD_UNIT <= UINT8_MAX, "MbRecord.units holds any size");

/* Luma and chroma 4x4 blocks, 8x8 blocks, the chroma DC values in the small unit. */
#define BLOCK4_BYTES (16 * sizeof(int16_t))
#define BLOCK8_BYTES (64 * sizeof(int16_t))
#define MODES_BYTES  16

/* The macroblock's own entries of a cache with 8 entries of `size` bytes per row (scan8 rows 1 to
 * 4, columns 4 to 7), to or from 16 packed entries. */
static av_always_inline void pack_own(void *packed, const void *cache, size_t size)
{
    for (int r = 0; r < 4; r++)
        memcpy((uint8_t *)packed + 4 * size * r, (const uint8_t *)cache + (4 + 8 * (r + 1)) * size,
               4 * size);
}

static av_always_inline void unpack_own(void *cache, const void *packed, size_t size)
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

/* Bit i set for each luma block i (scan8 order, the order of the coefficient block) whose count is
 * not 0; with the 8x8 transform only the first block of each 8x8 (the parser gives all four
 * entries the 8x8 block's count). */
static int coded_luma(const uint8_t *nnz_cache, int dct8x8)
{
    int mask = 0;

    if (dct8x8) {
        for (int i = 0; i < 16; i += 4)
            mask |= (nnz_cache[scan8[i]] != 0) << i;
    } else {
        for (int i = 0; i < 16; i++)
            mask |= (nnz_cache[scan8[i]] != 0) << i;
    }
    return mask;
}

/* Bit k for Cb block 16 + k, bit 4 + k for Cr block 32 + k, when its count of AC coefficients is
 * not 0. */
static int coded_chroma(const uint8_t *nnz_cache)
{
    int mask = 0;

    for (int k = 0; k < 4; k++)
        mask |= (nnz_cache[scan8[16 + k]] != 0) << k | (nnz_cache[scan8[32 + k]] != 0) << (4 + k);
    return mask;
}

/* The offset in H264SliceContext.mb of chroma block bit `b` of a chroma mask. */
static av_always_inline int chroma_block(int b)
{
    return b < 4 ? MB_RECORD_CB_OFFSET + 16 * b : MB_RECORD_CR_OFFSET + 16 * (b - 4);
}

MbRecord *ff_h264_engine_save_mb_record(H264SliceContext *sl, MbRecord *rec, int mb_type)
{
    int16_t *mb = sl->mb;
    const int intra = IS_INTRA(mb_type), pcm = IS_INTRA_PCM(mb_type);
    /* A skipped macroblock has no coefficients; the parser leaves the previous macroblock's
     * pattern in the context (and writes 0 into the table). */
    const int cbp = IS_SKIP(mb_type) ? 0 : sl->cbp & 0x3F;
    /* Reconstruction reads the counts of an intra macroblock (but I_PCM) and of one with
     * coefficients. */
    const int counts = !pcm && (cbp || intra);
    uint8_t *p = (uint8_t *)rec + (counts ? 2 : 1) * MB_RECORD_UNIT;
    int parts = 0, luma = 0, chroma = 0;

    rec->mb_xy = sl->mb_xy;
    rec->mb_x = sl->mb_x;
    rec->mb_y = sl->mb_y;
    rec->cbp = cbp;
    rec->qscale = sl->qscale;
    rec->chroma_qp[0] = sl->chroma_qp[0];
    rec->chroma_qp[1] = sl->chroma_qp[1];
    rec->mb_field_decoding_flag = sl->mb_field_decoding_flag;

    if (intra) {
        parts |= MB_RECORD_INTRA;
        rec->u.intra.intra_pcm_ptr = sl->intra_pcm_ptr;
        rec->u.intra.topleft_samples_available = sl->topleft_samples_available;
        rec->u.intra.topright_samples_available = sl->topright_samples_available;
        rec->u.intra.chroma_pred_mode = sl->chroma_pred_mode;
        rec->u.intra.intra16x16_pred_mode = sl->intra16x16_pred_mode;
    } else if (sl->slice_type != AV_PICTURE_TYPE_I && sl->slice_type != AV_PICTURE_TYPE_SI) {
        /* Motion of the lists the macroblock uses (its type names every list a partition uses). */
        const int lists = sl->list_count > 1 ? 2 : 1;
        for (int l = 0; l < lists; l++)
            if (USES_LIST(mb_type, l))
                parts |= MB_RECORD_MOTION0 << l;
        if (IS_16X16(mb_type)) {
            for (int l = 0; l < 2; l++)
                if (parts & MB_RECORD_MOTION0 << l) {
                    AV_COPY32(rec->u.whole.mv[l], sl->mv_cache[l][scan8[0]]);
                    rec->u.whole.ref[l] = sl->ref_cache[l][scan8[0]];
                }
        } else {
            parts |= MB_RECORD_PARTITIONED;
            AV_COPY64(rec->u.part.sub_mb_type, sl->sub_mb_type);
            for (int l = 0; l < 2; l++)
                if (parts & MB_RECORD_MOTION0 << l) {
                    for (int q = 0; q < 4; q++)
                        rec->u.part.ref[l][q] = sl->ref_cache[l][scan8[4 * q]];
                    pack_own(p, sl->mv_cache[l], sizeof(sl->mv_cache[l][0]));
                    p += 16 * sizeof(sl->mv_cache[l][0]);
                }
        }
    }

    if (counts) {
        parts |= MB_RECORD_COUNTS;
        pack_nnz(rec->nnz, sl->non_zero_count_cache);
    }

    /* The small unit: the intra modes and the chroma DC values share it. */
    if (IS_INTRA4x4(mb_type)) {
        parts |= MB_RECORD_MODES;
        pack_own(p, sl->intra4x4_pred_mode_cache, 1);
    }
    if (!pcm && (cbp & 0x30)) {
        /* The first coefficient of each chroma block (AC blocks travel whole after it). */
        int16_t *dc = (int16_t *)(p + MODES_BYTES);
        parts |= MB_RECORD_CHROMA_DC;
        for (int k = 0; k < 8; k++)
            dc[k] = mb[chroma_block(k)];
    }
    if (parts & (MB_RECORD_MODES | MB_RECORD_CHROMA_DC))
        p += MB_RECORD_UNIT;

    if (!pcm) {
        /* The parser clears the luma DC block itself before it decodes one. */
        if (IS_INTRA16x16(mb_type) && sl->non_zero_count_cache[scan8[LUMA_DC_BLOCK_INDEX]]) {
            parts |= MB_RECORD_LUMA_DC;
            memcpy(p, sl->mb_luma_dc[0], BLOCK4_BYTES);
            p += MB_RECORD_UNIT;
        }
        if (cbp & 15) {
            if (IS_8x8DCT(mb_type)) {
                parts |= MB_RECORD_8x8DCT;
                luma = coded_luma(sl->non_zero_count_cache, 1);
                for (int i = 0; i < 16; i += 4)
                    if (luma & 1 << i) {
                        memcpy(p, mb + 16 * i, BLOCK8_BYTES);
                        memset(mb + 16 * i, 0, BLOCK8_BYTES);
                        p += BLOCK8_BYTES;
                    }
            } else {
                luma = coded_luma(sl->non_zero_count_cache, 0);
                for (int m = luma; m; m &= m - 1) {
                    const int i = ff_ctz(m);
                    memcpy(p, mb + 16 * i, BLOCK4_BYTES);
                    memset(mb + 16 * i, 0, BLOCK4_BYTES);
                    p += BLOCK4_BYTES;
                }
            }
        }
        if (cbp & 0x20) {
            chroma = coded_chroma(sl->non_zero_count_cache);
            for (int m = chroma; m; m &= m - 1) {
                const int o = chroma_block(ff_ctz(m));
                memcpy(p, mb + o, BLOCK4_BYTES);
                memset(mb + o, 0, BLOCK4_BYTES);
                p += BLOCK4_BYTES;
            }
        }
        if (parts & MB_RECORD_CHROMA_DC)
            for (int k = 0; k < 8; k++)
                mb[chroma_block(k)] = 0;
    }

    rec->parts = parts;
    if (counts) {
        rec->luma_coded = luma;
        rec->chroma_coded = chroma;
    }
    rec->units = (p - (uint8_t *)rec) / MB_RECORD_UNIT;
    return (MbRecord *)p;
}

H264SliceContext *ff_h264_engine_restore_mb_record(H264SliceContext *sl, const MbRecord *rec)
{
    const int parts = rec->parts;
    const uint8_t *p = (const uint8_t *)rec + (parts & MB_RECORD_COUNTS ? 2 : 1) * MB_RECORD_UNIT;
    int16_t *mb = sl->mb;
    const int16_t *chroma_dc;

    sl->mb_xy = rec->mb_xy;
    sl->mb_x = rec->mb_x;
    sl->mb_y = rec->mb_y;
    sl->cbp = rec->cbp;
    sl->qscale = rec->qscale;
    sl->chroma_qp[0] = rec->chroma_qp[0];
    sl->chroma_qp[1] = rec->chroma_qp[1];
    sl->mb_field_decoding_flag = rec->mb_field_decoding_flag;

    if (parts & MB_RECORD_INTRA) {
        sl->intra_pcm_ptr = rec->u.intra.intra_pcm_ptr;
        sl->topleft_samples_available = rec->u.intra.topleft_samples_available;
        sl->topright_samples_available = rec->u.intra.topright_samples_available;
        sl->chroma_pred_mode = rec->u.intra.chroma_pred_mode;
        sl->intra16x16_pred_mode = rec->u.intra.intra16x16_pred_mode;
    } else if (!(parts & MB_RECORD_PARTITIONED)) {
        for (int l = 0; l < 2; l++)
            if (parts & MB_RECORD_MOTION0 << l) {
                AV_COPY32(sl->mv_cache[l][scan8[0]], rec->u.whole.mv[l]);
                sl->ref_cache[l][scan8[0]] = rec->u.whole.ref[l];
            }
    } else {
        AV_COPY64(sl->sub_mb_type, rec->u.part.sub_mb_type);
        for (int l = 0; l < 2; l++)
            if (parts & MB_RECORD_MOTION0 << l) {
                /* Each reference fills its 8x8 quarter: rows 1 and 2 hold quarters 0 and 1,
                 * rows 3 and 4 quarters 2 and 3. */
                const int8_t *ref = rec->u.part.ref[l];
                const uint32_t top = 0x0101 * (uint8_t)ref[0] | 0x01010000u * (uint8_t)ref[1];
                const uint32_t bottom = 0x0101 * (uint8_t)ref[2] | 0x01010000u * (uint8_t)ref[3];
                int8_t *cache = sl->ref_cache[l];
                AV_WN32A(cache + scan8[0], top);
                AV_WN32A(cache + scan8[0] + 8, top);
                AV_WN32A(cache + scan8[8], bottom);
                AV_WN32A(cache + scan8[8] + 8, bottom);
                unpack_own(sl->mv_cache[l], p, sizeof(sl->mv_cache[l][0]));
                p += 16 * sizeof(sl->mv_cache[l][0]);
            }
    }

    if (parts & MB_RECORD_COUNTS)
        unpack_nnz(sl->non_zero_count_cache, rec->nnz);

    if (parts & MB_RECORD_MODES)
        unpack_own(sl->intra4x4_pred_mode_cache, p, 1);
    /* (written after the AC blocks, which travel whole) */
    chroma_dc = (const int16_t *)(p + MODES_BYTES);
    if (parts & (MB_RECORD_MODES | MB_RECORD_CHROMA_DC))
        p += MB_RECORD_UNIT;

    if (parts & MB_RECORD_LUMA_DC) {
        memcpy(sl->mb_luma_dc[0], p, BLOCK4_BYTES);
        p += MB_RECORD_UNIT;
    }
    /* Coefficient blocks come only with the counts (the header's second unit, which names them). */
    if (parts & MB_RECORD_COUNTS) {
        if (parts & MB_RECORD_8x8DCT) {
            for (int i = 0; i < 16; i += 4)
                if (rec->luma_coded & 1 << i) {
                    memcpy(mb + 16 * i, p, BLOCK8_BYTES);
                    p += BLOCK8_BYTES;
                }
        } else {
            for (int m = rec->luma_coded; m; m &= m - 1) {
                memcpy(mb + 16 * ff_ctz(m), p, BLOCK4_BYTES);
                p += BLOCK4_BYTES;
            }
        }
        for (int m = rec->chroma_coded; m; m &= m - 1) {
            memcpy(mb + chroma_block(ff_ctz(m)), p, BLOCK4_BYTES);
            p += BLOCK4_BYTES;
        }
    }
    if (parts & MB_RECORD_CHROMA_DC)
        for (int k = 0; k < 8; k++)
            mb[chroma_block(k)] = chroma_dc[k];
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
