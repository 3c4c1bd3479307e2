// The manual pages: each renders without a warning from mandoc and groff,
// and its OPTIONS section names exactly the options its program accepts.
// What a program accepts is found by trying it: every "-X" (letter or digit)
// and the long options are run on a small scene, and an option whose run
// differs from a run with an option no program knows is one it accepts.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

struct manual_page {
    const char* program;
    const char* page;                // below the source tree
    std::vector<std::string> args;  // what follows the probed option
};

const std::vector<manual_page> PAGES = {
    {"nametrace", "symbolizer/nametrace.1", {"dump.txt", "prog.exe"}},
    {"lsvol", "tartools/lsvol.1", {"x.tar"}},
    {"unvol", "tartools/unvol.1", {"x.tar"}},
    {"readfix", "patcher/readfix.1", {"x.tar"}},
    {"update", "fileutil/update.1", {"x.tar", "copy"}},
    {"addcr", "fileutil/addcr.1", {"x.tar"}},
    {"stripcr", "fileutil/addcr.1", {"x.tar"}},
};

// Indentation of an item's tag in a rendered page (mdoc 5, man 7).
constexpr std::size_t TAG_INDENT = 7;

// An option no program gives a meaning to.
const std::string NO_OPTION = "-%";

// The page as text, without the overstrikes of bold and underline.
std::string render(const std::string& page) {
    run_options options;
    options.env = {{"MANWIDTH", "80"}};
    run_result r = run_shell("mandoc -T ascii " + shell_quote(page), options);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string plain;
    for (std::size_t i = 0; i < r.out.size(); ++i) {
        if (i + 1 < r.out.size() && r.out[i + 1] == '\b') {
            ++i;
            continue;
        }
        plain += r.out[i];
    }
    return plain;
}

// The options the OPTIONS section lists: the first word of each item there
// (a line indented as a tag, not as a paragraph) that begins with '-'.
std::set<std::string> documented_options(const std::string& text) {
    std::set<std::string> options;
    bool in_section = false;
    for (const std::string& line : split_lines(text)) {
        if (!line.empty() && line[0] != ' ') {
            in_section = line == "OPTIONS";
            continue;
        }
        if (!in_section) continue;
        std::size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos || start > TAG_INDENT || line[start] != '-') continue;
        std::size_t end = line.find_first_of(" ,", start);
        options.insert(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    }
    return options;
}

// Replaces every from that is not followed by a letter or digit (so that the
// option "-r" does not touch a listed mode "-rw-").
void replace_word(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
        std::size_t end = at + from.size();
        if (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end]))) continue;
        text.replace(at, from.size(), to);
    }
}

// Runs program with option and the probe arguments in a fresh scene: a small
// tar archive x.tar holding a file f that exists already, a saved dump, no
// screen and no floppy drives. Returns what it did, with the option and the
// scene's directory replaced by placeholders.
std::string probe(const manual_page& page, const std::string& option) {
    temp_dir scene;
    run_result made = run_shell("cd " + shell_quote(scene.path) +
                                " && echo data > f && tar --mtime=@1000000000 --owner=0 --group=0 --numeric-owner -cf x.tar f"
                                " && echo old > f"
                                " && printf 'Traceback:\\n  0x00000010\\n' > dump.txt");
    EXPECT_EQ(made.status, 0) << made.err;
    run_options options;
    options.directory = scene.path;
    options.env = {{"HOSTDOS_ROOT", scene.path},
                   {"HOSTDOS_SCREEN", scene.file("no-screen")},
                   {"HOSTDOS_DRIVE_A", scene.file("no-drive-a")},
                   {"HOSTDOS_DRIVE_B", scene.file("no-drive-b")},
                   {"TZ", "UTC0"}};
    std::vector<std::string> args = {option};
    args.insert(args.end(), page.args.begin(), page.args.end());
    run_result r = run_program(tool_path(page.program), args, options);
    std::string files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(scene.path))
        files += entry.path().string() + "=" + read_file_text(entry.path().string()) + "\n";
    std::string seen = "status " + std::to_string(r.status) + "\nout:\n" + r.out + "err:\n" + r.err + "files:\n" + files;
    replace_word(seen, scene.path, "<DIR>");
    std::string upper = option;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    replace_word(seen, option, "<OPTION>");
    replace_word(seen, upper, "<OPTION>");
    return seen;
}

// The options a program accepts: those whose run differs from NO_OPTION's.
std::set<std::string> accepted_options(const manual_page& page) {
    std::vector<std::string> candidates = {"--help", "--version"};
    for (char c = 'a'; c <= 'z'; ++c) candidates.push_back(std::string("-") + c);
    for (char c = 'A'; c <= 'Z'; ++c) candidates.push_back(std::string("-") + c);
    for (char c = '0'; c <= '9'; ++c) candidates.push_back(std::string("-") + c);
    const std::string unknown = probe(page, NO_OPTION);
    std::set<std::string> accepted;
    for (const std::string& option : candidates)
        if (probe(page, option) != unknown) accepted.insert(option);
    return accepted;
}

std::string joined(const std::set<std::string>& words) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
    return text;
}

TEST(manual, pages_render_without_warnings) {
    ASSERT_TRUE(have_command("mandoc")) << "./setup.sh installs mandoc";
    ASSERT_TRUE(have_command("groff")) << "./setup.sh installs groff-base";
    for (const manual_page& page : PAGES) {
        SCOPED_TRACE(page.page);
        const std::string path = source_path(page.page);
        run_result lint = run_shell("mandoc -T lint -W warning " + shell_quote(path) + " 2>&1");
        EXPECT_EQ(lint.status, 0);
        EXPECT_EQ(lint.out, "");
        run_result groff = run_shell("groff -mandoc -ww -z " + shell_quote(path) + " 2>&1");
        EXPECT_EQ(groff.status, 0);
        EXPECT_EQ(groff.out, "");
        // The page is the program's: its name is in NAME.
        EXPECT_NE(render(path).find(std::string(page.program)), std::string::npos);
    }
}

TEST(manual, options_section_names_every_option_the_program_accepts) {
    ASSERT_TRUE(have_command("tar"));
    for (const manual_page& page : PAGES) {
        SCOPED_TRACE(page.program);
        const std::set<std::string> accepted = accepted_options(page);
        // The probe itself must see the two options every program has.
        EXPECT_TRUE(accepted.count("--help") && accepted.count("--version")) << joined(accepted);
        const std::set<std::string> documented = documented_options(render(source_path(page.page)));
        std::set<std::string> missing, stale;
        for (const std::string& o : accepted)
            if (!documented.count(o)) missing.insert(o);
        for (const std::string& o : documented)
            if (!accepted.count(o)) stale.insert(o);
        EXPECT_EQ(joined(missing), "") << page.program << " accepts these options, " << page.page
                                       << " does not list them";
        EXPECT_EQ(joined(stale), "") << page.page << " lists these options, " << page.program
                                     << " does not accept them";
    }
}

TEST(manual, help_and_version_answer_on_standard_output) {
    for (const manual_page& page : PAGES) {
        SCOPED_TRACE(page.program);
        run_result help = run_program(tool_path(page.program), {"--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.err, "");
        EXPECT_EQ(help.out.rfind(std::string("Usage: ") + page.program + " ", 0), 0u) << help.out;
        // Every option of the page is in the help text too.
        for (const std::string& o : documented_options(render(source_path(page.page))))
            EXPECT_NE(help.out.find("  " + o), std::string::npos) << o;
        run_result version = run_program(tool_path(page.program), {"--version"});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.err, "");
        EXPECT_EQ(version.out, std::string(page.program) + " (dostools) " + HOSTDOS_VERSION + "\n");
        // Only as the first argument: later it is an ordinary argument.
        run_options in_scene;
        temp_dir scene;
        in_scene.directory = scene.path;
        in_scene.env = {{"HOSTDOS_ROOT", scene.path}, {"HOSTDOS_SCREEN", scene.file("no-screen")}};
        run_result later = run_program(tool_path(page.program), {"x", "--help"}, in_scene);
        EXPECT_EQ(later.out.find("Usage: " + std::string(page.program) + " "), std::string::npos) << later.out;
    }
    // A full standard output is an error.
    run_result full = run_shell(shell_quote(tool_path("lsvol")) + " --help > /dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "write error: No space left on device\n");
}

}  // namespace
