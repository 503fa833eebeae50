/*
 * Reads processor properties by running a cpuid leaf and cutting bit fields out of the returned
 * registers. All probes go through one replaceable function pointer, so a substitute changes every
 * result together. Nothing is cached: a probe that needs the vendor first reads leaf 0 again. The
 * two signature probes also leave the raw leaf 1 word in a shared atomic.
 */
#include "conversion/cpu_probe.h"

#include <atomic>
#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#define VANTREL_HAVE_CPUID 1
#endif

// The extern declaration in the header gives this constant external linkage; a namespace-scope
// const would otherwise be private to its source file.
const uint8_t CpuCapabilityByte = kCpuCapabilityMmx;
std::atomic<uint32_t> CpuSignatureWord{0};

namespace {

CpuidRegisters HardwareCpuid(uint32_t leaf, uint32_t subleaf) {
  // Zeroed first, so a build without cpuid returns defined values.
  CpuidRegisters r{0, 0, 0, 0};
#ifdef VANTREL_HAVE_CPUID
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
#else
  (void)leaf;
  (void)subleaf;
#endif
  return r;
}

// Atomic, so the function can be swapped while other threads are probing.
std::atomic<CpuidFunction> g_cpuid{&HardwareCpuid};

constexpr uint32_t kVendorGenu = 0x756E6547;  // "Genu"
constexpr uint32_t kVendorNtel = 0x6C65746E;  // "ntel"
constexpr uint32_t kVendorAuth = 0x68747541;  // "Auth"

// Extracts bits high..low, both inclusive, moved down to bit 0. Bits(0x000306A9, 7, 4) is 0xA. A
// full 32-bit width has its own mask because shifting by 32 is undefined.
inline uint32_t Bits(uint32_t value, int high, int low) {
  const int width = high - low + 1;
  const uint32_t mask = width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u);
  return (value >> low) & mask;
}

// Writes the low byte first on any host, which is the order in which cpuid packs its characters.
inline void StoreWord(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

CpuidFunction SetCpuidFunction(CpuidFunction fn) { return g_cpuid.exchange(fn ? fn : &HardwareCpuid); }

CpuidRegisters ReadCpuid(uint32_t leaf, uint32_t subleaf) { return g_cpuid.load()(leaf, subleaf); }

int32_t GetCpuVendor() {
  const CpuidRegisters r = ReadCpuid(0, 0);
  if (r.ebx == kVendorGenu && r.ecx == kVendorNtel) return kCpuVendorIntel;
  if (r.ebx == kVendorAuth) return kCpuVendorAmd;  // the rest of the string is not compared
  return kCpuVendorUnknown;
}

int32_t GetCpuCoreCount() {
  switch (GetCpuVendor()) {
    case kCpuVendorIntel:
      // Deterministic cache parameters, sub-leaf 1: EAX 31..26 is cores - 1.
      return static_cast<int32_t>(Bits(ReadCpuid(4, 1).eax, 31, 26)) + 1;
    case kCpuVendorAmd:
      return static_cast<int32_t>(Bits(ReadCpuid(0x80000008u, 0).ecx, 7, 0)) + 1;
    default:
      return -1;
  }
}

int32_t GetCpuMsrSupport() { return Bits(ReadCpuid(1, 0).edx, 5, 5) ? 2 : 1; }

uint32_t GetCpuVendorString(uint8_t* vendor12) {
  const CpuidRegisters r = ReadCpuid(0, 0);
  // The text runs EBX, EDX, ECX, not in register order.
  if (vendor12) {
    StoreWord(vendor12, r.ebx);
    StoreWord(vendor12 + 4, r.edx);
    StoreWord(vendor12 + 8, r.ecx);
  }
  return r.ebx;
}

void GetCpuBrandString(uint8_t* brand40) {
  const CpuidRegisters a = ReadCpuid(0x80000002u, 0);
  const CpuidRegisters b = ReadCpuid(0x80000003u, 0);
  const CpuidRegisters c = ReadCpuid(0x80000004u, 0);
  if (!brand40) return;
  // The three leaves hold 48 characters; leaving out EAX and EBX of the first drops the leading 8,
  // so ten words fill 40 bytes.
  const uint32_t words[10] = {a.ecx, a.edx, b.eax, b.ebx, b.ecx, b.edx, c.eax, c.ebx, c.ecx, c.edx};
  for (int i = 0; i < 10; ++i) StoreWord(brand40 + 4 * i, words[i]);
}

uint32_t GetCpuBrandId() {
  if (ReadCpuid(0, 0).ebx == kVendorGenu) return Bits(ReadCpuid(1, 0).ebx, 7, 0);
  return Bits(ReadCpuid(0x80000001u, 0).ebx, 15, 0);
}

// The fields are reported raw, without the extended ones added. For EAX 0x000306A9 they are family
// 6, model 10, stepping 9. The shared word is stored even if every pointer is null.
void GetCpuSignature(int32_t* family, int32_t* model, int32_t* stepping) {
  const uint32_t eax = ReadCpuid(1, 0).eax;
  if (family) *family = static_cast<int32_t>(Bits(eax, 11, 8));
  if (model) *model = static_cast<int32_t>(Bits(eax, 7, 4));
  if (stepping) *stepping = static_cast<int32_t>(Bits(eax, 3, 0));
  CpuSignatureWord = eax;
}

int32_t GetCpuExtendedSignature(uint8_t* extendedFamily, int32_t* extendedModel) {
  const uint32_t eax = ReadCpuid(1, 0).eax;
  // For EAX 0x000306A9 the extended family is 0 and the extended model 3.
  if (extendedFamily) *extendedFamily = static_cast<uint8_t>(Bits(eax, 27, 20));
  // The field that accompanies the extended family is the extended model.
  if (extendedModel) *extendedModel = static_cast<int32_t>(Bits(eax, 19, 16));
  CpuSignatureWord = eax;
  return -1;
}

uint32_t GetCpuFeatureMask() {
  // The standard leaf carries these bits on every vendor's processors, so the
  // mask has one layout whatever the vendor.
  const CpuidRegisters r = ReadCpuid(1, 0);
  // This layout differs from CpuCapabilityByte: SSE is 0x02 here but 0x04 there, so the result
  // cannot serve as a kernel capability mask.
  uint32_t mask = 0;
  if (Bits(r.edx, 23, 23)) mask |= 0x01;  // MMX
  if (Bits(r.edx, 25, 25)) mask |= 0x02;  // SSE
  if (Bits(r.edx, 26, 26)) mask |= 0x04;  // SSE2
  if (Bits(r.ecx, 0, 0)) mask |= 0x08;    // SSE3
  if (Bits(r.ecx, 9, 9)) mask |= 0x10;    // SSSE3
  return mask;
}

int32_t GetCpuHyperThreadingFlag() { return Bits(ReadCpuid(1, 0).edx, 28, 28) ? 2 : 1; }

uint32_t GetCpuLogicalCount() { return Bits(ReadCpuid(1, 0).ebx, 23, 16); }

void GetCpuCacheDescriptors(uint8_t* descriptors15) {
  const CpuidRegisters r = ReadCpuid(2, 0);
  if (!descriptors15) return;
  StoreWord(descriptors15, r.edx);
  StoreWord(descriptors15 + 4, r.ecx);
  StoreWord(descriptors15 + 8, r.ebx);
  // The low byte of EAX is skipped because it is a count, not a descriptor, which leaves 15 bytes.
  descriptors15[12] = static_cast<uint8_t>(Bits(r.eax, 15, 8));
  descriptors15[13] = static_cast<uint8_t>(Bits(r.eax, 23, 16));
  descriptors15[14] = static_cast<uint8_t>(Bits(r.eax, 31, 24));
}

void GetCpuL1CacheSizes(int32_t* dataKb, int32_t* codeKb) {
  const CpuidRegisters r = ReadCpuid(0x80000005u, 0);
  // Data cache figures come from ECX and code cache figures from EDX, here and in the
  // associativity probes below.
  if (dataKb) *dataKb = static_cast<int32_t>(Bits(r.ecx, 31, 24));
  if (codeKb) *codeKb = static_cast<int32_t>(Bits(r.edx, 31, 24));
}

uint32_t GetCpuL2CacheSize() { return Bits(ReadCpuid(0x80000006u, 0).ecx, 31, 16); }
uint32_t GetCpuL1CodeAssociativity() { return Bits(ReadCpuid(0x80000005u, 0).edx, 23, 16); }
uint32_t GetCpuL1DataAssociativity() { return Bits(ReadCpuid(0x80000005u, 0).ecx, 23, 16); }
uint32_t GetCpuApicFlag() { return Bits(ReadCpuid(0x80000001u, 0).edx, 9, 9); }
uint32_t GetCpuNoExecuteFlag() { return Bits(ReadCpuid(0x80000001u, 0).edx, 20, 20); }
