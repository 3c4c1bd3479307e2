// Test helper: an environment variable set for one test.
#pragma once

#include <cstdlib>
#include <string>

// Sets an environment variable for one test and puts the old value back.
struct scoped_env {
    std::string name;
    std::string old_value;
    bool had_value = false;
    scoped_env(const std::string& n, const std::string& value) : name(n) {
        const char* old = std::getenv(n.c_str());
        had_value = old != nullptr;
        if (had_value) old_value = old;
        setenv(n.c_str(), value.c_str(), 1);
    }
    ~scoped_env() {
        if (had_value) {
            setenv(name.c_str(), old_value.c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
};
