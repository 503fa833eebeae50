/*
 * Forward 8x8 DCTs beside the alternative inverse family: MMX, MMX2 and
 * SSE2 forms, bit-identical for every input.
 *
 * Samples in, coefficients out, in place, in natural order and in the scale
 * of the orthonormal 2-D DCT-II (a flat block of value k gives DC 8k).  The
 * column pass runs first, in saturating 16-bit steps (tangent form, the
 * constants of the inverse column pass); the row pass multiply-adds the
 * row's butterfly sums and differences against its group's table, keeps the
 * upper 16 bits, adds a rounding word per coefficient and shifts by 4.
 * The MMX forms do not clear the MMX register state; their caller does.
 */

#include <stdint.h>
#include <string.h>
#include <mmintrin.h>
#include <xmmintrin.h>
#include <emmintrin.h>

#include "libavutil/attributes.h"
#include "libavutil/mem_internal.h"
#include "libavcodec/altidct.h"

static const uint8_t row_group[8] = { 0, 1, 2, 3, 0, 3, 2, 1 };

/* OR-ed into F2, F6 and p1 of the column pass. */
DECLARE_ALIGNED(16, static const int16_t, ones)[8] = { 1, 1, 1, 1, 1, 1, 1, 1 };

/*
 * The column pass, written once for either register width.  V is the vector
 * type, P the intrinsic prefix of its 16-bit operations, X[k] sample row k,
 * F[k] coefficient row k.
 */
#define FDCT_COLUMNS(V, ADDS, SUBS, MULHI, SLLI, OR, X, F, K1, K2, K3, K4, ONE) do { \
    V s07 = ADDS(X[0], X[7]), d07 = SUBS(X[0], X[7]);                                \
    V s16 = ADDS(X[1], X[6]), d16 = SUBS(X[1], X[6]);                                \
    V s25 = ADDS(X[2], X[5]), d25 = SUBS(X[2], X[5]);                                \
    V s34 = ADDS(X[3], X[4]), d34 = SUBS(X[3], X[4]);                                \
    V w3 = SUBS(s07, s34), w2 = SUBS(s16, s25);                                      \
    V w0 = ADDS(ADDS(s34, s34), w3), w1 = ADDS(ADDS(s25, s25), w2);                  \
    V q, p, p1, q1, g0, g1, g2, g3;                                                  \
    w0  = SLLI(w0, 3);  w1  = SLLI(w1, 3);  w2  = SLLI(w2, 3);  w3 = SLLI(w3, 3);    \
    d07 = SLLI(d07, 3); d34 = SLLI(d34, 3); d16 = SLLI(d16, 4); d25 = SLLI(d25, 4);  \
    F[4] = SUBS(w0, w1);                                                             \
    F[0] = ADDS(ADDS(w1, w1), F[4]);                                                 \
    F[2] = OR(ADDS(w3, MULHI(w2, K2)), ONE);                                         \
    F[6] = OR(SUBS(MULHI(w3, K2), w2), ONE);                                         \
    q  = SUBS(d16, d25);                                                             \
    p  = ADDS(ADDS(d25, d25), q);                                                    \
    p1 = OR(MULHI(p, K4), ONE);                                                      \
    q1 = MULHI(q, K4);                                                               \
    g0 = SUBS(d07, p1);                                                              \
    g1 = ADDS(d07, p1);                                                              \
    g2 = ADDS(d34, q1);                                                              \
    g3 = SUBS(d34, q1);                                                              \
    F[1] = ADDS(g1, MULHI(g2, K1));                                                  \
    F[7] = SUBS(MULHI(g1, K1), g2);                                                  \
    F[3] = SUBS(g0, ADDS(g3, MULHI(g3, K3)));                                        \
    F[5] = ADDS(g3, ADDS(g0, MULHI(g0, K3)));                                        \
} while (0)

/* ---- four columns per register ---- */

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

static av_always_inline void columns_mmx(int16_t *block, int col)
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
static av_always_inline void row_mmx(int16_t *p, int r, int mmx2)
{
    const int16_t *tab = alt_fdct_row_table_mmx[r];
    const int16_t *rnd = alt_fdct_rounding + 8 * r;
    __m64 lo = ld64(p), hi = ld64(p + 4), rev, s, d, sd01, sd23, y01, y23, y45, y67;

    if (mmx2) {
        rev = _mm_shuffle_pi16(hi, 0x1B);
    } else {
        rev = _mm_or_si64(_mm_slli_pi32(hi, 16), _mm_srli_pi32(hi, 16));  /* x5 x4 x7 x6 */
        rev = _mm_or_si64(_mm_slli_si64(rev, 32), _mm_srli_si64(rev, 32)); /* x7 x6 x5 x4 */
    }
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

static av_always_inline void fdct_mmx(int16_t *block, int mmx2)
{
    int r;

    columns_mmx(block, 0);
    columns_mmx(block, 4);
    for (r = 0; r < 8; r++)
        row_mmx(block + 8 * r, r, mmx2);
}

void alt_fdct_mmx(int16_t *block)
{
    fdct_mmx(block, 0);
}

void alt_fdct_mmx2(int16_t *block)
{
    fdct_mmx(block, 1);
}

/* ---- eight columns per register ---- */

/* Tables: aligned. The block: loads and stores that tolerate any alignment. */
#define LD(p)  _mm_load_si128((const __m128i *)(p))
#define LDU(p) _mm_loadu_si128((const __m128i *)(p))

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
