// The IDCT set-up: idct_algo 3 installs the alternative family, the form chosen by the CPU flags.
#include <gtest/gtest.h>

extern "C" {
#include "libavutil/cpu.h"
}

#include "kernels.h"
#include "setup_shim.h"

namespace altdct {
namespace {

const int kMmx = AV_CPU_FLAG_MMX, kMmx2 = AV_CPU_FLAG_MMXEXT, kSse2 = AV_CPU_FLAG_SSE2;
const int kEverything = kMmx | kMmx2 | AV_CPU_FLAG_SSE | kSse2 | AV_CPU_FLAG_SSE3 | AV_CPU_FLAG_SSSE3 |
                        AV_CPU_FLAG_SSE4 | AV_CPU_FLAG_SSE42 | AV_CPU_FLAG_AVX | AV_CPU_FLAG_AVX2;

// The other cases build their flag sets from the named macros, so a renumbered flag would show up
// only here.
TEST(AltIdctSetup, CpuFlagBitsHaveTheirClassicValues) {
    EXPECT_EQ(kMmx, 0x01);
    EXPECT_EQ(kMmx2, 0x02);
    EXPECT_EQ(kSse2, 0x10);
}

// The form indices follow the table order of InverseForms(): 0 plain, 1 mmx, 2 mmx2, 3 sse2.
// Reordering that table breaks these cases. SSE on its own changes nothing, and SSE2 wins even
// when MMX2 is absent.
TEST(AltIdctSetup, AlgorithmThreeInstallsTheFormOfTheProcessor) {
    struct Case { const char* name; int flags; int form; };  // form: index into InverseForms()
    const Case cases[] = {
        {"no MMX", 0, 0},
        {"MMX", kMmx, 1},
        {"MMX + SSE", kMmx | AV_CPU_FLAG_SSE, 1},
        {"MMX2", kMmx | kMmx2, 2},
        {"MMX2 + SSE", kMmx | kMmx2 | AV_CPU_FLAG_SSE, 2},
        {"SSE2", kMmx | kMmx2 | AV_CPU_FLAG_SSE | kSse2, 3},
        {"SSE2 without MMX2", kMmx | kSse2, 3},
        {"everything up to AVX2", kEverything, 3},
    };
    for (const Case& c : cases) {
        VtIdctChoice ch;
        // A failed set-up returns before it writes ch, so the test must stop here rather than
        // compare uninitialised pointers.
        ASSERT_EQ(vt_idct_setup(3, 0, 8, c.flags, &ch), 0);
        const InverseForm& f = InverseForms()[c.form];
        EXPECT_EQ(ch.idct, f.idct) << c.name;
        EXPECT_EQ(ch.idct_put, f.put) << c.name;
        EXPECT_EQ(ch.idct_add, f.add) << c.name;
        EXPECT_TRUE(ch.perm_none) << c.name;
        EXPECT_TRUE(ch.perm_identity) << c.name;
    }
    // The processor's own flags pick one of the family too.
    VtIdctChoice ch;
    ASSERT_EQ(vt_idct_setup(3, 0, 8, -1, &ch), 0);
    bool inFamily = false;
    // Both pointers must come from the same form; an idct of one form paired with the put of
    // another does not count.
    for (const auto& f : InverseForms()) inFamily |= ch.idct == f.idct && ch.idct_put == f.put;
    EXPECT_TRUE(inFamily);
    // vt_idct_setup has put detection back, so this reads the machine's real flags.
    if (av_get_cpu_flags() & kSse2) {
        EXPECT_EQ(ch.idct, alt_idct_sse2);
    }
}

// The last four cases do ask for algorithm 3, but with reduced resolution or 10-bit samples, where
// the family must stay out.
TEST(AltIdctSetup, OtherSettingsKeepTheLibrarysChoice) {
    struct Case { const char* name; int algo, lowres, bits, flags; };
    const Case cases[] = {
        {"auto", 0, 0, 8, 0},           {"auto, SSE2", 0, 0, 8, kEverything},
        {"simple", 2, 0, 8, 0},         {"simple, SSE2", 2, 0, 8, kEverything},
        {"int", 1, 0, 8, kEverything},  {"lowres 1", 3, 1, 8, kEverything},
        {"lowres 2", 3, 2, 8, 0},       {"lowres 3", 3, 3, 8, kMmx},
        {"10-bit", 3, 0, 10, kEverything},
    };
    for (const Case& c : cases) {
        VtIdctChoice ch;
        ASSERT_EQ(vt_idct_setup(c.algo, c.lowres, c.bits, c.flags, &ch), 0);
        // Each pointer is compared with each form separately, so a single stray entry point fails
        // the test even if the other two are right.
        for (const auto& f : InverseForms()) {
            EXPECT_NE(ch.idct, f.idct) << c.name << " installed " << f.name;
            EXPECT_NE(ch.idct_put, f.put) << c.name << " installed " << f.name;
            EXPECT_NE(ch.idct_add, f.add) << c.name << " installed " << f.name;
        }
    }
}

}  // namespace
}  // namespace altdct
