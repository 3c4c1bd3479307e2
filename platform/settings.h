// Host layer settings: environment variables that all begin with HOSTDOS_.
#pragma once

#include <string>

// The value of HOSTDOS_<name>, or fallback when it is unset or empty.
std::string hostdos_setting(const char* name, const char* fallback);
