/*
 * The alternative 8x8 transforms on 64-bit (four-lane) registers, included
 * by the MMX and MMX2 files.  ALT_MMX2 selects the word shuffle (pshufw) for
 * arranging rows; without it rows are arranged by unpacks and shifts only,
 * so the MMX file uses no instruction beyond MMX.
 *
 * Inverse row pass: multiply-add products of each row against the
 * coefficient table of its row group (rows 0/4, 1/7, 2/6, 3/5), with a
 * rounding value per row, 32-bit sums shifted by 11 and packed with signed
 * saturation.  Inverse column pass: tangent form in saturating 16-bit steps,
 * four columns per register, two halves of the block; the outputs are the
 * last sums shifted by 6.  MMX and MMX2 have their own row-table layouts and
 * compute the same values.
 *
 * No kernel clears the MMX register state: libavcodec does so after each
 * decoder call.  (GCC carries MMX intrinsics out in SSE registers on x86-64;
 * 32-bit builds use the MMX registers.)
 */

#include <stdint.h>
#include <string.h>
#include <mmintrin.h>
#if ALT_MMX2
#include <xmmintrin.h>
#endif

#include "libavutil/attributes.h"
#include "libavutil/mem_internal.h"
#include "libavcodec/altidct.h"
#include "altfdct.h"

static const uint8_t row_group[8] = ALT_ROW_GROUPS;

/* OR-ed into F2, F6 and p1 of the forward column pass. */
DECLARE_ALIGNED(8, static const int16_t, ones)[4] = { 1, 1, 1, 1 };

static av_always_inline __m64 ld64(const void *p)
{
    __m64 v;
    memcpy(&v, p, 8);
    return v;
}

static av_always_inline void st64(void *p, __m64 v)
{
    memcpy(p, &v, 8);
}

static av_always_inline __m64 ld32(const void *p)
{
    int v;
    memcpy(&v, p, 4);
    return _mm_cvtsi32_si64(v);
}

static av_always_inline void st32(void *p, __m64 v)
{
    int x = _mm_cvtsi64_si32(v);
    memcpy(p, &x, 4);
}

/*
 * Last step of a row: (E + O) >> 11 gives y0..y3, (E - O) >> 11 gives
 * y7, y6 (outputs 0/1) and y5, y4 (outputs 2/3).  The second quadruple is
 * packed as y5, y4, y7, y6 and its 16-bit pairs swapped into y4..y7.
 */
static av_always_inline void row_store(int16_t *row, __m64 e01, __m64 e23,
                                       __m64 o01, __m64 o23)
{
    __m64 s01 = _mm_srai_pi32(_mm_add_pi32(e01, o01), 11);
    __m64 s23 = _mm_srai_pi32(_mm_add_pi32(e23, o23), 11);
    __m64 d01 = _mm_srai_pi32(_mm_sub_pi32(e01, o01), 11);
    __m64 d23 = _mm_srai_pi32(_mm_sub_pi32(e23, o23), 11);
    __m64 hi  = _mm_packs_pi32(d23, d01);

#if ALT_MMX2
    hi = _mm_shuffle_pi16(hi, 0xB1);
#else
    hi = _mm_or_si64(_mm_slli_pi32(hi, 16), _mm_srli_pi32(hi, 16));
#endif
    st64(row,     _mm_packs_pi32(s01, s23));
    st64(row + 4, hi);
}

#if ALT_MMX2
/* MMX2 row: (x0,x2,x0,x2), (x1,x3,..), (x4,x6,..), (x5,x7,..) by shuffles.
 * With half set, positions 4..7 are known to be zero and left out. */
static av_always_inline void row_mmx2(int16_t *row, const int16_t *tab,
                                      const int32_t *rnd, int half)
{
    __m64 lo  = ld64(row);
    __m64 r   = ld64(rnd);
    __m64 x02 = _mm_shuffle_pi16(lo, 0x88);
    __m64 x13 = _mm_shuffle_pi16(lo, 0xDD);
    __m64 e01 = _mm_add_pi32(_mm_madd_pi16(x02, ld64(tab +  0)), r);
    __m64 e23 = _mm_add_pi32(_mm_madd_pi16(x02, ld64(tab +  8)), r);
    __m64 o01 = _mm_madd_pi16(x13, ld64(tab + 16));
    __m64 o23 = _mm_madd_pi16(x13, ld64(tab + 24));

    if (!half) {
        __m64 hi  = ld64(row + 4);
        __m64 x46 = _mm_shuffle_pi16(hi, 0x88);
        __m64 x57 = _mm_shuffle_pi16(hi, 0xDD);

        e01 = _mm_add_pi32(e01, _mm_madd_pi16(x46, ld64(tab +  4)));
        e23 = _mm_add_pi32(e23, _mm_madd_pi16(x46, ld64(tab + 12)));
        o01 = _mm_add_pi32(o01, _mm_madd_pi16(x57, ld64(tab + 20)));
        o23 = _mm_add_pi32(o23, _mm_madd_pi16(x57, ld64(tab + 28)));
    }
    row_store(row, e01, e23, o01, o23);
}
#else
/* MMX row: the halves interleaved into (x0,x4,x0,x4), (x2,x6,..), (x1,x5,..)
 * and (x3,x7,..). */
static av_always_inline void row_mmx(int16_t *row, const int16_t *tab,
                                     const int32_t *rnd)
{
    __m64 lo  = ld64(row);
    __m64 hi  = ld64(row + 4);
    __m64 r   = ld64(rnd);
    __m64 t0  = _mm_unpacklo_pi16(lo, hi);          /* x0 x4 x1 x5 */
    __m64 t1  = _mm_unpackhi_pi16(lo, hi);          /* x2 x6 x3 x7 */
    __m64 x04 = _mm_unpacklo_pi32(t0, t0);
    __m64 x15 = _mm_unpackhi_pi32(t0, t0);
    __m64 x26 = _mm_unpacklo_pi32(t1, t1);
    __m64 x37 = _mm_unpackhi_pi32(t1, t1);
    __m64 e01 = _mm_add_pi32(_mm_add_pi32(_mm_madd_pi16(x04, ld64(tab +  0)),
                                          _mm_madd_pi16(x26, ld64(tab +  4))), r);
    __m64 e23 = _mm_add_pi32(_mm_add_pi32(_mm_madd_pi16(x04, ld64(tab +  8)),
                                          _mm_madd_pi16(x26, ld64(tab + 12))), r);
    __m64 o01 = _mm_add_pi32(_mm_madd_pi16(x15, ld64(tab + 16)),
                             _mm_madd_pi16(x37, ld64(tab + 20)));
    __m64 o23 = _mm_add_pi32(_mm_madd_pi16(x15, ld64(tab + 24)),
                             _mm_madd_pi16(x37, ld64(tab + 28)));

    row_store(row, e01, e23, o01, o23);
}
#endif

/*
 * Row pass over rows 0..7.  With skip set (put and add), an all-zero row is
 * not computed: rows 0, 1 and 2 receive their known results, rows 3..7 stay
 * zero; the MMX2 form also shortens rows whose positions 4..7 are zero.
 */
static av_always_inline void row_pass(int16_t *block, int skip)
{
#if ALT_MMX2
    const int16_t *table = alt_idct_row_table_mmx2[0];
#else
    const int16_t *table = alt_idct_row_table_mmx[0];
#endif
    int i;

    for (i = 0; i < 8; i++) {
        int16_t *row       = block + 8 * i;
        const int16_t *tab = table + 32 * row_group[i];
        const int32_t *rnd = alt_idct_row_rounders[i];

        if (skip) {
            uint32_t w[4];

            memcpy(w, row, sizeof(w));
            if (!(w[0] | w[1] | w[2] | w[3])) {
                if (i < 3) {
                    st64(row,     ld64(alt_idct_zero_row_values[i]));
                    st64(row + 4, ld64(alt_idct_zero_row_values[i]));
                }
                continue;
            }
#if ALT_MMX2
            if (!(w[2] | w[3])) {
                row_mmx2(row, tab, rnd, 1);
                continue;
            }
#endif
        }
#if ALT_MMX2
        row_mmx2(row, tab, rnd, 0);
#else
        row_mmx(row, tab, rnd);
#endif
    }
}

/*
 * Column pass of four columns starting at col.  The sums x + y that come
 * after a difference d = y - x are formed as 2x + d, saturating at each step
 * (e0, a0, a1 and the outputs of rows 1 and 2).
 */
static av_always_inline void col_pass(const int16_t *block, int col, __m64 out[8])
{
    const __m64 k1 = ld64(alt_idct_col_constants[0]);
    const __m64 k2 = ld64(alt_idct_col_constants[1]);
    const __m64 k3 = ld64(alt_idct_col_constants[2]);
    const __m64 k4 = ld64(alt_idct_col_constants[3]);
    __m64 r0 = ld64(block + 8 * 0 + col), r1 = ld64(block + 8 * 1 + col);
    __m64 r2 = ld64(block + 8 * 2 + col), r3 = ld64(block + 8 * 3 + col);
    __m64 r4 = ld64(block + 8 * 4 + col), r5 = ld64(block + 8 * 5 + col);
    __m64 r6 = ld64(block + 8 * 6 + col), r7 = ld64(block + 8 * 7 + col);
    __m64 o1, o3, o5, o7, b0, b1, b2, b3, t, v, e0, e2, e4, e6, a0, a1, a2, a3;
    __m64 u6, u5;

    o1 = _mm_adds_pi16(r1, _mm_mulhi_pi16(r7, k1));
    o7 = _mm_subs_pi16(_mm_mulhi_pi16(r1, k1), r7);
    o3 = _mm_adds_pi16(_mm_adds_pi16(r5, _mm_mulhi_pi16(r5, k3)), r3);
    o5 = _mm_subs_pi16(_mm_adds_pi16(r3, _mm_mulhi_pi16(r3, k3)), r5);

    b0 = _mm_adds_pi16(o3, o1);
    b3 = _mm_subs_pi16(o7, o5);
    t  = _mm_subs_pi16(o1, o3);
    v  = _mm_adds_pi16(o5, o7);
    b1 = _mm_mulhi_pi16(_mm_adds_pi16(v, t), k4);
    b1 = _mm_adds_pi16(b1, b1);
    b2 = _mm_mulhi_pi16(_mm_subs_pi16(t, v), k4);
    b2 = _mm_adds_pi16(b2, b2);

    e2 = _mm_adds_pi16(r2, _mm_mulhi_pi16(r6, k2));
    e6 = _mm_subs_pi16(_mm_mulhi_pi16(r2, k2), r6);
    e4 = _mm_subs_pi16(r0, r4);
    e0 = _mm_adds_pi16(_mm_adds_pi16(r4, r4), e4);

    a3 = _mm_subs_pi16(e0, e2);
    a2 = _mm_subs_pi16(e4, e6);
    a1 = _mm_adds_pi16(_mm_adds_pi16(e6, e6), a2);
    a0 = _mm_adds_pi16(_mm_adds_pi16(e2, e2), a3);

    u6 = _mm_subs_pi16(a1, b1);
    u5 = _mm_subs_pi16(a2, b2);
    out[6] = _mm_srai_pi16(u6, 6);
    out[5] = _mm_srai_pi16(u5, 6);
    out[1] = _mm_srai_pi16(_mm_adds_pi16(_mm_adds_pi16(b1, b1), u6), 6);
    out[2] = _mm_srai_pi16(_mm_adds_pi16(_mm_adds_pi16(b2, b2), u5), 6);
    out[7] = _mm_srai_pi16(_mm_subs_pi16(a0, b0), 6);
    out[4] = _mm_srai_pi16(_mm_subs_pi16(a3, b3), 6);
    out[0] = _mm_srai_pi16(_mm_adds_pi16(b0, a0), 6);
    out[3] = _mm_srai_pi16(_mm_adds_pi16(b3, a3), 6);
}

static av_always_inline void idct_inplace(int16_t *block)
{
    __m64 out[8];
    int half, k;

    row_pass(block, 0);
    for (half = 0; half < 8; half += 4) {
        col_pass(block, half, out);
        for (k = 0; k < 8; k++)
            st64(block + 8 * k + half, out[k]);
    }
}

/* Right half first, parked in the block; then the left half, and each output
 * row packed from both with unsigned saturation into one 8-byte store. */
static av_always_inline void idct_put(uint8_t *dest, ptrdiff_t line_size,
                                      int16_t *block)
{
    __m64 out[8];
    int k;

    row_pass(block, 1);
    col_pass(block, 4, out);
    for (k = 0; k < 8; k++)
        st64(block + 8 * k + 4, out[k]);
    col_pass(block, 0, out);
    for (k = 0; k < 8; k++, dest += line_size)
        st64(dest, _mm_packs_pu16(out[k], ld64(block + 8 * k + 4)));
}

/* Left half, then right half: four picture bytes widened, the transform
 * values added with signed saturation and packed back with unsigned. */
static av_always_inline void idct_add(uint8_t *dest, ptrdiff_t line_size,
                                      int16_t *block)
{
    const __m64 zero = _mm_setzero_si64();
    __m64 out[8];
    int half, k;

    row_pass(block, 1);
    for (half = 0; half < 8; half += 4) {
        uint8_t *d = dest + half;

        col_pass(block, half, out);
        for (k = 0; k < 8; k++, d += line_size) {
            __m64 p = _mm_unpacklo_pi8(ld32(d), zero);
            __m64 s = _mm_adds_pi16(p, out[k]);

            st32(d, _mm_packs_pu16(s, s));
        }
    }
}

static av_always_inline void fdct_columns(int16_t *block, int col)
{
    const __m64 k1  = ld64(alt_idct_col_constants[0]);
    const __m64 k2  = ld64(alt_idct_col_constants[1]);
    const __m64 k3  = ld64(alt_idct_col_constants[2]);
    const __m64 k4  = ld64(alt_idct_col_constants[3]);
    const __m64 one = ld64(ones);
    __m64 x[8], f[8];
    int k;

    for (k = 0; k < 8; k++)
        x[k] = ld64(block + 8 * k + col);
    FDCT_COLUMNS(__m64, _mm_adds_pi16, _mm_subs_pi16, _mm_mulhi_pi16, _mm_slli_pi16,
                 _mm_or_si64, x, f, k1, k2, k3, k4, one);
    for (k = 0; k < 8; k++)
        st64(block + 8 * k + col, f[k]);
}

/* Row r: s_k = x_k + x_(7-k), d_k = x_k - x_(7-k); (s0,s1,d0,d1) and
 * (s2,s3,d2,d3) against vector pairs 1/2, 3/4, 5/6, 7/8 give Y0/Y1 .. Y6/Y7. */
static av_always_inline void fdct_row(int16_t *p, int r)
{
    const int16_t *tab = alt_fdct_row_table_mmx[r];
    const int16_t *rnd = alt_fdct_rounding + 8 * r;
    __m64 lo = ld64(p), hi = ld64(p + 4), rev, s, d, sd01, sd23, y01, y23, y45, y67;

#if ALT_MMX2
    rev = _mm_shuffle_pi16(hi, 0x1B);
#else
    rev = _mm_or_si64(_mm_slli_pi32(hi, 16), _mm_srli_pi32(hi, 16));  /* x5 x4 x7 x6 */
    rev = _mm_or_si64(_mm_slli_si64(rev, 32), _mm_srli_si64(rev, 32)); /* x7 x6 x5 x4 */
#endif
    s    = _mm_adds_pi16(lo, rev);
    d    = _mm_subs_pi16(lo, rev);
    sd01 = _mm_unpacklo_pi32(s, d);
    sd23 = _mm_unpackhi_pi32(s, d);
    y01  = _mm_add_pi32(_mm_madd_pi16(sd01, ld64(tab +  0)), _mm_madd_pi16(sd23, ld64(tab +  4)));
    y23  = _mm_add_pi32(_mm_madd_pi16(sd01, ld64(tab +  8)), _mm_madd_pi16(sd23, ld64(tab + 12)));
    y45  = _mm_add_pi32(_mm_madd_pi16(sd01, ld64(tab + 16)), _mm_madd_pi16(sd23, ld64(tab + 20)));
    y67  = _mm_add_pi32(_mm_madd_pi16(sd01, ld64(tab + 24)), _mm_madd_pi16(sd23, ld64(tab + 28)));
    lo   = _mm_packs_pi32(_mm_srai_pi32(y01, 16), _mm_srai_pi32(y23, 16));
    hi   = _mm_packs_pi32(_mm_srai_pi32(y45, 16), _mm_srai_pi32(y67, 16));
    st64(p,     _mm_srai_pi16(_mm_adds_pi16(lo, ld64(rnd)),     4));
    st64(p + 4, _mm_srai_pi16(_mm_adds_pi16(hi, ld64(rnd + 4)), 4));
}

static av_always_inline void fdct(int16_t *block)
{
    int r;

    fdct_columns(block, 0);
    fdct_columns(block, 4);
    for (r = 0; r < 8; r++)
        fdct_row(block + 8 * r, r);
}
