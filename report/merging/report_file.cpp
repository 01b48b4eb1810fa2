#include "report_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace cancelexit {
namespace {

using nlohmann::json;

// --- Fields, each checked for its type ---

// Where a value is in a report: the file, and the field ("results[3].run").
struct place {
    const std::string &file;
    std::string field;
    place at(const std::string &key) const { return {file, field.empty() ? key : field + "." + key}; }
    place at(size_t index) const { return {file, field + "[" + std::to_string(index) + "]"}; }
    [[noreturn]] void refuse(const std::string &what) const { throw bad_report(file + ": " + field + " " + what); }
};

// A member, or null when it is missing or null.
const json *member(const json &j, const char *key) {
    auto found = j.find(key);
    return found == j.end() || found->is_null() ? nullptr : &*found;
}

std::string text_of(const place &p, const json &j, const char *key) {
    const json *v = member(j, key);
    if (v && !v->is_string())
        p.at(key).refuse("is not a string");
    return v ? v->get<std::string>() : "";
}

template <typename Whole> Whole whole_of(const place &p, const json &j, const char *key, Whole otherwise, Whole least = 0) {
    const json *v = member(j, key);
    if (!v)
        return otherwise;
    bool fits = v->is_number_unsigned()  ? std::in_range<Whole>(v->get<uint64_t>()) &&
                                               std::cmp_greater_equal(v->get<uint64_t>(), least)
                : v->is_number_integer() ? std::in_range<Whole>(v->get<int64_t>()) &&
                                               std::cmp_greater_equal(v->get<int64_t>(), least)
                                         : false;
    if (!fits)
        p.at(key).refuse("is not a whole number from " + std::to_string(least) + " to " +
                         std::to_string(std::numeric_limits<Whole>::max()));
    return v->get<Whole>();
}

double number_of(const place &p, const json &j, const char *key) {
    const json *v = member(j, key);
    if (v && !v->is_number())
        p.at(key).refuse("is not a number");
    return v ? v->get<double>() : 0;
}

const json &object_at(const place &p, const json &j) {
    if (!j.is_object())
        p.refuse("is not an object");
    return j;
}

// An array member, empty when missing.
const json &array_of(const place &p, const json &j, const char *key) {
    static const json none = json::array();
    const json *v = member(j, key);
    if (v && !v->is_array())
        p.at(key).refuse("is not an array");
    return v ? *v : none;
}

std::vector<std::string> texts_of(const place &p, const json &j, const char *key) {
    std::vector<std::string> out;
    const json &list = array_of(p, j, key);
    for (size_t i = 0; i < list.size(); ++i) {
        if (!list[i].is_string())
            p.at(key).at(i).refuse("is not a string");
        out.push_back(list[i].get<std::string>());
    }
    return out;
}

int signal_number(const std::string &name) {
    for (int s = 1; s < 65; ++s)
        if (signal_name(s) == name)
            return s;
    return 0;
}

verdict verdict_named(const place &p, const std::string &name) {
    for (verdict v : all_verdicts)
        if (to_string(v) == name)
            return v;
    p.refuse("is the unknown verdict '" + name + "'");
}

// A stream as the report wrote it, its left-out middle marked, back to the
// text as it was kept, so that it is marked once when written again.
std::pair<std::string, kept> as_kept(const std::string &text, uint64_t bytes) {
    const std::string opening = "\n[... ", closing = " bytes left out ...]\n";
    for (size_t at = text.find(opening); at != std::string::npos; at = text.find(opening, at + 1)) {
        size_t digits = at + opening.size(), end = text.find_first_not_of("0123456789", digits);
        if (end == std::string::npos || end == digits || text.compare(end, closing.size(), closing) != 0)
            continue;
        std::string without = text.substr(0, at) + text.substr(end + closing.size());
        if (bytes > without.size() && std::to_string(bytes - without.size()) == text.substr(digits, end - digits))
            return {without, kept{bytes, at}};
    }
    return {text, kept{std::max<uint64_t>(bytes, text.size()), text.size()}};
}

thread_state thread_of(const place &p, const json &t) {
    object_at(p, t);
    return {whole_of<int>(p, t, "pid", 0), whole_of<int>(p, t, "tid", 0), text_of(p, t, "name"), text_of(p, t, "state"),
            text_of(p, t, "wchan"), text_of(p, t, "call")};
}

diagnosis diagnosis_of(const place &p, const json &d) {
    object_at(p, d);
    diagnosis out;
    const json &threads = array_of(p, d, "threads");
    for (size_t i = 0; i < threads.size(); ++i)
        out.threads.push_back(thread_of(p.at("threads").at(i), threads[i]));
    out.note = text_of(p, d, "note");
    out.backtrace = text_of(p, d, "backtrace");
    out.why_no_backtrace = text_of(p, d, "no_backtrace");
    return out;
}

platform platform_of(const place &p, const json &j) {
    object_at(p, j);
    platform out{text_of(p, j, "name"), texts_of(p, j, "command"), text_of(p, j, "unavailable"), {}};
    if (out.name.empty())
        p.at("name").refuse("is missing");
    out.family = text_of(p, j, "family");
    if (const json *build = member(j, "build")) {
        place b = p.at("build");
        object_at(b, *build);
        out.build.compiler = text_of(b, *build, "compiler");
        out.build.flags = text_of(b, *build, "flags");
        out.build.sysroot = text_of(b, *build, "sysroot");
    }
    identity &id = out.where;
    id.c_library = text_of(p, j, "c_library");
    id.machine = text_of(p, j, "machine");
    id.compiler = text_of(p, j, "compiler");
    id.emulator = text_of(p, j, "emulator");
    if (const json *host = member(j, "host")) {
        place h = p.at("host");
        object_at(h, *host);
        id.host_name = text_of(h, *host, "name");
        id.kernel = text_of(h, *host, "kernel");
        id.accelerator = text_of(h, *host, "accelerator");
        id.architecture = text_of(h, *host, "architecture");
    }
    id.report_version = text_of(p, j, "report_version");
    id.date = text_of(p, j, "date");
    return out;
}

// --- The file ---

struct closer {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using file = std::unique_ptr<std::FILE, closer>;

// Opened without blocking (a FIFO with no writer would block for ever),
// and only when it is a regular file of a size merge reads.
file open_report(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw bad_report(path + ": cannot be read (" + std::strerror(errno) + ")");
    struct stat st;
    std::string wrong = fstat(fd, &st) != 0               ? std::string("cannot be read (") + std::strerror(errno) + ")"
                        : S_ISDIR(st.st_mode)             ? "a directory, not a report"
                        : !S_ISREG(st.st_mode)            ? "not a regular file (merge reads report files)"
                        : uint64_t(st.st_size) > most_report_bytes ? std::string("larger than the ") + most_report_size_text +
                                                                         " a report may be"
                                                          : "";
    std::FILE *f = wrong.empty() ? fdopen(fd, "rb") : nullptr;
    if (!f) {
        close(fd);
        throw bad_report(path + ": " + (wrong.empty() ? std::string("cannot be read") : wrong));
    }
    return file(f);
}

bool blank(std::FILE *f) {
    int c;
    while ((c = std::getc(f)) == ' ' || c == '\t' || c == '\r' || c == '\n') {
    }
    if (c == EOF)
        return true;
    std::ungetc(c, f);
    return false;
}

constexpr uint64_t fnv_start = 0xcbf29ce484222325ULL, fnv_prime = 0x100000001b3ULL;

// A file's bytes as the parser reads them, hashed on the way: the same
// bytes, the same report.
class bytes_of {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char *;
    using reference = const char &;

    bytes_of() = default;  // the end
    bytes_of(std::FILE *f, uint64_t &hash) : f_(f), hash_(&hash) { next(); }
    const char &operator*() const { return c_; }
    bytes_of &operator++() {
        next();
        return *this;
    }
    bool operator==(const bytes_of &other) const { return (f_ == nullptr) == (other.f_ == nullptr); }

  private:
    void next() {
        int c = getc_unlocked(f_);
        if (c == EOF) {
            f_ = nullptr;
            return;
        }
        c_ = static_cast<char>(c);
        *hash_ = (*hash_ ^ static_cast<unsigned char>(c)) * fnv_prime;
    }
    std::FILE *f_ = nullptr;
    uint64_t *hash_ = nullptr;
    char c_ = 0;
};

// The parser's callback: each result handed on and dropped as soon as it is
// whole; nothing nested deeper than a report nests.
class streamer {
  public:
    streamer(const std::string &path, const std::function<void(const json &, size_t)> &each,
             const std::atomic<int> &stopped, report_file &into)
        : path_(path), each_(each), stopped_(stopped), into_(into) {}

    bool operator()(int depth, json::parse_event_t event, json &parsed) {
        using e = json::parse_event_t;
        if (depth > most_report_depth)
            throw bad_report(path_ + ": nested more than " + std::to_string(most_report_depth) + " levels deep");
        if (event == e::key && depth == 1)
            in_results_ = parsed.get_ref<const std::string &>() == "results";
        if (depth != 2 || !in_results_ || event == e::key || event == e::object_start || event == e::array_start)
            return true;
        if (int signal = stopped_.load())
            throw stopped_reading{signal};
        size_t index = results_++;
        if (!fault_) {
            try {
                object_at(place{path_, "results"}.at(index), parsed);
                each_(parsed, index);
            } catch (const bad_report &fault) {
                fault_ = fault.what();  // said once the file is known to be a report
            }
        }
        return false;
    }
    const std::optional<std::string> &fault() const { return fault_; }

  private:
    const std::string &path_;
    const std::function<void(const json &, size_t)> &each_;
    const std::atomic<int> &stopped_;
    report_file &into_;
    bool in_results_ = false;
    size_t results_ = 0;
    std::optional<std::string> fault_;
};

void check_format(const std::string &path, const json &report) {
    const json *head = report.is_object() ? member(report, "cancelexit") : nullptr;
    if (!head || !head->is_object() || !head->contains("report_format"))
        throw bad_report(path + ": not a cancelexit report (it has no \"cancelexit\" object with its format)");
    const json &format = (*head)["report_format"];
    if (!format.is_number_integer() || format.get<int64_t>() != json_format)
        throw bad_report(path + ": report format " + format.dump(-1, ' ', false, json::error_handler_t::replace) +
                         ", but this cancelexit reads format " + std::to_string(json_format));
    if (!member(report, "results") || !report["results"].is_array() || !member(report, "platforms") ||
        !report["platforms"].is_array())
        throw bad_report(path + ": a cancelexit report without its \"results\" or \"platforms\"");
}

}  // namespace

run_record record_of(const std::string &path, size_t index, const json &r) {
    place p = place{path, "results"}.at(index);
    object_at(p, r);
    std::string name = text_of(p, r, "scenario");
    const scenario *what = find_scenario(name);
    if (!what)
        p.at("scenario").refuse("is the unknown scenario '" + name + "'");
    run_record record{nullptr, what, whole_of<unsigned>(p, r, "run", 1, 1), {}, {}, true};
    record.verdict = {verdict_named(p.at("verdict"), text_of(p, r, "verdict")), text_of(p, r, "reason")};
    child_result &c = record.result;
    if (member(r, "status")) {
        c.status = whole_of<int>(p, r, "status", 0, std::numeric_limits<int>::min());
    } else if (std::string signal = text_of(p, r, "signal"); !signal.empty()) {
        c.how = ending::signalled;
        c.signal = signal_number(signal);
    } else if (record.verdict.what == verdict::hang) {
        c.how = ending::timed_out;
    }
    std::tie(c.out, c.out_kept) = as_kept(text_of(p, r, "stdout"), whole_of<uint64_t>(p, r, "stdout_bytes", 0));
    std::tie(c.err, c.err_kept) = as_kept(text_of(p, r, "stderr"), whole_of<uint64_t>(p, r, "stderr_bytes", 0));
    c.seconds = number_of(p, r, "seconds");
    if (const json *d = member(r, "diagnosis"))
        c.diag = diagnosis_of(p.at("diagnosis"), *d);
    return record;
}

std::string result_platform(const std::string &path, size_t index, const json &result) {
    return text_of(place{path, "results"}.at(index), result, "platform");
}

report_file read_report(const std::string &path, const std::function<void(const json &, size_t)> &each,
                        const std::atomic<int> &stopped) {
    file in = open_report(path);
    if (blank(in.get()))
        throw bad_report(path + ": empty");
    report_file out{path, {}, fnv_start};
    streamer stream(path, each, stopped, out);
    json report;
    try {
        report = json::parse(bytes_of(in.get(), out.fingerprint), bytes_of(), std::ref(stream));
    } catch (const json::exception &) {
        throw bad_report(path + ": not JSON");
    }
    if (std::ferror(in.get()))
        throw bad_report(path + ": cannot be read (" + std::strerror(errno) + ")");
    check_format(path, report);
    if (stream.fault())
        throw bad_report(*stream.fault());
    const json &platforms = report["platforms"];
    place p{path, "platforms"};
    for (size_t i = 0; i < platforms.size(); ++i) {
        out.platforms.push_back(platform_of(p.at(i), platforms[i]));
        const platform &added = out.platforms.back();
        for (size_t k = 0; k + 1 < out.platforms.size(); ++k)
            if (out.platforms[k].name == added.name)
                p.at(i).at("name").refuse("'" + added.name + "' is described twice");
    }
    return out;
}

}  // namespace cancelexit
