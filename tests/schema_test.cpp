// The JSON report's schema holds the writer and the reader to one another:
// a report with every member of every object set, merged, is the same
// document again, byte for byte; and each member the schema describes is
// one the report writes.

#include "formats/output.h"
#include "formats/json_text.h"
#include "formats/report_schema.h"
#include "judging/judged_runs.h"
#include "support.h"

#include <cstdio>
#include <set>

namespace cancelexit {
namespace {

using nlohmann::json;

const scenario &named(std::string_view name) { return *find_scenario(name); }

// A platform with every member set: it ran elsewhere, as a platform read
// back from a report did, in a kernel's guest under an emulator.
platform every_member() {
    platform p{"every", {"/opt/wrap", "--quiet", "/opt/bin/cancelexit-host"}, "", {}};
    p.where = {"glibc 2.36", "aarch64", "gcc 12.2.0", "qemu-aarch64 7.2.0", "ci-7", "6.1.0-18-arm64", "aarch64",
               "tcg,thread=single", "0f1e2d3c4b5a", "0.1.0 (commit 1a2b3c4d5e6f)", "2026-01-02T03:04:05Z"};
    p.family = "kernels";
    p.kind = "kernel";
    p.booted_by = {"scripts/boot-kernel", "--arch", "aarch64", "every", "build-aarch64"};
    p.build = {"aarch64-linux-gnu-g++", "-O2 -g", "/srv/sysroot"};
    p.read_back = true;
    p.directory = "/srv/ran here";
    p.loaded_command = {"/opt/wrap", "--quiet", "/opt/bin/cancelexit-host-dl"};
    return p;
}

diagnosis every_thread_seen() {
    diagnosis d;
    d.threads = {{101, 101, "cancelexit-host", "S (sleeping)", "do_wait", "wait4(-1, 0x7ffd2c0, 0, 0)"},
                 {101, 102, "worker \"1\"", "S (sleeping)", "anon_pipe_read", "read(3, 0x7f00, 1)"}};
    d.note = "the threads of the emulator, not the program's own";
    d.backtrace = "Thread 1 (LWP 101):\n#0  0x0000 in wait4 ()\n";
    d.why_no_backtrace = "gdb saw one process of two";
    return d;
}

// Every member of a result set, in each way a run ends: signalled with its
// stderr cut, exited, hung, passed, and not run. Their texts hold controls
// and UTF-8 (what is not UTF-8 is written as U+FFFD, and is not read back
// as it was).
std::vector<run_record> every_result(const std::vector<platform> &platforms, const std::vector<const scenario *> &chosen) {
    std::vector<run_record> out;
    const platform &p = platforms[0];
    run_record crashed{&p, &named("return"), 2, {}, {verdict::crash, "killed by SIGSEGV"}, true};
    crashed.result.how = ending::signalled;
    crashed.result.signal = SIGSEGV;
    crashed.result.out = "partial\n";
    crashed.result.out_capture = {8, 8};
    crashed.result.err = "==101==ERROR: AddressSanitizer: SEGV\n\t\x1b[1m\xe2\x80\xa6 end\n";
    crashed.result.err_capture = {5000, 20};
    crashed.result.seconds = 0.25;
    crashed.result.diag = every_thread_seen();
    out.push_back(crashed);
    run_record failed{&p, &named("exit"), 1, {}, {verdict::fail, "expected status 0, stdout \"\", got status 3"}, true};
    failed.result.status = 3;
    failed.result.out = "héllo";
    failed.result.out_capture = {6, 6};
    failed.result.seconds = 1.5e-3;
    out.push_back(failed);
    run_record hung{&p, &named("never-called"), 1, {}, {verdict::hang, "no end within the time limit"}, true};
    hung.result.how = ending::timed_out;
    hung.result.seconds = 10.000001;
    hung.result.diag = every_thread_seen();
    out.push_back(hung);
    run_record passed{&p, &named("interrupted"), 1, {}, {verdict::pass, ""}, true};
    passed.result.status = 1;
    passed.result.out = "read returned\n";
    passed.result.out_capture = {14, 14};
    out.push_back(passed);
    // The others did not run: one not installed, and one of a shard whose
    // report is not there, as merge makes it anew.
    for (size_t i = 1; i < platforms.size(); ++i)
        for (const scenario *s : chosen)
            out.push_back({&platforms[i], s, 1, {}, {verdict::skip, platforms[i].unavailable}, false});
    return out;
}

TEST(schema, a_report_with_every_member_set_is_merged_into_the_same_report) {
    options o;
    o.platforms = {every_member(), platform{"gone", {}, "not installed: apt-get install qemu-user", {}}};
    platform later{"later", {}, "in shard 2 of 2, whose report is not among those merged (scripts/matrix --shard 2/2 runs it)", {}};
    later.read_back = later.planned = true;
    o.platforms.push_back(later);
    o.chosen = {&named("return"), &named("exit"), &named("never-called"), &named("interrupted")};
    o.repeat = 2;
    o.named_platforms = {"every", "gone", "later", "not-picked"};
    o.plans = {plan{{"every", "gone", "later"}, {1, 1, 2}, 2, {1}}};
    const std::filesystem::path dir = test::folder_of_this_test("schema");
    std::filesystem::create_directories(dir);
    const std::string written = (dir / "every.json").string();
    {
        judged_runs judged(o);
        std::FILE *to = std::fopen(written.c_str(), "w");
        ASSERT_NE(to, nullptr);
        json_report report(to);
        for (const run_record &r : every_result(o.platforms, o.chosen)) {
            judged.add(r);
            report.add(r);
        }
        report.finish(judged, o);
        ASSERT_EQ(std::fclose(to), 0);
    }
    std::ifstream in(written);
    const std::string original{std::istreambuf_iterator<char>(in), {}};
    child_result merged = test::report({"merge", "-f", "json", written});
    EXPECT_EQ(merged.status, 1) << merged.err;
    EXPECT_EQ(merged.err, "");
    EXPECT_EQ(merged.out, original);

    // And every member the schema describes is in what was written, with
    // a value of what it holds, in every object.
    const json report = json::parse(original);
    // Of each object, the members not null in any of its kind.
    auto members_of = [](const json &objects) {
        std::set<std::string> names;
        for (const json &object : objects)
            for (const auto &[name, value] : object.items())
                if (!value.is_null())
                    names.insert(name);
        return names;
    };
    auto described = [](const schema::object &o) {
        std::set<std::string> names;
        for (const schema::member &m : o.members)
            names.emplace(m.name);
        return names;
    };
    const json &diagnosis = report["results"][0]["diagnosis"], &platform = report["platforms"][0];
    for (const auto &[object, value] : std::vector<std::pair<const schema::object *, json>>{
             {&schema::of_result, report["results"]},
             {&schema::of_diagnosis, json::array({diagnosis})},
             {&schema::of_thread, diagnosis["threads"]},
             {&schema::of_platform, report["platforms"]},
             {&schema::of_host, json::array({platform["host"]})},
             {&schema::of_build, json::array({platform["build"]})},
             {&schema::of_plan, report["plans"]},
             {&schema::of_cancelexit, json::array({report["cancelexit"]})}})
        EXPECT_EQ(members_of(value), described(*object)) << value;
    for (const schema::member &m : schema::of_report.members)
        EXPECT_TRUE(report.contains(m.name)) << m.name;
    if (!HasFailure())
        std::filesystem::remove_all(dir);
}

// A text is written as the library dumps it, whatever byte stands wherever:
// each that must be escaped, and one that is not ASCII, at every place of
// texts longer and shorter than the eight bytes looked at at once.
TEST(schema, a_text_is_escaped_as_the_library_escapes_it) {
    std::vector<std::string> specials;
    for (int c = 0; c < 0x20; ++c)
        specials.emplace_back(1, char(c));
    for (std::string s : {"\"", "\\", "\x7f", "~", "\xc3\xa9", "\xe2\x80\xa6", "\xff", "\x80"})
        specials.push_back(s);
    for (size_t length : {0, 1, 7, 8, 9, 15, 16, 17, 40})
        for (size_t at = 0; at <= length; ++at)
            for (const std::string &special : specials) {
                std::string text;
                for (size_t i = 0; i < length; ++i)
                    text += "The host's {read}: 0123/=~"[i % 26];
                text.insert(at, special);
                std::string written = "[";
                json_text::add_text(written, text);
                EXPECT_EQ(written, "[" + json(text).dump(-1, ' ', false, json::error_handler_t::replace))
                    << "byte " << int(static_cast<unsigned char>(special[0])) << " at " << at << " of " << length;
            }
}

}  // namespace
}  // namespace cancelexit
