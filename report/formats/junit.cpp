#include "formats/output.h"

#include "formats/run_text.h"
#include "judging/judge.h"
#include "text/escape.h"

#include <pugixml.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sstream>

namespace cancelexit {
namespace {

// XML 1.0 holds no control characters but tab and line ends, and only
// valid UTF-8: anything else a host wrote is shown escaped, as in the text
// table. A value of an attribute is one line.
void set(pugi::xml_node node, const char *name, const std::string &value) {
    node.append_attribute(name) = escaped(value, "").c_str();
}

void text(pugi::xml_node node, const char *name, const std::string &value) {
    node.append_child(name).text() = escaped_lines(value).c_str();
}

// A run that failed, hung or crashed as a known finding says.
bool known_failure(verdict v, knowledge k) {
    return k == knowledge::known && (v == verdict::fail || v == verdict::hang || v == verdict::crash);
}

// A known finding is a skipped test, as pytest writes an xfail and CTest a
// WILL_FAIL test that failed: it holds the build; a new one fails it.
const char *element_of(verdict v, knowledge k) {
    switch (v) {
    case verdict::pass: return nullptr;
    case verdict::skip: return "skipped";
    case verdict::error: return "error";
    default: return known_failure(v, k) ? "skipped" : "failure";
    }
}

// Where the testcases go between the document's head and its tail.
constexpr const char *testcases_here = "cancelexit-testcases-here";

// "cancelexit.glibc-2_36-x86_64": Jenkins takes what is before a class
// name's last dot as its package, so the platform's own dots are turned.
std::string class_name(const std::string &platform) {
    std::string name = platform;
    for (char &c : name)
        if (c == '.')
            c = '_';
    return "cancelexit." + name;
}

// What the platform is, as a testsuite's properties; the empty ones left out.
std::vector<std::pair<std::string, std::string>> properties_of(const platform &p) {
    const identity &id = p.where;
    std::string command;
    for (const std::string &word : p.command)
        command += (command.empty() ? "" : " ") + word;
    std::vector<std::pair<std::string, std::string>> all = {
        {"platform", p.name},           {"command", command},       {"unavailable", p.unavailable},
        {"c_library", id.c_library},    {"machine", id.machine},    {"compiler", id.compiler},
        {"emulator", id.emulator},      {"host.name", id.host_name},
        {"host.kernel", id.kernel},     {"host.architecture", id.architecture},
        {"report_version", id.report_version}, {"date", id.date},
    };
    std::vector<std::pair<std::string, std::string>> given;
    for (auto &property : all)
        if (!property.second.empty())
            given.push_back(std::move(property));
    return given;
}

}  // namespace

// One spool for the testcases of every platform, so that neither the runs
// nor a file a platform (a merge of many machines has thousands) are kept:
// each testsuite is put together at the end from the pieces of the spool
// that are its own.
junit_report::junit_report(const std::vector<platform> &platforms) : spool_(make_spool()) {
    for (const platform &p : platforms) {
        index_of_.emplace(&p, suites_.size());
        suites_.push_back({&p, {}});
    }
}

junit_report::suite &junit_report::suite_of(const platform *p) {
    auto at = index_of_.find(p);
    if (at == index_of_.end())
        throw std::logic_error("a run of a platform the report does not have");
    return suites_[at->second];
}

namespace {

// Seconds as std::to_string writes them ("%f"), without the C library's
// formatting of a whole printf.
std::string seconds_text(double seconds) {
    char digits[400];
    auto [end, failed] = std::to_chars(digits, digits + sizeof digits, seconds, std::chars_format::fixed, 6);
    return failed == std::errc() ? std::string(digits, end) : std::to_string(seconds);
}

// Bytes that every format writes as they are: a scenario's name, a run's
// number, seconds.
bool plain(std::string_view text) {
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || c == ' ' || c == '(' || c == ')'))
            return false;
    return true;
}

constexpr const char *name_here = "cancelexit-name-here", *time_here = "cancelexit-time-here";

struct string_writer : pugi::xml_writer {
    std::string &to;
    explicit string_writer(std::string &to) : to(to) {}
    void write(const void *data, size_t size) override { to.append(static_cast<const char *>(data), size); }
};

}  // namespace

// A passing testcase of the platform as the library writes it, in three
// parts around its name and its time, made once: a run that passed then
// costs no document of its own.
junit_report::passing_parts junit_report::passing_testcase(const platform &p) {
    pugi::xml_document doc;
    pugi::xml_node testcase = doc.append_child("testcase");
    set(testcase, "classname", class_name(p.name));
    set(testcase, "name", name_here);
    set(testcase, "time", time_here);
    std::ostringstream xml;
    doc.save(xml, "    ", pugi::format_default | pugi::format_no_declaration);
    const std::string whole = xml.str();
    // The last of each: the platform's name, before them, may hold them too.
    size_t time = whole.rfind(time_here), name = whole.rfind(name_here, time);
    return {whole.substr(0, name), whole.substr(name + std::strlen(name_here), time - name - std::strlen(name_here)),
            whole.substr(time + std::strlen(time_here))};
}

void junit_report::add(const run_record &r, knowledge k) {
    suite &to = suite_of(r.where);
    const char *kind = element_of(r.judged.verdict, k);
    // A run's number and its seconds (digits, a point, a sign, or inf and
    // nan) are plain whatever they are: the scenario's name alone is looked at.
    if (!kind && plain(r.scenario->name)) {
        if (to.passing.head.empty())
            to.passing = passing_testcase(*r.where);
        size_t before = staged_.size();
        char digits[24];
        staged_.append(to.passing.head).append(r.scenario->name).append(" (run ");
        staged_.append(digits, std::to_chars(digits, digits + sizeof digits, r.run).ptr).append(")");
        staged_.append(to.passing.middle).append(seconds_text(r.result.seconds)).append(to.passing.tail);
        stage(to, staged_.size() - before);
        to.seen.add(kind, r.result.seconds);
        return;
    }
    pugi::xml_document doc;
    pugi::xml_node testcase = doc.append_child("testcase");
    set(testcase, "classname", class_name(r.where->name));
    set(testcase, "name", std::string(r.scenario->name) + " (run " + std::to_string(r.run) + ")");
    set(testcase, "time", seconds_text(r.result.seconds));
    bool known = known_failure(r.judged.verdict, k);
    if (kind) {
        const std::string line = headline(r);
        pugi::xml_node outcome = testcase.append_child(kind);
        set(outcome, "message", (known ? "known: " : "") + line);
        if (known) {
            set(outcome, "type", "known " + std::string(to_string(r.judged.verdict)));
            std::string out = marked(r.result.out, r.result.out_capture);
            text(testcase, "system-out", details_of(r, line) + (out.empty() ? "" : "stdout of the run:\n" + out));
            text(testcase, "system-err", marked(r.result.err, r.result.err_capture));
        } else {
            if (r.judged.verdict != verdict::skip) {
                set(outcome, "type", std::string(to_string(r.judged.verdict)));
                outcome.text() = escaped_lines(details_of(r, line)).c_str();
            }
            if (r.ran) {
                text(testcase, "system-out", marked(r.result.out, r.result.out_capture));
                text(testcase, "system-err", marked(r.result.err, r.result.err_capture));
            }
        }
    }
    size_t before = staged_.size();
    string_writer staging(staged_);
    doc.save(staging, "    ", pugi::format_default | pugi::format_no_declaration);
    stage(to, staged_.size() - before);
    to.seen.add(kind, r.result.seconds);
}

// The testcase of `length` bytes just staged is the suite's; the staged ones
// go to the spool once they fill a piece of it.
void junit_report::stage(suite &to, size_t length) {
    staged_of_.push_back({&to, staged_.size() - length, length});
    if (staged_.size() >= spool_piece)
        spool_staged();
}

// The staged testcases go to the spool a suite after another, in the order
// each came: where runs of many platforms end in turn, a suite gains at
// most one piece a spool piece, not one a run.
void junit_report::spool_staged() {
    std::stable_sort(staged_of_.begin(), staged_of_.end(), [](const staged &a, const staged &b) { return a.of < b.of; });
    for (const staged &s : staged_of_) {
        std::fwrite(staged_.data() + s.at, 1, s.length, spool_.get());
        std::vector<piece> &pieces = s.of->pieces;
        if (!pieces.empty() && pieces.back().at + pieces.back().length == spooled_)
            pieces.back().length += s.length;
        else
            pieces.push_back({spooled_, s.length});
        spooled_ += s.length;
    }
    staged_.clear();
    staged_of_.clear();
}

void junit_report::counts::add(const char *kind, double took) {
    ++tests;
    std::string_view k = kind ? kind : "";
    failures += k == "failure";
    errors += k == "error";
    skipped += k == "skipped";
    seconds += took;
}

void junit_report::counts::add(const counts &more) {
    tests += more.tests;
    failures += more.failures;
    errors += more.errors;
    skipped += more.skipped;
    seconds += more.seconds;
}

namespace {

// The counts of a testsuite or of them all, as attributes.
void set_counts(pugi::xml_node node, const junit_report::counts &c) {
    set(node, "tests", std::to_string(c.tests));
    set(node, "failures", std::to_string(c.failures));
    set(node, "errors", std::to_string(c.errors));
    set(node, "skipped", std::to_string(c.skipped));
    set(node, "time", std::to_string(c.seconds));
}

// The document up to where `marker` stands, its last text, and after it.
std::pair<std::string, std::string> split_at(const pugi::xml_document &doc, const char *marker, unsigned flags) {
    std::ostringstream xml;
    doc.save(xml, "  ", flags, pugi::encoding_utf8);
    std::string whole = xml.str();
    size_t at = whole.rfind(marker);  // a platform's name or identity, before it, may hold it too
    return {whole.substr(0, at), whole.substr(at + std::strlen(marker))};
}

void put(std::FILE *out, const std::string &text) { std::fwrite(text.data(), 1, text.size(), out); }

}  // namespace

bool junit_report::spooled() {
    spool_staged();
    return written_whole(spool_.get());
}

namespace {

// What --known says beyond the runs, a testcase each in a testsuite of its
// own, so that a JUnit viewer shows it: what --strict-known fails the
// report for (a known finding that is gone, a platform that did not run)
// failing; a finding that names no platform, a slip, failing with
// --strict-known, else skipped with what it names.
pugi::xml_document known_suite(const judged_runs &judged, junit_report::counts &c) {
    pugi::xml_document doc;
    const options &o = judged.given();
    if (o.known_file.empty() && !o.strict_known)
        return doc;
    known_check check = judged.check();
    std::vector<const platform *> missing = o.strict_known ? judged.missing() : std::vector<const platform *>{};
    std::vector<missing_shard> shards = o.strict_known ? judged.missing_shards() : std::vector<missing_shard>{};
    std::vector<const known_finding *> slips = slips_of(check);
    if (!o.strict_known)
        check.gone.clear();
    if (check.gone.empty() && missing.empty() && slips.empty() && shards.empty())
        return doc;
    pugi::xml_node suite = doc.append_child("testsuite");
    set(suite, "name", "known findings");
    if (!o.known_file.empty()) {
        pugi::xml_node properties = suite.append_child("properties").append_child("property");
        set(properties, "name", "file");
        set(properties, "value", o.known_file);
    }
    auto testcase = [&](const std::string &name, const char *outcome, const std::string &message, const std::string &type) {
        pugi::xml_node testcase = suite.append_child("testcase");
        set(testcase, "classname", "cancelexit.known");
        set(testcase, "name", name);
        set(testcase, "time", "0");
        pugi::xml_node problem = testcase.append_child(outcome);
        set(problem, "message", message);
        set(problem, "type", type);
        c.add(outcome, 0);
    };
    for (const unseen_finding &g : check.gone)
        testcase("gone: " + g.k->platform + " " + g.k->scenario + " " + std::string(to_string(g.k->v)), "failure",
                 "known " + std::string(to_string(g.k->v)) + " not seen in " + std::to_string(g.runs) +
                     (g.runs == 1 ? " run" : " runs") + " (" + o.known_file + ":" + std::to_string(g.k->line) +
                     (g.k->reason.empty() ? "" : ": " + g.k->reason) + ")",
                 "gone");
    for (const missing_shard &m : shards)
        testcase("not merged: " + shard_text(m), "failure",
                 "the report of shard " + std::to_string(m.shard) + " of " + std::to_string(m.of->shards) +
                     " is not among those merged",
                 "shard not merged");
    for (const platform *p : missing)
        testcase("did not run: " + p->name, "failure", p->unavailable, "not run");
    for (const known_finding *k : slips)
        testcase("names no platform: " + k->platform, o.strict_known ? "failure" : "skipped",
                 k->platform + " (" + o.known_file + ":" + std::to_string(k->line) +
                     ") is no platform of this report nor of its platforms file",
                 "no platform");
    set_counts(suite, c);
    return doc;
}

}  // namespace

bool junit_report::write(std::FILE *out, const judged_runs &judged) {
    counts all;
    for (const suite &s : suites_)
        all.add(s.seen);
    counts strict;
    pugi::xml_document strictly = known_suite(judged, strict);
    all.add(strict);
    pugi::xml_document doc;
    pugi::xml_node top = doc.append_child("testsuites");
    set(top, "name", "cancelexit");
    set_counts(top, all);
    top.append_child(pugi::node_pcdata).set_value(testcases_here);
    auto [head, tail] = split_at(doc, testcases_here, pugi::format_default);
    put(out, head);
    std::fputc('\n', out);
    bool read_back = true;
    for (const suite &s : suites_) {
        pugi::xml_document one;
        pugi::xml_node node = one.append_child("testsuite");
        set(node, "name", s.where->name);
        set_counts(node, s.seen);
        pugi::xml_node properties = node.append_child("properties");
        for (const auto &[name, value] : properties_of(*s.where)) {
            pugi::xml_node property = properties.append_child("property");
            set(property, "name", name);
            set(property, "value", value);
        }
        for (const auto &[what, rate] : rates_of(*s.where, judged)) {
            pugi::xml_node property = properties.append_child("property");
            set(property, "name", "rate." + std::string(what->name));
            set(property, "value", rate);
        }
        node.append_child(pugi::node_pcdata).set_value(testcases_here);
        auto [suite_head, suite_tail] = split_at(one, testcases_here, pugi::format_default | pugi::format_no_declaration);
        put(out, suite_head);
        std::fputc('\n', out);
        for (const piece &p : s.pieces)
            read_back = copy_part(spool_.get(), p.at, p.length, out) && read_back;
        put(out, suite_tail);
    }
    if (strictly.first_child()) {
        std::ostringstream xml;
        strictly.save(xml, "  ", pugi::format_default | pugi::format_no_declaration);
        put(out, xml.str());
    }
    put(out, tail);
    return read_back;
}

}  // namespace cancelexit
