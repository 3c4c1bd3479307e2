// nametrace: writes symbol names, offsets and source lines next to the bare
// code addresses of a stack dump, on the text screen or in a saved dump.
//
//   nametrace [-C] [-o <outfile>] [-i <corefile>] <program>
//   nametrace [-C] -l <pattern> <program>
//   nametrace [-C] -e <expression> <program>
#include "cli.h"
#include "demangle.h"
#include "dos.h"
#include "names.h"
#include "output.h"
#include "screen.h"
#include "symbols.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_USAGE = 1;
constexpr int EXIT_FATAL = 1;
constexpr int EXIT_CLOSE_FAILED = 255;

constexpr std::size_t LINE_BUFFER_SIZE = 1000;  // a read delivers at most 999 characters
constexpr std::size_t ANNOTATION_SIZE = 92;     // screen text, terminator included
constexpr int ANNOTATION_COLUMN = 15;
constexpr int ADDRESS_COLUMN = 4;
constexpr int ADDRESS_WIDTH = 8;
constexpr std::uint8_t ANNOTATION_ATTRIBUTE = 0x0F;  // bright white on black
constexpr char DUMP_PREFIX[] = "  0x";
constexpr std::size_t DUMP_PREFIX_LENGTH = 4;
constexpr std::size_t DUMP_READ_SIZE = 64 * 1024;
constexpr std::size_t OUTPUT_BUFFER_SIZE = 64 * 1024;

// What the command line asks for.
struct options {
    const char* output_name = nullptr;  // -o, opened only when it is used
    dos_handle dump = -1;               // -i, opened while the options are read
    const char* dump_name = nullptr;
    const char* list_pattern = nullptr;  // -l
    const char* expression = nullptr;    // -e
    bool demangle = false;               // -C
    const char* program = nullptr;
};

// Messages.
void usage() {
    std::fputs("Usage: nametrace [-o <outfile>] [-i <corefile>] <program>\n", stderr);
    std::fputs("This program replaces the stack dumps from pmxt with debug info\n", stderr);
}

void cannot_open(const char* name) { std::fprintf(stderr, "Error: unable to open file %s\n", name); }

void same_file(const char* output, const char* input) {
    std::fprintf(stderr, "Error: output file %s is the same file as %s\n", output, input);
}

void cannot_use_screen(const std::string& reason) {
    std::fprintf(stderr, "Error: unable to use the screen: %s\n", reason.c_str());
}

// A saved dump, read through the host layer in large blocks.
struct dump_reader {
    dos_handle handle = -1;
    std::vector<char> block;
    std::size_t position = 0;
    std::size_t length = 0;
    bool at_end = false;
};

// The next byte of the dump, or EOF. A failed read ends the dump.
int next_dump_byte(dump_reader& dump) {
    if (dump.position == dump.length) {
        if (dump.at_end) return EOF;
        dump.block.resize(DUMP_READ_SIZE);
        std::size_t got = 0;
        if (dos_read(dump.handle, dump.block.data(), dump.block.size(), got) != DOS_OK || got == 0) {
            dump.at_end = true;
            return EOF;
        }
        dump.position = 0;
        dump.length = got;
    }
    return static_cast<unsigned char>(dump.block[dump.position++]);
}

// Reads like fgets into a LINE_BUFFER_SIZE buffer (at most 999 characters,
// the newline kept) but also gives the length, so that 0 bytes pass through.
std::size_t read_line_part(dump_reader& dump, char* buffer) {
    std::size_t length = 0;
    while (length < LINE_BUFFER_SIZE - 1) {
        int c = next_dump_byte(dump);
        if (c == EOF) break;
        buffer[length++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buffer[length] = '\0';
    return length;
}

// Where results go: a file written through the host layer, or standard
// output. Text is gathered and written in large blocks; the first failure
// is kept.
struct output_sink {
    dos_handle handle = -1;  // standard output when -1
    std::string pending;
    int error = DOS_OK;
};

void flush_sink(output_sink& sink) {
    if (sink.pending.empty()) return;
    if (sink.handle < 0) {
        std::fwrite(sink.pending.data(), 1, sink.pending.size(), stdout);
    } else if (sink.error == DOS_OK) {
        std::size_t written = 0;
        int code = dos_write(sink.handle, sink.pending.data(), sink.pending.size(), written);
        if (code == DOS_OK && written < sink.pending.size()) code = DOS_ERR_DISK_FULL;
        sink.error = code;
    }
    sink.pending.clear();
}

void put_text(output_sink& sink, const char* text, std::size_t length) {
    sink.pending.append(text, length);
    if (sink.pending.size() >= OUTPUT_BUFFER_SIZE) flush_sink(sink);
}

[[gnu::format(printf, 2, 3)]] void put_format(output_sink& sink, const char* format, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length < 0) return;
    if (static_cast<std::size_t>(length) < sizeof text) {
        put_text(sink, text, static_cast<std::size_t>(length));
        return;
    }
    std::vector<char> long_text(static_cast<std::size_t>(length) + 1);
    va_start(arguments, format);
    std::vsnprintf(long_text.data(), long_text.size(), format, arguments);
    va_end(arguments);
    put_text(sink, long_text.data(), static_cast<std::size_t>(length));
}

// Writes out what is gathered and closes a file; DOS_OK or the first failure.
int close_sink(output_sink& sink) {
    flush_sink(sink);
    if (sink.handle < 0) return std::fflush(stdout) == 0 ? DOS_OK : DOS_ERR_GENERAL_FAILURE;
    int code = dos_close(sink.handle);
    sink.handle = -1;
    return sink.error != DOS_OK ? sink.error : code;
}

// Whether the output file named by -o is one of the inputs (the dump or the
// program file): then it is not opened, and a message says so.
bool output_is_an_input(const options& given) {
    dos_file_identity output;
    if (dos_path_identity(given.output_name, output) != DOS_OK) return false;
    dos_file_identity input;
    if (given.dump >= 0 && dos_handle_identity(given.dump, input) == DOS_OK && dos_same_file(output, input)) {
        same_file(given.output_name, given.dump_name);
        return true;
    }
    if (dos_path_identity(given.program, input) == DOS_OK && dos_same_file(output, input)) {
        same_file(given.output_name, given.program);
        return true;
    }
    return false;
}

// Opens the file of -o for writing, created or emptied. A file that cannot
// be opened gives the message and no file (-1).
dos_handle open_output(const char* name) {
    dos_handle handle = -1;
    if (dos_create(name, DOS_ATTR_NORMAL, handle) != DOS_OK) {
        cannot_open(name);
        return -1;
    }
    return handle;
}

// Reads the address after the "0x" of a dump line as the "%x" input
// conversion does (leading white space, a sign and a second "0x" allowed).
// False when no hexadecimal digit follows.
bool read_address(const char* text, std::uint32_t& value) {
    char* end = nullptr;
    unsigned long number = std::strtoul(text, &end, 16);
    if (end == text) return false;
    value = static_cast<std::uint32_t>(number);
    return true;
}

// The symbol name of an annotation: as stored, or readable with -C.
std::string shown_name(const char* name, bool demangle) {
    return demangle ? readable_name(name) : std::string(name);
}

// Copies the dump, rewriting every dump line as its address, name, offset and
// source line.
int dump_file_mode(dump_reader& dump, output_sink& out, bool demangle) {
    char buffer[LINE_BUFFER_SIZE];
    for (;;) {
        std::size_t length = read_line_part(dump, buffer);
        if (length == 0) break;
        std::uint32_t value = 0;
        if (length < DUMP_PREFIX_LENGTH || std::memcmp(buffer, DUMP_PREFIX, DUMP_PREFIX_LENGTH) != 0 ||
            !read_address(buffer + DUMP_PREFIX_LENGTH, value)) {
            put_text(out, buffer, length);
            continue;
        }
        std::int32_t offset = 0;
        std::int32_t line = 0;
        const char* name = value_to_name(value, &offset);
        const char* file = value_to_line(value, &line, false);
        put_format(out, "  0x%08x %s", static_cast<unsigned>(value), shown_name(name, demangle).c_str());
        if (offset != 0) put_format(out, "%+d", static_cast<int>(offset));
        if (file != nullptr) put_format(out, ", line %d of %s", static_cast<int>(line), file);
        put_text(out, "\n", 1);
    }
    return EXIT_OK;
}

// Writes the annotation of every dump row into the cells from column 15 on,
// cut at the last cell of the screen.
void annotate_screen(std::vector<std::uint8_t>& cells, int rows, int cols, bool demangle) {
    std::size_t total = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    for (int r = 0; r < rows; ++r) {
        std::size_t start = static_cast<std::size_t>(r) * static_cast<std::size_t>(cols);
        auto character = [&](std::size_t column) -> char {
            std::size_t index = start + column;
            return index < total ? static_cast<char>(cells[2 * index]) : '\0';
        };
        bool dump_row = true;
        for (std::size_t c = 0; c < DUMP_PREFIX_LENGTH; ++c)
            if (character(c) != DUMP_PREFIX[c]) dump_row = false;
        if (!dump_row) continue;
        char address_text[ADDRESS_WIDTH + 1];
        for (int c = 0; c < ADDRESS_WIDTH; ++c) address_text[c] = character(ADDRESS_COLUMN + c);
        address_text[ADDRESS_WIDTH] = '\0';
        std::uint32_t value = 0;
        if (!read_address(address_text, value)) continue;

        std::int32_t offset = 0;
        std::int32_t line = 0;
        const char* name = value_to_name(value, &offset);
        const char* file = value_to_line(value, &line, false);
        char text[ANNOTATION_SIZE];
        std::size_t length = 0;
        auto append = [&](int written) {
            if (written > 0) length = std::min(sizeof text - 1, length + static_cast<std::size_t>(written));
        };
        append(std::snprintf(text, sizeof text, "%s", shown_name(name, demangle).c_str()));
        if (offset != 0)
            append(std::snprintf(text + length, sizeof text - length, "%+d", static_cast<int>(offset)));
        if (file != nullptr) {
            if (length > 0) append(std::snprintf(text + length, sizeof text - length, ", "));
            append(std::snprintf(text + length, sizeof text - length, "line %d of %s",
                                 static_cast<int>(line), file));
        }
        for (std::size_t j = 0; j < length; ++j) {
            std::size_t index = start + ANNOTATION_COLUMN + j;
            if (index >= total) break;
            cells[2 * index] = static_cast<std::uint8_t>(text[j]);
            cells[2 * index + 1] = ANNOTATION_ATTRIBUTE;
        }
    }
}

// Writes the screen's characters row by row, trailing blanks cut; a blank row
// becomes a single blank. Returns the exit status from closing the file.
int write_screen_text(const std::vector<std::uint8_t>& cells, int rows, int cols, output_sink& out) {
    for (int r = 0; r < rows; ++r) {
        std::size_t start = static_cast<std::size_t>(r) * static_cast<std::size_t>(cols);
        int end = cols;
        while (end > 0 && cells[2 * (start + end - 1)] == ' ') --end;
        if (end == 0) {
            put_text(out, " ", 1);
        } else {
            for (int c = 0; c < end; ++c) {
                char ch = static_cast<char>(cells[2 * (start + c)]);
                put_text(out, &ch, 1);
            }
        }
        put_text(out, "\n", 1);
    }
    return close_sink(out) == DOS_OK ? EXIT_OK : EXIT_CLOSE_FAILED;
}

int screen_mode(const options& given) {
    int rows = screen_rows();
    int cols = screen_cols();
    std::vector<std::uint8_t> cells;
    std::string error;
    if (!screen_read_all(cells, error)) {
        cannot_use_screen(error);
        return EXIT_FATAL;
    }
    if (rows <= 0 || cols <= 0) {
        cannot_use_screen("the screen has no rows or no columns");
        return EXIT_FATAL;
    }
    if (cells.size() != 2 * static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols)) {
        cannot_use_screen("the screen changed its size while it was read");
        return EXIT_FATAL;
    }
    annotate_screen(cells, rows, cols, given.demangle);
    if (given.output_name != nullptr) {
        output_sink out;
        out.handle = open_output(given.output_name);
        if (out.handle >= 0) return write_screen_text(cells, rows, cols, out);
    }
    if (!screen_write_all(cells, error)) {
        cannot_use_screen(error);
        return EXIT_FATAL;
    }
    return EXIT_OK;
}

// Name questions (-l, -e): lists the symbols that match pattern, paging only
// on a terminal, then prints the value of expression. Status 1 when a term of
// the expression is undefined.
int answer_name_questions(const options& given) {
    if (given.list_pattern != nullptr)
        list_symbols(given.list_pattern, isatty(STDOUT_FILENO) != 0, given.demangle);
    if (given.expression == nullptr) return EXIT_OK;
    std::vector<char> text(given.expression, given.expression + std::strlen(given.expression) + 1);
    name_value result = name_to_value(text.data(), given.demangle);
    std::printf("0x%08lx\n", static_cast<unsigned long>(result.value));
    return result.undefined ? EXIT_FATAL : EXIT_OK;
}

// Reads the options. False after the usage text when they are not complete.
bool read_options(int argc, char** argv, options& given) {
    int next = 1;
    while (next < argc && argv[next][0] == '-') {
        bool taken = false;
        if (std::strcmp(argv[next], "-o") == 0 && argc - next >= 3) {
            given.output_name = argv[next + 1];
            next += 2;
            taken = true;
        }
        if (std::strcmp(argv[next], "-i") == 0 && argc - next >= 3) {
            if (given.dump >= 0) dos_close(given.dump);
            given.dump = -1;
            given.dump_name = argv[next + 1];
            if (dos_open(given.dump_name, DOS_OPEN_READ, given.dump) != DOS_OK) {
                given.dump = -1;
                cannot_open(given.dump_name);
            }
            next += 2;
            taken = true;
        }
        // -l <pattern> and -e <expression> ask name questions instead; -C
        // shows C++ names readable.
        if (std::strcmp(argv[next], "-l") == 0 && argc - next >= 3) {
            given.list_pattern = argv[next + 1];
            next += 2;
            taken = true;
        } else if (std::strcmp(argv[next], "-e") == 0 && argc - next >= 3) {
            given.expression = argv[next + 1];
            next += 2;
            taken = true;
        } else if (std::strcmp(argv[next], "-C") == 0 && argc - next >= 2) {
            given.demangle = true;
            next += 1;
            taken = true;
        }
        if (!taken) {
            usage();
            return false;
        }
    }
    if (next >= argc) {
        usage();
        return false;
    }
    given.program = argv[next];
    return true;
}

int run(options& given) {
    if (load_symbols(given.program) == load_result::refused) return EXIT_FATAL;
    if (given.list_pattern != nullptr || given.expression != nullptr) return answer_name_questions(given);
    if (given.output_name != nullptr && output_is_an_input(given)) return EXIT_FATAL;
    if (given.dump < 0) return screen_mode(given);

    dump_reader dump;
    dump.handle = given.dump;
    output_sink out;
    if (given.output_name != nullptr) out.handle = open_output(given.output_name);
    int status = dump_file_mode(dump, out, given.demangle);
    close_sink(out);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    output_check_at_exit();
    if (int status = answer_help_or_version(argc, argv, "nametrace"); status >= 0) return status;
    if (argc < 2) {
        usage();
        return EXIT_USAGE;
    }
    options given;
    if (!read_options(argc, argv, given)) {
        if (given.dump >= 0) dos_close(given.dump);
        return EXIT_USAGE;
    }
    int status = run(given);
    if (given.dump >= 0) dos_close(given.dump);
    return status;
}
