/*
 * The alternative 8x8 transforms, SSE2 forms: the inverse DCT in its three
 * slot forms and the sparse form, and the forward DCT.
 *
 * Inverse: the same two passes as the MMX forms, eight lanes at a time: one
 * row per register in the row pass (four multiply-adds per row), then all
 * eight columns at once in the column pass, whose sums are formed directly
 * with 16-bit saturation.  The block is read and written 16 bytes at a time; it
 * is normally 16-byte aligned, but nothing breaks if it is not.  Picture rows
 * are accessed 8 bytes at a time, unaligned.
 */

#include <stdint.h>
#include <string.h>
#include <emmintrin.h>

#include "libavutil/attributes.h"
#include "libavutil/mem_internal.h"
#include "libavcodec/altidct.h"
#include "altfdct.h"

static const uint8_t row_group[8] = ALT_ROW_GROUPS;

/* OR-ed into F2, F6 and p1 of the forward column pass. */
DECLARE_ALIGNED(16, static const int16_t, ones)[8] = { 1, 1, 1, 1, 1, 1, 1, 1 };

/* Tables: aligned. The block: loads and stores that tolerate any alignment. */
#define LD(p)     _mm_load_si128((const __m128i *)(p))
#define LDU(p)    _mm_loadu_si128((const __m128i *)(p))
#define STU(p, v) _mm_storeu_si128((__m128i *)(p), v)

/*
 * One row: words reordered to x0 x2 x1 x3 x4 x6 x5 x7, each 32-bit pair
 * spread over four lanes and multiply-added with its vector, so lane k holds
 * A_k (even part plus rounder) and B_k (odd part).
 */
static av_always_inline void row(int16_t *p, const int16_t (*tab)[8], const int32_t *rnd)
{
    __m128i x  = LDU(p);
    __m128i o  = _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xD8), 0xD8);
    __m128i a  = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_shuffle_epi32(o, 0x00), LD(tab[0])),
                                             _mm_madd_epi16(_mm_shuffle_epi32(o, 0xAA), LD(tab[1]))),
                               LD(rnd));
    __m128i b  = _mm_add_epi32(_mm_madd_epi16(_mm_shuffle_epi32(o, 0x55), LD(tab[2])),
                               _mm_madd_epi16(_mm_shuffle_epi32(o, 0xFF), LD(tab[3])));
    __m128i s  = _mm_srai_epi32(_mm_add_epi32(a, b), 11);   /* y0 y1 y2 y3 */
    __m128i d  = _mm_srai_epi32(_mm_sub_epi32(a, b), 11);   /* y7 y6 y5 y4 */

    STU(p, _mm_shufflehi_epi16(_mm_packs_epi32(s, d), 0x1B));
}

/*
 * Row pass over rows 0..7.  With skip set, an all-zero row (its four 32-bit
 * words OR-ed together) is not computed: rows 0, 1 and 2 receive their known
 * results from zero_rows, rows 3..7 stay zero.
 */
static av_always_inline void row_pass(int16_t *block, const int32_t (*rounders)[4],
                                      const int16_t (*zero_rows)[8], int skip)
{
    int i;

    for (i = 0; i < 8; i++) {
        int16_t *p = block + 8 * i;

        if (skip) {
            uint32_t w[4];

            memcpy(w, p, sizeof(w));
            if (!(w[0] | w[1] | w[2] | w[3])) {
                if (i < 3)
                    STU(p, LD(zero_rows[i]));
                continue;
            }
        }
        row(p, alt_idct_row_table_sse2[row_group[i]], rounders[i]);
    }
}

/* Column pass of all eight columns; out[k] is output row k. */
static av_always_inline void col_pass(const int16_t *block, __m128i out[8])
{
    const __m128i k1 = LD(alt_idct_col_constants[0]);
    const __m128i k2 = LD(alt_idct_col_constants[1]);
    const __m128i k3 = LD(alt_idct_col_constants[2]);
    const __m128i k4 = LD(alt_idct_col_constants[3]);
    __m128i r0 = LDU(block + 8 * 0), r1 = LDU(block + 8 * 1);
    __m128i r2 = LDU(block + 8 * 2), r3 = LDU(block + 8 * 3);
    __m128i r4 = LDU(block + 8 * 4), r5 = LDU(block + 8 * 5);
    __m128i r6 = LDU(block + 8 * 6), r7 = LDU(block + 8 * 7);
    __m128i o1, o3, o5, o7, b0, b1, b2, b3, t, v, e0, e2, e4, e6, a0, a1, a2, a3;

    o1 = _mm_adds_epi16(r1, _mm_mulhi_epi16(r7, k1));
    o7 = _mm_subs_epi16(_mm_mulhi_epi16(r1, k1), r7);
    o3 = _mm_adds_epi16(_mm_adds_epi16(r5, _mm_mulhi_epi16(r5, k3)), r3);
    o5 = _mm_subs_epi16(_mm_adds_epi16(r3, _mm_mulhi_epi16(r3, k3)), r5);

    b0 = _mm_adds_epi16(o1, o3);
    b3 = _mm_subs_epi16(o7, o5);
    t  = _mm_subs_epi16(o1, o3);
    v  = _mm_adds_epi16(o7, o5);
    b1 = _mm_mulhi_epi16(_mm_adds_epi16(v, t), k4);
    b1 = _mm_adds_epi16(b1, b1);
    b2 = _mm_mulhi_epi16(_mm_subs_epi16(t, v), k4);
    b2 = _mm_adds_epi16(b2, b2);

    e2 = _mm_adds_epi16(r2, _mm_mulhi_epi16(r6, k2));
    e6 = _mm_subs_epi16(_mm_mulhi_epi16(r2, k2), r6);
    e0 = _mm_adds_epi16(r0, r4);
    e4 = _mm_subs_epi16(r0, r4);

    a0 = _mm_adds_epi16(e0, e2);
    a3 = _mm_subs_epi16(e0, e2);
    a1 = _mm_adds_epi16(e4, e6);
    a2 = _mm_subs_epi16(e4, e6);

    out[0] = _mm_srai_epi16(_mm_adds_epi16(a0, b0), 6);
    out[7] = _mm_srai_epi16(_mm_subs_epi16(a0, b0), 6);
    out[1] = _mm_srai_epi16(_mm_adds_epi16(a1, b1), 6);
    out[6] = _mm_srai_epi16(_mm_subs_epi16(a1, b1), 6);
    out[2] = _mm_srai_epi16(_mm_adds_epi16(a2, b2), 6);
    out[5] = _mm_srai_epi16(_mm_subs_epi16(a2, b2), 6);
    out[3] = _mm_srai_epi16(_mm_adds_epi16(a3, b3), 6);
    out[4] = _mm_srai_epi16(_mm_subs_epi16(a3, b3), 6);
}

static av_always_inline void idct_inplace(int16_t *block, const int32_t (*rounders)[4],
                                          const int16_t (*zero_rows)[8], int skip)
{
    __m128i out[8];
    int k;

    row_pass(block, rounders, zero_rows, skip);
    col_pass(block, out);
    for (k = 0; k < 8; k++)
        STU(block + 8 * k, out[k]);
}

void alt_idct_sse2(int16_t *block)
{
    idct_inplace(block, alt_idct_row_rounders, alt_idct_zero_row_values, 0);
}

void alt_idct_sparse_sse2(int16_t *block)
{
    idct_inplace(block, alt_idct_sparse_rounders, alt_idct_sparse_zero_row_values, 1);
}

void alt_idct_put_sse2(uint8_t *dest, ptrdiff_t line_size, int16_t *block)
{
    __m128i out[8];
    int k;

    row_pass(block, alt_idct_row_rounders, alt_idct_zero_row_values, 1);
    col_pass(block, out);
    for (k = 0; k < 8; k++, dest += line_size)
        _mm_storel_epi64((__m128i *)dest, _mm_packus_epi16(out[k], out[k]));
}

void alt_idct_add_sse2(uint8_t *dest, ptrdiff_t line_size, int16_t *block)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i out[8];
    int k;

    row_pass(block, alt_idct_row_rounders, alt_idct_zero_row_values, 1);
    col_pass(block, out);
    for (k = 0; k < 8; k++, dest += line_size) {
        __m128i p = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)dest), zero);
        __m128i s = _mm_adds_epi16(p, out[k]);

        _mm_storel_epi64((__m128i *)dest, _mm_packus_epi16(s, s));
    }
}

/*
 * Forward DCT: the column pass on all eight columns at once, then the rows.
 */
void alt_fdct_sse2(int16_t *block)
{
    const __m128i k1  = LD(alt_idct_col_constants[0]);
    const __m128i k2  = LD(alt_idct_col_constants[1]);
    const __m128i k3  = LD(alt_idct_col_constants[2]);
    const __m128i k4  = LD(alt_idct_col_constants[3]);
    const __m128i one = LD(ones);
    __m128i x[8], f[8];
    int k;

    for (k = 0; k < 8; k++)
        x[k] = LDU(block + 8 * k);
    FDCT_COLUMNS(__m128i, _mm_adds_epi16, _mm_subs_epi16, _mm_mulhi_epi16, _mm_slli_epi16,
                 _mm_or_si128, x, f, k1, k2, k3, k4, one);

    /* Rows: x0..x3 in both halves of one register, x7..x4 in both halves of
     * another; the sums and differences interleaved by 32-bit pairs into
     * s0 s1 d0 d1 s2 s3 d2 d3 and its copy with halves exchanged. */
    for (k = 0; k < 8; k++) {
        const int16_t (*tab)[8] = alt_fdct_row_table_sse2[row_group[k]];
        __m128i lo  = _mm_unpacklo_epi64(f[k], f[k]);
        __m128i rev = _mm_shufflehi_epi16(f[k], 0x1B);
        __m128i s, d, sd, ds, y03, y47;

        rev = _mm_unpackhi_epi64(rev, rev);
        s   = _mm_adds_epi16(lo, rev);
        d   = _mm_subs_epi16(lo, rev);
        sd  = _mm_unpacklo_epi32(s, d);
        ds  = _mm_shuffle_epi32(sd, 0x4E);
        y03 = _mm_add_epi32(_mm_madd_epi16(sd, LD(tab[0])), _mm_madd_epi16(ds, LD(tab[1])));
        y47 = _mm_add_epi32(_mm_madd_epi16(sd, LD(tab[2])), _mm_madd_epi16(ds, LD(tab[3])));
        y03 = _mm_packs_epi32(_mm_srai_epi32(y03, 16), _mm_srai_epi32(y47, 16));
        y03 = _mm_adds_epi16(y03, LD(alt_fdct_rounding + 8 * k));
        _mm_storeu_si128((__m128i *)(block + 8 * k), _mm_srai_epi16(y03, 4));
    }
}
