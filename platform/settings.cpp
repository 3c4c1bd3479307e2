/*
 * Looks up the environment variable HOSTDOS_<name>, returning fallback when it is unset or empty.
 */
#include "settings.h"

#include <cstdlib>

std::string hostdos_setting(const char* name, const char* fallback) {
    std::string variable = std::string("HOSTDOS_") + name;
    const char* value = std::getenv(variable.c_str());
    if (value == nullptr || *value == '\0') return fallback;
    return value;
}
