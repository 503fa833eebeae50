/* libavcodec's IDCT set-up for the benchmark (its internal headers are C only). */
#include <stddef.h>
#include <stdint.h>

#include "libavutil/cpu.h"
#include "libavcodec/avcodec.h"
#include "libavcodec/idctdsp.h"

typedef void (*vt_bench_idct_fn)(int16_t *block);
typedef void (*vt_bench_pixel_fn)(uint8_t *dest, ptrdiff_t line_size, int16_t *block);

int vt_bench_library_idct(int cpu_flags, vt_bench_idct_fn *idct, vt_bench_pixel_fn *put,
                          vt_bench_pixel_fn *add, uint8_t permutation[64]);

/* The transforms that ff_idctdsp_init installs for the default setting under cpu_flags (< 0: the
 * detected flags), with their coefficient permutation. */
int vt_bench_library_idct(int cpu_flags, vt_bench_idct_fn *idct, vt_bench_pixel_fn *put,
                          vt_bench_pixel_fn *add, uint8_t permutation[64])
{
    IDCTDSPContext c = { 0 };
    AVCodecContext *avctx = avcodec_alloc_context3(NULL);
    int i;

    if (!avctx)
        return -1;
    av_force_cpu_flags(cpu_flags);
    ff_idctdsp_init(&c, avctx);
    av_force_cpu_flags(-1);
    avcodec_free_context(&avctx);
    *idct = c.idct;
    *put  = c.idct_put;
    *add  = c.idct_add;
    for (i = 0; i < 64; i++)
        permutation[i] = c.idct_permutation[i];
    return 0;
}
