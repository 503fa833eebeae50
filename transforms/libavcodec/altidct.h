/*
 * Alternative 8x8 transform family: an inverse DCT in a plain form and in
 * MMX, MMX2 and SSE2 forms, and three forward DCTs.
 *
 * Coefficient blocks are 64 signed 16-bit values in natural row-major order
 * (entry 8u + v for vertical frequency u and horizontal frequency v) in the
 * scale of the orthonormal 2-D DCT, so a flat block of value k has DC 8k.
 * Blocks are normally 16-byte aligned (libavcodec's coefficient buffers
 * are), but no form relies on it; picture rows need no alignment.
 *
 * The plain form and the processor forms are two different fixed-point
 * factorisations of the same transform: within a form every entry point
 * gives the same values, between the forms results differ by at most 1 on
 * ordinary data.  The MMX and MMX2 forms (and the MMX forward DCTs) do not
 * clear the MMX register state; the caller does, as libavcodec does after
 * each decoder call.
 *
 * This header needs nothing but <stddef.h> and <stdint.h>, so that test
 * programs in other languages can include it.
 */

#ifndef AVCODEC_ALTIDCT_H
#define AVCODEC_ALTIDCT_H

#include <stddef.h>
#include <stdint.h>

/** AVCodecContext.idct_algo value that selects this family. */
#define FF_IDCT_ALT 3

/** The family's coefficient order: natural (identity permutation). */
#define FF_NO_IDCT_PERM FF_IDCT_PERM_NONE

struct IDCTDSPContext;

/**
 * Install the plain form in the three inverse-transform slots, with the
 * natural coefficient order (FF_IDCT_PERM_NONE).
 */
void ff_altidct_init(struct IDCTDSPContext *c);

/**
 * Install the best processor form for cpu_flags (AV_CPU_FLAG_*): SSE2, else
 * MMX2, else MMX; without MMX the plain form.  Natural coefficient order.
 */
void ff_altidct_init_x86(struct IDCTDSPContext *c, int cpu_flags);

/* Plain form. The put and add entries leave the unclamped samples in block. */
void alt_idct_c(int16_t *block);
void alt_idct_sparse_c(int16_t *block);
void alt_idct_put_c(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
void alt_idct_add_c(uint8_t *dest, ptrdiff_t line_size, int16_t *block);

/* x86 forms. The put and add entries leave intermediate values in block. */
void alt_idct_mmx(int16_t *block);
void alt_idct_put_mmx(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
void alt_idct_add_mmx(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
void alt_idct_mmx2(int16_t *block);
void alt_idct_put_mmx2(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
void alt_idct_add_mmx2(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
void alt_idct_sse2(int16_t *block);
void alt_idct_put_sse2(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
void alt_idct_add_sse2(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
/** In-place SSE2 form that skips all-zero rows, with its own rounders. */
void alt_idct_sparse_sse2(int16_t *block);

/* Forward transforms: samples in, coefficients out, in place. */
void alt_fdct_mmx(int16_t *block);
void alt_fdct_mmx2(int16_t *block);
void alt_fdct_sse2(int16_t *block);

/*
 * Read-only tables of the x86 forms (16-byte aligned).  Row groups come in
 * the order g = 4, 1, 2, 3 (rows 0/4, 1/7, 2/6, 3/5); c_k of group g is
 * round(2^15 * cos(g * pi / 16) * cos(k * pi / 16)).
 */
/** Per group 32 words; slices of four meet (x0,x2,x0,x2), (x4,x6,x4,x6), ... */
extern const int16_t alt_idct_row_table_mmx2[4][32];
/** Per group 32 words; slices of four meet (x0,x4,x0,x4), (x2,x6,x2,x6), ... */
extern const int16_t alt_idct_row_table_mmx[4][32];
/** Per group four vectors of eight words, for the pairs x0/x2, x4/x6, x1/x3, x5/x7. */
extern const int16_t alt_idct_row_table_sse2[4][4][8];
/** Row rounders of the idct, put and add forms, per row in four 32-bit lanes. */
extern const int32_t alt_idct_row_rounders[8][4];
/** Row rounders of alt_idct_sparse_sse2. */
extern const int32_t alt_idct_sparse_rounders[8][4];
/** K1 = tan(pi/16), K2 = tan(2pi/16), K3 = tan(3pi/16) - 1 (all * 2^16), K4 = cos(4pi/16) * 2^15. */
extern const int16_t alt_idct_col_constants[4][8];
/** Row-pass results of all-zero rows 0, 1 and 2 (rounder >> 11): 31, 1, 1. */
extern const int16_t alt_idct_zero_row_values[3][8];
/** The same for the sparse rounders: 32, 1, 1. */
extern const int16_t alt_idct_sparse_zero_row_values[3][8];
/** Forward SSE2 row pass: per group four vectors of eight words. */
extern const int16_t alt_fdct_row_table_sse2[4][4][8];
/** Forward MMX row pass: per row (0..7) eight vectors of four words. */
extern const int16_t alt_fdct_row_table_mmx[8][32];
/** Rounding word added before the final shift of each coefficient (8u + v). */
extern const int16_t alt_fdct_rounding[64];

#endif /* AVCODEC_ALTIDCT_H */
