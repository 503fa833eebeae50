/*
 * Checks the processor probes against invented CPUID answers, and the variant choice against every
 * capability byte. The fixture swaps in a CPUID function that answers from g_leaves, so a test
 * first writes the registers it needs and then calls the probes. The map is emptied before each
 * fixture test and the earlier function is put back afterwards; the hardware test relies on that,
 * since it asks the real processor. The variant choice test is pure calculation: capability byte,
 * addresses and sizes go in, a variant or an epilogue comes out.
 */
#include "conversion/cpu_probe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <utility>

#include "conversion/variant_choice.h"

namespace {

// Synthetic processor: registers per (leaf, sub-leaf); unknown leaves read 0.
std::map<std::pair<uint32_t, uint32_t>, CpuidRegisters> g_leaves;

CpuidRegisters FakeCpuid(uint32_t leaf, uint32_t subleaf) {
  // An exact sub-leaf wins, then sub-leaf 0 of the same leaf, then zeros. Because of the middle
  // step a probe reading (4, 1) would also be served by an entry at (4, 0), so a test that cares
  // which one is read must set both, with different values.
  auto it = g_leaves.find({leaf, subleaf});
  if (it == g_leaves.end()) it = g_leaves.find({leaf, 0});
  return it == g_leaves.end() ? CpuidRegisters{0, 0, 0, 0} : it->second;
}

uint32_t Word(const char* four) {
  uint32_t w;
  // Copies in memory order, so on little-endian x86 the first character lands in the low byte, as
  // CPUID delivers its text.
  std::memcpy(&w, four, 4);
  return w;
}

class CpuProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_leaves.clear();
    previous_ = SetCpuidFunction(&FakeCpuid);
  }
  void TearDown() override { SetCpuidFunction(previous_); }
  static void Vendor(const char* twelve) {
    // The vendor text runs through EBX, EDX, ECX while the struct runs EAX, EBX, ECX, EDX, hence
    // the offsets 0, 8, 4: GenuineIntel is stored as Genu, ntel, ineI. Twelve bytes are always
    // read, so a shorter name needs padding in its literal.
    g_leaves[{0, 0}] = {0x16, Word(twelve), Word(twelve + 8), Word(twelve + 4)};
  }
  CpuidFunction previous_ = nullptr;
};

TEST_F(CpuProbeTest, VendorCodes) {
  struct Case {
    const char* vendor;
    int32_t code;
  } cases[] = {
      {"GenuineIntel", 1},  {"AuthenticAMD", 2},     {"AuthXXXXXXXX", 2},  // only "Auth" is compared
      {"HygonGenuine", -1}, {"KVMKVMKVM\0\0\0", -1}, {"GenuineIotel", -1}, {"CentaurHauls", -1},
  };
  for (const Case& c : cases) {
    Vendor(c.vendor);
    EXPECT_EQ(GetCpuVendor(), c.code) << c.vendor;
  }
  // Intel's EDX part is not compared.
  g_leaves[{0, 0}] = {0, Word("Genu"), Word("ntel"), 0xDEADBEEF};
  EXPECT_EQ(GetCpuVendor(), 1);
}

TEST_F(CpuProbeTest, CoreCountExtremes) {
  Vendor("GenuineIntel");
  // The count is EAX bits 31..26 plus one: 0 gives 1 and 63 gives 64. Reading sub-leaf 0 instead
  // would give 6, and the low 26 bits filled further down must not leak into the result.
  g_leaves[{4, 1}] = {0u << 26, 0, 0, 0};
  g_leaves[{4, 0}] = {5u << 26, 0, 0, 0};  // sub-leaf 0 must not be the one read
  EXPECT_EQ(GetCpuCoreCount(), 1);
  g_leaves[{4, 1}] = {(63u << 26) | 0x3FFFFFF, 0, 0, 0};
  EXPECT_EQ(GetCpuCoreCount(), 64);

  Vendor("AuthenticAMD");
  // Here the count is the low byte of ECX plus one. 255 + 1 = 256 does not fit a byte, so the sum
  // needs a wider type, and the set upper 24 bits have to be masked off first.
  g_leaves[{0x80000008u, 0}] = {0, 0, 0xFFFFFF00u | 255u, 0};
  EXPECT_EQ(GetCpuCoreCount(), 256);
  g_leaves[{0x80000008u, 0}] = {0, 0, 1, 0};
  EXPECT_EQ(GetCpuCoreCount(), 2);

  Vendor("CyrixInstead");
  EXPECT_EQ(GetCpuCoreCount(), -1);
}

TEST_F(CpuProbeTest, FurtherProbes) {
  Vendor("GenuineIntel");
  // Family 6, model 0xE, stepping 3, extended family 0x12, extended model 0x9.
  const uint32_t signature = (0x12u << 20) | (0x9u << 16) | (6u << 8) | (0xEu << 4) | 3u;
  // EBX holds 16 logical processors in bits 23..16 and the brand in bits 7..0. The mask 0x1F
  // gathers EDX bits 23, 25, 26 (MMX, SSE, SSE2) and ECX bits 0 and 9 (SSE3, SSSE3). EDX bits 5
  // and 28 are the MSR and hyper-threading flags, whose probes answer 2 when set and 1 when clear.
  g_leaves[{1, 0}] = {signature, (16u << 16) | 0x42u, 0x1u | 0x200u,
                      (1u << 5) | (1u << 23) | (1u << 25) | (1u << 26) | (1u << 28)};
  EXPECT_EQ(GetCpuMsrSupport(), 2);
  EXPECT_EQ(GetCpuHyperThreadingFlag(), 2);
  EXPECT_EQ(GetCpuLogicalCount(), 16u);
  EXPECT_EQ(GetCpuBrandId(), 0x42u);
  EXPECT_EQ(GetCpuFeatureMask(), 0x1Fu);

  int32_t family = 0, model = 0, stepping = 0;
  CpuSignatureWord = 0;
  GetCpuSignature(&family, &model, &stepping);
  EXPECT_EQ(family, 6);
  EXPECT_EQ(model, 0xE);
  EXPECT_EQ(stepping, 3);
  EXPECT_EQ(CpuSignatureWord, signature);
  uint8_t extendedFamily = 0;
  int32_t extendedModel = 0;
  // Cleared again so that the second probe has to store the signature itself.
  CpuSignatureWord = 0;
  EXPECT_EQ(GetCpuExtendedSignature(&extendedFamily, &extendedModel), -1);
  EXPECT_EQ(extendedFamily, 0x12);
  EXPECT_EQ(extendedModel, 0x9);
  EXPECT_EQ(CpuSignatureWord, signature);
  GetCpuSignature(nullptr, nullptr, nullptr);  // null outputs are skipped

  g_leaves[{1, 0}] = {signature, 0, 0, (1u << 23) | (1u << 25) | (1u << 26)};
  EXPECT_EQ(GetCpuFeatureMask(), 0x07u);  // MMX, SSE, SSE2, no SSE3
  EXPECT_EQ(GetCpuMsrSupport(), 1);
  EXPECT_EQ(GetCpuHyperThreadingFlag(), 1);

  uint8_t vendor[13] = {};
  EXPECT_EQ(GetCpuVendorString(vendor), Word("Genu"));
  EXPECT_STREQ(reinterpret_cast<char*>(vendor), "GenuineIntel");

  const char* brand = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";  // 48 characters used
  g_leaves[{0x80000002u, 0}] = {Word(brand), Word(brand + 4), Word(brand + 8), Word(brand + 12)};
  g_leaves[{0x80000003u, 0}] = {Word(brand + 16), Word(brand + 20), Word(brand + 24), Word(brand + 28)};
  g_leaves[{0x80000004u, 0}] = {Word(brand + 32), Word(brand + 36), Word(brand + 40), Word(brand + 44)};
  // The probe leaves out the first eight characters and delivers the other 40; the zeroed 41st
  // byte ends the string for the comparison.
  uint8_t brandOut[41] = {};
  GetCpuBrandString(brandOut);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(brandOut)), std::string(brand + 8, 40));

  g_leaves[{2, 0}] = {0x04030201u, 0x0C0B0A09u, 0x08070605u, 0x1F1E1D1Cu};
  uint8_t descriptors[16];
  std::memset(descriptors, 0xEE, sizeof descriptors);
  GetCpuCacheDescriptors(descriptors);
  // The registers come out as EDX, ECX, EBX, EAX, low byte first. The low byte of EAX (0x01) is
  // dropped, so 15 bytes are written and the last keeps its 0xEE fill.
  const uint8_t expected[16] = {0x1C, 0x1D, 0x1E, 0x1F, 0x05, 0x06, 0x07, 0x08,
                                0x09, 0x0A, 0x0B, 0x0C, 0x02, 0x03, 0x04, 0xEE};
  EXPECT_EQ(0, std::memcmp(descriptors, expected, 16));

  g_leaves[{0x80000005u, 0}] = {0, 0, (32u << 24) | (8u << 16), (64u << 24) | (4u << 16)};
  g_leaves[{0x80000006u, 0}] = {0, 0, (1024u << 16) | 0xFFFF, 0};
  g_leaves[{0x80000001u, 0}] = {0, 0x1234ABCDu, 0, (1u << 9) | (1u << 20)};
  int32_t dataKb = 0, codeKb = 0;
  GetCpuL1CacheSizes(&dataKb, &codeKb);
  EXPECT_EQ(dataKb, 32);
  EXPECT_EQ(codeKb, 64);
  EXPECT_EQ(GetCpuL2CacheSize(), 1024u);
  EXPECT_EQ(GetCpuL1DataAssociativity(), 8u);
  EXPECT_EQ(GetCpuL1CodeAssociativity(), 4u);
  EXPECT_EQ(GetCpuApicFlag(), 1u);
  EXPECT_EQ(GetCpuNoExecuteFlag(), 1u);

  Vendor("AuthenticAMD");
  EXPECT_EQ(GetCpuBrandId(), 0xABCDu);  // extended leaf, bits 15..0
  g_leaves[{0x80000001u, 0}] = {0, 0, 0, 0};
  EXPECT_EQ(GetCpuApicFlag(), 0u);
  EXPECT_EQ(GetCpuNoExecuteFlag(), 0u);
}

TEST(CpuProbeHardware, RealProcessorAnswersSanely) {
  // The capability byte is fixed, whatever the processor offers.
  EXPECT_EQ(CpuCapabilityByte, 0x01);
  const int32_t vendor = GetCpuVendor();
  const int32_t cores = GetCpuCoreCount();
  if (vendor == -1) {
    EXPECT_EQ(cores, -1);
  } else {
    EXPECT_GE(cores, 1);
    EXPECT_LE(cores, vendor == 1 ? 64 : 256);
  }
}

// The variant choice for every capability value, as the kernels make it.
TEST(VariantChoice, EveryCapabilityValue) {
  // Only the addresses matter: sizes up to 1920 are passed for a block of 512 bytes, so the choice
  // must not touch the memory.
  alignas(64) static uint8_t block[512];
  uint8_t* a16 = block;
  uint8_t* a8 = block + 8;
  uint8_t* odd = block + 1;
  for (int value = 0; value < 256; ++value) {
    const uint8_t caps = static_cast<uint8_t>(value);
    const bool mmx = caps & 0x01, sse = caps & 0x04, sse2 = caps & 0x08;
    SCOPED_TRACE(value);
    // FastMemCopy.
    const CopyVariant wide = sse2  ? CopyVariant::kSse2
                             : sse ? CopyVariant::kSse
                             : mmx ? CopyVariant::kMmx
                                   : CopyVariant::kMemcpy;
    // The wide copies need 16-aligned addresses and at least 128 bytes; MMX needs 8-aligned ones
    // and at least 64. With caps 0x08 alone, 128 bytes give kSse2 but 127 give kMemcpy, because
    // the fallback depends on the MMX bit.
    EXPECT_EQ(ChooseFastMemCopyVariant(caps, a16, a16 + 128, 128), wide);
    EXPECT_EQ(ChooseFastMemCopyVariant(caps, a16, a16 + 256, 127), mmx ? CopyVariant::kMmx : CopyVariant::kMemcpy);
    EXPECT_EQ(ChooseFastMemCopyVariant(caps, a8, a16, 200), mmx ? CopyVariant::kMmx : CopyVariant::kMemcpy);
    EXPECT_EQ(ChooseFastMemCopyVariant(caps, a16, a16, 64), mmx ? CopyVariant::kMmx : CopyVariant::kMemcpy);
    EXPECT_EQ(ChooseFastMemCopyVariant(caps, a16, a16, 63), CopyVariant::kMemcpy);
    EXPECT_EQ(ChooseFastMemCopyVariant(caps, odd, a16, 1920), CopyVariant::kMemcpy);
    EXPECT_EQ(ChooseFastMemCopyVariant(caps, a16, block + 4, 1920), CopyVariant::kMemcpy);
    EXPECT_EQ(ChooseFastMemCopyVariant(caps, a16, a16, 0), CopyVariant::kMemcpy);
    // BlendPlane: bit 0x08 with everything 16-aligned, or bit 0x01, takes the MMX kernels.
    EXPECT_EQ(ChooseBlendVariant(caps, a16, a16, 1920), (sse2 || mmx) ? KernelVariant::kMmx : KernelVariant::kPlain);
    // 1928 is 8 past a multiple of 16, so bit 0x08 no longer suffices; -1920 is a multiple of 16
    // and keeps it valid.
    EXPECT_EQ(ChooseBlendVariant(caps, a16, a16, 1928), mmx ? KernelVariant::kMmx : KernelVariant::kPlain);
    EXPECT_EQ(ChooseBlendVariant(caps, a8, a16, -1920), mmx ? KernelVariant::kMmx : KernelVariant::kPlain);
    EXPECT_EQ(ChooseBlendVariant(caps, a16, a16, -1920), (sse2 || mmx) ? KernelVariant::kMmx : KernelVariant::kPlain);
    // PackI420ToYUY2.
    EXPECT_EQ(ChoosePackYUY2Variant(caps, 1920), mmx ? KernelVariant::kMmx : KernelVariant::kPlain);
    EXPECT_EQ(ChoosePackYUY2Variant(caps, 1366), KernelVariant::kPlain);
    for (int32_t width : {852, 12}) EXPECT_EQ(ChoosePackYUY2Variant(caps, width), KernelVariant::kPlain) << width;
    // ConvertI420ToRGB.
    const RgbVariant simd = sse ? RgbVariant::kSse : mmx ? RgbVariant::kMmx : RgbVariant::kTable;
    for (int bits : {32, 24}) {
      // SIMD needs a width divisible by 8; 18, 1366, 852 and 12 leave 2, 6, 4 and 4. Bit 0x08 has
      // no say here, so caps 0x08 gives kTable.
      EXPECT_EQ(ChooseI420ToRGBVariant(caps, 16, bits), simd);
      EXPECT_EQ(ChooseI420ToRGBVariant(caps, 1920, bits), simd);
      EXPECT_EQ(ChooseI420ToRGBVariant(caps, 18, bits), RgbVariant::kTable);
      EXPECT_EQ(ChooseI420ToRGBVariant(caps, 1366, bits), RgbVariant::kTable);
      EXPECT_EQ(ChooseI420ToRGBVariant(caps, 852, bits), RgbVariant::kTable);
      EXPECT_EQ(ChooseI420ToRGBVariant(caps, 12, bits), RgbVariant::kTable);
    }
    EXPECT_EQ(ChooseI420ToRGBVariant(caps, 1920, 16), RgbVariant::kTable);
    // What the kernels do after their last row.
    EXPECT_EQ(MmxBitEpilogue(caps).clearMmxState, mmx);
    EXPECT_FALSE(MmxBitEpilogue(caps).storeFence);
    EXPECT_EQ(I420ToRGBEpilogue(caps).clearMmxState, mmx);
    EXPECT_EQ(I420ToRGBEpilogue(caps).storeFence, sse);
  }
  EXPECT_TRUE(FastMemCopyEpilogue(CopyVariant::kSse2).storeFence);
  EXPECT_TRUE(FastMemCopyEpilogue(CopyVariant::kSse).storeFence);
  EXPECT_TRUE(FastMemCopyEpilogue(CopyVariant::kMmx).clearMmxState);
  EXPECT_FALSE(FastMemCopyEpilogue(CopyVariant::kMmx).storeFence);
  EXPECT_FALSE(FastMemCopyEpilogue(CopyVariant::kMemcpy).clearMmxState);
}

}  // namespace
