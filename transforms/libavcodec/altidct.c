/*
 * Alternative 8x8 inverse DCT, plain form.
 *
 * Separable row-column transform with the Loeffler-Ligtenberg-Moschytz
 * factorisation arranged with twelve multipliers (cosine expressions scaled
 * by 2^16).  Both passes scale by sqrt(8); the row pass keeps 3 fraction bits
 * in the block and the column pass removes them and the factor 8.
 *
 * All arithmetic is 32-bit with wrap-around (done in unsigned so that it is
 * defined), and a value stored into the block keeps its low 16 bits: for
 * coefficients obtained from 8-bit samples nothing ever wraps.
 */

#include <stdint.h>

#include "libavutil/attributes.h"
#include "libavutil/common.h"
#include "idctdsp.h"
#include "altidct.h"

#define M_0_298631336  19571u
#define M_0_390180644  25571u
#define M_0_541196100  35468u
#define M_0_765366865  50159u
#define M_0_899976223  58981u
#define M_1_175875602  77062u
#define M_1_501321110  98391u
#define M_1_847759065 121095u
#define M_1_961570561 128553u
#define M_2_053119869 134553u
#define M_2_562915448 167963u
#define M_3_072711027 201373u

#define ROW_SHIFT 13
#define COL_SHIFT 22

/* Arithmetic shift of a 32-bit pattern, stored as its low 16 bits. */
static av_always_inline int16_t descale(uint32_t x, int shift)
{
    return (int16_t)((int32_t)x >> shift);
}

/*
 * One 8-point step over p[0], p[stride], ..., p[7 * stride].  e0/e1 carry
 * the DC terms with the pass's rounding already in them.
 */
static av_always_inline void idct_1d(int16_t *p, int stride, int row_pass)
{
    uint32_t d0 = (int32_t)p[0 * stride], d1 = (int32_t)p[1 * stride];
    uint32_t d2 = (int32_t)p[2 * stride], d3 = (int32_t)p[3 * stride];
    uint32_t d4 = (int32_t)p[4 * stride], d5 = (int32_t)p[5 * stride];
    uint32_t d6 = (int32_t)p[6 * stride], d7 = (int32_t)p[7 * stride];
    uint32_t z1, z2, z3, z4, z5, e0, e1, e2, e3, t10, t11, t12, t13, o0, o1, o2, o3;
    int shift = row_pass ? ROW_SHIFT : COL_SHIFT;

    z1 = (d2 + d6) * M_0_541196100;
    e2 = z1 - d6 * M_1_847759065;
    e3 = z1 + d2 * M_0_765366865;
    if (row_pass) {
        e0 = (d0 + d4) * 65536u + 4096u;
        e1 = (d0 - d4) * 65536u + 4096u;
    } else {
        e0 = (d0 + d4 + 32u) * 65536u;
        e1 = (d0 - d4 + 32u) * 65536u;
    }
    t10 = e0 + e3;
    t13 = e0 - e3;
    t11 = e1 + e2;
    t12 = e1 - e2;

    z1 = d7 + d1;
    z2 = d5 + d3;
    z3 = d7 + d3;
    z4 = d5 + d1;
    z5 = (z3 + z4) * M_1_175875602;
    z3 = z5 - z3 * M_1_961570561;
    z4 = z5 - z4 * M_0_390180644;
    o0 = d7 * M_0_298631336 - z1 * M_0_899976223 + z3;
    o1 = d5 * M_2_053119869 - z2 * M_2_562915448 + z4;
    o2 = d3 * M_3_072711027 - z2 * M_2_562915448 + z3;
    o3 = d1 * M_1_501321110 - z1 * M_0_899976223 + z4;

    p[0 * stride] = descale(t10 + o3, shift);
    p[7 * stride] = descale(t10 - o3, shift);
    p[1 * stride] = descale(t11 + o2, shift);
    p[6 * stride] = descale(t11 - o2, shift);
    p[2 * stride] = descale(t12 + o1, shift);
    p[5 * stride] = descale(t12 - o1, shift);
    p[3 * stride] = descale(t13 + o0, shift);
    p[4 * stride] = descale(t13 - o0, shift);
}

/* Row pass of a row whose positions 4..7 are zero: the d4..d7 terms left out. */
static av_always_inline void idct_row_half(int16_t *p)
{
    uint32_t d0 = (int32_t)p[0], d1 = (int32_t)p[1];
    uint32_t d2 = (int32_t)p[2], d3 = (int32_t)p[3];
    uint32_t z1, z3, z4, z5, e0, e2, e3, t10, t11, t12, t13, o0, o1, o2, o3;

    z1 = d2 * M_0_541196100;
    e2 = z1;
    e3 = z1 + d2 * M_0_765366865;
    e0 = d0 * 65536u + 4096u;
    t10 = e0 + e3;
    t13 = e0 - e3;
    t11 = e0 + e2;
    t12 = e0 - e2;

    z5 = (d1 + d3) * M_1_175875602;
    z3 = z5 - d3 * M_1_961570561;
    z4 = z5 - d1 * M_0_390180644;
    o0 = z3 - d1 * M_0_899976223;
    o1 = z4 - d3 * M_2_562915448;
    o2 = d3 * M_3_072711027 - d3 * M_2_562915448 + z3;
    o3 = d1 * M_1_501321110 - d1 * M_0_899976223 + z4;

    p[0] = descale(t10 + o3, ROW_SHIFT);
    p[7] = descale(t10 - o3, ROW_SHIFT);
    p[1] = descale(t11 + o2, ROW_SHIFT);
    p[6] = descale(t11 - o2, ROW_SHIFT);
    p[2] = descale(t12 + o1, ROW_SHIFT);
    p[5] = descale(t12 - o1, ROW_SHIFT);
    p[3] = descale(t13 + o0, ROW_SHIFT);
    p[4] = descale(t13 - o0, ROW_SHIFT);
}

static av_always_inline void idct_columns(int16_t *block)
{
    int i;

    for (i = 0; i < 8; i++)
        idct_1d(block + i, 8, 0);
}

void alt_idct_c(int16_t *block)
{
    int i;

    for (i = 0; i < 8; i++)
        idct_1d(block + 8 * i, 1, 1);
    idct_columns(block);
}

void alt_idct_sparse_c(int16_t *block)
{
    int i;

    for (i = 0; i < 8; i++) {
        int16_t *row = block + 8 * i;

        if (row[4] | row[5] | row[6] | row[7])
            idct_1d(row, 1, 1);
        else if (row[0] | row[1] | row[2] | row[3])
            idct_row_half(row);
        /* else: an all-zero row transforms to zeros */
    }
    idct_columns(block);
}

void alt_idct_put_c(uint8_t *dest, ptrdiff_t line_size, int16_t *block)
{
    int x, y;

    alt_idct_sparse_c(block);
    for (y = 0; y < 8; y++, dest += line_size)
        for (x = 0; x < 8; x++)
            dest[x] = av_clip_uint8(block[8 * y + x]);
}

void alt_idct_add_c(uint8_t *dest, ptrdiff_t line_size, int16_t *block)
{
    int x, y;

    alt_idct_sparse_c(block);
    for (y = 0; y < 8; y++, dest += line_size)
        for (x = 0; x < 8; x++)
            dest[x] = av_clip_uint8(dest[x] + block[8 * y + x]);
}

av_cold void ff_altidct_init(IDCTDSPContext *c)
{
    c->idct_put  = alt_idct_put_c;
    c->idct_add  = alt_idct_add_c;
    c->idct      = alt_idct_c;
    c->perm_type = FF_NO_IDCT_PERM;
}
