// readfix: repairs, in place, the faulty low-level read routine inside
// already-linked 32-bit programs of the kit. Every named file is searched as
// plain bytes from first to last; the first copy of the routine found gets
// its 22 changed bytes rewritten, and nothing else in the file changes.

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "cli.h"
#include "dos.h"
#include "files.h"
#include "output.h"
#include "read_routine.h"

namespace {

constexpr std::size_t READ_CHUNK = 16384;
// A chunk plus room for the carried bytes of a cut-off candidate (at most 75).
constexpr std::size_t BUFFER_SIZE = READ_CHUNK + ROUTINE_SIZE;

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILURE_FILE = 1;  // a file could not be opened, read or patched

// What became of one file.
enum class file_result {
    patched,
    not_patched,  // holds no complete routine
    failed,       // cannot be opened, read error, or the patch could not be written
};

// Messages, all on standard error.
void report_cannot_open(const char* name)
{
    std::fprintf(stderr, "%s not found.\n", name);
}

void report_not_found(const char* name)
{
    std::fprintf(stderr, "Patch code not found in %s\n", name);
}

void report_read_error(const char* name, int code)
{
    std::fprintf(stderr, "%s: read error: %s\n", name, dos_error_text(code));
}

void report_write_error(const char* name, const char* step, int code)
{
    std::fprintf(stderr, "%s: %s: %s\n", name, step, dos_error_text(code));
}

void report_half_patched(const char* name)
{
    std::fprintf(stderr, "%s: the routine is left partly patched\n", name);
}

// Puts the first count original bytes of the span back at offset, after a
// write that stopped short. Returns true when they are all back.
bool restore_span(dos_handle handle, std::int64_t offset, const std::uint8_t* original,
                  std::size_t count)
{
    std::int64_t position = 0;
    if (dos_seek(handle, offset, DOS_SEEK_SET, position) != DOS_OK || position != offset)
        return false;
    std::size_t written = 0;
    return dos_write(handle, original, count, written) == DOS_OK && written == count;
}

// Writes the patched span of the routine at buffer position p, whose file
// offset is base + p, and closes the file. Returns false after reporting a
// failed seek, write or close; a span written only in part is put back.
bool write_patch(const char* name, dos_handle handle, std::vector<std::uint8_t>& buffer,
                 std::int64_t base, std::size_t p)
{
    std::array<std::uint8_t, PATCH_SPAN_SIZE> original;
    std::memcpy(original.data(), buffer.data() + p + PATCH_SPAN_START, PATCH_SPAN_SIZE);
    apply_replacement(std::span<std::uint8_t, ROUTINE_SIZE>(buffer.data() + p, ROUTINE_SIZE));

    const std::int64_t offset = base + static_cast<std::int64_t>(p + PATCH_SPAN_START);
    std::int64_t position = 0;
    int code = dos_seek(handle, offset, DOS_SEEK_SET, position);
    if (code == DOS_OK && position != offset)
        code = DOS_ERR_GENERAL_FAILURE;
    if (code != DOS_OK) {
        report_write_error(name, "cannot seek to the routine", code);
        dos_close(handle);
        return false;
    }
    std::size_t written = 0;
    code = dos_write(handle, buffer.data() + p + PATCH_SPAN_START, PATCH_SPAN_SIZE, written);
    // A short count without an error code is how DOS reports a full disk.
    if (code == DOS_OK && written != PATCH_SPAN_SIZE)
        code = DOS_ERR_DISK_FULL;
    if (code != DOS_OK) {
        report_write_error(name, "cannot write the patch", code);
        if (written > 0 && written <= PATCH_SPAN_SIZE &&
            !restore_span(handle, offset, original.data(), written))
            report_half_patched(name);
        dos_close(handle);
        return false;
    }
    code = dos_close(handle);
    if (code != DOS_OK) {
        report_write_error(name, "cannot close after writing the patch", code);
        return false;
    }
    return true;
}

// Searches one file chunk by chunk and patches the first routine found.
file_result patch_file(const char* name, std::vector<std::uint8_t>& buffer)
{
    // Only a disk file is searched: a FIFO or a device might never end, and
    // is not opened at all when its kind shows by name.
    std::uint8_t attributes = 0;
    if (dos_get_attributes(name, attributes) != DOS_OK || (attributes & DOS_ATTR_SYSTEM)) {
        report_cannot_open(name);
        return file_result::failed;
    }
    dos_handle handle = 0;
    if (dos_open(name, DOS_OPEN_READ_WRITE, handle) != DOS_OK) {
        report_cannot_open(name);
        return file_result::failed;
    }
    std::uint16_t device = 0;
    if (dos_device_info(handle, device) != DOS_OK || (device & DOS_DEVICE_CHAR)) {
        dos_close(handle);
        report_cannot_open(name);
        return file_result::failed;
    }

    std::int64_t base = 0;      // file offset of buffer[0]
    std::int64_t position = 0;  // file offset of the next read
    std::size_t carried = 0;    // bytes of a cut-off candidate kept at the front
    std::size_t last_read = 0;
    int code = dos_read(handle, buffer.data(), READ_CHUNK, last_read);

    while (code == DOS_OK && last_read > 0) {
        const std::size_t length = carried + last_read;
        const search_result found =
            search_routine(std::span<const std::uint8_t>(buffer.data(), length));
        if (found.outcome == search_outcome::match)
            return write_patch(name, handle, buffer, base, found.position) ? file_result::patched
                                                                           : file_result::failed;
        if (found.outcome == search_outcome::cut_off) {
            carried = length - found.position;
            std::memmove(buffer.data(), buffer.data() + found.position, carried);
        } else {
            carried = 0;
        }

        // The file position is the sum of the bytes read; counting them
        // here spares asking DOS for it with a seek per chunk.
        position += static_cast<std::int64_t>(last_read);
        base = position - static_cast<std::int64_t>(carried);
        code = dos_read(handle, buffer.data() + carried, READ_CHUNK, last_read);
    }

    dos_close(handle);
    if (code != DOS_OK) {
        report_read_error(name, code);
        return file_result::failed;
    }
    report_not_found(name);  // a candidate still carried at the end is dropped
    return file_result::not_patched;
}

}  // namespace

int main(int argc, char** argv)
{
    output_check_at_exit();
    if (int status = answer_help_or_version(argc, argv, "readfix"); status >= 0) return status;
    if (argc < 2)
        return EXIT_OK;
    std::vector<std::uint8_t> buffer(BUFFER_SIZE);
    int status = EXIT_OK;
    for (int i = 1; i < argc; ++i) {
        if (patch_file(argv[i], buffer) == file_result::failed)
            status = EXIT_FAILURE_FILE;
    }
    return status;
}
