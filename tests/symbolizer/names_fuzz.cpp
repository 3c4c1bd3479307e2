// Fuzz target: wildcard patterns, address expressions and the listing on
// arbitrary text, over a small a.out table with symbols, files and lines
// (C++ names among them). The input is a pattern, a 0 byte, then an
// expression; both are taken as they are and with C++ names readable.
#include "names.h"
#include "symbols.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void put_le32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
}

// An a.out image: two files with lines, text, data and bss symbols.
std::vector<std::uint8_t> small_image() {
    struct entry {
        const char* name;
        std::uint8_t type;
        std::uint16_t desc;
        std::uint32_t value;
    };
    const entry entries[] = {
        {"hello.c", 0x64, 0, 0x1000}, {"", 0x44, 3, 0x1000},       {"", 0x44, 4, 0x1008},
        {"_main", 0x05, 0, 0x1000},   {"helper", 0x04, 0, 0x1010}, {"", 0x44, 9, 0x1010},
        {"util.o", 0x04, 0, 0x1020},  {"util.c", 0x64, 0, 0x1020}, {"", 0x44, 1, 0x1020},
        {"_total", 0x05, 0, 0x1020},  {"_data", 0x07, 0, 0x2000},  {"bss", 0x08, 0, 0x3000},
        {"__x", 0x05, 0, 0x1030},     {"_", 0x04, 0, 0x1040},
        {"__ZNK3geo4Rect4areaEi", 0x05, 0, 0x1050},  // geo::Rect::area(int) const
        {"__ZNK3geo4Rect4areaEv", 0x05, 0, 0x1060},  // geo::Rect::area() const
        {"__ZN3geoplERKNS_4RectES2_", 0x05, 0, 0x1070},  // geo::operator+(geo::Rect const&, geo::Rect const&)
        {"__Z5twiceIiET_S0_", 0x05, 0, 0x1080},  // int twice<int>(int)
        {"__ZN12_GLOBAL__N_13fooEv", 0x04, 0, 0x1090},  // (anonymous namespace)::foo()
    };
    std::string strings;
    std::vector<std::uint8_t> symbols;
    for (const entry& e : entries) {
        put_le32(symbols, *e.name ? static_cast<std::uint32_t>(4 + strings.size()) : 0);
        if (*e.name) strings += std::string(e.name) + '\0';
        symbols.push_back(e.type);
        symbols.push_back(0);
        symbols.push_back(static_cast<std::uint8_t>(e.desc));
        symbols.push_back(static_cast<std::uint8_t>(e.desc >> 8));
        put_le32(symbols, e.value);
    }
    std::vector<std::uint8_t> image;
    for (std::uint32_t word : {0x010Bu, 0u, 0u, 0u, static_cast<std::uint32_t>(symbols.size()), 0u, 0u, 0u})
        put_le32(image, word);
    image.insert(image.end(), symbols.begin(), symbols.end());
    put_le32(image, static_cast<std::uint32_t>(4 + strings.size()));
    image.insert(image.end(), strings.begin(), strings.end());
    return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::uint8_t> image = small_image();
    static bool loaded = false;
    if (!loaded) {
        // The messages and the listing are not what is checked here.
        if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
        load_symbols_from_bytes(image, "names_fuzz");
        loaded = true;
        for (int k = 0; k < REGISTER_SET_SIZE; ++k) register_set[k] = static_cast<std::uint8_t>(k * 7);
    }
    const std::uint8_t* split = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
    std::size_t pattern_length = split != nullptr ? static_cast<std::size_t>(split - data) : size;
    std::string pattern(reinterpret_cast<const char*>(data), pattern_length);
    std::vector<char> expression;
    if (split != nullptr) expression.assign(split + 1, data + size);
    expression.push_back('\0');

    std::size_t sum = wildcard_match(pattern.c_str(), "_main") ? 1 : 0;
    for (std::int32_t i = 0; i < symbol_count(); ++i)
        if (wildcard_match(pattern.c_str(), name_order()[i].name)) ++sum;
    list_symbols(pattern.c_str(), false);
    list_symbols(pattern.c_str(), false, true);
    std::vector<char> copy = expression;
    name_value result = name_to_value(expression.data());
    sum += result.value;
    sum += result.undefined ? 1 : 0;
    result = name_to_value(copy.data(), true);
    sum += result.value;
    sum += static_cast<std::size_t>(find_symbol_index(pattern.data(), static_cast<std::int32_t>(pattern.size()), 1) + 1);
    return sum == 12345 ? 1 : 0;
}
