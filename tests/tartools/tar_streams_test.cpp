// lsvol and unvol on archive streams as today's tools make them: gzip,
// bzip2, xz and zstd archives (files, pipes, standard input), GNU
// multi-volume sets (tar -M -L, with and without -V) on floppy image sets and
// as files, split floppy image sets with a short last image, DMF images, and
// the prompts a person sees at a terminal.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run_program.h"
#include "terminal.h"

namespace fs = std::filesystem;

namespace {

constexpr long VOLUME_144 = 1474560;
constexpr long VOLUME_DMF = 1720320;

// A drive C: in a temporary directory holding a source tree src/ made of
// fixed pseudo-random bytes (so compressors cannot shrink it much): files of
// many sizes, an empty one, a long name and a deep path.
struct workspace {
    temp_dir root;

    workspace(long big_bytes = 300000)
    {
        std::string script = R"(import os, random, sys
rng = random.Random(7)
big = int(sys.argv[1])
os.makedirs('src/deep/' + 'd' * 60 + '/' + 'e' * 60)
def put(name, size):
    with open(name, 'wb') as f:
        f.write(bytes(rng.getrandbits(8) for _ in range(size)) if size < 65536 else os.urandom(size))
    os.utime(name, (1700000000, 1700000000))
put('src/big1', big)
put('src/mid', big // 3)
put('src/empty', 0)
for i in range(3):
    put('src/s%d' % i, 7 + i * 300)
put('src/deep/' + 'd' * 60 + '/' + 'e' * 60 + '/' + 'long-name-' + 'x' * 80, 1500)
put('src/big2', big * 4 // 5)
)";
        write_file_text(root.file("make.py"), script);
        shell("python3 make.py " + std::to_string(big_bytes));
    }

    std::string file(const std::string& name) const { return root.file(name); }

    // Runs a shell command in the root and expects it to succeed.
    void shell(const std::string& command) const
    {
        run_options o;
        o.directory = root.path;
        run_result r = run_shell(command, o);
        ASSERT_EQ(r.status, 0) << command << "\n" << r.err;
    }

    run_options options(const std::string& input = "") const
    {
        run_options o;
        o.directory = root.path;
        o.input = input;
        o.env = {{"HOSTDOS_ROOT", root.path}, {"TZ", "UTC0"}};
        return o;
    }

    run_result lsvol(const std::vector<std::string>& args, const std::string& input = "") const
    {
        return run_program(tool_path("lsvol"), args, options(input));
    }

    // A shell command line in the root, with drive C: there.
    run_result sh(const std::string& command) const
    {
        return run_shell("HOSTDOS_ROOT=" + shell_quote(root.path) + " TZ=UTC0 " + command, options());
    }
};

// The listing lines of a run on a raw drive: the status lines (each ended by
// a carriage return) and the notes of image changes left out.
std::vector<std::string> listing_lines(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))  // a terminal's line end
            out.push_back(text[i]);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(start, end - start);
        std::size_t cr = line.rfind('\r');
        if (cr != std::string::npos)
            line = line.substr(cr + 1);
        if (!line.empty() && line.rfind("[ volume ", 0) != 0)
            lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// The names GNU tar lists for a multi-volume set (tar -tvM -f v1 -f v2 ...),
// as lsvol shows them: name and size.
std::vector<std::string> tar_names_and_sizes(const workspace& w, const std::string& tar_args)
{
    run_options o = w.options();
    run_result r = run_shell("tar -tv " + tar_args, o);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> result;
    for (const std::string& line : listing_lines(r.out)) {
        char perms[16], owner[64], date[16], time[16];
        long long size = 0;
        int used = 0;
        if (std::sscanf(line.c_str(), "%15s %63s %lld %15s %15s %n", perms, owner, &size, date, time, &used) == 5)
            result.push_back(std::to_string(size) + " " + line.substr(std::size_t(used)));
    }
    return result;
}

// lsvol's lines reduced to size and name.
std::vector<std::string> lsvol_names_and_sizes(const std::string& out)
{
    std::vector<std::string> result;
    for (const std::string& line : listing_lines(out)) {
        if (line.size() < 36 || line[4] != ' ')
            continue;
        std::string size_and_name = line.substr(26);
        std::size_t first = size_and_name.find_first_not_of(' ');
        if (first == std::string::npos)
            continue;
        result.push_back(size_and_name.substr(first));
    }
    return result;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

struct compressor {
    const char* name;
    const char* command;  // compresses standard input to standard output
};
const compressor COMPRESSORS[] = {
    {"gzip", "gzip -c"},
    {"bzip2", "bzip2 -c"},
    {"xz", "xz -c"},
    {"zstd", "zstd -q -c"},
};

// ---------------------------------------------------------------------------
// Compressed archives.

// Each compressor's output lists exactly as the plain archive, with -v
// offsets that count the decompressed stream: from a file, from standard
// input ("-", with drive C: set), as several compressed streams one after
// another, and cut short.
TEST(compressed, lists_like_the_plain_archive)
{
    workspace w;
    w.shell("tar --format=gnu -cf plain.tar src");
    run_result plain = w.lsvol({"-v", "/plain.tar"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_TRUE(contains(plain.out, "long-name-xxx")) << plain.out;
    for (const compressor& c : COMPRESSORS) {
        SCOPED_TRACE(c.name);
        std::string packed = std::string("plain.tar.") + c.name;
        w.shell(std::string(c.command) + " < plain.tar > " + packed);
        // Two streams: the first 10 KiB of the archive, then the rest.
        w.shell("(head -c 10240 plain.tar | " + std::string(c.command) + "; tail -c +10241 plain.tar | " +
                c.command + ") > two." + c.name);
        w.shell("head -c $(( $(stat -c %s " + packed + ") / 2 )) " + packed + " > cut." + c.name);

        run_result r = w.lsvol({"-v", "/" + packed});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, plain.out);
        r = w.sh("cat " + packed + " | " + shell_quote(tool_path("lsvol")) + " -v -");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, plain.out);
        r = w.lsvol({"-v", std::string("/two.") + c.name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, plain.out);
        r = w.lsvol({"-v", std::string("/cut.") + c.name});
        EXPECT_EQ(r.status, 1);
        // What was listed is the start of the whole listing (bzip2 hands out
        // nothing before a whole block of up to 900 kB).
        const std::string end = "Unexpected end-of-file\n";
        ASSERT_TRUE(r.out.ends_with(end)) << r.out;
        std::string listed = r.out.substr(0, r.out.size() - end.size());
        EXPECT_EQ(plain.out.substr(0, listed.size()), listed);
    }
}

// What is not a tar stream inside, or not a valid compressed stream, is
// reported and nothing is listed; a tar member whose name looks like a
// compressor's magic is still tar.
TEST(compressed, damaged_or_foreign_contents)
{
    workspace w(20000);
    w.shell("printf 'hello\\n%.0s' $(seq 1 200) > text && gzip -c text > text.gz && xz -c text > text.xz");
    w.shell("tar -cf plain.tar src && gzip -c plain.tar > bad.gz && "
            "printf 'XXXXXXXXXXXXXXXX' | dd of=bad.gz bs=1 seek=2000 conv=notrunc status=none");
    w.shell("mkdir magic && cd magic && echo one > 'BZh91AY&SY' && echo two > \"$(printf '\\375')7zXZ\" && "
            "tar -cf ../magic.tar 'BZh91AY&SY' && tar -rf ../magic.tar *XZ");
    run_result r = w.lsvol({"/text.gz", "/text.xz"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "/text.gz: not a tar archive\n/text.xz: not a tar archive\n");

    r = w.lsvol({"/bad.gz"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "/bad.gz: gzip data is corrupt")) << r.err;

    r = w.lsvol({"/magic.tar"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with(" BZh91AY&SY\n") || contains(r.out, " BZh91AY&SY\n")) << r.out;
    EXPECT_EQ(lsvol_names_and_sizes(r.out).size(), 2u) << r.out;
}

// unvol extracts compressed archives as GNU tar does, also from a pipe.
TEST(compressed, unvol_extracts_like_tar)
{
    workspace w;
    w.shell("tar --format=posix -cf plain.tar src && xz -c plain.tar > a.tar.xz && zstd -q -c plain.tar > "
            "a.tar.zst && mkdir peer && tar -xf plain.tar -C peer && mkdir -p ours/xz ours/zst ours/pipe");
    for (const char* archive : {"xz", "zst"}) {
        SCOPED_TRACE(archive);
        run_options o = w.options();
        o.directory = w.file(std::string("ours/") + archive);
        run_result r = run_program(tool_path("unvol"), {std::string("/a.tar.") + archive}, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(run_shell("diff -r " + shell_quote(w.file("peer/src")) + " src", o).status, 0);
    }
    // Standard input named "-" after another archive (an empty one).
    w.shell("tar -cf empty.tar -T /dev/null");
    run_options o = w.options();
    o.directory = w.file("ours/pipe");
    run_result r = run_shell("gzip -c ../../plain.tar | HOSTDOS_ROOT=" + shell_quote(w.root.path) + " " +
                                 shell_quote(tool_path("unvol")) + " /empty.tar -",
                             o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run_shell("diff -r " + shell_quote(w.file("peer/src")) + " src", o).status, 0);
}

// ---------------------------------------------------------------------------
// Answers while the archive comes from standard input.

// With no terminal, every rename prompt is answered empty: the second
// extraction skips every entry, reads the whole archive (no archive byte is
// taken for an answer) and records the skips. At a terminal, the answers are
// typed there while the archive comes through the pipe.
TEST(standard_input, answers_come_from_the_terminal_or_are_empty)
{
    workspace w(5000);
    w.shell("tar -cf plain.tar src && tar -cf empty.tar -T /dev/null && mkdir run && cd run && "
            "tar -xf ../plain.tar && mkdir dev && "
            "ln -s /proc/self/fd/0 dev/stdin");
    std::string archive = read_file_text(w.file("plain.tar"));
    run_options o = w.options(archive);
    o.directory = w.file("run");
    // "/dev/stdin" below drive C: is a link to standard input.
    run_result r = run_program(tool_path("unvol"), {"/run/dev/stdin"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "  Cannot exclusively open file src/big2\n  new name : ")) << r.out;
    EXPECT_TRUE(contains(r.out, "src/s2\n")) << r.out;
    EXPECT_TRUE(contains(read_file_text(w.file("tarchange.lst")), "src/big2 -> src/\n"));

    // At a terminal: src/ and src/big1 exist already.
    fs::create_directories(w.file("run2/src"));
    write_file_text(w.file("run2/src/big1"), "older\n");
    terminal_options t;
    t.directory = w.file("run2");
    t.env = {{"HOSTDOS_ROOT", w.root.path}, {"TZ", "UTC0"}};
    t.input_from_pipe = true;
    t.input = archive;
    terminal_step keep = type_after("Duplicate directory name src\r\n  new name : ", "\r");
    keep.wait_for_raw = false;
    terminal_step rename = type_after("open file src/big1\r\n  new name : ", "copy1\r");
    rename.wait_for_raw = false;
    t.steps = {keep, rename};
    // "-" is an archive name after the first one (before it, an ignored option).
    terminal_run run = run_on_terminal(tool_path("unvol"), {"/empty.tar", "-"}, t);
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(read_file_bytes(w.file("run2/src/copy1")), read_file_bytes(w.file("src/big1")));
    EXPECT_EQ(read_file_bytes(w.file("run2/src/mid")), read_file_bytes(w.file("src/mid")));
    EXPECT_EQ(read_file_text(w.file("run2/src/big1")), "older\n");
}

// ---------------------------------------------------------------------------
// GNU multi-volume sets.

struct gnu_set {
    workspace w{1800000};
    std::vector<std::string> volumes;
    std::string tar_files;  // -f v1.tar -f v2.tar ...

    explicit gnu_set(const std::string& label)
    {
        std::string files;
        for (int i = 1; i <= 4; ++i)
            files += " -f v" + std::to_string(i) + ".tar";
        w.shell("tar --format=gnu -cM -L 1440 " + (label.empty() ? "" : "-V " + label) + files + " src");
        for (int i = 1; i <= 4; ++i)
            if (file_exists(w.file("v" + std::to_string(i) + ".tar"))) {
                volumes.push_back(w.file("v" + std::to_string(i) + ".tar"));
                tar_files += " -f v" + std::to_string(i) + ".tar";
            }
    }

    std::string drive(const std::vector<int>& order) const
    {
        std::string setting;
        for (int i : order)
            setting += (setting.empty() ? "" : ",") + volumes[std::size_t(i)];
        return setting;
    }
};

// A set written by tar -M -L 1440 onto floppy images lists and extracts from
// drive A: in one unattended run, with or without volume labels.
TEST(gnu_multivolume, image_set_lists_and_extracts_like_tar)
{
    for (const std::string label : {"", "backup"}) {
        SCOPED_TRACE("label " + label);
        gnu_set set(label);
        ASSERT_GE(set.volumes.size(), 3u);
        std::vector<int> order;
        for (std::size_t i = 0; i < set.volumes.size(); ++i)
            order.push_back(int(i));
        run_options o = set.w.options();
        o.env.push_back({"HOSTDOS_DRIVE_A", set.drive(order)});
        run_result r = run_program(tool_path("lsvol"), {"a:"}, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(lsvol_names_and_sizes(r.out), tar_names_and_sizes(set.w, "-M" + set.tar_files));
        EXPECT_TRUE(contains(r.out, "[ volume 001: " + set.volumes[1] + " ]\n")) << r.out;
        EXPECT_FALSE(contains(r.out, "Please insert")) << r.out;

        set.w.shell("mkdir ours peer && tar -xM" + set.tar_files + " -C peer");
        o.directory = set.w.file("ours");
        r = run_program(tool_path("unvol"), {"a:"}, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(run_shell("diff -r ../peer/src src", o).status, 0);
    }
}

// A volume out of order is reported with what was expected, and the prompt
// shows again; plain streams of the same images are not checked.
TEST(gnu_multivolume, wrong_volume_is_reported_and_asked_for_again)
{
    gnu_set set("");
    ASSERT_GE(set.volumes.size(), 3u);
    run_options o = set.w.options();
    o.env.push_back({"HOSTDOS_DRIVE_A", set.drive({0, 2})});
    run_result r = run_program(tool_path("lsvol"), {"a:"}, o);
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(contains(r.out, "[ volume 001: " + set.volumes[2] + " ]\nwrong volume: expected volume 001, "
                                "going on with src/")) << r.out;
    EXPECT_TRUE(r.out.ends_with("\nPlease insert volume 001 . . .^C\n")) << r.out;

    // The right disk put in at the prompt goes on.
    set.w.shell("cp v1.tar drive.img");
    std::string script = "cd " + shell_quote(set.w.root.path) + " && (sleep 1; cp v2.tar drive.tmp && mv drive.tmp "
                         "drive.img; printf x; sleep 1; cp v3.tar drive.tmp && mv drive.tmp drive.img; printf x) | "
                         "HOSTDOS_DRIVE_A=$PWD/drive.img TZ=UTC0 " + shell_quote(tool_path("lsvol")) + " a:";
    r = run_shell(script);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(lsvol_names_and_sizes(r.out), tar_names_and_sizes(set.w, "-M" + set.tar_files));
}

// The files of a set made with -M are asked for by name at a terminal; with
// no one to ask, the end of the first file is the end of the archive.
TEST(gnu_multivolume, files_are_asked_for_at_the_terminal)
{
    gnu_set set("");
    ASSERT_EQ(set.volumes.size(), 3u) << "the set should take three volumes";
    terminal_options t;
    t.directory = set.w.root.path;
    t.env = {{"HOSTDOS_ROOT", set.w.root.path}, {"TZ", "UTC0"}};
    auto answer = [](const std::string& after, const std::string& keys) {
        terminal_step step = type_after(after, keys);
        step.wait_for_raw = false;
        return step;
    };
    t.steps = {answer("File of volume 001 (empty line to stop): ", "/v3.tar\r"),
               answer("File of volume 001 (empty line to stop): ", "/v2.tar\r"),
               answer("File of volume 002 (empty line to stop): ", "/v3.tar\r")};
    terminal_run run = run_on_terminal(tool_path("lsvol"), {"/v1.tar"}, t);
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(contains(run.out, "wrong volume: expected volume 001, going on with src/")) << run.out;
    std::vector<std::string> lines = lsvol_names_and_sizes(run.out);
    EXPECT_EQ(lines, tar_names_and_sizes(set.w, "-M" + set.tar_files));

    run_result r = set.w.lsvol({"/v1.tar"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with("Unexpected end-of-file\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "File of volume")) << r.out;
}

// ---------------------------------------------------------------------------
// Floppy image sets.

// One tar stream cut by split into floppy-sized pieces (the last one short)
// lists without a prompt from an image set: 1.44 MiB pieces, 1.68 MiB DMF
// pieces (21 sectors per track), and a gzip stream split the same way.
TEST(image_sets, split_streams_list_unattended)
{
    workspace w(1000000);
    w.shell("tar -cf plain.tar src && gzip -1 -c plain.tar > plain.tar.gz && "
            "split -b 1474560 -d plain.tar p144. && split -b 1720320 -d plain.tar dmf. && "
            "split -b 1474560 -d plain.tar.gz gz.");
    run_result plain = w.lsvol({"/plain.tar"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const struct {
        const char* prefix;
        long volume;
    } cases[] = {{"p144.", VOLUME_144}, {"dmf.", VOLUME_DMF}, {"gz.", VOLUME_144}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        std::string setting;
        int pieces = 0;
        for (; file_exists(w.file(c.prefix + std::string(pieces < 10 ? "0" : "") + std::to_string(pieces)));
             ++pieces)
            setting += (setting.empty() ? "" : ",") +
                       w.file(c.prefix + std::string(pieces < 10 ? "0" : "") + std::to_string(pieces));
        ASSERT_GE(pieces, 2);
        ASSERT_LT(fs::file_size(w.file(c.prefix + std::string("0") + std::to_string(pieces - 1))),
                  std::uintmax_t(c.volume));
        run_options o = w.options();
        o.env.push_back({"HOSTDOS_DRIVE_A", setting});
        run_result r = run_program(tool_path("lsvol"), {"a:"}, o);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> expected = listing_lines(plain.out);
        EXPECT_EQ(listing_lines(r.out), expected);
        EXPECT_TRUE(contains(r.out, "[ volume 001: " + w.file(c.prefix + std::string("01")) + " ]\n")) << r.out;
        EXPECT_FALSE(contains(r.out, "Please insert")) << r.out;
        // 21 sectors a track: a refill at sector 11 reads the 10 left.
        if (c.volume == VOLUME_DMF) {
            EXPECT_TRUE(contains(r.out, "v=00 c=37 h=00 s=11 n=10\r")) << r.out;
        }
    }
    // Past the last image the prompt appears as for a single image.
    run_options o = w.options();
    o.env.push_back({"HOSTDOS_DRIVE_A", w.file("p144.00")});
    run_result r = run_program(tool_path("lsvol"), {"a:"}, o);
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(r.out.ends_with("Please insert volume 001 . . .^C\n")) << r.out;
}

// With standard output redirected, the volume prompt is also shown on the
// terminal, where the key is typed.
TEST(image_sets, prompt_shows_on_the_terminal_when_output_is_redirected)
{
    workspace w(1000000);
    w.shell("tar -cf plain.tar src && split -b 1474560 -d plain.tar p.");
    terminal_options t;
    t.directory = w.root.path;
    t.env = {{"HOSTDOS_DRIVE_A", w.file("p.00")}, {"TZ", "UTC0"}};
    t.output_to_pipe = true;
    t.steps = {type_after("Please insert volume 001 . . .", "\x03")};
    terminal_run run = run_on_terminal(tool_path("lsvol"), {"a:"}, t);
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.status, 3);
    EXPECT_TRUE(contains(run.out, "Please insert volume 001 . . .^C\r\n")) << run.out;
    EXPECT_TRUE(run.piped.ends_with("Please insert volume 001 . . .^C\n")) << run.piped;
    EXPECT_TRUE(contains(run.piped, " src/big1\n")) << run.piped;
    EXPECT_FALSE(contains(run.out, " src/big1")) << run.out;
}

}  // namespace
