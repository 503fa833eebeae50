#include "mbrecord_shim.h"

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

static int all_bytes(const void *p, size_t n, unsigned char v)
{
    const unsigned char *b = p;
    for (size_t i = 0; i < n; i++)
        if (b[i] != v)
            return 0;
    return 1;
}

/* Whether the macroblock's own entries of a cache (rows 1 to 4, columns 4 to 7 of 8 entries of
 * `size` bytes) all hold byte `v`. */
static int own_entries(const void *cache, size_t size, unsigned char v)
{
    for (int r = 1; r <= 4; r++)
        if (!all_bytes((const uint8_t *)cache + (4 + 8 * r) * size, 4 * size, v))
            return 0;
    return 1;
}

/* A parsed macroblock: every field the record carries set to something recognisable. */
static void fill_parsed(H264SliceContext *sl, int slice_type, int cbp, int list_count)
{
    sl->slice_type = slice_type;
    sl->list_count = list_count;
    sl->mb_x = 7;
    sl->mb_y = 5;
    sl->mb_xy = 7 + 5 * 23;
    sl->qscale = 31;
    sl->chroma_qp[0] = 29;
    sl->chroma_qp[1] = 30;
    sl->cbp = cbp;
    sl->mb_field_decoding_flag = 1;
    sl->intra_pcm_ptr = (const uint8_t *)sl;
    memset(sl->non_zero_count_cache, 3, sizeof(sl->non_zero_count_cache));
    memset(sl->intra4x4_pred_mode_cache, 5, sizeof(sl->intra4x4_pred_mode_cache));
    for (int i = 0; i < 16 * 48 * 2; i++)
        sl->mb[i] = (int16_t)(i + 1);
    for (int i = 0; i < 16; i++)
        sl->mb_luma_dc[0][i] = (int16_t)(100 + i);
    memset(sl->mv_cache, 0x11, sizeof(sl->mv_cache));
    memset(sl->ref_cache, 0x02, sizeof(sl->ref_cache));
    sl->sub_mb_type[3] = 0x1234;
}

/* Whether coefficients [from, from + n) of `mb` hold the pattern fill_parsed writes. */
static int holds_pattern(const int16_t *mb, int from, int n)
{
    for (int i = from; i < from + n; i++)
        if (mb[i] != (int16_t)(i + 1))
            return 0;
    return 1;
}

/* A reconstructing context as ff_h264_hl_decode_mb leaves it: coefficients clear, motion marked. */
static void clear_target(H264SliceContext *sl, int slice_type)
{
    memset(sl->mb, 0, sizeof(sl->mb));
    memset(sl->mb_luma_dc, 0, sizeof(sl->mb_luma_dc));
    memset(sl->mv_cache, 0x77, sizeof(sl->mv_cache));
    memset(sl->ref_cache, 0x77, sizeof(sl->ref_cache));
    memset(sl->non_zero_count_cache, 0x77, sizeof(sl->non_zero_count_cache));
    memset(sl->intra4x4_pred_mode_cache, 0x77, sizeof(sl->intra4x4_pred_mode_cache));
    sl->slice_type = slice_type;
}

/* aligned_alloc takes whole multiples of the alignment. */
static void *alloc_lines(size_t size)
{
    return aligned_alloc(64, (size + 63) & ~(size_t)63);
}

int vt_mbrecord_checks(const char **failed)
{
    H264SliceContext *a = alloc_lines(sizeof(*a));
    H264SliceContext *b = alloc_lines(sizeof(*b));
    MbRecord *rec = alloc_lines(sizeof(*rec));
    int ok = 0;

    *failed = "out of memory";
    if (!a || !b || !rec)
        goto done;
    memset(a, 0, sizeof(*a));
    memset(b, 0, sizeof(*b));

    /* An inter macroblock with every coefficient block: the parse side's three ranges are cleared
     * and nothing else; scalars, the caches and the macroblock's motion rows travel. */
    fill_parsed(a, AV_PICTURE_TYPE_P, 0x2F, 1);
    ff_h264_engine_save_mb_record(a, rec, MB_TYPE_16x16 | MB_TYPE_P0L0);
    CHECK(all_bytes(a->mb, 256 * sizeof(int16_t), 0), "luma coefficients cleared after save");
    CHECK(all_bytes(a->mb + 256, 64 * sizeof(int16_t), 0), "Cb coefficients cleared after save");
    CHECK(all_bytes(a->mb + 512, 64 * sizeof(int16_t), 0), "Cr coefficients cleared after save");
    CHECK(a->mb[320] == 321 && a->mb[576] == 577, "only the three ranges are cleared");
    clear_target(b, AV_PICTURE_TYPE_P);
    b->mb_x = b->mb_y = b->mb_xy = -1;
    CHECK(ff_h264_engine_restore_mb_record(b, rec) == b, "restore returns its context");
    CHECK(b->mb_x == 7 && b->mb_y == 5 && b->mb_xy == 7 + 5 * 23, "restore sets the position");
    CHECK(b->qscale == 31 && b->chroma_qp[0] == 29 && b->chroma_qp[1] == 30 && b->cbp == 0x2F &&
          b->mb_field_decoding_flag == 1 && b->intra_pcm_ptr == (const uint8_t *)a,
          "scalar fields and the I_PCM pointer travel");
    CHECK(holds_pattern(b->mb, 0, 256) && holds_pattern(b->mb, 256, 64) &&
          holds_pattern(b->mb, 512, 64), "the coefficient ranges travel");
    CHECK(own_entries(b->non_zero_count_cache, 1, 3) && b->non_zero_count_cache[0] == 3 &&
          b->non_zero_count_cache[40] == 3 && b->non_zero_count_cache[80] == 3 &&
          all_bytes(b->non_zero_count_cache + 4 + 6 * 8, 2, 3) &&
          all_bytes(b->non_zero_count_cache + 4 + 7 * 8, 2, 3) &&
          all_bytes(b->non_zero_count_cache + 4 + 11 * 8, 2, 3) &&
          all_bytes(b->non_zero_count_cache + 4 + 12 * 8, 2, 3),
          "the counts of the macroblock's blocks and the DC flags travel");
    CHECK(b->non_zero_count_cache[3 + 8] == 0x77 && b->non_zero_count_cache[4] == 0x77,
          "the neighbours' counts stay");
    CHECK(own_entries(b->mv_cache[0], 4, 0x11) && own_entries(b->ref_cache[0], 1, 0x02) &&
          b->sub_mb_type[3] == 0x1234, "the macroblock's list 0 motion travels");
    CHECK(own_entries(b->intra4x4_pred_mode_cache, 1, 0x77), "an inter macroblock has no intra modes");
    CHECK(all_bytes(b->mv_cache[1], sizeof(b->mv_cache[1]), 0x77) &&
          all_bytes(b->ref_cache[1], sizeof(b->ref_cache[1]), 0x77),
          "a P slice's list 1 stays untouched");

    /* Which parts travel, from the macroblock type, the coded block pattern and the slice: the
     * 8x8 luma blocks that travel (bits), chroma, luma DC and the motion lists. A part that does
     * not travel stays as it was on both sides. */
    {
        static const struct {
            int slice_type, lists, mb_type, cbp;
            int luma, chroma, dc, motion;
        } cases[] = {
            { AV_PICTURE_TYPE_P,  1, MB_TYPE_16x16 | MB_TYPE_P0L0, 0x05, 0x5, 0, 0, 1 },
            { AV_PICTURE_TYPE_P,  1, MB_TYPE_16x16 | MB_TYPE_P0L0 | MB_TYPE_8x8DCT, 0x1A, 0xA, 1, 0, 1 },
            { AV_PICTURE_TYPE_P,  1, MB_TYPE_SKIP | MB_TYPE_16x16 | MB_TYPE_P0L0, 0x2F, 0, 0, 0, 1 },
            { AV_PICTURE_TYPE_B,  2, MB_TYPE_SKIP | MB_TYPE_DIRECT2 | MB_TYPE_L0L1, 0x2F, 0, 0, 0, 2 },
            { AV_PICTURE_TYPE_B,  2, MB_TYPE_8x8 | MB_TYPE_L1, 0x20, 0, 1, 0, 2 },
            { AV_PICTURE_TYPE_P,  1, MB_TYPE_INTRA4x4, 0x0F, 0xF, 0, 0, 0 },
            { AV_PICTURE_TYPE_I,  1, MB_TYPE_INTRA16x16, 0x00, 0, 0, 1, 0 },
            { AV_PICTURE_TYPE_I,  1, MB_TYPE_INTRA16x16, 0x1F, 0xF, 1, 1, 0 },
            { AV_PICTURE_TYPE_SI, 1, MB_TYPE_INTRA4x4, 0x3F, 0xF, 1, 0, 0 },
            { AV_PICTURE_TYPE_SP, 1, MB_TYPE_16x16 | MB_TYPE_P0L0, 0x00, 0, 0, 0, 1 },
            { AV_PICTURE_TYPE_I,  1, MB_TYPE_INTRA_PCM, 0x2F, 0, 0, 0, 0 },
        };
        for (size_t t = 0; t < sizeof(cases) / sizeof(cases[0]); t++) {
            fill_parsed(a, cases[t].slice_type, cases[t].cbp, cases[t].lists);
            ff_h264_engine_save_mb_record(a, rec, cases[t].mb_type);
            clear_target(b, cases[t].slice_type);
            ff_h264_engine_restore_mb_record(b, rec);
            *failed = "a coefficient range travels exactly when it holds coefficients";
            for (int i8 = 0; i8 < 4; i8++) {
                int moved = cases[t].luma >> i8 & 1;
                if (!(moved ? holds_pattern(b->mb, 64 * i8, 64) &&
                                  all_bytes(a->mb + 64 * i8, 128, 0)
                            : holds_pattern(a->mb, 64 * i8, 64) &&
                                  all_bytes(b->mb + 64 * i8, 128, 0)))
                    goto done;
            }
            if (!(cases[t].chroma ? holds_pattern(b->mb, 256, 64) && holds_pattern(b->mb, 512, 64) &&
                                        all_bytes(a->mb + 256, 128, 0) && all_bytes(a->mb + 512, 128, 0)
                                  : holds_pattern(a->mb, 256, 64) && holds_pattern(a->mb, 512, 64) &&
                                        all_bytes(b->mb + 256, 128, 0) && all_bytes(b->mb + 512, 128, 0)))
                goto done;
            /* The parser clears the luma DC block itself before it decodes one. */
            CHECK(a->mb_luma_dc[0][15] == 115, "the parse side's luma DC block stays");
            CHECK((b->mb_luma_dc[0][15] == 115) == cases[t].dc, "the luma DC travels for Intra16x16");
            CHECK(own_entries(b->mv_cache[0], 4, 0x11) == (cases[t].motion > 0) &&
                  own_entries(b->mv_cache[1], 4, 0x11) == (cases[t].motion > 1) &&
                  own_entries(b->ref_cache[1], 1, 0x02) == (cases[t].motion > 1),
                  "motion travels for inter macroblocks, one set per list in use");
            CHECK(all_bytes(b->mv_cache[0], 8 * 4, 0x77) && all_bytes(b->ref_cache[0], 8, 0x77),
                  "the neighbours' row of the motion cache stays");
            CHECK(own_entries(b->intra4x4_pred_mode_cache, 1, 5) ==
                      (cases[t].mb_type == MB_TYPE_INTRA4x4),
                  "the intra modes travel for intra 4x4 and 8x8 macroblocks");
        }
    }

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
    free(rec);
    return ok ? 0 : -1;
}
