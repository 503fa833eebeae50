// libFuzzer's hook for the engine and filter targets: the structure-aware H.264 mutator for most
// mutations, the byte-level one for the rest (and for the input's header).
#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "h264_mutator.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t maxSize);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t maxSize, unsigned int seed)
{
    vtfuzz::Rng rng(seed);
    const uint32_t choice = rng.Below(8);
    if (choice < 5) {
        const size_t n = vtfuzz::MutateStream(data, size, maxSize, rng.Next());
        if (n)
            return n;
    } else if (choice == 5 && size >= vtfuzz::kHeaderSize) {
        LLVMFuzzerMutate(data, vtfuzz::kHeaderSize, vtfuzz::kHeaderSize);  // the header alone
        return size;
    }
    return LLVMFuzzerMutate(data, size, maxSize);
}
