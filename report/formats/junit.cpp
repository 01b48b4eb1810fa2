#include "output.h"

#include <pugixml.hpp>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace cancelexit {
namespace {

// XML 1.0 holds no control characters but tab and line ends, and only UTF-8
// here: anything else a host wrote is shown escaped, as in the text table.
std::string xml_text(std::string_view bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size();) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool whole = length > 0 && i + length <= bytes.size();
        for (size_t k = 1; whole && k < length; ++k)
            whole = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 2;
        if (length == 1 && (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') && c != 0x7f) {
            out += static_cast<char>(c);
        } else if (length > 1 && whole) {
            out.append(bytes.substr(i, length));
            i += length;
            continue;
        } else {
            out += hex_escaped(c);
        }
        ++i;
    }
    return out;
}

void set(pugi::xml_node node, const char *name, const std::string &value) {
    node.append_attribute(name) = xml_text(value).c_str();
}

void text(pugi::xml_node node, const char *name, const std::string &value) {
    node.append_child(name).text() = xml_text(value).c_str();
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

}  // namespace

junit_report::junit_report(std::FILE *to) : to_(to) {}

void junit_report::add(const run_record &r) {
    pugi::xml_document doc;
    pugi::xml_node testcase = doc.append_child("testcase");
    set(testcase, "classname", r.where->name);
    set(testcase, "name", std::string(r.what->name) + " (run " + std::to_string(r.run) + ")");
    set(testcase, "time", std::to_string(r.result.seconds));
    if (const char *kind = element_of(r.verdict.what)) {
        pugi::xml_node outcome = testcase.append_child(kind);
        set(outcome, "message", r.verdict.reason);
        if (r.verdict.what != verdict::skip) {
            set(outcome, "type", std::string(to_string(r.verdict.what)));
            outcome.text() = xml_text(details_of(r)).c_str();
        }
        if (r.ran) {
            text(testcase, "system-out", marked(r.result.out, r.result.out_kept));
            text(testcase, "system-err", marked(r.result.err, r.result.err_kept));
        }
    }
    std::ostringstream xml;
    doc.save(xml, "  ", pugi::format_default | pugi::format_no_declaration);
    std::string s = xml.str();
    std::fwrite(s.data(), 1, s.size(), to_);
    seconds_ += r.result.seconds;
}

bool junit_report::write(std::FILE *out, const tally &t) {
    auto count = [&](verdict v) { return t.summary()[static_cast<size_t>(v)]; };
    uint64_t tests = 0;
    for (verdict v : all_verdicts)
        tests += count(v);
    pugi::xml_document doc;
    pugi::xml_node node = doc;
    for (const char *level : {"testsuites", "testsuite"}) {
        node = node.append_child(level);
        set(node, "name", "cancelexit");
        set(node, "tests", std::to_string(tests));
        set(node, "failures", std::to_string(count(verdict::fail) + count(verdict::hang) + count(verdict::crash)));
        set(node, "errors", std::to_string(count(verdict::error)));
        set(node, "skipped", std::to_string(count(verdict::skip)));
        set(node, "time", std::to_string(seconds_));
    }
    node.append_child(pugi::node_pcdata).set_value(testcases_here);
    std::ostringstream xml;
    doc.save(xml, "  ", pugi::format_default, pugi::encoding_utf8);
    std::string whole = xml.str();
    size_t at = whole.find(testcases_here);
    std::string head = whole.substr(0, at), tail = whole.substr(at + std::strlen(testcases_here));
    std::fwrite(head.data(), 1, head.size(), out);
    std::fputc('\n', out);
    std::rewind(to_);
    char chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, to_)) > 0;)
        std::fwrite(chunk, 1, n, out);
    std::fwrite(tail.data(), 1, tail.size(), out);
    return !std::ferror(to_);
}

}  // namespace cancelexit
