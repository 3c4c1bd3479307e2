// C++ names through abi::__cxa_demangle, after the target's extra leading
// underscore is taken off.
#include "demangle.h"

#include <cstdlib>
#include <cstring>
#include <cxxabi.h>

// Takes one underscore off a name that begins "__Z" and demangles the rest with
// abi::__cxa_demangle, freeing its buffer on every path; readable_name falls back to the raw name.
bool demangle_name(const char* name, std::string& readable) {
    const char* mangled = nullptr;
    if (std::strncmp(name, "__Z", 3) != 0) return false;
    mangled = name + 1;
    int status = 0;
    char* text = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    // A nonzero status, such as for "__Zfoo", counts as refusal even if text came back.
    if (text == nullptr || status != 0) {
        std::free(text);
        return false;
    }
    readable = text;
    std::free(text);
    return true;
}

std::string readable_name(const char* name) {
    std::string readable;
    if (demangle_name(name, readable)) return readable;
    return name;
}
