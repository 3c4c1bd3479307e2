// The bytes of stub.exe and of the head that nametrace carries: header
// fields, relocation, stub info block and the two words behind it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

// 14 pages of 512 bytes with a last-page count of 0 give this size, which the test checks against
// both the file and the header.
constexpr std::size_t STUB_SIZE = 7168;
// 32 header paragraphs of 16 bytes; the code, and so the relocation target, starts here.
constexpr std::size_t HEADER_SIZE = 512;
constexpr std::size_t CODE_SIZE = 5520;
constexpr std::size_t DATA_FILE_OFFSET = HEADER_SIZE + CODE_SIZE;  // 6,032
// 404 (0x194) bytes past DATA_FILE_OFFSET; the heap and stack words follow the block at 6,504 and
// 6,506.
constexpr std::size_t INFO_FILE_OFFSET = 6436;
constexpr std::size_t INFO_SIZE = 68;
// From here to STUB_SIZE, 460 bytes, every byte must be zero.
constexpr std::size_t INIT_DATA_END = 6708;

// Little-endian 16-bit word at offset; 0xFFFFFFFF when out of range.
std::uint32_t le16(std::span<const std::uint8_t> bytes, std::size_t offset) {
    // The first test keeps size - offset from wrapping below zero; the 32-bit result lets the
    // out-of-range value differ from every real word, so a short image fails the comparison
    // instead of being read past its end.
    if (offset > bytes.size() || bytes.size() - offset < 2) return 0xFFFFFFFFu;
    return std::uint32_t(bytes[offset]) | std::uint32_t(bytes[offset + 1]) << 8;
}

std::vector<std::uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

// The 68 bytes of the info block: the common fields with the variant's
// version bytes and name field.
std::vector<std::uint8_t> info_block(std::vector<std::uint8_t> version, std::vector<std::uint8_t> name_field) {
    // Appending '\0' to the 15 characters gives a 16-byte magic that includes its terminator.
    std::vector<std::uint8_t> block = text(std::string("StubInfoMagic!!") + '\0');  // magic
    for (std::uint8_t b : {68, 0, 0, 0}) block.push_back(b);                         // length
    std::vector<std::uint8_t> name = text("pmxt");                                   // program
    name.resize(16, 0);
    block.insert(block.end(), name.begin(), name.end());
    // The parts add up to 16 + 4 + 16 + 4 + 4 + 4 + 16 + 4 = 68 only when version has 4 bytes and
    // name_field 16, which the first test asserts; version lands at 36 to 39 and the name field at
    // 48 to 63.
    block.insert(block.end(), version.begin(), version.end());                       // version bytes
    for (std::uint8_t b : {0x00, 0x00, 0x04, 0x00}) block.push_back(b);             // 0x40000
    for (std::uint8_t b : {0, 0, 0, 0}) block.push_back(b);                          // 0
    block.insert(block.end(), name_field.begin(), name_field.end());                 // name field
    for (std::uint8_t b : {0, 0, 0, 0}) block.push_back(b);                          // 0
    return block;
}

struct variant {
    const char* file;
    std::vector<std::uint8_t> info;
};

std::vector<variant> variants() {
    std::vector<std::uint8_t> compress = text("compress");
    // Padding to 15 and then a 0x01 byte makes a 16-byte name field; empty gets the same last
    // byte.
    compress.resize(15, 0);
    compress.push_back(0x01);
    std::vector<std::uint8_t> empty(15, 0);
    empty.push_back(0x01);
    return {
        {"stub.exe", info_block({0x00, 0x66, 0x0C, 0x01}, compress)},
        {"nametrace-stub.exe", info_block({0x02, 0x6D, 0x0B, 0x01}, empty)},
    };
}

TEST(stub_image, layout_of_both_variants) {
    for (const variant& v : variants()) {
        SCOPED_TRACE(v.file);
        ASSERT_EQ(v.info.size(), INFO_SIZE);
        std::vector<std::uint8_t> image = read_file_bytes(tool_path(v.file));
        ASSERT_EQ(image.size(), STUB_SIZE);

        struct field { const char* name; std::size_t offset; std::uint32_t expected; };
        const field header[] = {
            {"signature", 0, 'M' | 'Z' << 8},
            {"bytes in last page", 2, 0},
            {"pages", 4, 14},
            {"relocations", 6, 1},
            {"header paragraphs", 8, 32},
            {"minimum extra paragraphs", 10, 24},
            {"maximum extra paragraphs", 12, 0xFFFF},
            {"initial IP", 20, 0},
            {"initial CS", 22, 0},
        };
        for (const field& f : header) EXPECT_EQ(le16(image, f.offset), f.expected) << f.name;

        // The one relocation entry points at a word of the code that holds the
        // data segment's paragraph in the load image (code size / 16).
        std::size_t table = le16(image, 24);
        // The header word at 24 gives the table's file offset; each entry is an offset word, then
        // a segment word, relative to the load image that starts after the header.
        std::uint32_t target_offset = le16(image, table);
        std::uint32_t target_segment = le16(image, table + 2);
        ASSERT_EQ(target_segment, 0u);
        // The + 1 requires both bytes of the patched word to lie inside the code, before the data
        // begins.
        ASSERT_LT(target_offset + 1, CODE_SIZE);
        // 5520 / 16 = 345: the data starts 345 paragraphs into the load image, and the loader adds
        // the load segment to this word.
        EXPECT_EQ(le16(image, HEADER_SIZE + target_offset), CODE_SIZE / 16);

        std::vector<std::uint8_t> info(image.begin() + INFO_FILE_OFFSET,
                                       image.begin() + INFO_FILE_OFFSET + INFO_SIZE);
        EXPECT_EQ(info, v.info);
        EXPECT_EQ(le16(image, INFO_FILE_OFFSET + INFO_SIZE), 8192u) << "heap size";
        EXPECT_EQ(le16(image, INFO_FILE_OFFSET + INFO_SIZE + 2), 4096u) << "stack size";
        // Pins the info block's place within the data segment as well as within the file.
        EXPECT_EQ(INFO_FILE_OFFSET - DATA_FILE_OFFSET, 0x194u);

        // The uninitialized-data area is stored as zeros.
        for (std::size_t i = INIT_DATA_END; i < STUB_SIZE; ++i)
            ASSERT_EQ(image[i], 0) << "offset " << i;
    }
}

TEST(stub_image, variants_differ_only_in_version_and_name_field) {
    std::vector<std::uint8_t> stub = read_file_bytes(tool_path("stub.exe"));
    std::vector<std::uint8_t> head = read_file_bytes(tool_path("nametrace-stub.exe"));
    ASSERT_EQ(stub.size(), head.size());
    for (std::size_t i = 0; i < stub.size(); ++i) {
        // These two ranges match where info_block puts the version bytes and the name field; every
        // other byte, header and code included, must be the same.
        bool version = i >= INFO_FILE_OFFSET + 36 && i < INFO_FILE_OFFSET + 40;
        bool name_field = i >= INFO_FILE_OFFSET + 48 && i < INFO_FILE_OFFSET + 64;
        if (!version && !name_field) {
            ASSERT_EQ(stub[i], head[i]) << "offset " << i;
        }
    }
}

}  // namespace
