// The kernels under test, as tables that the tests iterate over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <mmintrin.h>

extern "C" {
#include "libavcodec/altidct.h"
}

#include "transform_models.h"

namespace altdct {

using InPlaceFn = void (*)(int16_t*);
using PixelFn = void (*)(uint8_t*, ptrdiff_t, int16_t*);

// One form of the inverse family: its three entry points and the scalar model it must match.
struct InverseForm {
    const char* name;
    InPlaceFn idct;
    PixelFn put;
    PixelFn add;
    bool mmx;  // leaves the MMX state in use
    Block (*model)(const Block&);
};

inline Block ModelSse2Normal(const Block& b) { return ModelSse2Idct(b, Rounders::Normal); }
inline Block ModelSse2Sparse(const Block& b) { return ModelSse2Idct(b, Rounders::Sparse); }

inline const std::vector<InverseForm>& InverseForms() {
    static const std::vector<InverseForm> forms = {
        {"plain", alt_idct_c, alt_idct_put_c, alt_idct_add_c, false, ModelPlainIdct},
        {"mmx", alt_idct_mmx, alt_idct_put_mmx, alt_idct_add_mmx, true, ModelMmxIdct},
        {"mmx2", alt_idct_mmx2, alt_idct_put_mmx2, alt_idct_add_mmx2, true, ModelMmxIdct},
        {"sse2", alt_idct_sse2, alt_idct_put_sse2, alt_idct_add_sse2, false, ModelSse2Normal},
    };
    return forms;
}

// Every in-place inverse entry point, including those no slot receives.
struct InPlaceKernel {
    const char* name;
    InPlaceFn fn;
    bool mmx;
    Block (*model)(const Block&);
};

inline const std::vector<InPlaceKernel>& InPlaceInverseKernels() {
    static const std::vector<InPlaceKernel> k = {
        {"alt_idct_c", alt_idct_c, false, ModelPlainIdct},
        {"alt_idct_sparse_c", alt_idct_sparse_c, false, ModelPlainIdct},
        {"alt_idct_mmx", alt_idct_mmx, true, ModelMmxIdct},
        {"alt_idct_mmx2", alt_idct_mmx2, true, ModelMmxIdct},
        {"alt_idct_sse2", alt_idct_sse2, false, ModelSse2Normal},
        {"alt_idct_sparse_sse2", alt_idct_sparse_sse2, false, ModelSse2Sparse},
    };
    return k;
}

inline const std::vector<InPlaceKernel>& ForwardKernels() {
    static const std::vector<InPlaceKernel> k = {
        {"alt_fdct_mmx", alt_fdct_mmx, true, ModelFdct},
        {"alt_fdct_mmx2", alt_fdct_mmx2, true, ModelFdct},
        {"alt_fdct_sse2", alt_fdct_sse2, false, ModelFdct},
    };
    return k;
}

// A 16-byte aligned block for the kernels.
struct alignas(16) AlignedBlock {
    int16_t v[64];
};

// Runs an in-place kernel on a copy of b and returns the result.
inline Block RunKernel(InPlaceFn fn, bool mmx, const Block& b) {
    AlignedBlock a;
    for (int i = 0; i < 64; i++) a.v[i] = b[i];
    fn(a.v);
    if (mmx) _mm_empty();
    Block out;
    for (int i = 0; i < 64; i++) out[i] = a.v[i];
    return out;
}

}  // namespace altdct
