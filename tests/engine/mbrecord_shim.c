#include "mbrecord_shim.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libavcodec/h264_engine_mbrecord.h"

#define CHECK(cond, what)      \
    do {                       \
        if (!(cond)) {         \
            *failed = (what);  \
            goto done;         \
        }                      \
    } while (0)

/* A parsed macroblock as ff_h264_decode_mb_cabac leaves it: which 4x4 luma blocks (bits in scan8
 * order) and chroma blocks (Cb bits 0-3, Cr 4-7) have counts and coefficients, whether the
 * Intra16x16 luma DC block is coded; chroma DC values come with the chroma bits of the pattern. */
typedef struct Parsed {
    int slice_type, lists, mb_type, cbp;
    int luma, chroma, luma_dc;
    int units;  /* the record's size that carries exactly this */
} Parsed;

static int all_bytes(const void *p, size_t n, unsigned char v)
{
    const unsigned char *b = p;
    for (size_t i = 0; i < n; i++)
        if (b[i] != v)
            return 0;
    return 1;
}

/* Whether the macroblock's own entries of two caches (rows 1 to 4, columns 4 to 7 of 8 entries of
 * `size` bytes) are equal. */
static int own_equal(const void *a, const void *b, size_t size)
{
    for (int r = 1; r <= 4; r++)
        if (memcmp((const uint8_t *)a + (4 + 8 * r) * size, (const uint8_t *)b + (4 + 8 * r) * size,
                   4 * size))
            return 0;
    return 1;
}

static int chroma_block(int b)
{
    return b < 4 ? 256 + 16 * b : 512 + 16 * (b - 4);
}

static void fill_parsed(H264SliceContext *sl, const Parsed *c)
{
    /* (the pattern of a skipped or I_PCM macroblock is a stale one: no coefficients) */
    const int chroma_dc = !IS_SKIP(c->mb_type) && !IS_INTRA_PCM(c->mb_type) && (c->cbp & 0x30);

    memset(sl->mb, 0, sizeof(sl->mb));
    memset(sl->mb_luma_dc, 0, sizeof(sl->mb_luma_dc));
    memset(sl->non_zero_count_cache, 0x55, sizeof(sl->non_zero_count_cache));
    sl->slice_type = c->slice_type;
    sl->list_count = c->lists;
    sl->mb_x = 7;
    sl->mb_y = 5;
    sl->mb_xy = 7 + 5 * 23;
    sl->qscale = 31;
    sl->chroma_qp[0] = 29;
    sl->chroma_qp[1] = 30;
    sl->cbp = c->cbp;
    sl->mb_field_decoding_flag = 1;
    sl->intra_pcm_ptr = (const uint8_t *)sl;
    sl->topleft_samples_available = 0xB37F;
    sl->topright_samples_available = 0x5EEA;
    sl->chroma_pred_mode = 2;
    sl->intra16x16_pred_mode = 3;
    for (int i = 0; i < 40; i++)
        sl->intra4x4_pred_mode_cache[i] = (int8_t)(i % 9);
    for (int i = 0; i < 16; i++) {
        sl->non_zero_count_cache[scan8[i]] = c->luma >> i & 1 ? 1 + i % 3 : 0;
        if (c->luma >> i & 1)
            for (int j = 0; j < 16; j++)
                sl->mb[16 * i + j] = (int16_t)(1000 + 16 * i + j);
    }
    for (int b = 0; b < 8; b++) {
        const int o = chroma_block(b);
        sl->non_zero_count_cache[scan8[b < 4 ? 16 + b : 28 + b]] = c->chroma >> b & 1 ? 2 : 0;
        if (c->chroma >> b & 1)
            for (int j = 1; j < 16; j++)
                sl->mb[o + j] = (int16_t)(-o - j);
        if (chroma_dc)
            sl->mb[o] = (int16_t)(500 + b);
    }
    sl->non_zero_count_cache[scan8[LUMA_DC_BLOCK_INDEX]] = c->luma_dc;
    sl->non_zero_count_cache[scan8[CHROMA_DC_BLOCK_INDEX]] = chroma_dc;
    sl->non_zero_count_cache[scan8[CHROMA_DC_BLOCK_INDEX + 1]] = chroma_dc;
    for (int i = 0; i < 16; i++)
        sl->mb_luma_dc[0][i] = (int16_t)(c->luma_dc ? 100 + i : 0);
    /* Motion: a vector per 4x4 block, a reference per 8x8 quarter. */
    for (int l = 0; l < 2; l++)
        for (int i = 0; i < 16; i++) {
            sl->mv_cache[l][scan8[i]][0] = (int16_t)(100 * l + i);
            sl->mv_cache[l][scan8[i]][1] = (int16_t)(-i);
            sl->ref_cache[l][scan8[i]] = (int8_t)(4 * l + i / 4);
        }
    for (int q = 0; q < 4; q++)
        sl->sub_mb_type[q] = (uint16_t)(0x1008 << q);
}

/* A reconstructing context as ff_h264_hl_decode_mb leaves it: coefficients clear, the rest
 * marked. */
static void clear_target(H264SliceContext *sl, int slice_type, int lists)
{
    memset(sl->mb, 0, sizeof(sl->mb));
    memset(sl->mb_luma_dc, 0, sizeof(sl->mb_luma_dc));
    memset(sl->mv_cache, 0x77, sizeof(sl->mv_cache));
    memset(sl->ref_cache, 0x77, sizeof(sl->ref_cache));
    memset(sl->non_zero_count_cache, 0x77, sizeof(sl->non_zero_count_cache));
    memset(sl->intra4x4_pred_mode_cache, 0x77, sizeof(sl->intra4x4_pred_mode_cache));
    sl->cbp = 0x77;
    sl->slice_type = slice_type;
    sl->list_count = lists;
    sl->mb_x = sl->mb_y = sl->mb_xy = -1;
}

static const int nnz_read[] = { 0, 40, 80, 4 + 6 * 8, 5 + 6 * 8, 4 + 7 * 8, 5 + 7 * 8,
                                4 + 11 * 8, 5 + 11 * 8, 4 + 12 * 8, 5 + 12 * 8 };

/* What reconstruction reads of `got` is what the parser left in `want` (before the save). */
static const char *compare(const H264SliceContext *want, const H264SliceContext *got, const Parsed *c)
{
    const int intra = IS_INTRA(c->mb_type), skip = IS_SKIP(c->mb_type);
    const int inter = !intra && c->slice_type != AV_PICTURE_TYPE_I &&
                      c->slice_type != AV_PICTURE_TYPE_SI;

    if (got->mb_x != 7 || got->mb_y != 5 || got->mb_xy != 7 + 5 * 23)
        return "the position travels";
    if (got->qscale != 31 || got->chroma_qp[0] != 29 || got->chroma_qp[1] != 30 ||
        got->mb_field_decoding_flag != 1 || got->cbp != (skip ? 0 : c->cbp))
        return "the quantisers, the field flag and the pattern travel (0 for a skipped macroblock)";
    if (memcmp(got->mb, want->mb, sizeof(got->mb)))
        return "every coefficient travels, and nothing else is written";
    if (c->luma_dc && memcmp(got->mb_luma_dc[0], want->mb_luma_dc[0], sizeof(got->mb_luma_dc[0])))
        return "the Intra16x16 luma DC travels";
    if (intra && (got->topleft_samples_available != 0xB37F ||
                  got->topright_samples_available != 0x5EEA || got->chroma_pred_mode != 2 ||
                  got->intra16x16_pred_mode != 3))
        return "the intra fields travel";
    if (IS_INTRA_PCM(c->mb_type) && got->intra_pcm_ptr != want->intra_pcm_ptr)
        return "the I_PCM pointer travels";
    if (IS_INTRA4x4(c->mb_type) &&
        !own_equal(got->intra4x4_pred_mode_cache, want->intra4x4_pred_mode_cache, 1))
        return "the intra 4x4/8x8 modes travel";
    if (!IS_INTRA_PCM(c->mb_type) && (intra || (c->cbp && !skip))) {
        if (!own_equal(got->non_zero_count_cache, want->non_zero_count_cache, 1))
            return "the luma counts travel";
        for (size_t i = 0; i < sizeof(nnz_read) / sizeof(nnz_read[0]); i++)
            if (got->non_zero_count_cache[nnz_read[i]] != want->non_zero_count_cache[nnz_read[i]])
                return "the chroma counts and the DC flags travel";
        if (got->non_zero_count_cache[3 + 8] != 0x77)
            return "the neighbours' counts stay";
    }
    for (int l = 0; l < 2; l++) {
        const int used = inter && l < c->lists && USES_LIST(c->mb_type, l);
        if (!used) {
            if (!all_bytes(got->mv_cache[l], sizeof(got->mv_cache[l]), 0x77) ||
                !all_bytes(got->ref_cache[l], sizeof(got->ref_cache[l]), 0x77))
                return "the motion of a list the macroblock does not use stays untouched";
        } else if (IS_16X16(c->mb_type)) {
            if (memcmp(got->mv_cache[l][scan8[0]], want->mv_cache[l][scan8[0]], 4) ||
                got->ref_cache[l][scan8[0]] != want->ref_cache[l][scan8[0]])
                return "a 16x16 macroblock's vector and reference travel";
        } else if (!own_equal(got->mv_cache[l], want->mv_cache[l], 4) ||
                   !own_equal(got->ref_cache[l], want->ref_cache[l], 1) ||
                   memcmp(got->sub_mb_type, want->sub_mb_type, sizeof(got->sub_mb_type))) {
            return "a partitioned macroblock's vectors, references and sub-types travel";
        }
    }
    return NULL;
}

#define P0L0 MB_TYPE_P0L0
#define L0L1 MB_TYPE_L0L1
static const Parsed cases[] = {
    /* The header's first unit alone: skipped (the context's pattern is the previous
     * macroblock's), uncoded 16x16, one list or the other, SP like P, I_PCM. */
    { AV_PICTURE_TYPE_P,  1, MB_TYPE_SKIP | MB_TYPE_16x16 | P0L0, 0x2F, 0, 0, 0, 1 },
    { AV_PICTURE_TYPE_B,  2, MB_TYPE_16x16 | MB_TYPE_P0L1, 0x00, 0, 0, 0, 1 },
    { AV_PICTURE_TYPE_SP, 1, MB_TYPE_16x16 | P0L0, 0x00, 0, 0, 0, 1 },
    { AV_PICTURE_TYPE_I,  1, MB_TYPE_INTRA_PCM, 0x2F, 0, 0, 0, 1 },
    /* Coded 4x4 blocks only; whole 8x8 blocks with the 8x8 transform (and chroma DC alone). */
    { AV_PICTURE_TYPE_P,  1, MB_TYPE_16x16 | P0L0, 0x05, 0x0305, 0, 0, 2 + 4 },
    { AV_PICTURE_TYPE_P,  1, MB_TYPE_16x16 | P0L0 | MB_TYPE_8x8DCT, 0x1A, 0xF0F0, 0, 0, 2 + 1 + 8 },
    /* Partitions: the vectors of each list in use (and no counts without coefficients). */
    { AV_PICTURE_TYPE_P,  1, MB_TYPE_16x8 | P0L0 | MB_TYPE_P1L0, 0x00, 0, 0, 0, 1 + 2 },
    { AV_PICTURE_TYPE_B,  2, MB_TYPE_SKIP | MB_TYPE_DIRECT2 | MB_TYPE_8x8 | L0L1, 0x2F, 0, 0, 0, 1 + 4 },
    /* The largest inter record: both lists partitioned, every block coded. */
    { AV_PICTURE_TYPE_B,  2, MB_TYPE_8x8 | L0L1, 0x2F, 0xFFFF, 0xFF, 0, 2 + 4 + 1 + 16 + 8 },
    /* Intra: the modes (sharing a unit with chroma DC), the luma DC, 4x4 and 8x8 blocks. */
    { AV_PICTURE_TYPE_P,  1, MB_TYPE_INTRA4x4, 0x0F, 0xFFFF, 0, 0, 2 + 1 + 16 },
    { AV_PICTURE_TYPE_SI, 1, MB_TYPE_INTRA4x4, 0x2F, 0x8001, 0x81, 0, 2 + 1 + 2 + 2 },
    { AV_PICTURE_TYPE_I,  1, MB_TYPE_INTRA4x4 | MB_TYPE_8x8DCT, 0x01, 0x000F, 0, 0, 2 + 1 + 4 },
    { AV_PICTURE_TYPE_I,  1, MB_TYPE_INTRA16x16, 0x00, 0, 0, 1, 2 + 1 },
    { AV_PICTURE_TYPE_I,  1, MB_TYPE_INTRA16x16, 0x00, 0, 0, 0, 2 },
    { AV_PICTURE_TYPE_I,  1, MB_TYPE_INTRA16x16, 0x1F, 0x00F0, 0, 1, 2 + 1 + 1 + 4 },
    { AV_PICTURE_TYPE_I,  1, MB_TYPE_INTRA16x16, 0x2F, 0xFFFF, 0xFF, 1, 2 + 1 + 1 + 16 + 8 },
};
#define NCASES ((int)(sizeof(cases) / sizeof(cases[0])))

/* aligned_alloc takes whole multiples of the alignment. */
static void *alloc_lines(size_t size)
{
    return aligned_alloc(64, (size + 63) & ~(size_t)63);
}

int vt_mbrecord_checks(const char **failed)
{
    static char what[160];
    H264SliceContext *a = alloc_lines(sizeof(*a));
    H264SliceContext *b = alloc_lines(sizeof(*b));
    H264SliceContext *want = alloc_lines(NCASES * sizeof(*want));
    uint8_t *batch = alloc_lines(NCASES * MB_RECORD_MAX_SIZE);
    const MbRecord *rec;
    MbRecord *next;
    int ok = 0;

    *failed = "out of memory";
    if (!a || !b || !want || !batch)
        goto done;
    memset(a, 0, sizeof(*a));
    memset(b, 0, sizeof(*b));

    /* Every case saved back to back into one batch, then restored in order into one context, as
     * the two sides of a pass do: each record has the size of what it carries and leaves the parse
     * side's coefficients clear. */
    next = (MbRecord *)batch;
    for (int t = 0; t < NCASES; t++) {
        MbRecord *at = next;
        fill_parsed(a, &cases[t]);
        memcpy(&want[t], a, sizeof(*a));
        next = ff_h264_engine_save_mb_record(a, at, cases[t].mb_type);
        snprintf(what, sizeof(what), "case %d: the record takes %d units (expected %d)", t,
                 (int)((uint8_t *)next - (uint8_t *)at) / MB_RECORD_UNIT, cases[t].units);
        CHECK((uint8_t *)next - (uint8_t *)at == cases[t].units * MB_RECORD_UNIT &&
              at->units == cases[t].units, what);
        CHECK(cases[t].units * MB_RECORD_UNIT <= MB_RECORD_MAX_SIZE, "a record fits its bound");
        snprintf(what, sizeof(what), "case %d: the parse side's coefficients are clear after the save", t);
        CHECK(all_bytes(a->mb, sizeof(a->mb), 0), what);
        snprintf(what, sizeof(what), "case %d: the parse side's luma DC block stays (the parser clears it)", t);
        CHECK(!memcmp(a->mb_luma_dc, want[t].mb_luma_dc, sizeof(a->mb_luma_dc)), what);
    }
    rec = (const MbRecord *)batch;
    for (int t = 0; t < NCASES; t++) {
        const char *wrong;
        clear_target(b, cases[t].slice_type, cases[t].lists);
        CHECK(ff_h264_engine_restore_mb_record(b, rec) == b, "restore returns its context");
        wrong = compare(&want[t], b, &cases[t]);
        if (wrong) {
            snprintf(what, sizeof(what), "case %d: %s", t, wrong);
            CHECK(0, what);
        }
        rec = ff_h264_engine_next_mb_record(rec);
    }
    CHECK((const uint8_t *)rec == (const uint8_t *)next, "the records follow each other");

    /* The clone: weights only when the slice uses them, the slice type always. */
    memset(&b->pwt, 0, sizeof(b->pwt));
    b->pwt.use_weight = 1;
    b->pwt.luma_weight[3][0][0] = 77;
    a->slice_type = AV_PICTURE_TYPE_B;
    a->pwt.use_weight = 0;
    a->pwt.luma_weight[3][0][0] = 11;
    a->list_count = 2;
    a->ref_list[1][47].poc = 9;
    ff_h264_engine_clone_slice(b, a);
    CHECK(b->slice_type == AV_PICTURE_TYPE_B && b->list_count == 2, "slice type and lists counted");
    CHECK(b->ref_list[1][47].poc == 9, "the MBAFF field references are copied");
    CHECK(b->pwt.use_weight == 0 && b->pwt.luma_weight[3][0][0] == 77,
          "without weights the destination's tables stay");
    a->pwt.use_weight = 2;
    a->pwt.implicit_weight[47][47][1] = 40;
    ff_h264_engine_clone_slice(b, a);
    CHECK(b->pwt.use_weight == 2 && b->pwt.luma_weight[3][0][0] == 11 &&
          b->pwt.implicit_weight[47][47][1] == 40, "with weights the tables are copied");
    ok = 1;

done:
    free(a);
    free(b);
    free(want);
    free(batch);
    return ok ? 0 : -1;
}
