/*
 * Builds test inputs for the a.out symbol reader in two ways. The real-data path compiles C
 * sources into 32-bit stabs objects with gcc and reads each object back through objdump --stabs
 * and nm. It then links them with aout_image.py and parses the text, data and bss start addresses
 * printed for each object. expected_files and expected_symbols combine those oracle rows with the
 * addresses into absolute expectations, so they must run after link_aout_image; before it every
 * address is zero. The hand-built path writes a little-endian header, zero padding, fixed 12-byte
 * symbol entries and a string table directly.
 */
#include "aout_fixture.h"

#include "run_program.h"

#include <cstring>
#include <sstream>

// Returns the first tool not found. Otherwise it compiles a one-line probe, because a gcc that
// exists but cannot build 32-bit stabs objects passes have_command and only fails here. In that
// case the compiler's own output is returned after the label.
std::string missing_stabs_tools() {
    for (const char* tool : {"gcc", "objdump", "nm", "python3"})
        if (!have_command(tool)) return tool;
    temp_dir dir;
    write_file_text(dir.file("probe.c"), "int probe;\n");
    run_result r = run_shell("cd " + shell_quote(dir.path) +
                             " && gcc -m32 -gstabs -c probe.c -o probe.o 2>&1");
    if (r.status != 0) return "gcc -m32 -gstabs (gcc-multilib): " + r.out;
    return "";
}

namespace {

// objdump's exit status is not checked, so a failed run simply yields no rows, which
// compile_stabs_objects then reports as an object without stabs.
std::vector<stab_row> read_stabs(const std::string& object) {
    std::vector<stab_row> rows;
    run_result r = run_shell("objdump --stabs " + shell_quote(object));
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string number, type, other, desc, value, strx;
        // Headers, blank lines and anything with fewer than six whitespace-separated fields are
        // skipped.
        if (!(fields >> number >> type >> other >> desc >> value >> strx)) continue;
        // Only rows whose first field is a decimal index are kept. desc is read as decimal and
        // value as hex, and whatever follows the six fields, minus leading spaces, becomes the
        // text.
        if (number == "-1" || number.find_first_not_of("0123456789") != std::string::npos) continue;
        stab_row row;
        row.type = type;
        row.desc = static_cast<std::uint16_t>(std::stoul(desc));
        row.value = static_cast<std::uint32_t>(std::stoul(value, nullptr, 16));
        std::string rest;
        std::getline(fields, rest);
        std::size_t start = rest.find_first_not_of(' ');
        row.text = start == std::string::npos ? "" : rest.substr(start);
        rows.push_back(row);
    }
    return rows;
}

std::vector<nm_row> read_nm(const std::string& object) {
    std::vector<nm_row> rows;
    run_result r = run_shell("nm " + shell_quote(object));
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string value, kind, name;
        // An undefined symbol's line holds only a kind and a name, so the third extraction fails
        // and the line is skipped.
        if (!(fields >> value >> kind >> name)) continue;  // undefined symbols have no value
        rows.push_back(nm_row{static_cast<std::uint32_t>(std::stoul(value, nullptr, 16)), kind[0], name});
    }
    return rows;
}

}  // namespace

// Each (file, text) pair is written into directory and compiled to the same stem with .o; for
// example "util.c" gives directory/util.o. The first compile failure returns with error set and
// only the earlier objects present. An object without stabs sets error but is still added, and the
// loop goes on. Nothing later resets error.
linked_image compile_stabs_objects(const std::string& directory,
                                   const std::vector<std::pair<std::string, std::string>>& sources) {
    linked_image image;
    for (const auto& [file, text] : sources) {
        write_file_text(directory + "/" + file, text);
        linked_object object;
        object.source = file;
        // A name without a dot gives npos from rfind, and substr(0, npos) keeps the whole name.
        object.object = directory + "/" + file.substr(0, file.rfind('.')) + ".o";
        // Compiled in the directory, so that the stabs name the file as given.
        run_result cc = run_shell("cd " + shell_quote(directory) +
                                  " && gcc -m32 -gstabs -O0 -fno-pic -fno-asynchronous-unwind-tables -c " +
                                  shell_quote(file) + " -o " + shell_quote(object.object) + " 2>&1");
        if (cc.status != 0) {
            image.error = "gcc: " + cc.out;
            return image;
        }
        object.stabs = read_stabs(object.object);
        object.symbols = read_nm(object.object);
        if (object.stabs.empty()) image.error = "objdump --stabs found no stabs in " + object.object;
        image.objects.push_back(object);
    }
    return image;
}

// Starts from a copy of compiled so the oracle rows carry over, then builds one command line:
// options first, then object paths in objects order. That order matters, because the printed
// address map is matched back to objects by position. The option --drop-end-so also clears
// end_entries, which tells expected_files to skip the empty end entries.
linked_image link_aout_image(const linked_image& compiled, const std::string& directory,
                             const std::string& name, const std::vector<std::string>& link_options) {
    linked_image image = compiled;
    image.path = directory + "/" + name;
    std::string link = "python3 " + shell_quote(source_path("tests/symbolizer/aout_image.py")) +
                       " -o " + shell_quote(image.path);
    for (const std::string& option : link_options) {
        link += " " + shell_quote(option);
        if (option == "--drop-end-so") image.end_entries = false;
    }
    for (const linked_object& object : image.objects) link += " " + shell_quote(object.object);
    run_result linked = run_shell(link);
    if (linked.status != 0) {
        // Both standard output and standard error of the script go into error.
        image.error = "aout_image.py: " + linked.out + linked.err;
        return image;
    }
    // "<object> text <hex> data <hex> bss <hex>", one line per object.
    std::istringstream map(linked.out);
    for (linked_object& object : image.objects) {
        std::string file, word, text, data, bss;
        // The object name and the three label words are read and thrown away; only the hex values
        // are used. If there are fewer lines than objects, the earlier objects keep their
        // addresses and error is set.
        if (!(map >> file >> word >> text >> word >> data >> word >> bss)) {
            image.error = "aout_image.py gave no address map";
            return image;
        }
        object.text = static_cast<std::uint32_t>(std::stoul(text, nullptr, 16));
        object.data = static_cast<std::uint32_t>(std::stoul(data, nullptr, 16));
        object.bss = static_cast<std::uint32_t>(std::stoul(bss, nullptr, 16));
    }
    return image;
}

// Walks each object's stabs in order. An SO row starts a file at the object's text start plus the
// row value, unless its text ends in '/' or it is an empty end entry while end_entries is off. A
// FUN row sets the function address to the text start plus the nm value of the name before ':',
// and the last matching nm row wins. An SLINE row adds that function address to its value. For
// example, text 0x1000, main at 0x20 and an SLINE value of 6 give 0x1026.
std::vector<expected_file> expected_files(const linked_image& image) {
    std::vector<expected_file> files;
    for (const linked_object& object : image.objects) {
        // The function address restarts at 0 for each object. An SLINE row still joins the last
        // file collected, even if that file came from an earlier object.
        std::uint32_t function = 0;
        for (const stab_row& stab : object.stabs) {
            if (stab.type == "SO") {
                if (!stab.text.empty() && stab.text.back() == '/') continue;
                if (stab.text.empty() && !image.end_entries) continue;
                files.push_back(expected_file{stab.text, object.text + stab.value, {}});
            } else if (stab.type == "FUN") {
                std::string name = stab.text.substr(0, stab.text.find(':'));
                for (const nm_row& symbol : object.symbols)
                    if (symbol.name == name) function = object.text + symbol.value;
            } else if (stab.type == "SLINE" && !files.empty()) {
                files.back().lines.push_back(expected_line{function + stab.value, stab.desc});
            }
        }
    }
    return files;
}

// Only nm kinds T/t, D/d and B/b are kept, each moved by its section's start. Uppercase letters
// count as global and get the "_" prefix. For example, 'D' data_init at nm value 0 with data start
// 0x2000 gives "_data_init" at 0x2000.
std::vector<expected_symbol> expected_symbols(const linked_image& image) {
    std::vector<expected_symbol> symbols;
    for (const linked_object& object : image.objects) {
        for (const nm_row& symbol : object.symbols) {
            std::uint32_t base = 0;
            switch (symbol.kind) {
            case 'T': case 't': base = object.text; break;
            case 'D': case 'd': base = object.data; break;
            case 'B': case 'b': base = object.bss; break;
            default: continue;
            }
            bool global = symbol.kind >= 'A' && symbol.kind <= 'Z';
            symbols.push_back(
                expected_symbol{global ? "_" + symbol.name : symbol.name, base + symbol.value, symbol.kind});
        }
    }
    return symbols;
}

namespace {

// Writes the low byte first, so 0x010B becomes 0B 01 00 00.
void put_le32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
}

}  // namespace

// A 32-byte header is followed by text, data and both relocation areas. With the default layout
// that is 32+16+8+8+8 = 72. The sum is taken in size_t, so huge sizes do not wrap around at 32
// bits.
std::size_t aout_symbols_offset(const aout_test_layout& layout) {
    return 32 + std::size_t(layout.text_size) + layout.data_size + layout.text_relocation_size +
           layout.data_relocation_size;
}

// The first pass gives each named entry its string-table offset, counted from 4 because the 32-bit
// length comes first. Empty names get 0, and duplicate names are stored twice. For example, "a.c",
// "" and "_f" get 4, 0 and 8.
std::vector<std::uint8_t> make_aout_image(const std::vector<aout_test_entry>& entries,
                                          const aout_test_layout& layout) {
    std::string strings;
    std::vector<std::uint32_t> offsets;
    for (const aout_test_entry& entry : entries) {
        if (entry.name.empty()) {
            offsets.push_back(0);
        } else {
            offsets.push_back(static_cast<std::uint32_t>(4 + strings.size()));
            strings += entry.name;
            strings += '\0';
        }
    }
    std::vector<std::uint8_t> bytes;
    put_le32(bytes, layout.magic);
    put_le32(bytes, layout.text_size);
    put_le32(bytes, layout.data_size);
    put_le32(bytes, 0);                                            // bss size
    // Each entry is 12 bytes: name offset 4, type 1, other 1, description 2, value 4.
    put_le32(bytes, static_cast<std::uint32_t>(12 * entries.size()));  // symbol-table size
    put_le32(bytes, 0);                                            // entry
    put_le32(bytes, layout.text_relocation_size);
    put_le32(bytes, layout.data_relocation_size);
    // Text, data and relocations are left as zero bytes up to the symbol table.
    bytes.resize(aout_symbols_offset(layout), 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        put_le32(bytes, offsets[i]);                   // name offset
        bytes.push_back(entries[i].type);              // type
        bytes.push_back(0);                            // other
        bytes.push_back(static_cast<std::uint8_t>(entries[i].desc));  // description
        bytes.push_back(static_cast<std::uint8_t>(entries[i].desc >> 8));
        put_le32(bytes, entries[i].value);             // value
    }
    // The length counts its own four bytes, so a table with no names has length 4.
    put_le32(bytes, static_cast<std::uint32_t>(4 + strings.size()));
    bytes.insert(bytes.end(), strings.begin(), strings.end());
    return bytes;
}
