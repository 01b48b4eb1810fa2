#include "merging/report_file.h"

// Boost.JSON's parser takes a document a piece at a time, strings in parts,
// and builds nothing: each value is handed to the reader below as it comes.
// Its library is compiled here, from its headers, as the report is linked
// statically.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace cancelexit {
namespace {

using schema::holds;
using schema::member;
using schema::object;
using schema::value;

// --- What a result's words mean ---

int signal_number(const std::string &name) {
    for (int s = 1; s < 65; ++s)
        if (signal_name(s) == name)
            return s;
    return 0;
}

std::optional<verdict> verdict_named(const std::string &name) {
    for (verdict v : all_verdicts)
        if (to_string(v) == name)
            return v;
    return std::nullopt;
}

// A stream as the report wrote it, its left-out middle marked, back to the
// text as it was kept, so that it is marked once when written again.
std::pair<std::string, capture> as_captured(std::string text, uint64_t bytes) {
    static const std::string opening = "\n[... ", closing = " bytes left out ...]\n";
    size_t first = text.size() > opening.size() + closing.size() ? text.find(opening) : std::string::npos;
    for (size_t at = first; at != std::string::npos; at = text.find(opening, at + 1)) {
        size_t digits = at + opening.size(), end = text.find_first_not_of("0123456789", digits);
        if (end == std::string::npos || end == digits || text.compare(end, closing.size(), closing) != 0)
            continue;
        std::string without = text.substr(0, at) + text.substr(end + closing.size());
        if (bytes > without.size() && std::to_string(bytes - without.size()) == text.substr(digits, end - digits))
            return {without, capture{bytes, at}};
    }
    uint64_t size = text.size();
    return {std::move(text), capture{std::max<uint64_t>(bytes, size), size}};
}

// --- The reader: the parser's handler ---

// An open object or array, and the member or element being read in it, as
// the report's schema describes them (see formats/report_schema.h).
struct frame {
    bool in_object;  // else an array
    bool skipped = false;        // of nothing merge reads, or past a fault
    const object *of = nullptr;   // an object's members
    const member *array_of = nullptr;  // an array's: the member it is the value of
    void *into = nullptr;        // where its values go (see member::open)
    const member *key = nullptr;  // in an object: the member being read
    size_t index = 0;            // in an array: the element being read
};

// Every value the parser finds comes here, in the order of the file. What
// merge reads is checked as it comes: the first fault is kept and said once
// the file is known to be a whole report (so that a file cut short is "not
// JSON", whatever it held), and everything after it is skipped.
class reader {
  public:
    static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
    static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
    static constexpr size_t max_key_size = std::numeric_limits<size_t>::max();
    static constexpr size_t max_string_size = std::numeric_limits<size_t>::max();

    reader(const std::string &path, const std::function<void(read_result &, size_t)> &each, const std::atomic<int> &stopped)
        : path_(path), each_(each), stopped_(stopped), longest_(schema::longest_name()) {}

    using error_code = boost::json::error_code;
    using string_view = boost::json::string_view;
    bool on_document_begin(error_code &) { return true; }
    bool on_document_end(error_code &) { return true; }
    bool on_object_begin(error_code &) { return open(true); }
    bool on_object_end(size_t, error_code &) { return close(); }
    bool on_array_begin(error_code &) { return open(false); }
    bool on_array_end(size_t, error_code &) { return close(); }
    bool on_key_part(string_view part, size_t, error_code &) {
        if (reading() && key_.size() <= longest_)
            key_.append(part.data(), std::min(part.size(), longest_ + 1));
        return true;
    }
    bool on_key(string_view last, size_t, error_code &e) {
        std::string_view whole(last.data(), last.size());
        if (!key_.empty()) {
            on_key_part(last, 0, e);
            whole = key_;
        }
        if (reading()) {
            // What a report writes of the others (a result's headline) is
            // made anew from them, never read back.
            const member *m = schema::member_of(*stack_.back().of, whole);
            stack_.back().key = m && m->what != holds::derived ? m : nullptr;
        }
        key_.clear();
        return true;
    }
    bool on_string_part(string_view part, size_t, error_code &) {
        if (keeps_text())
            text_.append(part.data(), part.size());
        return true;
    }
    bool on_string(string_view last, size_t, error_code &e) {
        on_string_part(last, 0, e);
        leaf({value::text, 0, 0, 0, text_});
        text_.clear();
        return true;
    }
    bool on_number_part(string_view part, error_code &) {
        if (reading() && digits_.size() <= 64)
            digits_.append(part.data(), std::min<size_t>(part.size(), 65));
        return true;
    }
    bool on_int64(int64_t v, string_view last, error_code &e) { return number({value::integer, v, 0, 0, {}}, last, e); }
    bool on_uint64(uint64_t v, string_view last, error_code &e) { return number({value::natural, 0, v, 0, {}}, last, e); }
    bool on_double(double v, string_view last, error_code &e) {
        // Boost's own conversion may be a bit off; the standard library's
        // gives the double nearest to what was written.
        on_number_part(last, e);
        double exact = v;
        if (digits_.size() <= 64)
            std::from_chars(digits_.data(), digits_.data() + digits_.size(), exact);
        leaf({value::real, 0, 0, exact, digits_});
        digits_.clear();
        return true;
    }
    bool on_bool(bool v, error_code &) {
        leaf({value::boolean, v, 0, 0, v ? "true" : "false"});
        return true;
    }
    bool on_null(error_code &) {
        leaf({value::null, 0, 0, 0, "null"});
        return true;
    }
    bool on_comment_part(string_view, error_code &) { return true; }
    bool on_comment(string_view, error_code &) { return true; }

    // Once the whole file has been parsed: the report, or why it is none.
    report_file finish() {
        if (!root_object_ || !format_seen_)
            throw bad_report(path_ + ": not a cancelexit report (it has no \"cancelexit\" object with its format)");
        if (!format_right_)
            throw bad_report(path_ + ": report format " + format_text_ + ", but this cancelexit reads format " +
                             std::to_string(json_format));
        for (const member &m : schema::of_report.members)
            if (m.required && m.what == holds::objects && std::find(seen_.begin(), seen_.end(), &m) == seen_.end())
                throw bad_report(path_ + ": a cancelexit report without its \"results\" or \"platforms\"");
        if (fault_)
            throw bad_report(*fault_);
        report_file &out = read_.file;
        out.fingerprint = (fingerprint() << results_print_.value() << platforms_print_.value()).value();
        out.path = path_;
        return std::move(out);
    }

  private:
    // Whether what the innermost container holds is read: not past a
    // fault, except for what tells whether the file is a report.
    bool reading(const frame &f) const {
        return !f.skipped && (!fault_ || f.of == &schema::of_report || f.of == &schema::of_cancelexit);
    }
    bool reading() const { return !stack_.empty() && reading(stack_.back()); }

    bool keeps_text() const {
        if (!reading())
            return false;
        const frame &f = stack_.back();
        return f.in_object ? f.key != nullptr : f.array_of->what == holds::words;
    }

    bool number(value v, string_view last, error_code &e) {
        on_number_part(last, e);
        v.written = digits_;
        leaf(v);
        digits_.clear();
        return true;
    }

    // "results[3].diagnosis.threads[0].pid": where the value being read is.
    std::string place() const {
        std::string at;
        for (const frame &f : stack_) {
            if (!f.in_object)
                at += "[" + std::to_string(f.index) + "]";
            else if (f.key)
                at += (at.empty() ? "" : ".") + std::string(f.key->name);
        }
        return at;
    }
    void refuse(const std::string &what) {
        if (!fault_)
            fault_ = path_ + ": " + place() + " " + what;
    }
    void refuse_at(std::string_view member, const std::string &what) {
        if (!fault_)
            fault_ = path_ + ": " + place() + "." + std::string(member) + " " + what;
    }

    // --- Containers ---

    bool open(bool object) {
        if (stack_.size() >= size_t(most_report_depth))
            throw bad_report(path_ + ": nested more than " + std::to_string(most_report_depth) + " levels deep");
        if (stack_.empty()) {
            root_object_ = object;
            stack_.push_back(object ? frame{true, false, &schema::of_report, nullptr, &read_} : frame{false, true});
        } else {
            stack_.push_back(inner(object));
        }
        return true;
    }

    // The container opened here, as merge reads it.
    frame inner(bool object) {
        frame &outer = stack_.back();
        const frame skipped{object, true};
        if (!reading(outer))
            return skipped;
        if (!outer.in_object) {  // an element of an array
            const member &m = *outer.array_of;
            if (m.what == holds::objects && object)
                return {true, false, m.inner, nullptr, m.open(outer.into)};
            refuse(schema::not_an_element(m));
            return skipped;
        }
        if (!outer.key)
            return skipped;
        const member &m = *outer.key;
        if (outer.of == &schema::of_cancelexit) {  // its report_format, which is a number
            format_seen_ = true;
            format_text_ = object ? "{...}" : "[...]";
            return skipped;
        }
        if (m.what == holds::object && object)
            return {true, false, m.inner, nullptr, m.open(outer.into)};
        bool array = m.what == holds::words || m.what == holds::wholes || m.what == holds::objects;
        if (array && !object) {
            seen_.push_back(&m);
            return {false, false, nullptr, &m, m.what == holds::objects ? outer.into : m.open(outer.into)};
        }
        // The report's own members of another kind are taken as missing.
        if (!m.required)
            refuse(schema::not_what_it_holds(m));
        return skipped;
    }

    bool close() {
        const frame done = stack_.back();
        bool read = reading(done);
        stack_.pop_back();
        if (read && done.in_object)
            switch (done.of->ends) {
            case object::ending::result: finish_result(*static_cast<schema::result_read *>(done.into)); break;
            case object::ending::platform: finish_platform(*static_cast<platform *>(done.into)); break;
            case object::ending::plan: finish_plan(*static_cast<plan *>(done.into)); break;
            case object::ending::none: break;
            }
        next_element();
        return true;
    }
    void next_element() {
        if (!stack_.empty() && !stack_.back().in_object)
            ++stack_.back().index;
    }

    // --- Values ---

    void leaf(const value &v) {
        if (reading()) {
            frame &f = stack_.back();
            f.in_object ? member_leaf(f, v) : element_leaf(f, v);
        }
        next_element();
    }

    void member_leaf(const frame &f, const value &v) {
        if (!f.key)
            return;
        const member &m = *f.key;
        if (f.of == &schema::of_cancelexit)
            return format_leaf(v);
        switch (m.what) {
        case holds::text: case holds::whole: case holds::real: case holds::boolean:
            if (!m.take(f.into, v))
                refuse(schema::not_what_it_holds(m));
            break;
        case holds::derived: break;
        case holds::words: case holds::wholes: case holds::object: case holds::objects:
            // An older report's null stands for none; the report's own
            // members of another kind are taken as missing.
            if (!(v.kind == value::null && m.null_taken) && !m.required)
                refuse(schema::not_what_it_holds(m));
            break;
        }
    }

    void element_leaf(const frame &f, const value &v) {
        const member &m = *f.array_of;
        if (m.what == holds::objects || !m.take(f.into, v))
            refuse(schema::not_an_element(m));
    }

    // The layout's version: this reader's own, or a report it cannot read.
    void format_leaf(const value &v) {
        format_seen_ = true;
        format_right_ = v.kind == value::integer && v.integer_value == json_format;
        format_text_ = v.kind == value::text ? nlohmann::json(std::string(v.written))
                                                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                             : std::string(v.written);
    }

    // --- Whole results, platforms and plans ---

    void finish_result(schema::result_read &read) {
        run_record &r = read.read.record;
        child_result &c = r.result;
        r.scenario = find_scenario(read.scenario);
        if (!r.scenario)
            return refuse_at("scenario", "is the unknown scenario '" + read.scenario + "'");
        std::optional<verdict> v = verdict_named(read.verdict);
        if (!v)
            return refuse_at("verdict", "is the unknown verdict '" + read.verdict + "'");
        r.judged.verdict = *v;
        if (read.has_status) {
            c.how = ending::exited;
        } else if (!read.signal.empty()) {
            c.how = ending::signalled;
            c.signal = signal_number(read.signal);
        } else if (r.judged.verdict == verdict::hang) {
            c.how = ending::timed_out;
        }
        fingerprint of_result;
        schema::print_object(of_result, schema::of_result, &read);
        results_print_ << of_result.value();
        std::tie(c.out, c.out_capture) = as_captured(std::move(read.out), read.out_bytes);
        std::tie(c.err, c.err_capture) = as_captured(std::move(read.err), read.err_bytes);
        if (int signal = stopped_.load())
            throw stopped_reading{signal};
        try {
            each_(read.read, stack_.back().index);
        } catch (const bad_report &fault) {
            if (!fault_)
                fault_ = fault.what();
        }
    }

    void finish_platform(platform &p) {
        p.read_back = true;
        if (p.kind.empty())
            p.kind = "host";  // as a report written before kinds were said
        if (p.name.empty())
            return refuse_at("name", "is missing");
        const std::vector<platform> &platforms = read_.file.platforms;
        for (size_t i = 0; i + 1 < platforms.size(); ++i)
            if (platforms[i].name == p.name)
                return refuse_at("name", "'" + p.name + "' is described twice");
        fingerprint of_platform;
        schema::print_object(of_platform, schema::of_platform, &p);
        platforms_print_ << of_platform.value();
    }

    // A plan whose every platform has its shard, each within the plan's,
    // as are the shards it reports.
    void finish_plan(plan &p) {
        if (p.shard_of.size() != p.platforms.size())
            return refuse_at("shard", "does not give the shard of each of the plan's platforms");
        for (unsigned k : p.shard_of)
            if (k > p.shards)
                return refuse_at("shard", "names a shard past the plan's " + std::to_string(p.shards));
        for (unsigned k : p.reported)
            if (k > p.shards)
                return refuse_at("reported", "names a shard past the plan's " + std::to_string(p.shards));
        std::sort(p.reported.begin(), p.reported.end());
        p.reported.erase(std::unique(p.reported.begin(), p.reported.end()), p.reported.end());
    }

    const std::string &path_;
    const std::function<void(read_result &, size_t)> &each_;
    const std::atomic<int> &stopped_;
    const size_t longest_;  // of the members' names: a longer key is none of them
    std::vector<frame> stack_;
    std::string key_, text_, digits_;  // the parts of the key, text or number being read
    schema::report_read read_;
    std::vector<const member *> seen_;  // the arrays that were arrays
    fingerprint results_print_, platforms_print_;
    std::optional<std::string> fault_;
    bool root_object_ = false;
    bool format_seen_ = false, format_right_ = false;
    std::string format_text_;
};

// --- The file ---

struct descriptor {
    int fd;
    ~descriptor() { close(fd); }
};

// Opened without blocking (a FIFO with no writer would block for ever),
// and only when it is a regular file of a size merge reads.
int open_report(const std::string &path) {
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
    if (!wrong.empty()) {
        close(fd);
        throw bad_report(path + ": " + wrong);
    }
    return fd;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The next piece of the file; empty at its end.
std::string_view next_piece(int fd, char *into, size_t size, const std::string &path, const std::atomic<int> &stopped) {
    for (;;) {
        ssize_t n = read(fd, into, size);
        if (int signal = stopped.load())
            throw stopped_reading{signal};
        if (n >= 0)
            return {into, size_t(n)};
        if (errno != EINTR)
            throw bad_report(path + ": cannot be read (" + std::strerror(errno) + ")");
    }
}

// The report read from `fd`, counting what was read into `read_so_far`.
report_file parse_opened(int fd, const std::string &path, const std::function<void(read_result &, size_t)> &each,
                         const std::atomic<int> &stopped, uint64_t &read_so_far) {
    boost::json::parse_options options;
    options.max_depth = most_report_depth + 1;  // the reader says so first, in its own words
    boost::json::basic_parser<reader> parser(options, path, each, stopped);
    char buffer[1 << 16];
    bool started = false;
    auto not_json = [&] { return bad_report(path + ": not JSON"); };
    for (std::string_view piece; !(piece = next_piece(fd, buffer, sizeof buffer, path, stopped)).empty();) {
        read_so_far += piece.size();
        if (read_so_far > most_report_bytes)
            throw bad_report(path + ": larger than the " + most_report_size_text + " a report may be");
        if (!started) {
            while (!piece.empty() && blank(piece.front()))
                piece.remove_prefix(1);
            started = !piece.empty();
            if (!started)
                continue;
        }
        boost::json::error_code e;
        size_t used = parser.write_some(true, piece.data(), piece.size(), e);
        if (e)
            throw not_json();
        if (used < piece.size())  // more than one document
            throw not_json();
    }
    if (!started)
        throw bad_report(path + ": empty");
    boost::json::error_code e;
    parser.write_some(false, nullptr, 0, e);
    if (e)
        throw not_json();
    return parser.handler().finish();
}

// Whether the file was written to since it was opened. (Not its change
// time: another file renamed over it changes that, and it is still read
// whole as it was.)
bool written_since(int fd, const struct stat &opened) {
    struct stat now;
    return fstat(fd, &now) != 0 || now.st_size != opened.st_size || now.st_mtim.tv_sec != opened.st_mtim.tv_sec ||
           now.st_mtim.tv_nsec != opened.st_mtim.tv_nsec;
}

// Whatever was found wrong in it, a file written to while it was read is
// said to have changed.
report_file parse_report(const std::string &path, const std::function<void(read_result &, size_t)> &each,
                         const std::atomic<int> &stopped) {
    descriptor file{open_report(path)};
    struct stat opened;
    fstat(file.fd, &opened);
    uint64_t read_so_far = 0;
    auto changed = [&] { return bad_report(path + " changed while it was read"); };
    report_file out;
    try {
        out = parse_opened(file.fd, path, each, stopped, read_so_far);
    } catch (const bad_report &) {
        if (written_since(file.fd, opened))
            throw changed();
        throw;
    }
    if (written_since(file.fd, opened) || read_so_far != uint64_t(opened.st_size))
        throw changed();
    return out;
}

}  // namespace

report_file read_report(const std::string &path, const std::function<void(read_result &, size_t)> &each,
                        const std::atomic<int> &stopped) {
    try {
        return parse_report(path, each, stopped);
    } catch (const std::bad_alloc &) {
        throw std::runtime_error(path + ": memory ran out while it was read");
    }
}

}  // namespace cancelexit
