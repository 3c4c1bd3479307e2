// The DOS-name mode of the host layer (HOSTDOS_NAMES=dos): which names the
// creating calls take and how they are stored, names found without regard to
// case, the path length limits of DOS, and the host mode left as it was.
#include "dos.h"
#include "run_program.h"
#include "scoped_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Reads a whole file through the layer; "" when it cannot be opened.
std::string read_through_layer(const std::string& path) {
    dos_handle handle = -1;
    if (dos_open(path, DOS_OPEN_READ, handle) != DOS_OK) return "";
    std::string text;
    char buffer[256];
    std::size_t count = 0;
    while (dos_read(handle, buffer, sizeof buffer, count) == DOS_OK && count > 0) text.append(buffer, count);
    dos_close(handle);
    return text;
}

int create_new(const std::string& path) {
    dos_handle handle = -1;
    int code = dos_create_new(path, DOS_ATTR_NORMAL, handle);
    if (code == DOS_OK) dos_close(handle);
    return code;
}

// Every call that makes a name takes it only when a DOS directory could hold
// it exactly, and stores it in upper case.
TEST(DosNames, CreatingCallsTakeOnlyDosNames) {
    scoped_env mode("HOSTDOS_NAMES", "dos");
    struct row {
        std::string name;
        bool valid;
    };
    std::vector<row> rows = {
        {"README.TXT", true}, {"readme.txt", true}, {"a", true}, {"A.B", true},
        {"12345678.123", true}, {"Mixed.Ext", true}, {"tarchang.lst", true},
        {"!#$%&'()", true}, {"-_@^`{}~.~!@", true},
        {"COM5", true}, {"LPT4", true}, {"NULL.C", true}, {"CON1", true}, {"AUXX.C", true},
        {"123456789", false}, {"a.1234", false}, {"a.b.c", false}, {"tarchange.lst", false},
        {"my-archive-2024.tar", false}, {"Readme.markdown", false},
        {".profile", false}, {"name.", false}, {".", false}, {"..", false},
        {"a b", false}, {" a", false}, {"a ", false}, {"g++", false}, {"a+b", false},
        {"a*", false}, {"a?", false}, {"a\"b", false}, {"a,b", false}, {"a;b", false}, {"a:b", false},
        {"a<b", false}, {"a=b", false}, {"a>b", false}, {"a[b", false}, {"a]b", false}, {"a|b", false},
        {"a\x01", false}, {"a\tb", false}, {"a\x7f", false}, {"caf\xe9", false}, {"\xff", false},
        {"con", false}, {"CON.TXT", false}, {"aux.c", false}, {"nul", false}, {"prn.x", false},
        {"com1", false}, {"COM4.BAT", false}, {"lpt1", false}, {"lpt3.x", false},
        {"clock$", false}, {"Clock$.dat", false},
    };
    for (const row& r : rows) {
        EXPECT_EQ(dos_valid_name(r.name), r.valid) << r.name;
        if (r.name == "." || r.name == "..") continue;  // they name directories that exist
        temp_dir dir;
        ASSERT_EQ(mkdir(dir.file("f").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dir.file("r").c_str(), 0755), 0);
        write_file_text(dir.file("r/SOURCE"), "x");
        int expected = r.valid ? DOS_OK : DOS_ERR_PATH_NOT_FOUND;
        std::vector<std::string> made = r.valid ? std::vector<std::string>{upper(r.name)} : std::vector<std::string>{};

        EXPECT_EQ(create_new(dir.file("f/" + r.name)), expected) << "create new " << r.name;
        EXPECT_EQ(names_in(dir.file("f")), made) << "create new " << r.name;
        dos_handle handle = -1;
        EXPECT_EQ(dos_create(dir.file("f/" + r.name), DOS_ATTR_NORMAL, handle), expected) << "create " << r.name;
        if (handle >= 0) dos_close(handle);
        EXPECT_EQ(names_in(dir.file("f")), made) << "create " << r.name;
        EXPECT_EQ(dos_make_directory(dir.file("d/" + r.name)), expected) << "make directory " << r.name;
        EXPECT_EQ(names_in(dir.file("d")), made) << "make directory " << r.name;
        EXPECT_EQ(dos_rename(dir.file("r/source"), dir.file("r/" + r.name)), expected) << "rename " << r.name;
        EXPECT_EQ(names_in(dir.file("r")), r.valid ? made : std::vector<std::string>{"SOURCE"}) << "rename " << r.name;
    }
}

// Names compare without regard to case; existing host names are found under
// any spelling, whatever DOS would think of them.
TEST(DosNames, NamesCompareIgnoringCase) {
    scoped_env mode("HOSTDOS_NAMES", "dos");
    temp_dir dir;
    write_file_text(dir.file("Readme"), "readme");
    ASSERT_EQ(mkdir(dir.file("GAME").c_str(), 0755), 0);
    write_file_text(dir.file("my-archive-2024.tar"), "archive");
    write_file_text(dir.file("a.txt"), "lower");
    write_file_text(dir.file("A.TXT"), "upper");
    std::string d = dir.path + "\\";

    EXPECT_EQ(create_new(d + "README"), DOS_ERR_FILE_EXISTS);
    EXPECT_EQ(create_new(d + "readme"), DOS_ERR_FILE_EXISTS);
    EXPECT_EQ(read_through_layer(d + "readme"), "readme");
    EXPECT_EQ(read_through_layer(d + "MY-ARCHIVE-2024.TAR"), "archive");
    EXPECT_EQ(read_through_layer(d + "my-archive-2024.tar"), "archive");
    // Of two spellings on the host, the one given wins, else the lowest.
    EXPECT_EQ(read_through_layer(d + "a.txt"), "lower");
    EXPECT_EQ(read_through_layer(d + "A.TXT"), "upper");
    EXPECT_EQ(read_through_layer(d + "a.TXT"), "upper");

    // Making "game" where "GAME" is finds that directory, and names below it
    // go into it.
    EXPECT_EQ(dos_make_directory(d + "game"), DOS_ERR_ACCESS_DENIED);
    EXPECT_EQ(create_new(d + "game\\new.c"), DOS_OK);
    EXPECT_EQ(names_in(dir.file("GAME")), std::vector<std::string>{"NEW.C"});
    std::uint8_t attributes = 0;
    EXPECT_EQ(dos_get_attributes(d + "Game", attributes), DOS_OK);
    EXPECT_EQ(attributes, DOS_ATTR_DIRECTORY);

    int first = 0;
    dos_find_data data;
    first = dos_find_first(d + "game\\NEW.*", 0, data);
    EXPECT_EQ(first, DOS_OK);
    EXPECT_EQ(data.name, "NEW.C");
    EXPECT_EQ(dos_find_first(d + "readme", 0, data), DOS_OK);
    EXPECT_EQ(data.name, "Readme");

    // Creating over an existing spelling truncates that file; no second
    // spelling appears.
    dos_handle handle = -1;
    ASSERT_EQ(dos_create(d + "README", DOS_ATTR_NORMAL, handle), DOS_OK);
    dos_close(handle);
    EXPECT_EQ(read_through_layer(d + "Readme"), "");
    EXPECT_EQ(names_in(dir.path),
              (std::vector<std::string>{"A.TXT", "GAME", "Readme", "a.txt", "my-archive-2024.tar"}));

    // A rename onto another spelling of an existing name is refused; onto a
    // new name it stores the upper-case form, and the old name is gone.
    EXPECT_EQ(dos_rename(d + "readme", d + "README"), DOS_ERR_ACCESS_DENIED);
    EXPECT_EQ(dos_rename(d + "readme", d + "notes.txt"), DOS_OK);
    EXPECT_TRUE(file_exists(dir.file("NOTES.TXT")));
    EXPECT_EQ(dos_open(d + "readme", DOS_OPEN_READ, handle), DOS_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(create_new(d + "readme"), DOS_OK);
    EXPECT_TRUE(file_exists(dir.file("README")));
    EXPECT_EQ(dos_delete(d + "Notes.Txt"), DOS_OK);
    EXPECT_FALSE(file_exists(dir.file("NOTES.TXT")));
    EXPECT_EQ(create_new(d + "notes.txt"), DOS_OK);
    EXPECT_TRUE(file_exists(dir.file("NOTES.TXT")));

    // Names that other programs make are seen, also right after the layer
    // has read the directory, and after a change of its own.
    ASSERT_EQ(mkdir(dir.file("LATER").c_str(), 0755), 0);
    write_file_text(dir.file("LATER/Seen"), "seen");
    EXPECT_EQ(read_through_layer(d + "later\\seen"), "seen");
    write_file_text(dir.file("LATER/Late.Txt"), "late");
    EXPECT_EQ(create_new(d + "later\\LATE.TXT"), DOS_ERR_FILE_EXISTS);
    EXPECT_EQ(create_new(d + "later\\other"), DOS_OK);
    usleep(100 * 1000);  // past the clock tick of that change
    ASSERT_EQ(unlink(dir.file("LATER/Late.Txt").c_str()), 0);
    write_file_text(dir.file("LATER/Third"), "third");
    EXPECT_EQ(read_through_layer(d + "later\\THIRD"), "third");
    EXPECT_EQ(create_new(d + "later\\late.txt"), DOS_OK);
    EXPECT_EQ(names_in(dir.file("LATER")), (std::vector<std::string>{"LATE.TXT", "OTHER", "Seen", "Third"}));

    // Names that do not exist are looked up by the rules of existing names:
    // not found, whatever DOS would think of them.
    EXPECT_EQ(dos_open(d + "no-such-long-name.text", DOS_OPEN_READ, handle), DOS_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(dos_open(d + "nodir\\x", DOS_OPEN_READ, handle), DOS_ERR_PATH_NOT_FOUND);
    EXPECT_EQ(create_new(d + "nodir\\x"), DOS_ERR_PATH_NOT_FOUND);
}

// A new name must lie on a path DOS can address: "C:\" and the directories
// at most 66 characters, a new directory's whole path at most 66, counted
// from the root of C: also for a path relative to the current directory.
TEST(DosNames, PathLengthLimits) {
    scoped_env mode("HOSTDOS_NAMES", "dos");
    temp_dir dir;
    scoped_env root("HOSTDOS_ROOT", dir.path);
    // C:\DDDDDDD1\...\DDDDDDD6\DDDDDDD is 64 characters.
    std::string path = "C:";
    for (const char* name : {"DDDDDDD1", "DDDDDDD2", "DDDDDDD3", "DDDDDDD4", "DDDDDDD5", "DDDDDDD6", "DDDDDDD"}) {
        path += std::string("\\") + name;
        ASSERT_EQ(dos_make_directory(path), DOS_OK) << path;
    }
    ASSERT_EQ(path.size(), 64u);
    EXPECT_EQ(dos_make_directory(path + "\\XY"), DOS_ERR_PATH_NOT_FOUND);  // 67
    EXPECT_EQ(dos_make_directory(path + "\\X"), DOS_OK);                   // 66
    EXPECT_EQ(create_new(path + "\\X\\12345678.123"), DOS_OK);             // 79
    EXPECT_EQ(create_new(path + "\\A2345678.123"), DOS_OK);
    EXPECT_EQ(dos_rename(path + "\\a2345678.123", path + "\\X\\B2345678.123"), DOS_OK);
    EXPECT_EQ(dos_rename(path + "\\x", path + "\\XY"), DOS_ERR_PATH_NOT_FOUND);  // a directory of 67

    // A directory made by the host with a longer path holds files that can
    // be read, but nothing new.
    std::string host_path = dir.path + "/DDDDDDD1/DDDDDDD2/DDDDDDD3/DDDDDDD4/DDDDDDD5/DDDDDDD6/DDDDDDD/XY";
    ASSERT_EQ(mkdir(host_path.c_str(), 0755), 0);
    write_file_text(host_path + "/OLD", "old");
    EXPECT_EQ(read_through_layer(path + "\\xy\\old"), "old");
    EXPECT_EQ(create_new(path + "\\XY\\A"), DOS_ERR_PATH_NOT_FOUND);

    std::vector<char> old(4096);
    ASSERT_NE(getcwd(old.data(), old.size()), nullptr);
    ASSERT_EQ(chdir((dir.path + "/DDDDDDD1/DDDDDDD2/DDDDDDD3/DDDDDDD4/DDDDDDD5/DDDDDDD6").c_str()), 0);
    EXPECT_EQ(dos_make_directory("DDDDDDD\\YZ"), DOS_ERR_PATH_NOT_FOUND);
    EXPECT_EQ(dos_make_directory("dddddddd"), DOS_OK);
    EXPECT_EQ(dos_make_directory("ddddddd\\..\\ddddddd\\Y"), DOS_OK);
    ASSERT_EQ(chdir(old.data()), 0);
    EXPECT_TRUE(file_exists(host_path.substr(0, host_path.size() - 3) + "/Y"));
}

// Unset, empty or "host": every name as the host gives it. Any other value
// than host or dos ends the program at the first call by name.
TEST(DosNames, HostModeAndBadSetting) {
    for (const char* value : {"", "host"}) {
        scoped_env mode("HOSTDOS_NAMES", value);
        temp_dir dir;
        EXPECT_FALSE(dos_names_mode());
        EXPECT_EQ(create_new(dir.file("Readme")), DOS_OK);
        EXPECT_EQ(create_new(dir.file("README")), DOS_OK);
        EXPECT_EQ(create_new(dir.file("my archive, 2024.tar.gz")), DOS_OK);
        EXPECT_EQ(dos_make_directory(dir.file("con")), DOS_OK);
        EXPECT_EQ(names_in(dir.path),
                  (std::vector<std::string>{"README", "Readme", "con", "my archive, 2024.tar.gz"}));
        dos_handle handle = -1;
        EXPECT_EQ(dos_open(dir.file("readme"), DOS_OPEN_READ, handle), DOS_ERR_FILE_NOT_FOUND);
    }
    {
        scoped_env mode("HOSTDOS_NAMES", "DOS");
        EXPECT_TRUE(dos_names_mode());
    }
    scoped_env mode("HOSTDOS_NAMES", "fat");
    dos_handle handle = -1;
    EXPECT_EXIT(dos_open("x", DOS_OPEN_READ, handle), testing::ExitedWithCode(1),
                "HOSTDOS_NAMES: unknown value \"fat\" \\(host or dos\\)");
}

}  // namespace
