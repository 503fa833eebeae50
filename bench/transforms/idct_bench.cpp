// ns per 8x8 block of every alternative inverse transform (in place, put, add) and of libavcodec's
// default IDCT of the same build (with the detected CPU flags and as plain C), measured in one run;
// ratios are against the library's default with the detected flags.
//
//   transforms_bench [blocks per run, default 400000]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <mmintrin.h>

extern "C" {
#include "libavcodec/altidct.h"

// These repeat the declarations in the C shim. C linkage carries no parameter types, so the linker
// would not notice a mismatch; change both sides together.
typedef void (*vt_bench_idct_fn)(int16_t *block);
typedef void (*vt_bench_pixel_fn)(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
int vt_bench_library_idct(int cpu_flags, vt_bench_idct_fn *idct, vt_bench_pixel_fn *put,
                          vt_bench_pixel_fn *add, uint8_t permutation[64]);
}

namespace {

struct Form {
    const char* name;
    vt_bench_idct_fn idct;
    // Null where a form has no such entry; main then prints dashes.
    vt_bench_pixel_fn put, add;
    // perm[i] is the position at which the transform expects coefficient i of the row-major block.
    uint8_t perm[64];
};

struct alignas(16) Coefs {
    int16_t v[64];
};

// Must stay a power of two, because NsPerBlock wraps its index with n & (kPool - 1).
const int kPool = 1024;  // distinct blocks, cycled

// Coefficients of random residual blocks, quantised the way a decoder sees them: "dense" keeps
// every coefficient of samples in -64..63, "sparse" keeps a few low frequencies only.
std::vector<Coefs> MakeBlocks(bool sparse) {
    const double pi = 3.14159265358979323846;
    // Fixed seeds give the same blocks on every run, so figures from separate runs can be
    // compared.
    std::mt19937 rng(sparse ? 11 : 7);
    std::uniform_int_distribution<int> sample(-64, 63);
    std::vector<Coefs> out(kPool);
    for (auto& b : out) {
        double s[64], c[64];
        for (double& v : s) v = sample(rng);
        for (int u = 0; u < 8; u++)
            for (int v = 0; v < 8; v++) {
                // Forward 8x8 DCT straight from its definition, with u the vertical and v the
                // horizontal frequency. The factors below make it orthonormal, so a flat block of
                // 8s gives 64 * 8 / 8 = 64 at position 0 and zero elsewhere.
                double acc = 0;
                for (int y = 0; y < 8; y++)
                    for (int x = 0; x < 8; x++)
                        acc += s[8 * y + x] * std::cos((2 * y + 1) * u * pi / 16) * std::cos((2 * x + 1) * v * pi / 16);
                acc *= (u ? 0.5 : std::sqrt(0.125)) * (v ? 0.5 : std::sqrt(0.125));
                c[8 * u + v] = acc;
            }
        for (int i = 0; i < 64; i++) {
            int u = i / 8, v = i % 8;
            long q = std::lround(c[i]);
            // Leaves six coefficients, the corner where u + v is at most 2.
            if (sparse && u + v > 2) q = 0;
            // Samples of magnitude 64 at most bound each coefficient by 512 in an orthonormal
            // transform, so this clamp matters only if the sample range is widened.
            b.v[i] = static_cast<int16_t>(std::clamp<long>(q, -2048, 2047));
        }
    }
    return out;
}

// Blocks of the pool in the coefficient order a form expects.
std::vector<Coefs> Permute(const std::vector<Coefs>& in, const uint8_t perm[64]) {
    std::vector<Coefs> out(in.size());
    for (size_t n = 0; n < in.size(); n++)
        for (int i = 0; i < 64; i++) out[n].v[perm[i]] = in[n].v[i];
    return out;
}

enum Entry { InPlace, Put, Add };

double NsPerBlock(const Form& f, Entry e, const std::vector<Coefs>& pool, int blocks) {
    std::vector<Coefs> src = Permute(pool, f.perm);
    // Eight blocks side by side with a stride of 64 bytes: n = 10 uses pool block 10 and writes at
    // column 16.
    alignas(16) uint8_t pic[8 * 64] = {};
    Coefs work;
    double best = 1e30;
    for (int rep = 0; rep < 5; rep++) {
        auto t0 = std::chrono::steady_clock::now();
        for (int n = 0; n < blocks; n++) {
            // The in-place transform overwrites its input, so each call starts from a fresh copy.
            // The copy is therefore part of every figure, and the copy-only row shows how much of
            // it.
            std::memcpy(&work, &src[n & (kPool - 1)], sizeof(work));
            switch (e) {
            case InPlace: f.idct(work.v); break;
            case Put: f.put(pic + (n & 7) * 8, 64, work.v); break;
            case Add: f.add(pic + (n & 7) * 8, 64, work.v); break;
            }
        }
        auto t1 = std::chrono::steady_clock::now();
        // MMX code leaves the x87 registers marked as in use; this releases them before the
        // floating-point arithmetic below. It follows t1 and so is not timed.
        _mm_empty();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / blocks);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    int blocks = argc > 1 ? std::atoi(argv[1]) : 400000;
    if (blocks <= 0) {
        std::fprintf(stderr, "usage: %s [blocks per run]\n", argv[0]);
        return 2;
    }
    std::vector<Form> forms;
    Form lib{"libavcodec default", nullptr, nullptr, nullptr, {}};
    Form libc{"libavcodec default, plain C", nullptr, nullptr, nullptr, {}};
    if (vt_bench_library_idct(-1, &lib.idct, &lib.put, &lib.add, lib.perm) < 0 ||
        vt_bench_library_idct(0, &libc.idct, &libc.put, &libc.add, libc.perm) < 0) {
        std::fprintf(stderr, "could not set up libavcodec's IDCT\n");
        return 1;
    }
    // The library's default has to go in first, because forms[0] is the base of the ratios.
    forms.push_back(lib);
    forms.push_back(libc);
    const struct { const char* name; vt_bench_idct_fn idct; vt_bench_pixel_fn put, add; } alt[] = {
        {"alt plain", alt_idct_c, alt_idct_put_c, alt_idct_add_c},
        {"alt mmx", alt_idct_mmx, alt_idct_put_mmx, alt_idct_add_mmx},
        {"alt mmx2", alt_idct_mmx2, alt_idct_put_mmx2, alt_idct_add_mmx2},
        {"alt sse2", alt_idct_sse2, alt_idct_put_sse2, alt_idct_add_sse2},
        {"alt sparse sse2 (in place)", alt_idct_sparse_sse2, nullptr, nullptr},
        {"alt sparse plain (in place)", alt_idct_sparse_c, nullptr, nullptr},
    };
    for (const auto& a : alt) {
        Form f{a.name, a.idct, a.put, a.add, {}};
        // These forms take row-major order. The identity must be written out, since a zeroed perm
        // would send all 64 coefficients to position 0.
        for (int i = 0; i < 64; i++) f.perm[i] = static_cast<uint8_t>(i);
        forms.push_back(f);
    }

    // Block copy alone, the floor under every figure.
    std::vector<Coefs> dense = MakeBlocks(false), sparse = MakeBlocks(true);
    Form copy{"(block copy only)", [](int16_t*) {}, nullptr, nullptr, {}};
    for (int i = 0; i < 64; i++) copy.perm[i] = static_cast<uint8_t>(i);

    std::printf("%d blocks per run, best of 5; ratio = ns / ns of libavcodec default (lower is faster)\n", blocks);
    const struct { const char* name; const std::vector<Coefs>* pool; } sets[] = {{"dense", &dense}, {"sparse", &sparse}};
    for (const auto& set : sets) {
        std::printf("\n%s coefficient blocks\n%-30s %10s %8s %10s %8s %10s %8s\n", set.name, "form", "idct ns",
                    "ratio", "put ns", "ratio", "add ns", "ratio");
        double base[3];
        // Measured once per set and reused in the table, so the first row shows exactly 1.00 and
        // the ratios of a set share one base.
        for (int e = 0; e < 3; e++) base[e] = NsPerBlock(forms[0], static_cast<Entry>(e), *set.pool, blocks);
        std::printf("%-30s %10.2f\n", copy.name, NsPerBlock(copy, InPlace, *set.pool, blocks));
        for (const Form& f : forms) {
            std::printf("%-30s", f.name);
            for (int e = 0; e < 3; e++) {
                // e follows the order of Entry: 0 in place, 1 put, 2 add.
                bool has = e == 0 ? f.idct != nullptr : e == 1 ? f.put != nullptr : f.add != nullptr;
                if (!has) {
                    std::printf(" %10s %8s", "-", "-");
                    continue;
                }
                double ns = &f == &forms[0] ? base[e] : NsPerBlock(f, static_cast<Entry>(e), *set.pool, blocks);
                std::printf(" %10.2f %8.2f", ns, ns / base[e]);
            }
            std::printf("\n");
        }
    }
    return 0;
}
