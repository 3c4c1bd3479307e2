// C++ names: the readable form of a symbol's name, through the C++
// runtime's demangler.
#pragma once

#include <string>

// Whether name is a C++ name, and its readable form in readable. The
// target's C compiler puts an underscore before every name, so a C++ name
// here begins "__Z"; that underscore is taken off before demangling. Any
// other name, or one the demangler refuses, gives false.
bool demangle_name(const char* name, std::string& readable);
// The readable form of name, or name itself when it is no C++ name.
std::string readable_name(const char* name);
