// Processor probes: the capability byte that selects the conversion kernels'
// variants, the vendor and core-count probes, and the further cpuid probes.
#pragma once

#include <atomic>
#include <cstdint>

// Bits of CpuCapabilityByte.
constexpr uint8_t kCpuCapabilityMmx = 0x01;
constexpr uint8_t kCpuCapabilitySse = 0x04;
constexpr uint8_t kCpuCapabilitySse2 = 0x08;

// The process-wide mask the conversion kernels test to choose their variants.
// It holds 0x01 (MMX) for the life of the process and nothing writes it, so only
// the MMX-named and plain variants run. The probes below do not fill it.
extern const uint8_t CpuCapabilityByte;

// Vendor codes returned by GetCpuVendor.
constexpr int32_t kCpuVendorIntel = 1;
constexpr int32_t kCpuVendorAmd = 2;
constexpr int32_t kCpuVendorUnknown = -1;

// The one seam through which every probe reads cpuid. Tests install a function
// that returns synthetic registers; SetCpuidFunction(nullptr) restores the
// processor's own instruction. Builds without cpuid report all-zero registers.
struct CpuidRegisters {
  uint32_t eax;
  uint32_t ebx;
  uint32_t ecx;
  uint32_t edx;
};
using CpuidFunction = CpuidRegisters (*)(uint32_t leaf, uint32_t subleaf);

// Installs fn (nullptr: the hardware instruction) and returns the previous one.
CpuidFunction SetCpuidFunction(CpuidFunction fn);
CpuidRegisters ReadCpuid(uint32_t leaf, uint32_t subleaf);

// 1 Intel ("GenuineIntel"), 2 AMD (any vendor string starting "Auth"), -1 other.
int32_t GetCpuVendor();
// Cores in the physical package: 1..64 on Intel (leaf 4), 1..256 on AMD
// (leaf 0x80000008), -1 for any other vendor.
int32_t GetCpuCoreCount();

// Processor signature (leaf 1 EAX) stored by the two signature probes; atomic
// so that probes running on several threads at once do not race on it.
extern std::atomic<uint32_t> CpuSignatureWord;

// Further probes; each executes cpuid on every call. Pointer arguments that are
// null are skipped (nothing is written through them).
int32_t GetCpuMsrSupport();                      // 2 when MSRs exist, else 1
uint32_t GetCpuVendorString(uint8_t* vendor12);  // 12 characters, no terminator
void GetCpuBrandString(uint8_t* brand40);        // characters 9..48, no terminator
uint32_t GetCpuBrandId();
void GetCpuSignature(int32_t* family, int32_t* model, int32_t* stepping);
int32_t GetCpuExtendedSignature(uint8_t* extendedFamily, int32_t* extendedModel);
uint32_t GetCpuFeatureMask();        // 0x01 MMX 0x02 SSE 0x04 SSE2 0x08 SSE3 0x10 SSSE3
int32_t GetCpuHyperThreadingFlag();  // 2 when set, else 1
uint32_t GetCpuLogicalCount();
void GetCpuCacheDescriptors(uint8_t* descriptors15);
void GetCpuL1CacheSizes(int32_t* dataKb, int32_t* codeKb);
uint32_t GetCpuL2CacheSize();
uint32_t GetCpuL1CodeAssociativity();
uint32_t GetCpuL1DataAssociativity();
uint32_t GetCpuApicFlag();
uint32_t GetCpuNoExecuteFlag();
