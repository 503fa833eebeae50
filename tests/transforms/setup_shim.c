/*
 * Builds a throwaway codec context with the caller's settings, lets ff_idctdsp_init choose under
 * forced CPU flags, and copies that choice out.
 */
#include "setup_shim.h"

#include "libavutil/cpu.h"
#include "libavcodec/avcodec.h"
#include "libavcodec/idctdsp.h"

int vt_idct_setup(int idct_algo, int lowres, int bits_per_raw_sample, int cpu_flags,
                  VtIdctChoice *out)
{
    IDCTDSPContext c = { 0 };
    AVCodecContext *avctx = avcodec_alloc_context3(NULL);
    int i;

    if (!avctx)
        return -1;
    avctx->idct_algo           = idct_algo;
    avctx->lowres              = lowres;
    avctx->bits_per_raw_sample = bits_per_raw_sample;
    av_force_cpu_flags(cpu_flags);
    ff_idctdsp_init(&c, avctx);
    /* The forced flags are process-wide, so -1 goes back to detection before returning; otherwise
       later av_get_cpu_flags calls would see them. */
    av_force_cpu_flags(-1);
    avcodec_free_context(&avctx);

    out->idct          = c.idct;
    out->idct_put      = c.idct_put;
    out->idct_add      = c.idct_add;
    out->perm_none     = c.perm_type == FF_IDCT_PERM_NONE;
    out->perm_identity = 1;
    for (i = 0; i < 64; i++)
        if (c.idct_permutation[i] != i)
            out->perm_identity = 0;
    return 0;
}
