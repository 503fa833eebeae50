/*
 * The alternative 8x8 transforms, MMX forms.
 */

#define ALT_MMX2 0
#include "altdct_mmx_template.c"

/* Installed along with the put and add forms only when the MMX check passes but SSE2 and MMXEXT
   both fail. */
void alt_idct_mmx(int16_t *block)
{
    idct_inplace(block);
}

void alt_idct_put_mmx(uint8_t *dest, ptrdiff_t line_size, int16_t *block)
{
    idct_put(dest, line_size, block);
}

void alt_idct_add_mmx(uint8_t *dest, ptrdiff_t line_size, int16_t *block)
{
    idct_add(dest, line_size, block);
}

/* Works in place: the coefficients overwrite the samples in block. */
void alt_fdct_mmx(int16_t *block)
{
    fdct(block);
}
