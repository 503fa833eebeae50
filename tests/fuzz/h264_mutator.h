// A structure-aware mutator for inputs made of a fixed header and an Annex B H.264 stream
// (fuzz_input.h): NAL units reordered, dropped, duplicated and cut short; fields of sequence and
// picture parameter sets and of slice headers rewritten with values around their limits; bits
// flipped in a unit's payload with its emulation prevention kept intact (the payload is
// unescaped, flipped and escaped again).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vtfuzz {

// Removes the emulation-prevention bytes (00 00 03 -> 00 00) of a NAL unit's payload.
std::vector<uint8_t> Unescape(const uint8_t *data, size_t size);
// Inserts them again wherever 00 00 is followed by a byte of 3 or less.
std::vector<uint8_t> Escape(const std::vector<uint8_t> &rbsp);

// A field of a parameter set or slice header: where it is in the unescaped payload (bits from the
// first byte after the NAL header) and how it is coded.
struct Field {
    enum Kind { Ue, Se, Bits } kind;
    size_t offset;  // in bits
    size_t length;  // in bits
    uint32_t value;
};
// The fields of an SPS (7), PPS (8) or slice (1, 5) payload that come at fixed places, up to the
// first one whose layout depends on something this parser does not follow.
std::vector<Field> ParseFields(int nalType, const std::vector<uint8_t> &rbsp);
// The payload with one field's value replaced (the coded length may change).
std::vector<uint8_t> ReplaceField(const std::vector<uint8_t> &rbsp, const Field &field, uint32_t value);

// Mutates the stream part of data (size bytes, at most maxSize) in place; returns the new size,
// or 0 when it made no change (the caller then uses the byte-level mutator).
size_t MutateStream(uint8_t *data, size_t size, size_t maxSize, unsigned seed);

}  // namespace vtfuzz
