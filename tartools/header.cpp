// Tar header decoding and the entry line.
#include "header.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

std::int64_t read_octal_field(const std::uint8_t* field, std::size_t width)
{
    std::size_t i = 0;
    while (i < width && (field[i] == ' ' || field[i] == '\t' || field[i] == '\n' || field[i] == '\v' ||
                         field[i] == '\f' || field[i] == '\r'))
        ++i;
    // At most 12 digits fit a field, 36 bits: no overflow in 64 bits.
    std::int64_t value = 0;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i)
        value = value * 8 + (field[i] - '0');
    return value;
}

bool read_number_field(const std::uint8_t* field, std::size_t width, std::int64_t& value)
{
    value = 0;
    if (width == 0)
        return true;
    if ((field[0] & 0x80) == 0) {
        value = read_octal_field(field, width);
        return true;
    }
    // Base-256: bit 6 of the first byte is the sign (0xff for negative
    // numbers, 0x80 for positive ones); the other bits belong to the number.
    bool negative = (field[0] & 0x40) != 0;
    std::uint8_t fill = negative ? 0xff : 0x00;
    std::uint8_t first = negative ? std::uint8_t(field[0] | 0x80) : std::uint8_t(field[0] & 0x7f);
    // Leading bytes equal to the sign fill carry no value.
    std::size_t i = 0;
    std::uint8_t current = first;
    while (i + 1 < width && current == fill) {
        ++i;
        current = field[i];
    }
    std::size_t significant = width - i;
    if (significant > 8)
        return false;
    std::uint64_t bits = negative ? ~std::uint64_t(0) : 0;
    for (std::size_t k = i; k < width; ++k)
        bits = (bits << 8) | (k == 0 ? first : field[k]);
    std::int64_t result = std::int64_t(bits);
    // Eight significant bytes whose top bit disagrees with the sign overflow.
    if ((result < 0) != negative)
        return false;
    value = result;
    return true;
}

bool verify_header_checksum(const tar_block& block)
{
    std::int64_t stored = 0;
    bool digit = false;
    const std::uint8_t* field = block.data() + CHECKSUM_OFFSET;
    std::size_t i = 0;
    while (i < CHECKSUM_SIZE && field[i] == ' ')
        ++i;
    for (; i < CHECKSUM_SIZE && field[i] >= '0' && field[i] <= '7'; ++i) {
        stored = stored * 8 + (field[i] - '0');
        digit = true;
    }
    if (!digit)
        return false;
    std::int64_t unsigned_sum = 0;
    std::int64_t signed_sum = 0;
    for (std::size_t k = 0; k < BLOCK_SIZE; ++k) {
        std::uint8_t byte = (k >= CHECKSUM_OFFSET && k < CHECKSUM_OFFSET + CHECKSUM_SIZE) ? std::uint8_t(' ')
                                                                                          : block[k];
        unsigned_sum += byte;
        signed_sum += std::int8_t(byte);
    }
    return stored == unsigned_sum || stored == signed_sum;
}

bool is_zero_block(const tar_block& block)
{
    for (std::uint8_t byte : block)
        if (byte != 0)
            return false;
    return true;
}

bool is_end_of_archive(const tar_block& block)
{
    return block[NAME_OFFSET] == 0;
}

namespace {

// A text field up to its first 0 byte; a field without one is taken whole.
std::string_view text_field(const tar_block& block, std::size_t offset, std::size_t width)
{
    const char* start = reinterpret_cast<const char*>(block.data() + offset);
    std::size_t length = 0;
    while (length < width && start[length] != 0)
        ++length;
    return std::string_view(start, length);
}

const char* const MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Local time follows TZ; without TZ it is the system's zone (/etc/localtime),
// the one other tools on the host show.
void set_up_time_zone()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    tzset();
}

// The modification time as "Mmm dd hh:mm:ss yyyy" in local time.
void format_time(std::int64_t mtime, char* text, std::size_t size)
{
    set_up_time_zone();
    // One-entry cache: archives often hold runs of equal times.
    static std::int64_t cached_time = -1;
    static char cached_text[48];
    if (mtime == cached_time && mtime >= 0) {
        std::snprintf(text, size, "%s", cached_text);
        return;
    }
    std::time_t seconds = std::time_t(mtime);
    std::tm local{};
    if (!localtime_r(&seconds, &local)) {
        std::snprintf(text, size, "%s", "??? ?? ??:??:?? ????");
        return;
    }
    int month = local.tm_mon >= 0 && local.tm_mon < 12 ? local.tm_mon : 0;
    std::snprintf(text, size, "%s %02d %02d:%02d:%02d %d", MONTHS[month], local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, local.tm_year + 1900);
    cached_time = mtime;
    std::snprintf(cached_text, sizeof cached_text, "%s", text);
}

}  // namespace

tar_entry decode_header(const tar_block& block)
{
    tar_entry entry;
    read_number_field(block.data() + MODE_OFFSET, MODE_SIZE, entry.mode);
    read_number_field(block.data() + SIZE_OFFSET, SIZE_SIZE, entry.size);
    read_number_field(block.data() + MTIME_OFFSET, MTIME_SIZE, entry.mtime);
    entry.typeflag = header_typeflag(block);
    entry.name = std::string(header_name(block));
    // Only a POSIX header ("ustar" and a 0 byte) has the prefix; GNU headers
    // keep other fields there.
    static constexpr std::uint8_t POSIX_MAGIC[6] = {'u', 's', 't', 'a', 'r', 0};
    if (std::memcmp(block.data() + MAGIC_OFFSET, POSIX_MAGIC, sizeof POSIX_MAGIC) == 0) {
        static constexpr std::uint8_t TRAILER[4] = {'t', 'a', 'r', 0};
        bool short_prefix = std::memcmp(block.data() + TRAILER_OFFSET, TRAILER, sizeof TRAILER) == 0;
        std::string_view prefix =
            text_field(block, PREFIX_OFFSET, short_prefix ? SHORT_PREFIX_SIZE : PREFIX_SIZE);
        if (!prefix.empty())
            entry.name = std::string(prefix) + "/" + entry.name;
    }
    entry.link_name = std::string(header_link_name(block));
    if (entry.typeflag == TYPE_GNU_CONTINUED)
        read_number_field(block.data() + GNU_OFFSET_OFFSET, GNU_OFFSET_SIZE, entry.continued_at);
    if (entry.size < 0)
        entry.size = 0;
    // A hard link names bytes stored earlier and carries none of its own.
    if (entry.typeflag == TYPE_HARD_LINK)
        entry.size = 0;
    entry.stored_size = entry.size;
    return entry;
}

std::string_view header_name(const tar_block& block)
{
    return text_field(block, NAME_OFFSET, NAME_SIZE);
}

std::string_view header_link_name(const tar_block& block)
{
    return text_field(block, LINKNAME_OFFSET, LINKNAME_SIZE);
}

char header_typeflag(const tar_block& block)
{
    return char(block[TYPEFLAG_OFFSET]);
}

bool is_directory_entry(const tar_entry& entry)
{
    return entry.typeflag == TYPE_DIRECTORY || entry.typeflag == TYPE_GNU_DUMPDIR ||
           (!entry.name.empty() && entry.name.back() == '/');
}

std::int64_t data_span(const tar_entry& entry)
{
    // GNU's dumpdir holds its list of names as data; other directories and
    // hard links have none.
    if (entry.typeflag == TYPE_HARD_LINK || (is_directory_entry(entry) && entry.typeflag != TYPE_GNU_DUMPDIR))
        return 0;
    return (entry.stored_size + 511) / 512 * 512;
}

std::int64_t next_entry_offset(std::int64_t offset, const tar_entry& entry)
{
    return offset + std::int64_t(BLOCK_SIZE) + data_span(entry);
}

std::string format_entry_line(std::int64_t offset, const tar_entry& entry, std::string_view shown_name,
                              bool show_offsets)
{
    char head[96];
    int length;
    bool directory = (entry.mode & MODE_DIRECTORY) != 0 || entry.typeflag == TYPE_DIRECTORY ||
                     entry.typeflag == TYPE_GNU_DUMPDIR;
    if (show_offsets) {
        length = std::snprintf(head, sizeof head, "%08llx %6llo ", (unsigned long long)offset,
                               (unsigned long long)entry.mode);
    } else {
        length = std::snprintf(head, sizeof head, "%c%c%c%c ", directory ? 'd' : '-',
                               (entry.mode & MODE_OWNER_READ) ? 'r' : '-',
                               (entry.mode & MODE_OWNER_WRITE) ? 'w' : '-',
                               (entry.mode & MODE_OWNER_EXECUTE) ? 'x' : '-');
    }
    char date[48];
    format_time(entry.mtime, date, sizeof date);
    length += std::snprintf(head + length, sizeof head - std::size_t(length), "%.20s %9lld ", date,
                            (long long)entry.size);
    std::string line;
    line.reserve(std::size_t(length) + shown_name.size() + 8);
    line.append(head, std::size_t(length));
    line.append(shown_name);
    if (entry.typeflag == TYPE_SYMLINK) {
        line.append(" -> ");
        line.append(entry.link_name);
    } else if (entry.typeflag == TYPE_GNU_LABEL) {
        line.append("--Volume Header--");
    } else if (entry.typeflag == TYPE_GNU_CONTINUED) {
        char text[48];
        std::snprintf(text, sizeof text, "--Continued at byte %lld--", (long long)entry.continued_at);
        line.append(text);
    }
    line.push_back('\n');
    return line;
}

void print_entry_line(std::int64_t offset, const tar_entry& entry, std::string_view shown_name,
                      bool show_offsets)
{
    std::string line = format_entry_line(offset, entry, shown_name, show_offsets);
    std::fwrite(line.data(), 1, line.size(), stdout);
}
