// Name lookup and symbol listing: symbols by name, address expressions and
// the paged listing of matching symbols.
#include "names.h"

#include "console.h"
#include "debug_lines.h"
#include "demangle.h"
#include "symbols.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string>
#include <string_view>

std::uint8_t register_set[REGISTER_SET_SIZE] = {};

const register_name register_names[REGISTER_NAME_COUNT] = {
    {"%eip", 4, 0x20}, {"%eflags", 4, 0x24}, {"%eax", 4, 0x28}, {"%ebx", 4, 0x34},
    {"%ecx", 4, 0x2C}, {"%edx", 4, 0x30},    {"%esp", 4, 0x38}, {"%ebp", 4, 0x3C},
    {"%esi", 4, 0x40}, {"%edi", 4, 0x44},    {"%ax", 2, 0x28},  {"%bx", 2, 0x34},
    {"%cx", 2, 0x2C},  {"%dx", 2, 0x30},     {"%ah", 1, 0x29},  {"%bh", 1, 0x35},
    {"%ch", 1, 0x2D},  {"%dh", 1, 0x31},     {"%al", 1, 0x28},  {"%bl", 1, 0x34},
    {"%cl", 1, 0x2C},  {"%dl", 1, 0x30},
};

namespace {

constexpr int LINES_PER_SCREEN = 20;
constexpr int KEY_ESCAPE = 27;
constexpr int KEY_ENTER = 13;
constexpr std::int64_t INT32_LIMIT = 0x7FFFFFFF;

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

// Reads the digits at text in the given base, up to the first character that
// is no digit of it; the value stops at the largest signed 32-bit number.
std::int64_t read_digits(const char* text, int base) {
    std::int64_t value = 0;
    for (; digit_value(*text) < base; ++text) {
        value = value * base + digit_value(*text);
        if (value > INT32_LIMIT) value = INT32_LIMIT;
    }
    return value;
}

// The number that text begins with, as an integer constant: 0x or 0X for
// hexadecimal (when a hexadecimal digit follows), another leading 0 for
// octal, else decimal.
std::int64_t read_c_number(const char* text) {
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && digit_value(text[2]) < 16)
        return read_digits(text + 2, 16);
    if (text[0] == '0') return read_digits(text, 8);
    return read_digits(text, 10);
}

// The value of a register_set field, little-endian, widened with zeros.
std::uint32_t register_value(const register_name& reg) {
    std::uint32_t value = 0;
    for (int k = reg.width - 1; k >= 0; --k) value = (value << 8) | register_set[reg.offset + k];
    return value;
}

// Compares the name of length characters at text with a terminated name, byte
// by byte as unsigned values; a name that is a prefix of the other comes first.
int compare_counted_name(const char* text, std::int32_t length, const char* name) {
    for (std::int32_t k = 0; k < length; ++k) {
        unsigned char a = static_cast<unsigned char>(text[k]);
        unsigned char b = static_cast<unsigned char>(name[k]);
        if (b == 0) return 1;
        if (a != b) return a < b ? -1 : 1;
    }
    return name[length] == 0 ? 0 : -1;
}

// C++ names in their readable form, for -C. Operator names hold characters
// that would otherwise end a term or nest ("operator-", "operator<<",
// "operator()"): after the word "operator" such a run belongs to the name.
constexpr char OPERATOR_WORD[] = "operator";
constexpr std::size_t OPERATOR_WORD_LENGTH = 8;
constexpr char OPERATOR_CHARACTERS[] = "+-*/%^&|~!=<>,";

// The number of operator characters at text[at] when the text before it
// ends with the word "operator" ("()" and "[]" count as well), else 0.
std::size_t operator_run(std::string_view text, std::size_t at) {
    if (at < OPERATOR_WORD_LENGTH || text.substr(at - OPERATOR_WORD_LENGTH, OPERATOR_WORD_LENGTH) != OPERATOR_WORD)
        return 0;
    if (text.substr(at, 2) == "()" || text.substr(at, 2) == "[]") return 2;
    std::size_t n = 0;
    while (at + n < text.size() && std::strchr(OPERATOR_CHARACTERS, text[at + n]) != nullptr) ++n;
    return n;
}

// The length of the term at text when C++ names are read: it ends at a '+'
// or '-' outside parentheses, angle brackets and brackets.
std::size_t readable_term_length(const char* text) {
    std::string_view view(text);
    int depth = 0;
    for (std::size_t i = 0; i < view.size(); ++i) {
        std::size_t run = operator_run(view, i);
        if (run > 0) {
            i += run - 1;
            continue;
        }
        char c = view[i];
        if (c == '(' || c == '<' || c == '[') ++depth;
        else if ((c == ')' || c == '>' || c == ']') && depth > 0) --depth;
        else if ((c == '+' || c == '-') && depth == 0) return i;
    }
    return view.size();
}

std::string without_spaces(std::string_view text) {
    std::string out;
    for (char c : text)
        if (!is_space(c)) out += c;
    return out;
}

// The qualified name of a readable function name: without its parameter
// list and what follows it, and without a return type in front ("double
// twice<double>(double)" gives "twice<double>"). A name without a parameter
// list comes back whole.
std::string qualified_name(std::string_view full) {
    std::size_t close = full.rfind(')');
    if (close == std::string_view::npos) return std::string(full);
    int depth = 0;
    std::size_t open = std::string_view::npos;
    for (std::size_t i = close + 1; i-- > 0;) {
        if (full[i] == ')') ++depth;
        else if (full[i] == '(' && --depth == 0) {
            open = i;
            break;
        }
    }
    if (open == std::string_view::npos || open == 0) return std::string(full);
    std::string_view prefix = full.substr(0, open);
    std::size_t start = 0;
    depth = 0;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        std::size_t run = operator_run(prefix, i);
        if (run > 0) {
            i += run - 1;
            continue;
        }
        char c = prefix[i];
        if (c == '(' || c == '<') ++depth;
        else if ((c == ')' || c == '>') && depth > 0) --depth;
        else if (c == ' ' && depth == 0 &&
                 (i < OPERATOR_WORD_LENGTH || prefix.substr(i - OPERATOR_WORD_LENGTH, OPERATOR_WORD_LENGTH) != OPERATOR_WORD))
            start = i + 1;
    }
    return std::string(prefix.substr(start));
}

// A name without its template arguments ("twice<double>" gives "twice").
std::string without_template_arguments(std::string_view name) {
    std::string out;
    int depth = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        std::size_t run = operator_run(name, i);
        if (run > 0) {
            if (depth == 0) out.append(name.substr(i, run));
            i += run - 1;
            continue;
        }
        char c = name[i];
        if (c == '<') ++depth;
        else if (c == '>' && depth > 0) --depth;
        else if (depth == 0) out += c;
    }
    return out;
}

// Finds a symbol by the readable form of its C++ name. The term is compared
// without white space, first with each name's whole readable form (which
// names one overload: "geo::Rect::area(int) const"), then with its qualified
// name ("geo::Rect::area", all overloads), then with that name without
// template arguments ("twice" for "twice<double>"); the first of these that
// matches any symbol decides, and among several symbols the one with the
// lowest address is taken, with a note on standard error when they differ.
bool find_readable_symbol(const char* text, std::size_t length, std::uint32_t& value) {
    std::string term = without_spaces(std::string_view(text, length));
    if (term.empty()) return false;
    constexpr int LEVELS = 3;
    struct best_match {
        std::int64_t index = -1;
        std::uint32_t value = 0;
        int count = 0;
        bool values_differ = false;
    } best[LEVELS];
    std::string readable;
    const std::vector<symbol_entry>& by_name = name_order();
    for (std::size_t i = 0; i < by_name.size(); ++i) {
        const symbol_entry& entry = by_name[i];
        if (!demangle_name(entry.name, readable)) continue;
        std::string qualified = without_spaces(qualified_name(readable));
        std::string keys[LEVELS] = {without_spaces(readable), qualified, without_template_arguments(qualified)};
        for (int level = 0; level < LEVELS; ++level) {
            if (keys[level] != term) continue;
            best_match& match = best[level];
            if (match.count > 0 && match.value != entry.value) match.values_differ = true;
            if (match.count == 0 || entry.value < match.value) {
                match.index = static_cast<std::int64_t>(i);
                match.value = entry.value;
            }
            ++match.count;
            break;
        }
    }
    for (const best_match& match : best) {
        if (match.count == 0) continue;
        if (match.values_differ) {
            std::string chosen = readable_name(by_name[static_cast<std::size_t>(match.index)].name);
            std::fprintf(stderr, "nametrace: %.*s names %d symbols; taking %s at 0x%08lx\n", static_cast<int>(length),
                         text, match.count, chosen.c_str(), static_cast<unsigned long>(match.value));
        }
        value = match.value;
        return true;
    }
    return false;
}

// Outcome of one term of an expression.
enum class term_result { value, number, failed };

// Evaluates the term of length characters at text (after its sign) into
// value. A number ends the expression; a failure has written its message.
term_result evaluate_term(const char* text, std::int32_t length, std::int64_t sign, bool demangle,
                          std::int64_t& value) {
    if (is_digit(text[0])) {
        value = sign * read_c_number(text);
        return term_result::number;
    }

    // A register name, or a prefix of one ("%e" is "%eip"). The sign is not
    // applied to a register.
    if (text[0] == '%') {
        for (const register_name& reg : register_names) {
            if (std::strlen(reg.name) >= static_cast<std::size_t>(length) &&
                std::strncmp(reg.name, text, static_cast<std::size_t>(length)) == 0) {
                value = register_value(reg);
                return term_result::value;
            }
        }
    }

    // A source position "file#line". The sign is not applied either. COFF
    // and a.out source files are asked first, then the files of the
    // debugging sections.
    const char* hash = static_cast<const char*>(std::memchr(text, '#', static_cast<std::size_t>(length)));
    if (hash != nullptr) {
        std::size_t name_length = static_cast<std::size_t>(hash - text);
        const source_file* file = nullptr;
        for (const source_file& candidate : source_files) {
            if (std::strlen(candidate.name) == name_length && std::memcmp(candidate.name, text, name_length) == 0) {
                file = &candidate;
                break;
            }
        }
        // A COFF file record without line numbers (as a linker writes one
        // for every object) leaves the question to the debugging sections.
        bool debug_file = (file == nullptr || file->lines == nullptr) && debug_file_known(text, name_length);
        if (file == nullptr && !debug_file) {
            std::printf("Undefined file name %.*s\n", static_cast<int>(name_length), text);
            return term_result::failed;
        }
        // Without digits after '#' there is no line number to find.
        if (is_digit(hash[1])) {
            std::int64_t number = read_digits(hash + 1, 10);
            if (debug_file) {
                std::uint32_t address = 0;
                if (debug_line_address(text, name_length, static_cast<std::uint32_t>(number), address)) {
                    value = address;
                    return term_result::value;
                }
            } else if (file->lines != nullptr) {
                for (std::int32_t k = 0; k < file->line_count; ++k) {
                    if (file->lines[k].line == number) {
                        value = file->lines[k].address;
                        return term_result::value;
                    }
                }
            }
        }
        std::printf("undefined line number %.*s\n", static_cast<int>(length), text);
        return term_result::failed;
    }

    // A symbol, with or without its leading underscore.
    std::int32_t index = find_symbol_index(text, length, 0);
    if (index == -1) index = find_symbol_index(text, length, 1);
    std::uint32_t readable_value = 0;
    if (index == -1 && demangle && find_readable_symbol(text, static_cast<std::size_t>(length), readable_value)) {
        value = sign * static_cast<std::int64_t>(readable_value);
        return term_result::value;
    }
    if (index == -1) {
        std::printf("Undefined symbol %.*s\n", static_cast<int>(length), text);
        return term_result::failed;
    }
    value = sign * static_cast<std::int64_t>(name_order()[static_cast<std::size_t>(index)].value);
    return term_result::value;
}

}  // namespace

std::int32_t find_symbol_index(const char* text, std::int32_t length, int skip_underscore) {
    const std::vector<symbol_entry>& by_name = name_order();
    std::int64_t lo = -1;
    std::int64_t hi = symbol_count();
    while (hi - lo > 1) {
        std::int64_t mid = (lo + hi) / 2;
        const char* name = by_name[static_cast<std::size_t>(mid)].name;
        int order = 0;
        if (skip_underscore == 1) order = '_' - static_cast<signed char>(name[0]);
        if (order == 0) {
            order = compare_counted_name(text, length, skip_underscore == 1 ? name + 1 : name);
            if (order == 0) return static_cast<std::int32_t>(mid);
        }
        if (order < 0)
            hi = mid;
        else
            lo = mid;
    }
    return -1;
}

// Each term after the first carries its own sign. The terms are summed in a
// loop rather than by evaluating the rest of the text recursively, so that a
// very long chain cannot exhaust the stack; the result is the same.
name_value name_to_value(char* expression, bool demangle) {
    name_value result;

    // Keep the first word only, moved to the start of the buffer. A readable
    // C++ name may hold blanks ("area(int) const"): with demangle set only
    // the white space around the expression goes.
    const char* start = expression;
    while (is_space(*start)) ++start;
    std::size_t word_length = 0;
    if (demangle) {
        word_length = std::strlen(start);
        while (word_length > 0 && is_space(start[word_length - 1])) --word_length;
    } else {
        while (start[word_length] != 0 && !is_space(start[word_length])) ++word_length;
    }
    std::memmove(expression, start, word_length);
    expression[word_length] = 0;

    std::int64_t total = 0;
    const char* text = expression;
    while (*text != 0) {
        std::int64_t sign = 1;
        if (*text == '-') {
            sign = -1;
            ++text;
        } else if (*text == '+') {
            ++text;
        }
        std::size_t span = demangle ? readable_term_length(text) : std::strcspn(text, "+-");
        std::int32_t length = static_cast<std::int32_t>(std::min<std::size_t>(span, INT32_MAX));
        std::int64_t value = 0;
        term_result term = evaluate_term(text, length, sign, demangle, value);
        if (term == term_result::failed) {
            result.undefined = true;
            break;
        }
        total += value;
        if (term == term_result::number) break;
        text += length;
    }
    result.value = static_cast<std::uint32_t>(total);
    return result;
}

void list_symbols(const char* pattern, bool pause, bool demangle) {
    const std::vector<symbol_entry>& by_name = name_order();
    int shown = 0;
    std::string readable;
    for (std::int32_t i = 0; i < symbol_count(); ++i) {
        const symbol_entry& entry = by_name[static_cast<std::size_t>(i)];
        const char* name = entry.name;
        if (demangle && demangle_name(entry.name, readable)) {
            if (!wildcard_match(pattern, readable.c_str()) && !wildcard_match(pattern, entry.name)) continue;
            name = readable.c_str();
        } else if (!wildcard_match(pattern, entry.name)) {
            continue;
        }
        if (pause && ++shown > LINES_PER_SCREEN) {
            std::printf("--- More ---");
            std::fflush(stdout);
            int key = console_read_key();
            std::printf("\r            \r");
            if (key == KEY_ESCAPE || key == 'q' || key == CONSOLE_EOF) break;
            if (key == ' ')
                shown = 0;
            else if (key == KEY_ENTER)
                --shown;
        }
        std::printf("0x%08lx %c %s", static_cast<unsigned long>(entry.value), entry.kind, name);
        std::int32_t line = 0;
        const char* file = value_to_line(entry.value, &line, false);
        if (file != nullptr) std::printf(", line %d of %s", static_cast<int>(line), file);
        std::printf("\n");
    }
    std::fflush(stdout);
}

bool wildcard_match(const char* pattern, const char* text) {
    for (;;) {
        if (*pattern == 0) return *text == 0;
        if (*pattern == '?') {
            if (*text == 0) return false;
            ++pattern;
            ++text;
            continue;
        }
        if (*pattern == '*') {
            ++pattern;
            if (*pattern == 0) return true;
            std::size_t run = std::strcspn(pattern, "*?");
            // Only the first position where the run matches is tried.
            while (std::strncmp(text, pattern, run) != 0) {
                if (*text == 0) return false;
                ++text;
            }
            continue;
        }
        if (*pattern != *text) return false;
        ++pattern;
        ++text;
    }
}
