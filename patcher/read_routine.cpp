#include "read_routine.h"

#include <cstring>

// The unpatched routine, i386 32-bit code. It loads handle, buffer and count
// from the stack; a count below 4096 reads through the transfer buffer whose
// address lives in a program variable (absolute address at positions 25-28,
// fetched again at 42-45 after the DOS call); a larger count, or a null
// transfer buffer, reads directly into the caller's buffer at 70. The fault:
// the null test is made in EDX, which already holds the variable, so the
// direct read goes to address 0.
const std::array<std::uint8_t, ROUTINE_SIZE> ROUTINE_PATTERN = {
    0x53, 0x56, 0x57, 0x8B, 0x5C, 0x24, 0x10, 0x8B, 0x54, 0x24, 0x14, 0x8B, 0x4C, 0x24, 0x18, 0x81,  //  0-15
    0xF9, 0x00, 0x10, 0x00, 0x00, 0x73, 0x2F, 0x8B, 0x15, 0x08, 0x00, 0x40, 0x00, 0x83, 0xFA, 0x00,  // 16-31
    0x74, 0x24, 0xB4, 0x3F, 0xCD, 0x21, 0x72, 0x22, 0x8B, 0x35, 0x08, 0x00, 0x40, 0x00, 0x8B, 0x7C,  // 32-47
    0x24, 0x14, 0x50, 0x89, 0xC1, 0x51, 0xC1, 0xE9, 0x02, 0xF3, 0xA5, 0x59, 0x83, 0xE1, 0x03, 0xF3,  // 48-63
    0xA4, 0x58, 0x5F, 0x5E, 0x5B, 0xC3, 0xB4, 0x3F, 0xCD, 0x21, 0x5F, 0x5E,                          // 64-75
};

// 1: the file's byte must equal the pattern's; 0: any byte (the two copies of
// the transfer-buffer variable's address, which differ from program to program).
const std::array<std::uint8_t, ROUTINE_SIZE> ROUTINE_MASK = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  //  0-15
    1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1,  // 16-31
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1,  // 32-47
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 48-63
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,              // 64-75
};

// The patched routine: the variable goes to ESI and is tested there, EDX gets
// it only on the buffered path just before the DOS call, the copy uses the
// address fetched before the call, the second fetch becomes four NOPs and the
// error branch shrinks from 0x22 to 0x20 to land on the same exit at 74.
const std::array<std::uint8_t, ROUTINE_SIZE> ROUTINE_REPLACEMENT = {
    0x53, 0x56, 0x57, 0x8B, 0x5C, 0x24, 0x10, 0x8B, 0x54, 0x24, 0x14, 0x8B, 0x4C, 0x24, 0x18, 0x81,  //  0-15
    0xF9, 0x00, 0x10, 0x00, 0x00, 0x73, 0x2F, 0x8B, 0x35, 0x08, 0x00, 0x40, 0x00, 0x83, 0xFE, 0x00,  // 16-31
    0x74, 0x24, 0x89, 0xF2, 0xB4, 0x3F, 0xCD, 0x21, 0x72, 0x20, 0x90, 0x90, 0x90, 0x90, 0x8B, 0x7C,  // 32-47
    0x24, 0x14, 0x50, 0x89, 0xC1, 0x51, 0xC1, 0xE9, 0x02, 0xF3, 0xA5, 0x59, 0x83, 0xE1, 0x03, 0xF3,  // 48-63
    0xA4, 0x58, 0x5F, 0x5E, 0x5B, 0xC3, 0xB4, 0x3F, 0xCD, 0x21, 0x5F, 0x5E,                          // 64-75
};

// True when the count bytes at candidate, count <= ROUTINE_SIZE, fit the
// first count positions of the routine.
static bool fits_routine(const std::uint8_t* candidate, std::size_t count)
{
    for (std::size_t k = 0; k < count; ++k) {
        if (ROUTINE_MASK[k] != 0 && candidate[k] != ROUTINE_PATTERN[k])
            return false;
    }
    return true;
}

search_result search_routine(std::span<const std::uint8_t> data)
{
    const std::uint8_t* bytes = data.data();
    const std::size_t size = data.size();
    std::size_t p = 0;
    // Position 0 is always compared, so only positions holding the first
    // pattern byte can fit; memchr skips to them.
    while (p < size) {
        const void* hit = std::memchr(bytes + p, ROUTINE_PATTERN[0], size - p);
        if (hit == nullptr)
            break;
        p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - bytes);
        const std::size_t available = size - p;
        const std::size_t count = available < ROUTINE_SIZE ? available : ROUTINE_SIZE;
        if (fits_routine(bytes + p, count))
            return {count == ROUTINE_SIZE ? search_outcome::match : search_outcome::cut_off, p};
        ++p;
    }
    return {search_outcome::none, 0};
}

void apply_replacement(std::span<std::uint8_t, ROUTINE_SIZE> routine)
{
    for (std::size_t k = 0; k < ROUTINE_SIZE; ++k) {
        if (ROUTINE_REPLACEMENT[k] != ROUTINE_PATTERN[k])
            routine[k] = ROUTINE_REPLACEMENT[k];
    }
}
