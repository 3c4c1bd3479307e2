// nametrace: writes symbol names, offsets and source lines next to the bare
// code addresses of a stack dump, on the text screen or in a saved dump.
//
//   nametrace [-o <outfile>] [-i <corefile>] <program>
#include "names.h"
#include "output.h"
#include "screen.h"
#include "symbols.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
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

// Messages.
void usage() {
    std::fputs("Usage: nametrace [-o <outfile>] [-i <corefile>] <program>\n", stderr);
    std::fputs("This program replaces the stack dumps from pmxt with debug info\n", stderr);
}

void cannot_open(const char* name) { std::fprintf(stderr, "Error: unable to open file %s\n", name); }

// Opens a saved dump for reading. A directory is no dump file and counts as
// one that cannot be opened.
std::FILE* open_dump(const char* name) {
    std::FILE* file = std::fopen(name, "r");
    struct stat status;
    if (file != nullptr && fstat(fileno(file), &status) == 0 && S_ISDIR(status.st_mode)) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

void cannot_use_screen(const std::string& reason) {
    std::fprintf(stderr, "Error: unable to use the screen: %s\n", reason.c_str());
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

// Reads like fgets into a LINE_BUFFER_SIZE buffer (at most 999 characters,
// the newline kept) but also gives the length, so that 0 bytes pass through.
std::size_t read_line_part(std::FILE* stream, char* buffer) {
    std::size_t length = 0;
    while (length < LINE_BUFFER_SIZE - 1) {
        int c = getc_unlocked(stream);
        if (c == EOF) break;
        buffer[length++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buffer[length] = '\0';
    return length;
}

// Copies the dump, rewriting every dump line as its address, name, offset and
// source line.
int dump_file_mode(std::FILE* dump, std::FILE* output) {
    std::FILE* out = output != nullptr ? output : stdout;
    char buffer[LINE_BUFFER_SIZE];
    for (;;) {
        std::size_t length = read_line_part(dump, buffer);
        if (length == 0) break;
        std::uint32_t value = 0;
        if (length < DUMP_PREFIX_LENGTH || std::memcmp(buffer, DUMP_PREFIX, DUMP_PREFIX_LENGTH) != 0 ||
            !read_address(buffer + DUMP_PREFIX_LENGTH, value)) {
            std::fwrite(buffer, 1, length, out);
            continue;
        }
        std::int32_t offset = 0;
        std::int32_t line = 0;
        const char* name = value_to_name(value, &offset);
        const char* file = value_to_line(value, &line, false);
        std::fprintf(out, "  0x%08x %s", static_cast<unsigned>(value), name);
        if (offset != 0) std::fprintf(out, "%+d", static_cast<int>(offset));
        if (file != nullptr) std::fprintf(out, ", line %d of %s", static_cast<int>(line), file);
        std::fputc('\n', out);
    }
    return EXIT_OK;
}

// Writes the annotation of every dump row into the cells from column 15 on,
// cut at the last cell of the screen.
void annotate_screen(std::vector<std::uint8_t>& cells, int rows, int cols) {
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
        append(std::snprintf(text, sizeof text, "%s", name));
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
int write_screen_text(const std::vector<std::uint8_t>& cells, int rows, int cols, std::FILE* output) {
    for (int r = 0; r < rows; ++r) {
        std::size_t start = static_cast<std::size_t>(r) * static_cast<std::size_t>(cols);
        int end = cols;
        while (end > 0 && cells[2 * (start + end - 1)] == ' ') --end;
        if (end == 0) {
            std::fputc(' ', output);
        } else {
            for (int c = 0; c < end; ++c) std::fputc(cells[2 * (start + c)], output);
        }
        std::fputc('\n', output);
    }
    bool failed = std::fflush(output) != 0 || std::ferror(output) != 0;
    if (std::fclose(output) != 0) failed = true;
    return failed ? EXIT_CLOSE_FAILED : EXIT_OK;
}

int screen_mode(std::FILE* output) {
    int rows = screen_rows();
    int cols = screen_cols();
    std::vector<std::uint8_t> cells;
    std::string error;
    if (!screen_read_all(cells, error)) {
        cannot_use_screen(error);
        if (output != nullptr) std::fclose(output);
        return EXIT_FATAL;
    }
    if (rows <= 0 || cols <= 0) {
        cannot_use_screen("the screen has no rows or no columns");
        if (output != nullptr) std::fclose(output);
        return EXIT_FATAL;
    }
    if (cells.size() != 2 * static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols)) {
        cannot_use_screen("the screen changed its size while it was read");
        if (output != nullptr) std::fclose(output);
        return EXIT_FATAL;
    }
    annotate_screen(cells, rows, cols);
    if (output != nullptr) return write_screen_text(cells, rows, cols, output);
    if (!screen_write_all(cells, error)) {
        cannot_use_screen(error);
        return EXIT_FATAL;
    }
    return EXIT_OK;
}

// Name questions (-l, -e): lists the symbols that match pattern, paging only
// on a terminal, then prints the value of expression. Status 1 when a term of
// the expression is undefined.
int answer_name_questions(const char* pattern, const char* expression) {
    if (pattern != nullptr) list_symbols(pattern, isatty(STDOUT_FILENO) != 0);
    if (expression == nullptr) return EXIT_OK;
    std::vector<char> text(expression, expression + std::strlen(expression) + 1);
    std::uint32_t value = name_to_value(text.data());
    std::printf("0x%08lx\n", static_cast<unsigned long>(value));
    return name_undefined ? EXIT_FATAL : EXIT_OK;
}

}  // namespace

int main(int argc, char** argv) {
    output_check_at_exit();
    if (argc < 2) {
        usage();
        return EXIT_USAGE;
    }
    std::FILE* output = nullptr;
    std::FILE* dump = nullptr;
    const char* list_pattern = nullptr;
    const char* expression = nullptr;
    int next = 1;
    while (next < argc && argv[next][0] == '-') {
        bool taken = false;
        if (std::strcmp(argv[next], "-o") == 0 && argc - next >= 3) {
            if (output != nullptr) std::fclose(output);
            output = std::fopen(argv[next + 1], "w");
            if (output == nullptr) cannot_open(argv[next + 1]);
            next += 2;
            taken = true;
        }
        if (std::strcmp(argv[next], "-i") == 0 && argc - next >= 3) {
            if (dump != nullptr) std::fclose(dump);
            dump = open_dump(argv[next + 1]);
            if (dump == nullptr) cannot_open(argv[next + 1]);
            next += 2;
            taken = true;
        }
        // -l <pattern> and -e <expression> ask name questions instead.
        if (std::strcmp(argv[next], "-l") == 0 && argc - next >= 3) {
            list_pattern = argv[next + 1];
            next += 2;
            taken = true;
        } else if (std::strcmp(argv[next], "-e") == 0 && argc - next >= 3) {
            expression = argv[next + 1];
            next += 2;
            taken = true;
        }
        if (!taken) {
            usage();
            if (output != nullptr) std::fclose(output);
            if (dump != nullptr) std::fclose(dump);
            return EXIT_USAGE;
        }
    }
    load_symbols(argv[next]);
    if (list_pattern != nullptr || expression != nullptr) {
        if (output != nullptr) std::fclose(output);
        if (dump != nullptr) std::fclose(dump);
        return answer_name_questions(list_pattern, expression);
    }

    int status = EXIT_OK;
    if (dump != nullptr) {
        status = dump_file_mode(dump, output);
        std::fclose(dump);
        if (output != nullptr) std::fclose(output);
    } else {
        status = screen_mode(output);
    }
    return status;
}
