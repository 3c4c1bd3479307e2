// The faulty low-level read routine of the kit's 32-bit programs: its byte
// tables and the masked search over a chunk of file data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

constexpr std::size_t ROUTINE_SIZE = 76;
// The bytes that differ between the unpatched and the patched routine lie in
// positions 24 to 45; the patch writes that span.
constexpr std::size_t PATCH_SPAN_START = 24;
constexpr std::size_t PATCH_SPAN_SIZE = 22;

extern const std::array<std::uint8_t, ROUTINE_SIZE> ROUTINE_PATTERN;
extern const std::array<std::uint8_t, ROUTINE_SIZE> ROUTINE_MASK;
extern const std::array<std::uint8_t, ROUTINE_SIZE> ROUTINE_REPLACEMENT;

enum class search_outcome {
    none,     // no position fits
    match,    // all 76 bytes fit at position
    cut_off,  // the data end inside a candidate that fits so far
};

struct search_result {
    search_outcome outcome = search_outcome::none;
    std::size_t position = 0;
};

// Searches data for the first position where the routine fits, byte by byte
// against the pattern where the mask is 1. Returns the first match or the
// first candidate cut off by the end of the data, whichever comes first.
search_result search_routine(std::span<const std::uint8_t> data);
// The same result without the vector scan that search_routine uses where the
// processor has it.
search_result search_routine_portable(std::span<const std::uint8_t> data);

// Rewrites the routine found at routine[0..75] into the patched routine:
// only the positions where the replacement differs from the pattern change.
void apply_replacement(std::span<std::uint8_t, ROUTINE_SIZE> routine);
