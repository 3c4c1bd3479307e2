// The symbol table: module state, bounded access to the program image, the
// format dispatch, and the two sort orders.
#include "symbols.h"

#include "debug_lines.h"
#include "dos.h"

#include <algorithm>
#include <cstring>
#include <memory>

std::vector<symbol_entry> symbols_by_value;
std::vector<symbol_entry> symbols_by_name;
std::vector<std::uint32_t> symbol_values;
std::vector<std::uint32_t> symbol_value_tree;
std::vector<source_file> source_files;
std::vector<std::int32_t> source_files_with_lines;
std::vector<char> string_table;
std::vector<std::vector<line_entry>> line_tables;

namespace {

constexpr std::uint16_t MAGIC_STUB = 0x5A4D;  // "MZ"
constexpr std::uint16_t MAGIC_COFF = 0x014C;
constexpr std::uint16_t MAGIC_AOUT_OMAGIC = 0x0107;
constexpr std::uint16_t MAGIC_AOUT_NMAGIC = 0x010B;
constexpr std::uint64_t STUB_PAGE_SIZE = 512;
constexpr char PE_SIGNATURE[] = {'P', 'E', 0, 0};

// Fields of the real-mode stub header.
constexpr std::size_t STUB_HEADER_SIZE = 6;
constexpr std::size_t STUB_LAST_PAGE_BYTES = 2;  // 16 bits
constexpr std::size_t STUB_PAGES = 4;            // 16 bits
constexpr std::uint64_t STUB_NEW_HEADER = 0x3C;  // 32 bits: where a Windows program's header lies
constexpr std::size_t NAME_BLOCK_SIZE = 64 * 1024;

// Names copied out of symbol entries live in blocks that never move.
std::vector<std::unique_ptr<char[]>> name_blocks;
std::size_t name_block_used = 0;
std::size_t name_block_size = 0;

// Only the first problem of a load is reported.
bool image_reported = false;

bool name_order_built = false;

}  // namespace

bool read_image_bytes(image_stream& stream, std::uint64_t offset, std::uint64_t count,
                      void* destination) {
    if (offset > stream.size || stream.size - offset < count) return false;
    if (count == 0) return true;
    if (stream.handle < 0) {
        std::memcpy(destination, stream.bytes.data() + offset, count);
        return true;
    }
    std::int64_t position = 0;
    int code = dos_seek(stream.handle, static_cast<std::int64_t>(offset), DOS_SEEK_SET, position);
    std::size_t done = 0;
    while (code == DOS_OK && done < count) {
        std::size_t got = 0;
        code = dos_read(stream.handle, static_cast<std::uint8_t*>(destination) + done, count - done, got);
        if (code == DOS_OK && got == 0) code = DOS_ERR_READ_FAULT;  // the file shrank
        done += got;
    }
    if (code != DOS_OK) {
        if (stream.read_error == 0) stream.read_error = code;
        return false;
    }
    return true;
}

std::int32_t symbol_count() { return static_cast<std::int32_t>(std::min<std::size_t>(symbols_by_value.size(), INT32_MAX)); }

std::int32_t source_file_count() {
    return static_cast<std::int32_t>(std::min<std::size_t>(source_files.size(), INT32_MAX));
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
    std::vector<std::uint32_t>().swap(symbol_values);
    std::vector<std::uint32_t>().swap(symbol_value_tree);
    name_order_built = false;
    std::vector<std::int32_t>().swap(source_files_with_lines);
    std::vector<source_file>().swap(source_files);
    std::vector<char>().swap(string_table);
    std::vector<std::vector<line_entry>>().swap(line_tables);
    std::vector<std::unique_ptr<char[]>>().swap(name_blocks);
    name_block_used = 0;
    name_block_size = 0;
    free_debug_lines();
}

// Whether the stub at offset is the head of a Windows PE program: its header
// names where the program's own header lies, and that starts with "PE\0\0".
static bool heads_pe_image(image_stream& stream, std::uint64_t offset) {
    std::uint8_t field[4];
    std::uint8_t signature[4];
    std::uint32_t where = 0;
    if (!read_image_bytes(stream, offset + STUB_NEW_HEADER, sizeof field, field)) return false;
    get_le32(std::span<const std::uint8_t>(field), 0, where);
    if (where < STUB_NEW_HEADER + sizeof field) return false;
    if (!read_image_bytes(stream, offset + where, sizeof signature, signature)) return false;
    return std::memcmp(signature, PE_SIGNATURE, sizeof signature) == 0;
}

// Follows "MZ" stubs (nested ones too) to the image behind them and hands
// that to its reader. A file in no known layout loads nothing, silently; a
// Windows PE program is refused with a message.
load_result load_image(image_stream& stream, std::uint64_t offset) {
    for (;;) {
        std::uint8_t header[STUB_HEADER_SIZE];
        std::span<const std::uint8_t> fields(header);
        std::uint16_t magic = 0;
        if (!read_image_bytes(stream, offset, 2, header)) return load_result::loaded;
        get_le16(fields, 0, magic);
        if (magic == MAGIC_COFF) {
            read_coff_symbols(stream, offset);
            return load_result::loaded;
        }
        if (magic == MAGIC_AOUT_OMAGIC || magic == MAGIC_AOUT_NMAGIC) {
            read_aout_symbols(stream, offset);
            return load_result::loaded;
        }
        if (magic != MAGIC_STUB) return load_result::loaded;
        if (heads_pe_image(stream, offset)) {
            std::fprintf(stderr, "%s: a Windows PE image, not a COFF or a.out program\n", stream.path);
            return load_result::refused;
        }
        if (!read_image_bytes(stream, offset, STUB_HEADER_SIZE, header)) {
            report_bad_image(stream, "stub header is cut short");
            return load_result::loaded;
        }
        std::uint16_t last_page_field = 0;
        std::uint16_t pages_field = 0;
        get_le16(fields, STUB_LAST_PAGE_BYTES, last_page_field);
        get_le16(fields, STUB_PAGES, pages_field);
        std::uint64_t last_page_bytes = last_page_field;
        std::uint64_t length = std::uint64_t(pages_field) * STUB_PAGE_SIZE;
        if (last_page_bytes != 0) {
            // A last-page count of 512 or more is taken as a full page.
            std::uint64_t short_by = STUB_PAGE_SIZE - std::min(last_page_bytes, STUB_PAGE_SIZE);
            length = length > short_by ? length - short_by : 0;
        }
        if (length == 0) {
            report_bad_image(stream, "stub header gives a stub of no length");
            return load_result::loaded;
        }
        offset += length;
        if (offset >= stream.size) {
            report_bad_image(stream, "no image follows the stub");
            return load_result::loaded;
        }
    }
}

// Fills node of symbol_value_tree with the probe of the bisection step
// between lo and hi (exclusive both), and the nodes below it.
static void fill_value_tree(std::size_t node, std::int32_t lo, std::int32_t hi, int depth) {
    if (depth == SYMBOL_TREE_LEVELS || hi - lo <= 1) return;
    std::int32_t mid = (lo + hi) / 2;
    symbol_value_tree[node] = symbol_values[static_cast<std::size_t>(mid)];
    fill_value_tree(2 * node, lo, mid, depth + 1);
    fill_value_tree(2 * node + 1, mid, hi, depth + 1);
}

// Builds the name order and sorts both orders after a reader has run; puts
// the debug line table in address order.
static void finish_load() {
    // A table already strictly ascending (as linkers write most) has one
    // order only: the sort is skipped.
    auto strictly_after = [](const symbol_entry& a, const symbol_entry& b) { return a.value >= b.value; };
    if (std::adjacent_find(symbols_by_value.begin(), symbols_by_value.end(), strictly_after) != symbols_by_value.end())
        std::sort(symbols_by_value.begin(), symbols_by_value.end(),
                  [](const symbol_entry& a, const symbol_entry& b) { return compare_by_value(a, b) < 0; });
    for (std::size_t f = 0; f < source_files.size() && f < INT32_MAX; ++f)
        if (source_files[f].lines != nullptr) source_files_with_lines.push_back(static_cast<std::int32_t>(f));
    finish_debug_lines();
    // Made after the debugging sections are gone, so that it adds nothing
    // to the peak of a load.
    symbol_values.reserve(symbols_by_value.size());
    for (const symbol_entry& entry : symbols_by_value) symbol_values.push_back(entry.value);
    constexpr std::size_t TREE_SIZE = std::size_t(1) << SYMBOL_TREE_LEVELS;
    if (symbol_values.size() >= 2 * TREE_SIZE && symbol_values.size() <= INT32_MAX) {
        symbol_value_tree.assign(TREE_SIZE, 0);
        fill_value_tree(1, -1, static_cast<std::int32_t>(symbol_values.size()), 0);
    }
}

const std::vector<symbol_entry>& name_order() {
    if (!name_order_built) {
        name_order_built = true;
        symbols_by_name = symbols_by_value;
        std::sort(symbols_by_name.begin(), symbols_by_name.end(),
                  [](const symbol_entry& a, const symbol_entry& b) { return compare_by_name(a, b) < 0; });
    }
    return symbols_by_name;
}

load_result load_symbols_from_bytes(std::span<const std::uint8_t> bytes, const char* program_path) {
    free_symbols();
    image_reported = false;
    image_stream stream;
    stream.bytes = bytes;
    stream.size = bytes.size();
    stream.path = program_path;
    load_result result = load_image(stream, 0);
    if (result == load_result::refused) {
        free_symbols();
        return result;
    }
    finish_load();
    return result;
}

load_result load_symbols(const char* program_path) {
    free_symbols();
    image_reported = false;
    dos_handle handle = -1;
    int code = dos_open(program_path, DOS_OPEN_READ, handle);
    if (code != DOS_OK) {
        std::fprintf(stderr, "%s: %s\n", program_path, dos_error_text(code));
        return load_result::not_opened;
    }
    image_stream stream;
    stream.handle = handle;
    stream.path = program_path;
    std::int64_t end = 0;
    load_result result = load_result::loaded;
    code = dos_seek(handle, 0, DOS_SEEK_END, end);
    if (code != DOS_OK) {
        std::fprintf(stderr, "%s: %s\n", program_path, dos_error_text(code));
        result = load_result::not_opened;
    } else {
        stream.size = static_cast<std::uint64_t>(end);
        result = load_image(stream, 0);
        // A file that cannot be read (a failing disk) is reported like one
        // that cannot be opened.
        if (stream.read_error != 0 && !image_reported && result == load_result::loaded) {
            std::fprintf(stderr, "%s: %s\n", program_path, dos_error_text(stream.read_error));
            result = load_result::not_opened;
        }
    }
    dos_close(handle);
    if (result == load_result::refused) {
        free_symbols();
        return result;
    }
    finish_load();
    return result;
}
