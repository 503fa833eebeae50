/* C view of libavcodec's IDCT set-up for the C++ tests (its internal headers are C only). */
#ifndef VANTREL_TESTS_TRANSFORMS_SETUP_SHIM_H
#define VANTREL_TESTS_TRANSFORMS_SETUP_SHIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VtIdctChoice {
    void (*idct)(int16_t *block);
    void (*idct_put)(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
    void (*idct_add)(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
    int perm_none;          /* perm_type is FF_IDCT_PERM_NONE */
    int perm_identity;      /* idct_permutation[i] == i for all i */
} VtIdctChoice;

/*
 * Runs ff_idctdsp_init for a fresh codec context with the given settings under the forced CPU
 * flags (cpu_flags < 0: the detected ones) and returns its choice; 0 on success.
 */
int vt_idct_setup(int idct_algo, int lowres, int bits_per_raw_sample, int cpu_flags,
                  VtIdctChoice *out);

#ifdef __cplusplus
}
#endif

#endif
