// The symbol table: module state, bounded access to the program image, the
// format dispatch, and the two sort orders.
#include "symbols.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

std::vector<symbol_entry> symbols_by_value;
std::vector<symbol_entry> symbols_by_name;
std::int32_t symbol_count = 0;
std::vector<source_file> source_files;
std::int32_t source_file_count = 0;
std::vector<char> string_table;
std::vector<std::vector<line_entry>> line_tables;

namespace {

constexpr std::uint16_t MAGIC_STUB = 0x5A4D;  // "MZ"
constexpr std::uint16_t MAGIC_COFF = 0x014C;
constexpr std::uint16_t MAGIC_AOUT_OMAGIC = 0x0107;
constexpr std::uint16_t MAGIC_AOUT_NMAGIC = 0x010B;
constexpr std::uint64_t STUB_PAGE_SIZE = 512;
constexpr std::size_t NAME_BLOCK_SIZE = 64 * 1024;

// Names copied out of symbol entries live in blocks that never move.
std::vector<std::unique_ptr<char[]>> name_blocks;
std::size_t name_block_used = 0;
std::size_t name_block_size = 0;

// Only the first problem of a load is reported.
bool image_reported = false;

}  // namespace

bool read_image_bytes(image_stream& stream, std::uint64_t offset, std::uint64_t count,
                      void* destination) {
    if (offset > stream.size || stream.size - offset < count) return false;
    if (count == 0) return true;
    if (stream.file == nullptr) {
        std::memcpy(destination, stream.bytes.data() + offset, count);
        return true;
    }
    errno = 0;
    if (fseeko(stream.file, static_cast<off_t>(offset), SEEK_SET) != 0 ||
        std::fread(destination, 1, count, stream.file) != count) {
        if (stream.read_error == 0) stream.read_error = errno != 0 ? errno : EIO;
        return false;
    }
    return true;
}

bool get_le16(std::span<const std::uint8_t> bytes, std::size_t offset, std::uint16_t& value) {
    if (offset > bytes.size() || bytes.size() - offset < 2) return false;
    value = static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
    return true;
}

bool get_le32(std::span<const std::uint8_t> bytes, std::size_t offset, std::uint32_t& value) {
    if (offset > bytes.size() || bytes.size() - offset < 4) return false;
    value = static_cast<std::uint32_t>(bytes[offset]) |
            static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
            static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
            static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
    return true;
}

void report_bad_image(const image_stream& stream, const char* what) {
    if (image_reported) return;
    image_reported = true;
    std::fprintf(stderr, "%s: %s\n", stream.path, what);
}

const char* string_table_text(std::uint32_t offset) {
    // load keeps a 0 byte after the table, so every text inside it ends.
    if (offset >= string_table.size()) return nullptr;
    return string_table.data() + offset;
}

const char* copy_name(const char* text, std::size_t n) {
    std::size_t length = 0;
    while (length < n && text[length] != '\0') ++length;
    if (name_blocks.empty() || name_block_size - name_block_used < length + 1) {
        name_block_size = std::max(NAME_BLOCK_SIZE, length + 1);
        name_blocks.push_back(std::make_unique<char[]>(name_block_size));
        name_block_used = 0;
    }
    char* copy = name_blocks.back().get() + name_block_used;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    name_block_used += length + 1;
    return copy;
}

int compare_by_value(const symbol_entry& a, const symbol_entry& b) {
    if (a.value < b.value) return -1;
    return a.value > b.value ? 1 : 0;
}

int compare_by_name(const symbol_entry& a, const symbol_entry& b) {
    // strcmp compares the bytes as unsigned char.
    return std::strcmp(a.name, b.name);
}

void free_symbols() {
    std::vector<symbol_entry>().swap(symbols_by_value);
    std::vector<symbol_entry>().swap(symbols_by_name);
    symbol_count = 0;
    std::vector<source_file>().swap(source_files);
    source_file_count = 0;
    std::vector<char>().swap(string_table);
    std::vector<std::vector<line_entry>>().swap(line_tables);
    std::vector<std::unique_ptr<char[]>>().swap(name_blocks);
    name_block_used = 0;
    name_block_size = 0;
}

// Follows "MZ" stubs (nested ones too) to the image behind them and hands
// that to its reader. A file in no known layout loads nothing, silently.
void load_image(image_stream& stream, std::uint64_t offset) {
    for (;;) {
        std::uint8_t header[6];
        if (!read_image_bytes(stream, offset, 2, header)) return;
        std::uint16_t magic = static_cast<std::uint16_t>(header[0] | header[1] << 8);
        if (magic == MAGIC_COFF) {
            read_coff_symbols(stream, offset);
            return;
        }
        if (magic == MAGIC_AOUT_OMAGIC || magic == MAGIC_AOUT_NMAGIC) {
            read_aout_symbols(stream, offset);
            return;
        }
        if (magic != MAGIC_STUB) return;
        if (!read_image_bytes(stream, offset, 6, header)) {
            report_bad_image(stream, "stub header is cut short");
            return;
        }
        std::uint64_t last_page_bytes = header[2] | header[3] << 8;
        std::uint64_t pages = header[4] | header[5] << 8;
        std::uint64_t length = pages * STUB_PAGE_SIZE;
        if (last_page_bytes != 0) {
            // A last-page count of 512 or more is taken as a full page.
            std::uint64_t short_by = STUB_PAGE_SIZE - std::min(last_page_bytes, STUB_PAGE_SIZE);
            length = length > short_by ? length - short_by : 0;
        }
        if (length == 0) {
            report_bad_image(stream, "stub header gives a stub of no length");
            return;
        }
        offset += length;
        if (offset >= stream.size) {
            report_bad_image(stream, "no image follows the stub");
            return;
        }
    }
}

// Builds the name order and sorts both orders after a reader has run.
static void finish_load() {
    symbol_count = static_cast<std::int32_t>(symbols_by_value.size());
    source_file_count = static_cast<std::int32_t>(source_files.size());
    symbols_by_name = symbols_by_value;
    std::sort(symbols_by_name.begin(), symbols_by_name.end(),
              [](const symbol_entry& a, const symbol_entry& b) { return compare_by_name(a, b) < 0; });
    std::sort(symbols_by_value.begin(), symbols_by_value.end(),
              [](const symbol_entry& a, const symbol_entry& b) { return compare_by_value(a, b) < 0; });
}

void load_symbols_from_bytes(std::span<const std::uint8_t> bytes, const char* program_path) {
    free_symbols();
    image_reported = false;
    image_stream stream;
    stream.bytes = bytes;
    stream.size = bytes.size();
    stream.path = program_path;
    load_image(stream, 0);
    finish_load();
}

void load_symbols(const char* program_path) {
    free_symbols();
    image_reported = false;
    std::FILE* file = std::fopen(program_path, "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "%s: %s\n", program_path, std::strerror(errno));
        return;
    }
    image_stream stream;
    stream.file = file;
    stream.path = program_path;
    off_t end = -1;
    if (fseeko(file, 0, SEEK_END) == 0) end = ftello(file);
    if (end < 0) {
        std::fprintf(stderr, "%s: %s\n", program_path, std::strerror(errno));
    } else {
        stream.size = static_cast<std::uint64_t>(end);
        load_image(stream, 0);
        // A file that cannot be read (a directory, a failing disk) is
        // reported like one that cannot be opened.
        if (stream.read_error != 0 && !image_reported)
            std::fprintf(stderr, "%s: %s\n", program_path, std::strerror(stream.read_error));
    }
    finish_load();
    std::fclose(file);
}
