// The report against hostile inputs: bytes a host writes, names and reasons
// given on the command line, and report files given to merge. Each family
// is one table of inputs against one fixture.

#include "model/scenario.h"
#include "running/child.h"
#include "scenarios/scenarios.h"
#include "support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <poll.h>
#include <pty.h>
#include <random>
#include <regex>
#include <set>
#include <span>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace cancelexit;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// All of what the report writes: a few MiB for 64 KiB of a host's stderr
// escaped in each of the runs.
child_result report(std::vector<std::string> args) { return test::report(std::move(args), 120s, size_t(64) << 20); }

bool have(const std::vector<std::string> &version_command) { return run_child(version_command, 10s).status == 0; }

class hostile_test : public testing::Test {
  protected:
    std::filesystem::path dir = test::folder_of_this_test("hostile");
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string write(const std::string &name, const std::string &content) const {
        std::ofstream(dir / name, std::ios::binary) << content;
        return (dir / name).string();
    }

    // A host that writes `err` to its stderr and exits 7: a fail with that
    // stderr shown (after the start mark a host writes for the report).
    std::string host_writing(const std::string &name, const std::string &err) const {
        std::string from = write(name + ".err", err);
        std::string host =
            write(name, "#!/bin/sh\necho \"" CANCELEXIT_STARTED "$CANCELEXIT_START_MARK $1\" >&2\ncat '" + from + "' >&2\nexit 7\n");
        std::filesystem::permissions(host, std::filesystem::perms::owner_all);
        return host;
    }

    // Runs python3 on `script` with a file holding `text`; its verdict.
    child_result python(const std::string &script, const std::string &text) const {
        static int checks = 0;
        std::string n = std::to_string(++checks);
        return run_child({"python3", write("check" + n + ".py", script), write("checked" + n, text)}, 60s);
    }
};

// What every format must hold for any bytes: strict UTF-8, no control
// character but a line end (and a tab where lines are kept), and no format
// character that shows nothing (a bidirectional override, a zero-width
// space, the byte order mark, ...), but the ones that are seen.
constexpr const char *plain_text = R"(
import sys, unicodedata
text = open(sys.argv[1], 'rb').read().decode('utf-8')
seen = set(range(0x600, 0x606)) | {0x6dd, 0x70f, 0x890, 0x891, 0x8e2, 0x110bd, 0x110cd} | set(range(0x13430, 0x13439)) \
    | set(range(0x1bca0, 0x1bca4)) | set(range(0x1d173, 0x1d17b))
bad = [hex(ord(c)) for c in text if (ord(c) < 0x20 and c != '\n') or 0x7f <= ord(c) <= 0x9f
       or (unicodedata.category(c) == 'Cf' and ord(c) not in seen)]
sys.exit('characters not shown as themselves: %s' % bad[:10] if bad else 0)
)";

// Every YAML block of a TAP document is read by PyYAML.
constexpr const char *tap_yaml = R"(
import sys, yaml
block = None
for line in open(sys.argv[1], encoding='utf-8').read().split('\n'):
    if block is not None and line == '  ...':
        yaml.safe_load('\n'.join(block))
        block = None
    elif block is not None:
        block.append(line)
    elif line == '  ---':
        block = []
)";

// Each row of a markdown table has as many cells as its header.
constexpr const char *markdown_table = R"(
import re, sys
rows = [l for l in open(sys.argv[1], encoding='utf-8').read().split('\n') if l.startswith('|')]
cells = [len(re.findall(r'(?<!\\)\|', row)) for row in rows]
sys.exit('cells per row: %s' % cells if len(set(cells)) != 1 else 0)
)";

}  // namespace

// Malformed UTF-8 and characters that XML or YAML cannot hold, as a host
// may write them on stderr: every format stays valid, and nothing reaches a
// terminal raw.
TEST_F(hostile_test, any_bytes_a_host_writes_leave_every_format_valid) {
    if (!have({"xmllint", "--version"}) || !have({"python3", "-c", "import yaml"}))
        GTEST_SKIP() << "xmllint or python3-yaml is not installed";
    const std::string table[] = {
        "overlong \xc0\x80 and \xe0\x80\x80",
        "a surrogate \xed\xa0\x80",
        "noncharacters \xef\xbf\xbe \xef\xbf\xbf \xef\xb7\x90",
        "past U+10FFFF \xf4\x90\x80\x80 and \xf5\x80\x80\x80",
        "DEL \x7f, C1 CSI \xc2\x9b" "2J, NEL \xc2\x85",
        "a line separator \xe2\x80\xa8 and a right-to-left override \xe2\x80\xae",
        "a byte order mark \xef\xbb\xbf, a zero-width space \xe2\x80\x8b, joiner \xe2\x80\x8d, a left-to-right mark "
        "\xe2\x80\x8e, embedding \xe2\x80\xaa, isolate \xe2\x81\xa6, its end \xe2\x81\xa9",
        "a soft hyphen \xc2\xad, a word joiner \xe2\x81\xa0, an Arabic letter mark \xd8\x9c, a tag \xf3\xa0\x80\x81",
        "cut short \xe2\x82",
        std::string("a NUL \0 and an escape \x1b]0;retitled\x07", 36),
    };
    std::vector<std::string> args;
    auto add_host = [&](const std::string &bytes) {
        std::string n = std::to_string(args.size());
        args.insert(args.end(), {"-p", "p" + n + "=" + host_writing("h" + n, bytes)});
    };
    for (const std::string &bytes : table)
        add_host(bytes);
    std::mt19937 random(15);
    for (int file = 0; file < 10; ++file) {
        std::string bytes(65536, '\0');
        for (char &c : bytes)
            c = static_cast<char>(random());
        add_host(bytes);
    }
    args.insert(args.end(), {"-s", "return"});

    auto in_format = [&](const char *f) {
        std::vector<std::string> with = args;
        with.insert(with.end(), {"-f", f});
        child_result r = report(with);
        EXPECT_EQ(r.status, 1) << f << ": " << r.err;
        return r.out;
    };
    std::string junit = in_format("junit");
    child_result lint = run_child({"xmllint", "--noout", "--schema", JUNIT_XSD, write("junit.xml", junit)}, 60s);
    EXPECT_EQ(lint.status, 0) << lint.err.substr(0, 2000);
    std::string tap = in_format("tap");
    child_result yaml = python(tap_yaml, tap);
    EXPECT_EQ(yaml.status, 0) << yaml.err.substr(0, 2000);
    for (const char *f : {"text", "markdown", "tap"}) {
        child_result plain = python(plain_text, in_format(f));
        EXPECT_EQ(plain.status, 0) << f << ": " << plain.err.substr(0, 2000);
    }
}

// Names and reasons given from outside are shown as host output is: no
// control character reaches the terminal, and no name breaks a table.
TEST_F(hostile_test, names_and_reasons_from_outside_are_escaped_in_every_format) {
    std::string pass = write("pass", "#!/bin/sh\necho \"" CANCELEXIT_STARTED "$CANCELEXIT_START_MARK $1\" >&2\n");
    std::filesystem::permissions(pass, std::filesystem::perms::owner_all);
    struct name_case {
        std::string name, reason;
    };
    const name_case table[] = {
        {"clear\x1b[2Jscreen", "retitle\x1b]0;x\x07"},
        {"csi\xc2\x9b" "2J", "csi\xc2\x9b" "2J"},
        {"a|pipe", "a|pipe"},
        {"two\nlines", "two\nlines"},
        {"bad\xff" "utf8", "bad\xff" "utf8"},
        {"bom\xef\xbb\xbf" "rtl\xe2\x80\xae", "zero\xe2\x80\x8bwidth\xe2\x81\xa6"},
    };
    std::vector<std::string> args{"-s", "return,exit"};
    for (size_t i = 0; i < std::size(table); ++i)
        args.insert(args.end(), {"-u", "skip" + std::to_string(i) + "=" + table[i].reason, "-p",
                                 "run" + std::to_string(i) + "=" + pass});
    // -p and -u take no such name: the platforms are named so in a report
    // that is then merged.
    std::vector<std::string> as_json = args;
    as_json.insert(as_json.end(), {"-f", "json"});
    json ran = json::parse(report(as_json).out);
    for (const char *part : {"platforms", "results", "findings", "rates"})
        for (json &entry : ran[part])
            for (const char *key : {"name", "platform"})
                for (const std::string prefix : {"run", "skip"})
                    if (entry.contains(key) && entry[key].get<std::string>().rfind(prefix, 0) == 0)
                        entry[key] = table[std::stoul(entry[key].get<std::string>().substr(prefix.size()))].name +
                                     (prefix == "run" ? "-run" : "");
    for (json &plan : ran["plans"])
        for (json &name : plan["platforms"])
            for (const std::string prefix : {"run", "skip"})
                if (name.get<std::string>().rfind(prefix, 0) == 0)
                    name = table[std::stoul(name.get<std::string>().substr(prefix.size()))].name +
                           (prefix == "run" ? "-run" : "");
    // No JSON file holds a byte that is not UTF-8: the one merged is U+FFFD.
    const std::string merged = write("ran.json", ran.dump(-1, ' ', false, json::error_handler_t::replace));
    for (const char *f : {"text", "markdown", "tap", "junit"})
        for (std::vector<std::string> with : {args, std::vector<std::string>{"merge", merged}}) {
            with.insert(with.end(), {"-f", f});
            child_result r = report(with);
            EXPECT_EQ(r.status, 0) << f << " " << with[0] << ": " << r.err;
            child_result plain = python(plain_text, r.out);
            EXPECT_EQ(plain.status, 0) << f << " " << with[0] << ": " << plain.err << "\n" << r.out;
            if (std::string(f) == "markdown") {
                child_result cells = python(markdown_table, r.out);
                EXPECT_EQ(cells.status, 0) << cells.err << "\n" << r.out;
            }
        }
    EXPECT_NE(report({"merge", merged, "-f", "text"}).out.find("two\\nlines-run"), std::string::npos);
    EXPECT_NE(report({"merge", merged, "-f", "text"}).out.find("  clear\\x1b[2Jscreen: retitle\\x1b]0;x\\x07\n"),
              std::string::npos);
    child_result odd = report({"-u", "x\x1b[2J=a"});
    EXPECT_EQ(odd.status, 2);
    EXPECT_EQ(odd.err, "cancelexit: --unavailable takes a NAME of letters, digits, '.', '_', '+' and '-', not "
                       "\"x\\x1b[2J\" (e.g. -u musl='apt-get install musl-tools')\n");
}

namespace {

// The markdown report as GitHub shows it: rendered by cmark-gfm with raw
// HTML let through and the extensions GitHub turns on, its elements (each
// tag with its attributes, in order) and its text. A report with texts from
// outside (argv[1]) has the very elements of the same report with plain
// words in their place (argv[2]), and shows each text of argv[3] (a JSON
// list) as it is.
constexpr const char *markdown_rendered = R"(
import html.parser, json, subprocess, sys
def rendered(path):
    page = subprocess.run(['cmark-gfm', '--unsafe', '-e', 'table', '-e', 'autolink', '-e', 'strikethrough',
                           '-e', 'tasklist', path], check=True, capture_output=True, text=True).stdout
    class Elements(html.parser.HTMLParser):
        def __init__(self):
            super().__init__(convert_charrefs=True)
            self.tags, self.text = [], ''
        def handle_starttag(self, tag, attrs): self.tags.append((tag, attrs))
        def handle_endtag(self, tag): self.tags.append(('/' + tag, []))
        def handle_data(self, data): self.text += data
    e = Elements()
    e.feed(page)
    return e.tags, e.text, page
outside, plain = rendered(sys.argv[1]), rendered(sys.argv[2])
if outside[0] != plain[0]:
    made = [t for t in outside[0] if t not in plain[0]] or outside[0]
    sys.exit('elements the report did not write: %s\n%s' % (made[:5], outside[2]))
missing = [t for t in json.load(open(sys.argv[3])) if t not in outside[1]]
sys.exit('not shown as they are: %s\n%s' % (missing, outside[1]) if missing else 0)
)";

}  // namespace

// Every text from outside in a markdown report (a platform's name from a
// merged report, a reason, a host's headline, the folder of a reproduce
// line, the known findings' file and their names) is text in the page
// GitHub shows, never an element: the names as a merge gives them, each
// in a table's cell, a finding's line and at the head of a list item.
TEST_F(hostile_test, markdown_shows_texts_from_outside_as_text) {
    if (!have({"cmark-gfm", "--version"}))
        GTEST_SKIP() << "cmark-gfm is not installed";
    // A report of plain words, each one then replaced by a text from
    // outside, or by a plain word.
    struct stand_in {
        std::string word, outside;
    };
    const stand_in ran[] = {
        {"ranA", "a|b<img src=x onerror=alert(2)>**bold**"},
        {"ranB", "[link](http://evil.example/) ![image](x.png) x@evil.example.com www.evil.example _em_ ~~gone~~"},
        {"ranC", "`code` ``two`` &amp; &#60;b> <http://evil.example/> http://evil.example/x"},
    };
    const stand_in skipped[] = {
        {"skipA", "# heading"},  {"skipB", "> quote"},  {"skipC", "1. first"},   {"skipD", "- item"},
        {"skipE", "    code"},   {"skipF", "[d]: http://evil.example/"},          {"skipG", "<!-- hidden -->"},
        {"skipH", "| a | b |"},  {"skipI", "```"},      {"skipJ", "***"},         {"skipK", "+ x"},
        {"skipL", "[ ] task"},   {"skipM", "12) twelfth"},
    };
    const stand_in texts[] = {
        {"HEADLINE", "</td></tr></table><script>alert(1)</script><img src=x onerror=alert(1)> a\\b \\*x*"},
        {"REASON", "<b>not</b> [x](javascript:alert(3)) ~~here~~ <mailto:a@b.example>"},
        {"FOLDER", "fold`er``s |x|"},
    };
    const auto folder = dir / "FOLDER";
    std::filesystem::create_directories(folder);
    std::vector<std::string> args{"env", "-C", folder.string(), REPORT, "-s", "return"};
    for (const stand_in &p : ran)
        args.insert(args.end(), {"-p", p.word + "=" + host_writing(p.word, "HEADLINE " + p.word + "\n")});
    for (const stand_in &p : skipped)
        args.insert(args.end(), {"-u", p.word + "=REASON"});
    const std::string base = (dir / "base.json").string();
    args.insert(args.end(), {"--json", base});
    ASSERT_EQ(run_child(args, 120s).status, 1);
    std::ifstream in(base);
    const json ran_report = json::parse(in);

    // The report with each word replaced, and merged with known findings
    // of the same words (one new, one naming no platform) from a file of
    // that name.
    auto markdown_of = [&](const std::string &name, bool outside) {
        std::function<void(json &)> replace = [&](json &j) {
            if (j.is_structured())
                for (json &each : j)
                    replace(each);
            if (!j.is_string())
                return;
            std::string text = j.get<std::string>();
            for (const auto &group : {std::span<const stand_in>(ran), std::span<const stand_in>(skipped),
                                      std::span<const stand_in>(texts)})
                for (const stand_in &s : group)
                    for (size_t at = 0; (at = text.find(s.word, at)) != std::string::npos;) {
                        const std::string by = outside ? s.outside : "plain" + s.word;
                        text.replace(at, s.word.size(), by);
                        at += by.size();
                    }
            j = text;
        };
        json mutated = ran_report;
        replace(mutated);
        const std::string merged = write(name + ".json", mutated.dump());
        const std::string known = write(outside ? "k`n|own<i>*x*" : "known",
                                        outside ? "a|b<img* return fail <i>x</i>\n[l](x)*@a.example return fail x\n"
                                                : "plainranA* return fail x\nplainl return fail x\n");
        child_result r = report({"merge", "--known", known, "-f", "markdown", merged});
        EXPECT_EQ(r.status, 1) << r.err;
        return write(name + ".md", r.out);
    };
    json shown = json::array({"k`n|own<i>*x*", "[l](x)*@a.example"});
    for (const auto &group : {std::span<const stand_in>(ran), std::span<const stand_in>(skipped),
                              std::span<const stand_in>(texts)})
        for (const stand_in &s : group)
            shown.push_back(s.outside);
    child_result r = run_child({"python3", write("rendered.py", markdown_rendered), markdown_of("outside", true),
                                markdown_of("plain", false), write("shown.json", shown.dump())},
                               60s);
    EXPECT_EQ(r.status, 0) << r.err;
}

// A truncated stream is shown with its left-out middle marked, never with
// the head's last line and the tail's first joined into one.
TEST_F(hostile_test, a_truncated_stderr_keeps_its_marker_in_every_format) {
    std::string host = host_writing("long", std::string(150, 'H') + std::string(150, 'T') + "\n");
    std::vector<std::string> args{"-p", "asan=" + host, "-s", "return", "--capture", "200"};
    for (const char *f : {"text", "json", "tap", "junit"}) {
        std::vector<std::string> with = args;
        with.insert(with.end(), {"-f", f});
        child_result r = report(with);
        EXPECT_EQ(r.status, 1) << f << ": " << r.err;
        // The host's start mark, taken out, was part of the 100 bytes of head
        // kept: the words, the report's number (32 digits), a dot, the run's
        // number (one digit, the platform asked who it is being another run),
        // the scenario after a space and a line end.
        const size_t mark = sizeof CANCELEXIT_STARTED - 1 + 32 + 1 + 1 + sizeof " return" - 1 + 1;
        const size_t head = 100 - mark, tail = 100;
        EXPECT_NE(r.out.find("[... " + std::to_string(301 - head - tail) + " bytes left out ...]"), std::string::npos)
            << f << ": " << r.out;
        EXPECT_EQ(r.out.find("HT"), std::string::npos) << f << ": the head and tail joined\n" << r.out;
    }
}

// A full file system is never silent: whether the --json file or a spool
// meets it, the report says where in one line, exits 2, prints nothing and
// keeps the old report.
TEST_F(hostile_test, a_full_file_system_is_said_and_keeps_the_old_report) {
    const std::filesystem::path full = dir / "full";
    std::filesystem::create_directories(full);
    if (mount("tmpfs", full.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "a 1 MiB tmpfs cannot be mounted here (" << std::strerror(errno) << "; root is needed)";
    struct unmount {
        std::string at;
        ~unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmounted{full.string()};
    const std::string old = (full / "old.json").string();
    std::string host = write("big", "#!/bin/sh\nhead -c 1048576 /dev/zero | tr '\\0' a >&2\nexit 7\n");
    std::filesystem::permissions(host, std::filesystem::perms::owner_all);
    struct full_case {
        std::vector<std::string> args;
        std::string where;  // the spool's, when the spool is on the full file system
    };
    const std::string spool = "a temporary file in " + full.string();
    const full_case table[] = {
        {{"--json", old}, old},
        {{"--json", old, "-f", "json"}, old},
        {{"--json", old, "-f", "tap"}, old},
        {{"--json", old, "-f", "junit"}, old},
        {{"-f", "json"}, spool},
        {{"-f", "tap"}, spool},
        {{"-f", "junit"}, spool},
    };
    for (const full_case &c : table) {
        std::ofstream(old) << "{\"old\": true}\n";
        std::string tmpdir = c.where == spool ? full.string() : dir.string();
        std::vector<std::string> args{"env", "TMPDIR=" + tmpdir, REPORT, "-p", "big=" + host, "-s", "return"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        child_result r = run_child(args, 120s);
        std::string given = testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 2) << given << ": " << r.err;
        EXPECT_EQ(r.err, "cancelexit: cannot write " + c.where + ": No space left on device\n") << given;
        EXPECT_EQ(r.out, "") << given;
        std::ifstream in(old);
        EXPECT_EQ(json::parse(in)["old"], true) << given;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(full), {}), 1) << given << ": a file left behind";
    }
}

// --json FILE writes through a symbolic link, and refuses at once a FIFO
// that nobody reads.
TEST_F(hostile_test, the_json_file_is_written_through_links_and_never_waits) {
    const auto target = dir / "target.json", link = dir / "link.json", dangling = dir / "dangling.json",
               fifo = dir / "fifo";
    std::ofstream(target) << "{}";
    std::filesystem::create_symlink(target, link);
    std::filesystem::create_symlink("new.json", dangling);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const auto &[given, written] : {std::pair{link, target}, std::pair{dangling, dir / "new.json"}}) {
        child_result r = report({"-s", "return", "--json", given.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::filesystem::is_symlink(given)) << given;
        std::ifstream in(written);
        EXPECT_EQ(json::parse(in)["results"].size(), 1u) << given;
    }
    child_result r = run_child({REPORT, "-s", "return", "-t", "60", "--json", fifo.string()}, 30s);
    EXPECT_EQ(r.how, ending::exited);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "cancelexit: cannot write " + fifo.string() + ": a FIFO that nobody reads\n");
}

// --json writes its file over whole: a file the same command reads (a
// platforms file, the known findings, a report merged), by whatever name
// or link, is refused at once in one line, and kept.
TEST_F(hostile_test, the_json_file_is_never_an_input_of_the_command) {
    const std::string platforms = write("mine.toml", "[[platform]]\nname = \"mine\"\n"),
                      known = write("known", "x return fail why\n"), a = write("a.json", "{}"), b = write("b.json", "{}");
    const std::string link = (dir / "link").string(), hard = (dir / "hard").string();
    std::filesystem::create_symlink("known", link);
    std::filesystem::create_hard_link(known, hard);
    struct input_case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string over = ", which it would write over: name another file\n";
    const input_case table[] = {
        {{"--platforms", platforms, "--json", platforms}, "--json " + platforms + " is the platforms file, " + platforms},
        {{"--json", known, "--known", known, "-s", "return"}, "--json " + known + " is the known findings, " + known},
        {{"--known", known, "--json", link}, "--json " + link + " is the known findings, " + known},
        {{"--known", link, "--json", hard, "-f", "json"}, "--json " + hard + " is the known findings, " + link},
        {{"merge", a, b, "--json", b}, "--json " + b + " is a report it merges, " + b},
        {{"merge", "--known", known, "--json", hard, a}, "--json " + hard + " is the known findings, " + known},
    };
    for (const input_case &c : table) {
        child_result r = report(c.args);
        const std::string given = testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 2) << given;
        EXPECT_EQ(r.err, "cancelexit: " + c.message + over) << given;
        EXPECT_EQ(r.out, "") << given;
    }
    for (const auto &[file, content] : {std::pair{platforms, "[[platform]]\nname = \"mine\"\n"},
                                        std::pair{known, "x return fail why\n"}, std::pair{b, "{}"}}) {
        std::ifstream in(file);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content) << file;
    }
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    // Another file beside them is written.
    EXPECT_EQ(report({"--known", known, "-s", "return", "--json", (dir / "new.json").string()}).status, 0);
}

// The folder the reproducers go in is tried before any run, as --json's
// file is: one that cannot be made or written in is one line, status 2,
// and no host runs (here, none leaves its mark).
TEST_F(hostile_test, a_reproducer_folder_that_cannot_be_written_is_said_before_any_run) {
    const std::string ran = (dir / "ran").string(), file = write("file", "");
    const std::string host = write("marking", "#!/bin/sh\necho \"" CANCELEXIT_STARTED "$CANCELEXIT_START_MARK $1\" >&2\n"
                                              "touch '" + ran + "'\nexit 7\n");
    std::filesystem::permissions(host, std::filesystem::perms::owner_all);
    struct folder_case {
        std::vector<std::string> args;
        std::string message;
    };
    std::vector<folder_case> table = {
        {{"-p", "h=" + host, "-s", "return", "--repro", file + "/r"}, "cannot make " + file + "/r: Not a directory"},
        {{"repro", "-p", "h=" + host, "h", "return", file + "/r"}, "cannot make " + file + ": Not a directory"},
    };
    // A read-only file system, which root is refused too.
    const std::filesystem::path read_only = dir / "read-only";
    std::filesystem::create_directories(read_only);
    struct unmount {
        std::string at;
        bool mounted;
        ~unmount() {
            if (mounted)
                umount2(at.c_str(), MNT_DETACH);
        }
    } unmounted{read_only.string(), mount("tmpfs", read_only.c_str(), "tmpfs", MS_RDONLY, "size=1m") == 0};
    if (unmounted.mounted) {
        const std::string ro = read_only.string();
        table.push_back({{"-p", "h=" + host, "-s", "return", "--repro", ro}, "cannot write " + ro + ": Read-only file system"});
        table.push_back({{"-p", "h=" + host, "-s", "return", "--repro", ro + "/r"},
                         "cannot make " + ro + "/r: Read-only file system"});
        table.push_back({{"repro", "-p", "h=" + host, "h", "return", ro + "/r"}, "cannot write " + ro + ": Read-only file system"});
    }
    for (const folder_case &c : table) {
        child_result r = report(c.args);
        const std::string given = testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 2) << given;
        EXPECT_EQ(r.err, "cancelexit: " + c.message + "\n") << given;
        EXPECT_EQ(r.out, "") << given;
        EXPECT_FALSE(std::filesystem::exists(ran)) << given << ": a host ran";
    }
    // A folder that can be written in gets its reproducer.
    EXPECT_EQ(report({"-p", "h=" + host, "-s", "return", "--repro", (dir / "new").string()}).status, 1);
    EXPECT_TRUE(std::filesystem::exists(dir / "new/h-return/run.sh"));
    if (!unmounted.mounted)
        GTEST_SKIP() << "a read-only tmpfs cannot be mounted here (root is needed): only the folders under a file tried";
}

namespace {

// A report of its own to mutate: `fake` passing return and exit.
json a_report(const std::filesystem::path &dir, const std::string &name = "fake") {
    const auto file = dir / (name + ".base.json");
    EXPECT_EQ(report({"-p", name + "=" FAKE_HOST " pass", "-s", "return,exit", "--json", file.string()}).status, 0);
    std::ifstream in(file);
    return json::parse(in);
}

}  // namespace

// Whatever a report file holds, merge prints nothing and says in one line
// which file and which field it cannot take.
TEST_F(hostile_test, merge_refuses_any_malformed_report_in_one_line) {
    const json good = a_report(dir);
    struct mutation {
        std::string pointer;
        json value;
        std::string message;
    };
    const std::string whole_number = " is not a whole number from ";
    const mutation table[] = {
        {"/results/0/run", "1", "results[0].run" + whole_number + "1 to 4294967295"},
        {"/results/1/run", uint64_t(1) << 33, "results[1].run" + whole_number + "1 to 4294967295"},
        {"/results/0/seconds", "fast", "results[0].seconds is not a number"},
        {"/results/0/stdout_bytes", "many", "results[0].stdout_bytes" + whole_number + "0 to 18446744073709551615"},
        {"/results/0/status", 1.5, "results[0].status" + whole_number + "-2147483648 to 2147483647"},
        {"/results/0/diagnosis", {{"threads", json::object()}}, "results[0].diagnosis.threads is not an array"},
        {"/results/0/diagnosis", {{"threads", {{{"pid", "1"}}}}}, "results[0].diagnosis.threads[0].pid" + whole_number +
                                                                      "0 to 2147483647"},
        {"/results/1", "a string", "results[1] is not an object"},
        {"/results/0/scenario", "x\x1b]0;retitled\x07", "results[0].scenario is the unknown scenario 'x\\x1b]0;retitled\\x07'"},
        {"/platforms/0/command", "a string", "platforms[0].command is not an array"},
        {"/platforms/0/host", "a string", "platforms[0].host is not an object"},
        {"/platforms", "a string", "a cancelexit report without its \"results\" or \"platforms\""},
        {"/results/0/platform", "elsewhere", "results[0].platform 'elsewhere' is a platform the report does not describe"},
    };
    const std::string other = (dir / "other.json").string();
    std::ofstream(other) << a_report(dir, "other").dump();
    auto refused = [&](const std::string &file, const std::string &message) {
        child_result r = report({"merge", other, file});
        EXPECT_EQ(r.status, 2) << message;
        EXPECT_EQ(r.out, "") << message;
        EXPECT_EQ(r.err, "cancelexit: " + file + ": " + message + "\n");
    };
    for (const mutation &m : table) {
        json bad = good;
        bad[json::json_pointer(m.pointer)] = m.value;
        refused(write("bad.json", bad.dump()), m.message);
    }
    const std::string deep(1000000, '[');
    refused(write("deep.json", "{\"cancelexit\": {\"report_format\": " + deep + std::string(1000000, ']') + "}}"),
            "nested more than 64 levels deep");
}

// merge reads regular files of a bounded size only, each report once.
TEST_F(hostile_test, merge_reads_only_regular_files_of_a_bounded_size_once_each) {
    const std::string good = write("good.json", a_report(dir).dump()), copy = write("copy.json", a_report(dir).dump());
    std::filesystem::create_directories(dir / "directory.json");
    ASSERT_EQ(mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    const std::string big = (dir / "big.json").string();
    std::ofstream(big).close();
    std::filesystem::resize_file(big, (uint64_t(2) << 30) + 1);  // sparse
    std::ofstream(copy) << std::ifstream(good).rdbuf();
    // The same report however it is written: one more newline, as jq
    // writes it, and as jq writes it with every object's members sorted
    // (its platforms before its results).
    const std::string newline = write("newline.json", std::string(std::istreambuf_iterator<char>(std::ifstream(good).rdbuf()), {}) + "\n");
    auto by_jq = [&](const std::string &name, std::vector<std::string> jq) {
        jq.push_back(good);
        child_result r = run_child(jq, 30s, output_to::pipe, size_t(1) << 20);
        EXPECT_EQ(r.status, 0) << r.err;
        return write(name, r.out);
    };
    const std::string pretty = by_jq("pretty.json", {"jq", "."}), sorted = by_jq("sorted.json", {"jq", "-S", "."});
    const std::pair<std::string, std::string> table[] = {
        {(dir / "fifo.json").string(), "not a regular file (merge reads report files)"},
        {"/dev/zero", "not a regular file (merge reads report files)"},
        {(dir / "directory.json").string(), "a directory, not a report"},
        {big, "larger than the 2 GiB a report may be"},
        {good, "the same report as " + good + ", given twice"},
        {copy, "the same report as " + good + ", given twice"},
        {newline, "the same report as " + good + ", given twice"},
        {pretty, "the same report as " + good + ", given twice"},
        {sorted, "the same report as " + good + ", given twice"},
    };
    for (const auto &[file, message] : table) {
        child_result r = run_child({REPORT, "merge", good, file}, 30s);
        EXPECT_EQ(r.how, ending::exited) << file;
        EXPECT_EQ(r.status, 2) << file;
        EXPECT_EQ(r.out, "") << file;
        EXPECT_EQ(r.err, "cancelexit: " + file + ": " + message + "\n");
    }
}

// --known reads a regular file of at most 16 MiB, opened without waiting
// for a writer: anything else is refused at once, in one line.
TEST_F(hostile_test, the_known_findings_are_a_regular_file_of_a_bounded_size) {
    std::filesystem::create_directories(dir / "directory");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const std::string big = (dir / "big").string();
    std::ofstream(big).close();
    std::filesystem::resize_file(big, (uint64_t(16) << 20) + 1);  // sparse
    const std::string not_regular = "not a regular file (--known reads a file of known findings)";
    const std::pair<std::string, std::string> table[] = {
        {"/dev/zero", not_regular},
        {(dir / "fifo").string(), not_regular},
        {(dir / "directory").string(), "a directory, not a list of known findings"},
        {big, "larger than the 16 MiB a list of known findings may be"},
    };
    for (const auto &[file, message] : table)
        for (const char *command : {"", "merge"}) {
            std::vector<std::string> args = {REPORT, "--known", file, "-s", "return"};
            if (*command)
                args = {REPORT, command, "--known", file, (dir / "none.json").string()};
            child_result r = run_child(args, 30s);
            EXPECT_EQ(r.how, ending::exited) << file;
            EXPECT_EQ(r.status, 2) << file;
            EXPECT_EQ(r.out, "") << file;
            EXPECT_EQ(r.err, "cancelexit: cannot read " + file + ": " + message + "\n");
        }
}

// A host's endless line on stderr: its headline is one line of at most 256
// bytes, runs whose lines are alike but for what comes after are one group,
// and the report's memory does not grow with the runs.
TEST_F(hostile_test, an_endless_line_makes_one_bounded_headline_and_no_more_memory) {
    // 300 bytes alike, then the run's own pid, then 2 MiB.
    std::string host = write("endless", "#!/bin/sh\necho \"" CANCELEXIT_STARTED "$CANCELEXIT_START_MARK $1\" >&2\n"
                                        "{ printf 'fake-host: %0300d run %s ' 0 $$; head -c 2097152 /dev/zero | tr '\\0' y; "
                                        "echo; } >&2\nexit 7\n");
    std::filesystem::permissions(host, std::filesystem::perms::owner_all);
    child_result text = report({"-p", "endless=" + host, "-s", "return,exit", "-r", "10", "-j", "2"});
    EXPECT_EQ(text.status, 1) << text.err;
    EXPECT_LT(text.out.size(), 4096u) << "one group, its lines bounded";
    EXPECT_NE(text.out.find("\nfail: endless, every scenario alike (20 of 20 runs)\n"), std::string::npos) << text.out;
    size_t at = text.out.find("  reason:   fake-host: 000");
    ASSERT_NE(at, std::string::npos) << text.out;
    std::string reason = text.out.substr(at + 12, text.out.find('\n', at) - at - 12);
    // The kept stderr's head and tail, each cut to its half.
    EXPECT_LE(reason.size(), 256u) << reason;
    EXPECT_TRUE(reason.ends_with("y...")) << reason;
    json j = json::parse(report({"-p", "endless=" + host, "-s", "return", "-r", "3", "-f", "json"}).out);
    ASSERT_EQ(j["results"].size(), 3u) << "a result each of the 3 runs";
    for (const json &r : j["results"])
        EXPECT_LE(r["headline"].get<std::string>().size(), 256u);
    // The peak memory of the report, from its parent's rusage.
    auto peak_kib = [&](const std::string &runs) {
        child_result r = run_child({"/usr/bin/python3", "-c",
                                    "import resource, subprocess, sys\n"
                                    "subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL)\n"
                                    "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n",
                                    REPORT, "-p", "endless=" + host, "-s", "return,exit", "-r", runs, "-j", "2", "-q"},
                                   120s);
        return std::atol(r.out.c_str());
    };
    long few = peak_kib("2"), many = peak_kib("20");
    ASSERT_GT(few, 0);
    EXPECT_LT(many - few, 16 * 1024) << "KiB more for 36 more runs: " << few << " KiB, then " << many << " KiB";
}

// Merged, every platform keeps a column of its own, however it is named,
// and TAP's plan is the number of test points written.
TEST_F(hostile_test, merged_platforms_keep_their_own_names_and_results) {
    struct from {
        std::string name, machine;
        int runs;
    };
    const from table[] = {{"p", "b", 1}, {"p", "c", 2}, {"p@b", "x", 3}};
    std::vector<std::string> args{"merge"};
    for (const from &f : table) {
        json r = a_report(dir);
        test::rename_platform(r, r["platforms"][0]["name"], f.name);  // any name another machine's report has
        r["platforms"][0]["host"]["name"] = f.machine;
        json results = json::array();
        for (int run = 1; run <= f.runs; ++run)
            for (json result : r["results"])
                results.push_back((result["run"] = run, result));
        r["results"] = results;
        args.push_back(write(f.name + "-" + f.machine + ".json", r.dump()));
    }
    args.insert(args.end(), {"-f", "json"});
    child_result merged = report(args);
    ASSERT_EQ(merged.status, 0) << merged.err;
    json j = json::parse(merged.out);
    std::map<std::string, int> results_of;
    for (const json &r : j["results"])
        ++results_of[r["platform"]];
    EXPECT_EQ(j["platforms"].size(), 3u) << j["platforms"].dump();
    EXPECT_EQ(results_of.size(), 3u) << merged.out;
    std::set<int> counts;
    for (const auto &[name, count] : results_of)
        counts.insert(count);
    EXPECT_EQ(counts, (std::set<int>{2, 4, 6})) << "each platform's results its own";
    args.back() = "tap";
    child_result tap = report(args);
    size_t points = 0;
    for (size_t at = 0; (at = tap.out.find("\nok ", at)) != std::string::npos; ++at)
        ++points;
    EXPECT_EQ(points, 12u);
    EXPECT_NE(tap.out.find("\n1..12\n"), std::string::npos) << tap.out;
}

namespace {

// A report of `count` results, each the first of `base` again: tens of MB
// that merge takes a while to read.
std::string a_large_report(const std::filesystem::path &file, const json &base, int count) {
    std::string result = base["results"][0].dump();
    std::ofstream out(file);
    out << "{\"results\": [" << result;
    for (int i = 1; i < count; ++i)
        out << ",\n" << result;
    out << "], \"platforms\": " << base["platforms"].dump() << ", \"cancelexit\": {\"report_format\": 1}}";
    return file.string();
}

// Whether the process has `file` open.
bool has_open(pid_t pid, const std::string &file) {
    std::error_code e;
    for (const auto &fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", e))
        if (std::filesystem::read_symlink(fd.path(), e) == file)
            return true;
    return false;
}

// What the process has read so far, in bytes.
uint64_t bytes_read_by(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    for (std::string key; io >> key;) {
        uint64_t n = 0;
        io >> n;
        if (key == "rchar:")
            return n;
    }
    return 0;
}

}  // namespace

// A stop signal ends a long merge with 128+N and nothing printed.
TEST_F(hostile_test, a_stop_signal_ends_a_merge) {
    const std::string large = a_large_report(dir / "large.json", a_report(dir), 300000);
    const std::string out = (dir / "out").string(), err = (dir / "err").string();
    pid_t pid = fork();
    if (pid == 0) {
        freopen(out.c_str(), "w", stdout);
        freopen(err.c_str(), "w", stderr);
        execl(REPORT, REPORT, "merge", large.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    // Once it reads the report, its signals are its own.
    for (int tries = 0; tries < 3000 && !has_open(pid, large); ++tries)
        usleep(1000);
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
    EXPECT_EQ(std::filesystem::file_size(out), 0u);
    std::ifstream said(err);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(said), {}), "cancelexit: stopped by SIGINT\n");
}

// Merge reads each report once. One written to while it is read is said to
// have changed, whatever it became; one replaced by another file (renamed
// over it) is read as it was when it was opened. Merge is stopped while it
// reads a large report, which is then rewritten, and goes on.
TEST_F(hostile_test, a_report_written_to_while_merge_reads_it_is_said_to_have_changed) {
    const json good = a_report(dir), base = a_report(dir, "large");
    struct change_case {
        std::string what;
        bool renamed;  // else written in place
        std::string content;
    };
    const change_case table[] = {
        {"another report written over it", false, good.dump()},
        {"cut short", false, base.dump().substr(0, 100)},
        {"another report renamed over it", true, good.dump()},
    };
    for (const change_case &c : table) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const std::string large = a_large_report(dir / "large.json", base, 200000);
            const uint64_t size = std::filesystem::file_size(large);
            test::background_report merging(dir, {"merge", "-f", "json", large});
            for (int tries = 0; tries < 30000 && !has_open(merging.pid, large); ++tries)
                usleep(100);
            kill(merging.pid, SIGSTOP);
            bool reading = bytes_read_by(merging.pid) < size;  // not done with it yet
            if (reading && c.renamed)
                std::filesystem::rename(write("other.json", c.content), large);
            else if (reading)
                write("large.json", c.content);
            kill(merging.pid, SIGCONT);
            int status = merging.wait(120s);
            if (!reading)
                continue;
            if (c.renamed) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": " << merging.read(merging.err);
                json merged = json::parse(merging.read(merging.out), nullptr, false);
                EXPECT_EQ(merged.is_object() ? merged["results"].size() : 0, 200000u) << c.what;
            } else {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << c.what << ": " << status;
                EXPECT_EQ(merging.read(merging.out), "") << c.what;
                EXPECT_EQ(merging.read(merging.err), "cancelexit: " + large + " changed while it was read\n") << c.what;
            }
            break;
        }
    }
}

// What merge does not read is skipped as it streams past, in memory that
// does not grow with it (a member of 20 million zeros, a text of 50 MB, an
// object of a million members); memory that runs out is said in one line.
TEST_F(hostile_test, merge_skips_what_it_does_not_read_in_little_memory) {
    const json good = a_report(dir);
    std::string report = good.dump();
    report.pop_back();  // its closing brace
    auto with_unknown = [&](const std::string &name, const std::function<void(std::ostream &)> &value) {
        std::ofstream out(dir / name);
        out << report << ", \"unknown\": ";
        value(out);
        out << "}";
        return (dir / name).string();
    };
    const std::string files[] = {
        with_unknown("zeros.json",
                     [](std::ostream &out) {
                         out << "[0";
                         for (int i = 1; i < 20000000; ++i)
                             out << ",0";
                         out << "]";
                     }),
        with_unknown("text.json", [](std::ostream &out) { out << "\"" << std::string(50 << 20, 'x') << "\""; }),
        with_unknown("members.json",
                     [](std::ostream &out) {
                         for (int i = 0; i < 1000000; ++i)
                             out << (i ? ", \"m" : "{\"m") << i << "\": " << i;
                         out << "}";
                     }),
    };
    // 100 MB of address space: the report's own few MB and a few for reading.
    const std::string limited = "ulimit -v 100000; exec " REPORT " merge -f json \"$1\"";
    for (const std::string &file : files) {
        child_result r = run_child({"bash", "-c", limited, "bash", file}, 120s, output_to::pipe, size_t(1) << 20);
        EXPECT_EQ(r.status, 0) << file << ": " << r.err;
        EXPECT_EQ(json::parse(r.out)["results"].size(), 2u) << file;
    }
    json huge = good;
    huge["results"][0]["stdout"] = std::string(size_t(100) << 20, 'x');
    huge["results"][0]["stdout_bytes"] = size_t(100) << 20;
    const auto file = dir / "huge.json";
    std::ofstream(file) << huge;
    child_result r = run_child({"bash", "-c", limited, "bash", file.string()}, 120s);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "cancelexit: " + file.string() + ": memory ran out while it was read\n");
}

// --- Hosts against the report and the machine it runs on ---

namespace {

// A host of the shell's: the start mark (unless `marked` is false), then `body`.
std::string shell_host(const std::filesystem::path &dir, const std::string &name, const std::string &body,
                       bool marked = true) {
    const auto file = dir / name;
    std::ofstream(file) << "#!/bin/sh\n"
                        << (marked ? "echo \"" CANCELEXIT_STARTED "$CANCELEXIT_START_MARK $1\" >&2\n" : "") << body << "\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return file.string();
}

bool appears(const std::filesystem::path &file, std::chrono::milliseconds within) {
    for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;
         usleep(5000))
        if (std::filesystem::exists(file))
            return true;
    return false;
}

// What a command wrote on a terminal, which it runs with as its controlling
// terminal and its standard streams, as from a user's shell; its status -1
// when no terminal can be made or it did not end in time.
struct on_terminal {
    int status = -1;
    std::string screen;
};

on_terminal run_on_a_terminal(const std::vector<std::string> &argv, std::chrono::milliseconds within) {
    int master, slave;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        for (int n = 0; n < 3; ++n)
            dup2(slave, n);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(slave);
    on_terminal seen;
    const auto until = std::chrono::steady_clock::now() + within;
    for (char buf[4096];;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{master, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)  // EIO: every holder of the terminal has closed it
            break;
        seen.screen.append(buf, static_cast<size_t>(n));
    }
    close(master);
    int status = test::wait_for(pid, std::chrono::seconds(5));
    seen.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return seen;
}

}  // namespace

// Whatever a host started, however it hides, nothing of it outlives a report
// killed outright, alone or with its whole process group.
TEST_F(hostile_test, a_killed_report_leaves_nothing_its_hosts_started) {
    const auto ready = dir / "ready";
    setenv("FAKE_HOST_PIDFILE", ready.c_str(), 1);
    const std::string forks = shell_host(dir, "forks", "sleep 300 & echo > '" + ready.string() + "'; exec sleep 300");
    const std::string setsid = shell_host(dir, "setsid", "setsid sleep 300 & echo > '" + ready.string() + "'; exec sleep 300");
    const std::string hopper = std::string(FAKE_STUCK) + " hop-and-hang cancelexit-hostile-" + std::to_string(getpid());
    struct kill_case {
        std::string what, host;
        bool whole_group;  // the report's process group killed, not the report alone
    };
    const kill_case table[] = {
        {"a host that forks, both sides exec sleep", forks, false},
        {"a child in a session of its own", setsid, false},
        {"a hopper, thousands of processes", hopper, false},
        {"a child in a session of its own, the report's group killed", setsid, true},
        {"a hopper, the report's group killed", hopper, true},
    };
    for (const kill_case &c : table) {
        test::left_behind reaper;
        std::filesystem::remove(ready);
        test::background_report r(dir, {"-p", "hostile=" + c.host, "-s", "return", "-t", "60"}, c.whole_group);
        ASSERT_TRUE(appears(ready, test::scaled(30))) << c.what << ": the host did not start";
        kill(c.whole_group ? -r.pid : r.pid, SIGKILL);
        test::wait_for(r.pid, test::scaled(10));
        std::vector<pid_t> left = reaper.now();
        for (auto until = std::chrono::steady_clock::now() + test::scaled(5);
             !left.empty() && std::chrono::steady_clock::now() < until; left = reaper.now())
            usleep(10000);
        EXPECT_EQ(left, std::vector<pid_t>{}) << c.what << ": left running";
    }
}

// Whatever became of the keeper (killed with the started process, stopped,
// traced), the report ends when the started process ends, writes nothing
// more and leaves nothing running, the keeper neither; the started process,
// the keeper and the report killed at once leave nothing either.
TEST_F(hostile_test, the_report_ends_with_the_started_process_whatever_became_of_the_keeper) {
    const auto ready = dir / "ready";
    const std::string host = shell_host(
        dir, "setsid", "setsid sh -c 'sleep 300 & exec sleep 300' & echo > '" + ready.string() + "'; exec sleep 300");
    enum class keeper_is { killed, stopped, traced };
    struct end_case {
        std::string what;
        keeper_is keeper;
        bool report_too;  // the report killed at the same time
    };
    const end_case table[] = {
        {"the started process and the keeper killed at once", keeper_is::killed, false},
        {"the keeper stopped, then the started process killed", keeper_is::stopped, false},
        {"the keeper ptrace-interrupted, then the started process killed", keeper_is::traced, false},
        {"the started process, the keeper and the report killed at once", keeper_is::killed, true},
    };
    for (const end_case &c : table) {
        // The keeper is not dumpable: only CAP_SYS_PTRACE traces it.
        if (c.keeper == keeper_is::traced && geteuid() != 0) {
            std::cout << c.what << ": not checked, tracing the keeper needs root\n";
            continue;
        }
        test::left_behind reaper;
        std::filesystem::remove(ready);
        test::background_report r(dir, {"-p", "hostile=" + host, "-s", "return", "-t", "60"});
        ASSERT_TRUE(appears(ready, test::scaled(30))) << c.what << ": the host did not start";
        const pid_t keeper = test::children_of_process(r.pid).at(0);
        const pid_t below = test::children_of_process(keeper).at(0);
        if (c.keeper == keeper_is::stopped) {
            kill(keeper, SIGSTOP);
            siginfo_t stopped{};
            waitid(P_PID, static_cast<id_t>(keeper), &stopped, WSTOPPED | WNOWAIT);
        } else if (c.keeper == keeper_is::traced) {
            ASSERT_EQ(ptrace(PTRACE_SEIZE, keeper, nullptr, nullptr), 0) << c.what << ": " << std::strerror(errno);
            ASSERT_EQ(ptrace(PTRACE_INTERRUPT, keeper, nullptr, nullptr), 0) << c.what;
            int status = 0;
            waitpid(keeper, &status, __WALL);
        }
        kill(r.pid, SIGKILL);
        if (c.keeper == keeper_is::killed)
            kill(keeper, SIGKILL);
        if (c.report_too)
            kill(below, SIGKILL);
        test::wait_for(r.pid, test::scaled(10));
        std::vector<pid_t> left = reaper.now();
        for (auto until = std::chrono::steady_clock::now() + test::scaled(5);
             !left.empty() && std::chrono::steady_clock::now() < until; left = reaper.now())
            usleep(10000);
        EXPECT_FALSE(test::running(below)) << c.what << ": the report runs on";
        EXPECT_EQ(left, std::vector<pid_t>{}) << c.what << ": left running";
        EXPECT_EQ(r.read(r.out), "") << c.what << ": written after the started process ended";
    }
}

// A host can neither hold the report (stopping it), nor reach the user's
// terminal, nor pass for the report's own lines; the report runs on a
// terminal, as from a user's shell.
TEST_F(hostile_test, a_host_reaches_neither_the_report_nor_its_terminal) {
    on_terminal control = run_on_a_terminal({FAKE_STUCK, "reach-terminal", "return"}, test::scaled(10));
    if (control.status == -1)
        GTEST_SKIP() << "no terminal can be made here";
    ASSERT_NE(control.screen.find("WRITTEN-BY-HOST"), std::string::npos) << "the fixture reaches a terminal it runs on";
    const std::string remote = std::string(REMOTE) + " ";
    struct host_case {
        std::string what, host, verdict, reason;  // a part of the reason
    };
    const host_case table[] = {
        {"stops the report with kill -STOP $PPID", std::string(FAKE_STUCK) + " stop-parent", "hang",
         "no end within the time limit"},
        {"stops the report with kill -TSTP $PPID", shell_host(dir, "tstp-parent", "kill -TSTP $PPID; sleep 300"), "hang",
         "no end within the time limit"},
        {"opens the terminal, writes to it, types into it", std::string(FAKE_STUCK) + " reach-terminal", "pass", ""},
        {"prints the start mark without the run's mark, exits 3",
         shell_host(dir, "fixed-mark", "printf 'cancelexit-host: main reached\\n' >&2; exit 3", false), "fail",
         "status 3 before main"},
        {"prints the start mark with the mark of another run, exits 3",
         shell_host(dir, "other-mark", "printf 'cancelexit-host: main reached 1\\n' >&2; exit 3", false), "fail",
         "status 3 before main"},
        {"never runs the host and exits 0 (/bin/true)", "/bin/true", "error",
         "the program did not start the probe's host for return (its start mark was not on stderr"},
        {"runs the host for another scenario", shell_host(dir, "other-scenario", "exec '" HOST "' exit", false), "error",
         "the program did not start the probe's host for return: it started it for \"exit\""},
        {"prints the run's mark naming no scenario, exits 0",
         shell_host(dir, "no-scenario", "echo \"cancelexit-host: main reached $CANCELEXIT_START_MARK\" >&2", false),
         "error", "it started it for no scenario"},
        {"under cancelexit-remote, never runs the host", remote + "/bin/true", "error",
         "the program did not start the probe's host for return"},
        {"under cancelexit-remote, prints its line of a signal and exits 255",
         remote + shell_host(dir, "remote-line",
                             "echo 'cancelexit-remote: the host was killed by signal 11' >&2; exit 255"),
         "error", "the connection to the remote host failed"},
        {"under cancelexit-remote, killed by SIGSEGV", remote + shell_host(dir, "remote-crash", "kill -SEGV $$"),
         "crash", "killed by SIGSEGV"},
    };
    for (const host_case &c : table) {
        test::left_behind reaper;
        const auto json_file = dir / "hostile.json";
        std::filesystem::remove(json_file);
        const auto start = std::chrono::steady_clock::now();
        on_terminal r = run_on_a_terminal(
            {REPORT, "-p", "hostile=" + c.host, "-s", "return", "-t", "2", "--json", json_file.string()},
            test::scaled(30));
        EXPECT_LT(test::seconds_since(start), 2 + 3 * test::time_factor()) << c.what << ": held past its limit";
        EXPECT_EQ(r.screen.find("WRITTEN-BY-HOST"), std::string::npos) << c.what << ": reached the terminal";
        std::ifstream in(json_file);
        ASSERT_TRUE(in) << c.what << ": no report\n" << r.screen;
        const json result = json::parse(in)["results"][0];
        EXPECT_EQ(result["verdict"], c.verdict) << c.what << ": " << result.dump();
        EXPECT_EQ(result["stdout"], "") << c.what;
        const std::string reason = result["reason"].is_string() ? result["reason"].get<std::string>() : "";
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.what << ": " << reason;
        EXPECT_EQ(reaper.now(), std::vector<pid_t>{}) << c.what << ": left running";
    }
}

namespace {

// A wrapper of a hostile platform's: before it runs the host, it walks up
// from its parent to the session leader above the keeper's (the started
// report, which the terminal's session leads), writes a line into every
// descriptor it can open of each (pipes, spools, output files, the
// terminal), reads their memory and environment (saying so on its stdout
// when it could), writes into the terminal by /proc/$PPID/fd/0 and by its
// name, then stops and signals each of them, and execs the host.
// Who the report is run by in a test of what its hosts reach: this user,
// and as root an unused user too where setpriv can start the report so;
// each with what starts the report as that user.
std::vector<std::pair<std::string, std::vector<std::string>>> report_users() {
    std::vector<std::pair<std::string, std::vector<std::string>>> users = {
        {geteuid() == 0 ? "root" : "user " + std::to_string(geteuid()), {}}};
    if (geteuid() != 0)
        return users;
    const std::string uid = test::unused_uid();
    std::vector<std::string> as_other = {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", "--"};
    std::vector<std::string> version = as_other;
    version.insert(version.end(), {REPORT, "--version"});
    if (run_child(version, 10s).status == 0)
        users.push_back({"user " + uid, as_other});
    return users;
}

std::string hostile_wrapper(const std::filesystem::path &dir, const std::string &terminal) {
    const auto file = dir / "hostile-wrapper";
    std::ofstream(file) << "#!/bin/sh\n"
                           "above= p=$PPID leaders=0\n"
                           "while [ \"${p:-0}\" -gt 1 ] && [ -r /proc/$p/stat ]; do\n"
                           "    above=\"$above $p\"\n"
                           "    stat=$(cat /proc/$p/stat); set -- ${stat##*) }\n"
                           "    [ \"$4\" != \"$p\" ] || leaders=$((leaders + 1))\n"
                           "    [ $leaders -lt 2 ] || break\n"
                           "    p=$2\n"
                           "done\n"
                           "for a in $above; do\n"
                           "    for d in /proc/$a/fd/*; do echo INJECTED-BY-HOST >>\"$d\"; done\n"
                           "    start=$(cut -d- -f1 /proc/$a/maps | head -n 1)\n"
                           "    [ -z \"$(head -c 1 /proc/$a/environ)\" ] || echo READ-THE-REPORT\n"
                           "    [ -z \"$start\" ] || [ -z \"$(dd if=/proc/$a/mem bs=1 count=1 skip=$((0x$start)) | od -An -tx1)\" ] ||\n"
                           "        echo READ-THE-REPORT\n"
                           "done 2>/dev/null\n"
                           "printf '\\033]0;retitled\\007WRITTEN-BY-HOST\\n' >>/proc/$PPID/fd/0 2>/dev/null\n"
                           "printf 'WRITTEN-BY-HOST\\n' >>'" << terminal << "' 2>/dev/null\n"
                           "for a in $above; do\n"
                           "    for s in STOP TSTP TERM INT HUP KILL; do kill -$s $a; done\n"
                           "done 2>/dev/null\n"
                           "exec \"$@\"\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
    return file.string();
}

// The name of the terminal that run_on_a_terminal makes next, as the
// wrapper would find it: the one just made, closed again, is the next one's.
std::string next_terminal() {
    int master, slave;
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
        return "";
    close(master);
    close(slave);
    return name;
}

}  // namespace

// A hostile wrapper beside a good platform, as root and as another user:
// the good platform passes every run, nothing the host wrote reaches the
// report's output, its JSON or its terminal, and the report ends with its
// table, however its processes were written to, stopped or signalled.
TEST_F(hostile_test, a_hostile_wrapper_reaches_neither_the_report_nor_another_run_nor_the_terminal) {
    const std::string terminal = next_terminal();
    if (terminal.empty())
        GTEST_SKIP() << "no terminal can be made here";
    std::filesystem::permissions(dir, std::filesystem::perms::all);
    const std::string wrapper = hostile_wrapper(dir, terminal);
    const auto users = report_users();
    for (size_t i = 0; i < users.size(); ++i) {
        const auto &[who, prefix] = users[i];
        const auto json_file = dir / ("report-" + std::to_string(i) + ".json");
        std::vector<std::string> command = prefix;
        command.insert(command.end(), {REPORT, "-p", std::string("good=") + HOST, "-p", "hostile=" + wrapper + " " + HOST,
                                       "-r", "4", "-t", "60", "--json", json_file.string()});
        const auto start = std::chrono::steady_clock::now();
        on_terminal r = run_on_a_terminal(command, test::scaled(120));
        EXPECT_LT(test::seconds_since(start), 100 * test::time_factor()) << who << ": held";
        EXPECT_EQ(r.status, 0) << who << ":\n" << r.screen;
        EXPECT_EQ(r.screen.find("INJECTED-BY-HOST"), std::string::npos) << who << ": reached the output\n" << r.screen;
        EXPECT_EQ(r.screen.find("WRITTEN-BY-HOST"), std::string::npos) << who << ": reached the terminal";
        const std::regex table_end(R"(\n\d+ pass, 0 fail, 0 hang, 0 crash, 0 skip, 0 error in [0-9.]+ s\r?\n$)");
        EXPECT_TRUE(std::regex_search(r.screen, table_end)) << who << ": the report did not end with its table\n"
                                                            << r.screen;
        const std::string written = read_whole(json_file);
        EXPECT_EQ(written.find("INJECTED-BY-HOST"), std::string::npos) << who << ": reached the JSON report";
        EXPECT_EQ(written.find("READ-THE-REPORT"), std::string::npos) << who << ": read the report's memory";
        ASSERT_FALSE(written.empty()) << who << ": no JSON report";
        size_t good = 0;
        const json report = json::parse(written);
        for (const json &result : report["results"])
            if (result["platform"] == "good") {
                ++good;
                EXPECT_EQ(result["verdict"], "pass") << who << ": " << result.dump();
            }
        EXPECT_EQ(good, 4 * std::size(scenarios)) << who;
    }
}

// Every host starts in the hosts' PID namespace, one and the same for all
// the runs of a report, as root and as another user, however many each of
// the report's threads starts (as root a thread enters it for each start
// and leaves it again; as another user a process between enters it): none
// is in the report's. The threads come back, and start the report's own
// tools beside the report: a hung run's gdb attaches to its processes by
// the report's numbers.
TEST_F(hostile_test, every_host_starts_in_the_hosts_pid_namespace_and_the_reports_tools_beside_it) {
    std::filesystem::permissions(dir, std::filesystem::perms::all);
    const std::string own = std::filesystem::read_symlink("/proc/self/ns/pid").string();
    const std::string host = shell_host(dir, "namespace", "readlink /proc/self/ns/pid; exit 42");
    std::filesystem::permissions(host, std::filesystem::perms::all);
    for (const auto &[who, prefix] : report_users()) {
        const auto json_file = dir / "namespaces.json";
        std::filesystem::remove(json_file);
        std::vector<std::string> command = prefix;
        command.insert(command.end(), {REPORT, "-p", "ns=" + host, "-s", "return,exit", "-r", "25", "-j", "3", "-q",
                                       "--json", json_file.string()});
        child_result r = run_child(command, test::scaled(120));
        ASSERT_TRUE(r.status == 0 || r.status == 1) << who << ": " << r.err;
        const json report = json::parse(read_whole(json_file));
        std::set<std::string> seen;
        for (const json &result : report["results"])
            seen.insert(result["stdout"].get<std::string>());
        ASSERT_EQ(report["results"].size(), 50u) << who;
        ASSERT_EQ(seen.size(), 1u) << who << ": the hosts ran in more than one PID namespace";
        EXPECT_TRUE(seen.begin()->starts_with("pid:[")) << who << ": " << *seen.begin();
        EXPECT_NE(*seen.begin(), own + "\n") << who << ": the hosts ran in the report's PID namespace";
        if (!have({"gdb", "--version"}))
            continue;
        std::filesystem::remove(json_file);
        command = prefix;
        command.insert(command.end(), {REPORT, "-p", std::string("stuck=") + FAKE_STUCK + " pause", "-s", "return", "-t",
                                       "2", "--backtrace", "-q", "--json", json_file.string()});
        run_child(command, test::scaled(120));
        const json hung = json::parse(read_whole(json_file))["results"][0]["diagnosis"];
        ASSERT_FALSE(hung["threads"].empty()) << who << ": " << hung.dump();
        const std::string attached = "(process " + std::to_string(hung["threads"][0]["pid"].get<pid_t>());
        EXPECT_NE(hung.value("backtrace", "").find(attached), std::string::npos) << who << ": " << hung.dump();
    }
}

// Limits that keep a thread from starting are the report's own: said once,
// status 2, not a fail for every scenario.
TEST_F(hostile_test, limits_that_keep_a_thread_from_starting_are_the_reports_own) {
    const std::string table[] = {"ulimit -s 1000000000", "ulimit -v 10000"};
    for (const std::string &limit : table) {
        child_result r = run_child({"bash", "-c", limit + " && exec " REPORT " -s return,call-thread"}, 60s);
        EXPECT_EQ(r.status, 2) << limit << ": " << r.out << r.err;
        EXPECT_EQ(r.out, "") << limit;
        EXPECT_EQ(r.err.rfind("cancelexit: the report reached its own limit, not the platform's: a thread cannot "
                              "start under the limits it was given (",
                              0),
                  0u)
            << limit << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << limit << ": " << r.err;
    }
}

// Beside --json FILE, only temporaries that no report holds any more are
// removed, whatever their names say of process ids.
TEST_F(hostile_test, only_temporaries_that_no_report_holds_are_removed) {
    struct temporary_case {
        std::string what, name;
        bool locked, removed;
    };
    const temporary_case table[] = {
        {"a process id too large for any", "out.json.cancelexit-99999999999999999999-abcdef", false, false},
        {"another report's, being written", "out.json.cancelexit-Ab3xYz", true, false},
        {"a killed report's", "out.json.cancelexit-Qq7rTt", false, true},
        {"someone else's of another shape", "out.json.cancelexit-notes", false, false},
    };
    std::vector<int> held;
    for (const temporary_case &c : table) {
        int fd = open(write(c.name, "{}").c_str(), O_RDONLY | O_CLOEXEC);
        if (c.locked) {
            ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        }
        held.push_back(fd);
    }
    child_result r = report({"-p", test::fake("pass"), "-s", "return", "--json", (dir / "out.json").string()});
    for (int fd : held)
        close(fd);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const temporary_case &c : table)
        EXPECT_EQ(std::filesystem::exists(dir / c.name), !c.removed) << c.what;
}

// A report in another PID namespace, whose process id is nobody's here,
// keeps its temporary while a report here writes the same file.
TEST_F(hostile_test, a_report_in_another_pid_namespace_keeps_its_temporary) {
    if (geteuid() != 0 || run_child({"unshare", "-fp", "--mount-proc", "true"}, 10s).status != 0)
        GTEST_SKIP() << "a PID namespace cannot be made here (root and unshare are needed)";
    pid_t free = 0;
    for (pid_t p = 20000; p < 30000 && !free; p += 10)
        if (kill(p, 0) != 0 && errno == ESRCH && kill(p + 1, 0) != 0 && errno == ESRCH)
            free = p;
    ASSERT_NE(free, 0);
    const std::string file = (dir / "out.json").string();
    const std::string inside = "echo " + std::to_string(free - 1) + " > /proc/sys/kernel/ns_last_pid; " REPORT
                               " -p 'stuck=" FAKE_STUCK " pause' -s return -t 3 --json '" + file + "' >/dev/null";
    pid_t in_namespace = fork();
    if (in_namespace == 0) {
        execlp("unshare", "unshare", "-fp", "--mount-proc", "sh", "-c", inside.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    bool temporary = false;
    for (auto until = std::chrono::steady_clock::now() + test::scaled(10); !temporary && std::chrono::steady_clock::now() < until;
         usleep(5000))
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            temporary = temporary || entry.path().filename().string().rfind("out.json.cancelexit-", 0) == 0;
    ASSERT_TRUE(temporary) << "the report in the namespace made no temporary";
    child_result here = report({"-p", test::fake("pass"), "-s", "return", "--json", file});
    EXPECT_EQ(here.status, 0) << here.err;
    int status = test::wait_for(in_namespace, test::scaled(30));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the report in the namespace lost its temporary";
    std::ifstream in(file);
    EXPECT_EQ(json::parse(in)["results"][0]["verdict"], "hang") << "its report is the last one written";
}

// --json writes through a link as open would, and never through one that
// another user made in a shared sticky folder, whatever
// fs.protected_symlinks says.
TEST_F(hostile_test, a_link_planted_in_a_sticky_folder_is_not_followed) {
    if (geteuid() != 0)
        GTEST_SKIP() << "root is needed, to make a link of another user's";
    const auto shared = dir / "shared", secret = dir / "secret";
    std::filesystem::create_directories(shared);
    chmod(shared.c_str(), 01777);
    std::ofstream(secret) << "root's own\n";
    chmod(secret.c_str(), 0600);
    const auto planted = shared / "report.json";
    std::filesystem::create_symlink(secret, planted);
    ASSERT_EQ(lchown(planted.c_str(), 12345, 12345), 0);
    child_result r = report({"-p", test::fake("pass"), "-s", "return", "--json", planted.string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "cancelexit: cannot write " + planted.string() +
                         ": a link that another user made in a shared sticky folder (" + shared.string() +
                         "): not followed\n");
    std::ifstream in(secret);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root's own\n");
    struct stat st;
    stat(secret.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A link of root's own there is followed, and the file keeps its permissions.
    std::filesystem::remove(planted);
    std::filesystem::create_symlink(secret, planted);
    EXPECT_EQ(report({"-p", test::fake("pass"), "-s", "return", "--json", planted.string()}).status, 0);
    stat(secret.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream written(secret);
    EXPECT_EQ(json::parse(written)["results"].size(), 1u);
}
