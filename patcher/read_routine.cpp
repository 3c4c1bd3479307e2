#include "read_routine.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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

// Returns the first position p in [from, end) where all 76 bytes fit, or
// end; the data must hold at least end + 75 bytes. Only positions holding
// the first pattern byte can fit, and memchr skips to them.
static std::size_t find_complete_portable(const std::uint8_t* data, std::size_t from, std::size_t end)
{
    std::size_t p = from;
    while (p < end) {
        const void* hit = std::memchr(data + p, ROUTINE_PATTERN[0], end - p);
        if (hit == nullptr)
            return end;
        p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data);
        if (fits_routine(data + p, ROUTINE_SIZE))
            return p;
        ++p;
    }
    return end;
}

#if defined(__x86_64__) || defined(__i386__)
// Position of the INT 21h opcode, a byte rare in code, which the vector scan
// checks together with the first byte (push ebx, common in code).
constexpr std::size_t PROBE = 36;

// The same with AVX2: 128 positions per step are checked for the first
// pattern byte and the byte at PROBE at once, without a branch per position;
// only positions where both fit are compared in full.
__attribute__((target("avx2")))
static std::size_t find_complete_avx2(const std::uint8_t* data, std::size_t from, std::size_t end)
{
    static_assert(ROUTINE_SIZE > PROBE + 1);
    const __m256i first = _mm256_set1_epi8(static_cast<char>(ROUTINE_PATTERN[0]));
    const __m256i probe = _mm256_set1_epi8(static_cast<char>(ROUTINE_PATTERN[PROBE]));
    std::size_t p = from;
    // The loads reach data[p + 127 + PROBE], within the 75 bytes that every
    // complete position has behind it.
    for (; end - p >= 128; p += 128) {
        __m256i hits[4];
        for (std::size_t i = 0; i < 4; ++i) {
            const std::uint8_t* at = data + p + 32 * i;
            const __m256i head = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
            const __m256i mid = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + PROBE));
            hits[i] = _mm256_and_si256(_mm256_cmpeq_epi8(head, first), _mm256_cmpeq_epi8(mid, probe));
        }
        const __m256i any = _mm256_or_si256(_mm256_or_si256(hits[0], hits[1]), _mm256_or_si256(hits[2], hits[3]));
        if (_mm256_testz_si256(any, any))
            continue;
        for (std::size_t i = 0; i < 4; ++i) {
            auto bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(hits[i]));
            for (; bits != 0; bits &= bits - 1) {
                const std::size_t q = p + 32 * i + static_cast<std::size_t>(__builtin_ctz(bits));
                if (fits_routine(data + q, ROUTINE_SIZE))
                    return q;
            }
        }
    }
    return find_complete_portable(data, p, end);
}

static std::size_t find_complete(const std::uint8_t* data, std::size_t from, std::size_t end)
{
    static const bool have_avx2 = __builtin_cpu_supports("avx2");
    return have_avx2 ? find_complete_avx2(data, from, end) : find_complete_portable(data, from, end);
}
#else
static std::size_t find_complete(const std::uint8_t* data, std::size_t from, std::size_t end)
{
    return find_complete_portable(data, from, end);
}
#endif

// The search with a given scan over the positions that have all 76 bytes.
template <std::size_t (*FIND_COMPLETE)(const std::uint8_t*, std::size_t, std::size_t)>
static search_result search_with(std::span<const std::uint8_t> data)
{
    const std::uint8_t* bytes = data.data();
    const std::size_t size = data.size();
    // Positions with all 76 bytes in the data come before those where the
    // data can end inside a candidate, so they are searched first.
    const std::size_t complete_end = size >= ROUTINE_SIZE ? size - ROUTINE_SIZE + 1 : 0;
    const std::size_t p = FIND_COMPLETE(bytes, 0, complete_end);
    if (p < complete_end)
        return {search_outcome::match, p};
    for (std::size_t q = complete_end; q < size; ++q) {
        if (bytes[q] == ROUTINE_PATTERN[0] && fits_routine(bytes + q, size - q))
            return {search_outcome::cut_off, q};
    }
    return {search_outcome::none, 0};
}

search_result search_routine(std::span<const std::uint8_t> data)
{
    return search_with<find_complete>(data);
}

search_result search_routine_portable(std::span<const std::uint8_t> data)
{
    return search_with<find_complete_portable>(data);
}

void apply_replacement(std::span<std::uint8_t, ROUTINE_SIZE> routine)
{
    for (std::size_t k = 0; k < ROUTINE_SIZE; ++k) {
        if (ROUTINE_REPLACEMENT[k] != ROUTINE_PATTERN[k])
            routine[k] = ROUTINE_REPLACEMENT[k];
    }
}
