/*
 * Choice of the x86 form of the alternative inverse DCT.
 */

#include "libavutil/attributes.h"
#include "libavutil/cpu.h"
#include "libavutil/x86/cpu.h"
#include "libavcodec/idctdsp.h"
#include "libavcodec/altidct.h"

av_cold void ff_altidct_init_x86(IDCTDSPContext *c, int cpu_flags)
{
    if (!X86_MMX(cpu_flags)) {
        /* No MMX: the plain form, whatever was chosen for this value before. */
        ff_altidct_init(c);
        return;
    }

    if (X86_SSE2(cpu_flags)) {
        c->idct      = alt_idct_sse2;
        c->idct_put  = alt_idct_put_sse2;
        c->idct_add  = alt_idct_add_sse2;
    } else if (X86_MMXEXT(cpu_flags)) {
        c->idct      = alt_idct_mmx2;
        c->idct_put  = alt_idct_put_mmx2;
        c->idct_add  = alt_idct_add_mmx2;
    } else {
        c->idct      = alt_idct_mmx;
        c->idct_put  = alt_idct_put_mmx;
        c->idct_add  = alt_idct_add_mmx;
    }
    c->perm_type = FF_NO_IDCT_PERM;
}
