#include "output.h"

#include "escape.h"

#include <pugixml.hpp>
#include <cerrno>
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

const char *element_of(verdict v) {
    switch (v) {
    case verdict::pass: return nullptr;
    case verdict::skip: return "skipped";
    case verdict::error: return "error";
    default: return "failure";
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

// One spool a platform, so that each testsuite is whole without keeping the
// runs in memory.
junit_report::junit_report(const std::vector<platform> &platforms) {
    for (const platform &p : platforms) {
        suites_.push_back({&p, make_spool()});
    }
}

junit_report::suite &junit_report::suite_of(const platform *p) {
    for (suite &s : suites_)
        if (s.where == p)
            return s;
    throw std::logic_error("a run of a platform the report does not have");
}

void junit_report::add(const run_record &r) {
    pugi::xml_document doc;
    pugi::xml_node testcase = doc.append_child("testcase");
    set(testcase, "classname", class_name(r.where->name));
    set(testcase, "name", std::string(r.what->name) + " (run " + std::to_string(r.run) + ")");
    set(testcase, "time", std::to_string(r.result.seconds));
    if (const char *kind = element_of(r.verdict.what)) {
        pugi::xml_node outcome = testcase.append_child(kind);
        set(outcome, "message", headline(r));
        if (r.verdict.what != verdict::skip) {
            set(outcome, "type", std::string(to_string(r.verdict.what)));
            outcome.text() = escaped_lines(details_of(r)).c_str();
        }
        if (r.ran) {
            text(testcase, "system-out", marked(r.result.out, r.result.out_kept));
            text(testcase, "system-err", marked(r.result.err, r.result.err_kept));
        }
    }
    std::ostringstream xml;
    doc.save(xml, "    ", pugi::format_default | pugi::format_no_declaration);
    std::string s = xml.str();
    suite &to = suite_of(r.where);
    std::fwrite(s.data(), 1, s.size(), to.spool.get());
    to.counts[static_cast<size_t>(r.verdict.what)]++;
    to.seconds += r.result.seconds;
}

namespace {

// The counts of a testsuite or of them all, as attributes.
void set_counts(pugi::xml_node node, const verdict_counts &counts, double seconds) {
    auto count = [&](verdict v) { return counts[static_cast<size_t>(v)]; };
    uint64_t tests = 0;
    for (verdict v : all_verdicts)
        tests += count(v);
    set(node, "tests", std::to_string(tests));
    set(node, "failures", std::to_string(count(verdict::fail) + count(verdict::hang) + count(verdict::crash)));
    set(node, "errors", std::to_string(count(verdict::error)));
    set(node, "skipped", std::to_string(count(verdict::skip)));
    set(node, "time", std::to_string(seconds));
}

// The document up to where `marker` stands, and after it.
std::pair<std::string, std::string> split_at(const pugi::xml_document &doc, const char *marker, unsigned flags) {
    std::ostringstream xml;
    doc.save(xml, "  ", flags, pugi::encoding_utf8);
    std::string whole = xml.str();
    size_t at = whole.find(marker);
    return {whole.substr(0, at), whole.substr(at + std::strlen(marker))};
}

void put(std::FILE *out, const std::string &text) { std::fwrite(text.data(), 1, text.size(), out); }

}  // namespace

bool junit_report::spooled() const {
    for (const suite &s : suites_)
        if (!written_whole(s.spool.get()))
            return false;
    return true;
}

bool junit_report::write(std::FILE *out, const tally &t) {
    double seconds = 0;
    for (const suite &s : suites_)
        seconds += s.seconds;
    pugi::xml_document doc;
    pugi::xml_node all = doc.append_child("testsuites");
    set(all, "name", "cancelexit");
    set_counts(all, t.summary(), seconds);
    all.append_child(pugi::node_pcdata).set_value(testcases_here);
    auto [head, tail] = split_at(doc, testcases_here, pugi::format_default);
    put(out, head);
    std::fputc('\n', out);
    bool read_back = true;
    for (const suite &s : suites_) {
        pugi::xml_document one;
        pugi::xml_node node = one.append_child("testsuite");
        set(node, "name", s.where->name);
        set_counts(node, s.counts, s.seconds);
        pugi::xml_node properties = node.append_child("properties");
        for (const auto &[name, value] : properties_of(*s.where)) {
            pugi::xml_node property = properties.append_child("property");
            set(property, "name", name);
            set(property, "value", value);
        }
        for (const auto &[what, rate] : rates_of(*s.where, t)) {
            pugi::xml_node property = properties.append_child("property");
            set(property, "name", "rate." + std::string(what->name));
            set(property, "value", rate);
        }
        node.append_child(pugi::node_pcdata).set_value(testcases_here);
        auto [suite_head, suite_tail] = split_at(one, testcases_here, pugi::format_default | pugi::format_no_declaration);
        put(out, suite_head);
        std::fputc('\n', out);
        read_back = copy_whole(s.spool.get(), out) && read_back;
        put(out, suite_tail);
    }
    put(out, tail);
    return read_back;
}

}  // namespace cancelexit
