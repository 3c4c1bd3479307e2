/*
 * Turns assembly source into test images for nametrace. The source is assembled by the cross
 * assembler, then rewritten into executable layout: a zeroed 28-byte optional header goes after
 * the COFF file header, and every stored file offset moves by 28. The result can then be put
 * behind a zero-filled stub whose MZ header records its size. All edits read and write
 * little-endian 32-bit fields in place.
 */
#include "coff_image.h"

#include "run_program.h"

namespace {

constexpr std::size_t FILE_HEADER_SIZE = 20;
constexpr std::size_t OPTIONAL_HEADER_SIZE = 28;
constexpr std::size_t SECTION_HEADER_SIZE = 40;
constexpr std::size_t SYMBOL_SIZE = 18;

std::uint32_t get32(const std::vector<std::uint8_t>& b, std::size_t at) {
    // The top byte is widened to 32 bits before the shift by 24, so a high bit cannot overflow a
    // promoted int.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Adds shift to the 32-bit file offset at at, unless it is 0 (none).
void shift32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t shift) {
    std::uint32_t v = get32(b, at);
    if (v != 0) put32(b, at, v + shift);
}

}  // namespace

std::vector<std::uint8_t> assemble(const std::string& dir, const std::string& name,
                                   const std::string& source, std::string& error) {
    std::string s = dir + "/" + name + ".s";
    std::string o = dir + "/" + name + ".o";
    write_file_text(s, source);
    run_result r = run_shell("i686-w64-mingw32-as -o " + shell_quote(o) + " " + shell_quote(s));
    if (r.status != 0) {
        error = r.err;
        return {};
    }
    return read_file_bytes(o);
}

std::vector<std::uint8_t> to_executable_layout(const std::vector<std::uint8_t>& object) {
    std::vector<std::uint8_t> out(object.begin(), object.begin() + FILE_HEADER_SIZE);
    out.insert(out.end(), OPTIONAL_HEADER_SIZE, 0);
    out.insert(out.end(), object.begin() + FILE_HEADER_SIZE, object.end());
    // Only the low byte of the optional-header size field is written; 28 fits in it.
    out[16] = OPTIONAL_HEADER_SIZE;
    std::size_t sections = out[2] | out[3] << 8;
    for (std::size_t s = 0; s < sections; ++s) {
        std::size_t h = FILE_HEADER_SIZE + OPTIONAL_HEADER_SIZE + s * SECTION_HEADER_SIZE;
        // Section header fields at 20, 24 and 28 point to raw data, relocations and line numbers;
        // zero pointers stay zero.
        shift32(out, h + 20, OPTIONAL_HEADER_SIZE);
        shift32(out, h + 24, OPTIONAL_HEADER_SIZE);
        shift32(out, h + 28, OPTIONAL_HEADER_SIZE);
    }
    shift32(out, 8, OPTIONAL_HEADER_SIZE);
    // The symbol table pointer is shifted first, so the table is read at its new place.
    std::size_t table = get32(out, 8);
    std::size_t count = get32(out, 12);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t e = table + i * SYMBOL_SIZE;
        std::uint16_t type = out[e + 14] | out[e + 15] << 8;
        std::uint8_t aux = out[e + 17];
        // Function symbols carry a line-number pointer at byte 8 of their first aux record.
        if ((type & 0x30) == 0x20 && aux > 0) shift32(out, e + SYMBOL_SIZE + 8, OPTIONAL_HEADER_SIZE);
        // Skip aux records so they are not read as symbols.
        i += aux;
    }
    return out;
}

std::vector<std::uint8_t> behind_stub(const std::vector<std::uint8_t>& image, std::uint16_t pages,
                                      std::uint16_t last_page_bytes) {
    std::size_t size = std::size_t(pages) * 512;
    // Example: 14 pages with 100 last-page bytes give 7168 - 412 = 6756 bytes.
    if (last_page_bytes != 0) size -= 512 - last_page_bytes;
    std::vector<std::uint8_t> out(size, 0);
    out[0] = 'M';
    out[1] = 'Z';
    out[2] = static_cast<std::uint8_t>(last_page_bytes);
    out[3] = static_cast<std::uint8_t>(last_page_bytes >> 8);
    out[4] = static_cast<std::uint8_t>(pages);
    out[5] = static_cast<std::uint8_t>(pages >> 8);
    out.insert(out.end(), image.begin(), image.end());
    return out;
}
