// Replacing a file through a temporary file in its own directory.
#include "replace.h"

#include "files.h"

namespace {

// Names tried for the temporary file before giving up: the base alone, then
// with the numbers 1 to TEMP_ALTERNATIVES.
constexpr int TEMP_ALTERNATIVES = 99;
constexpr const char* TEMP_END = "c";

}  // namespace

int replacement_target(const std::string& name, std::string& target) {
    return dos_resolve_links(name, target);
}

int begin_replacement(const std::string& target, const char* base, replacement& r) {
    r.target = target;
    r.created = false;
    r.handle = -1;
    int code = DOS_ERR_FILE_EXISTS;
    for (int n = 0; n <= TEMP_ALTERNATIVES && code == DOS_ERR_FILE_EXISTS; ++n) {
        // The leading '.' is how the host marks a file hidden.
        std::string name = std::string(".") + base + (n > 0 ? std::to_string(n) : std::string()) + TEMP_END;
        code = dos_create_temporary(target, name, r.temp_name, r.handle);
    }
    if (code != DOS_OK) return code;
    r.created = true;
    std::uint8_t attributes = 0;
    if (dos_get_attributes(target, attributes) == DOS_OK) {
        code = dos_copy_owner_and_mode(target, r.handle);
        if (code != DOS_OK) {
            abandon_replacement(r);
            return code;
        }
    }
    return DOS_OK;
}

int commit_replacement(replacement& r) {
    int code = dos_close(r.handle);
    r.handle = -1;
    if (code == DOS_OK) code = dos_replace_temporary(r.temp_name, r.target);
    if (code != DOS_OK) {
        dos_delete_temporary(r.temp_name);
        r.created = false;
        return code;
    }
    r.created = false;
    return DOS_OK;
}

void abandon_replacement(replacement& r) {
    if (r.handle >= 0) dos_close(r.handle);
    r.handle = -1;
    if (r.created) dos_delete_temporary(r.temp_name);
    r.created = false;
}
