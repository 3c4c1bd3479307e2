// Fuzz target: the image loader and the address lookups on arbitrary bytes.
// Every symbol's value and its neighbours are looked up, so that the lookups
// walk whatever tables the loader built.
#include "symbols.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    load_symbols_from_bytes(std::span<const std::uint8_t>(data, size), "fuzz");
    std::size_t sum = 0;
    auto probe = [&](std::uint32_t value) {
        std::int32_t offset = 0;
        std::int32_t line = 0;
        sum += std::strlen(value_to_name(value, &offset));
        const char* file = value_to_line(value, &line, false);
        if (file != nullptr) sum += std::strlen(file) + static_cast<std::size_t>(line);
        if (value_to_line(value, &line, true) != nullptr) ++sum;
    };
    for (std::int32_t i = 0; i < symbol_count() && i < 4096; ++i) {
        sum += std::strlen(name_order()[i].name);
        std::uint32_t value = symbols_by_value[i].value;
        probe(value - 1);
        probe(value);
        probe(value + 1);
    }
    for (std::int32_t f = 0; f < source_file_count() && f < 4096; ++f) {
        const source_file& file = source_files[f];
        probe(file.first_address);
        probe(file.last_address);
        for (std::int32_t k = 0; file.lines != nullptr && k < file.line_count && k < 64; ++k)
            probe(file.lines[k].address);
    }
    probe(0);
    probe(0xFFFFFFFFu);
    free_symbols();
    static volatile std::size_t sink = 0;
    sink = sink + sum;
    return 0;
}
