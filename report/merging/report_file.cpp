#include "report_file.h"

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

// --- Where a value is in a report, and what merge reads there ---

// The containers merge reads; anything else is skipped.
enum class in {
    top, results, result, diagnosis, threads, thread, platforms, platform, words, wholes, host, build, cancelexit,
    plans, plan, skipped
};

// The members merge reads.
enum class field {
    none,
    results, platforms, cancelexit, report_format, given_platforms,
    platform, scenario, run, verdict, reason, status, signal, out, err, out_bytes, err_bytes, seconds, diagnosis,
    threads, note, backtrace, no_backtrace, pid, tid, name, state, wchan, call,
    command, loaded_command, unavailable, family, kind, c_library, machine, compiler, emulator, report_version, date, directory,
    host, build, kernel, architecture, accelerator, id, flags, sysroot, booted_by, planned,
    plans, plan_platforms, shard, shards, reported,
};

struct member_name {
    in where;
    std::string_view name;
    field f;
};

constexpr member_name members[] = {
    {in::top, "results", field::results}, {in::top, "platforms", field::platforms},
    {in::top, "cancelexit", field::cancelexit}, {in::cancelexit, "report_format", field::report_format},
    {in::top, "given_platforms", field::given_platforms},
    {in::result, "platform", field::platform}, {in::result, "scenario", field::scenario}, {in::result, "run", field::run},
    {in::result, "verdict", field::verdict}, {in::result, "reason", field::reason}, {in::result, "status", field::status},
    {in::result, "signal", field::signal}, {in::result, "stdout", field::out}, {in::result, "stderr", field::err},
    {in::result, "stdout_bytes", field::out_bytes}, {in::result, "stderr_bytes", field::err_bytes},
    {in::result, "seconds", field::seconds}, {in::result, "diagnosis", field::diagnosis},
    {in::diagnosis, "threads", field::threads}, {in::diagnosis, "note", field::note},
    {in::diagnosis, "backtrace", field::backtrace}, {in::diagnosis, "no_backtrace", field::no_backtrace},
    {in::thread, "pid", field::pid}, {in::thread, "tid", field::tid}, {in::thread, "name", field::name},
    {in::thread, "state", field::state}, {in::thread, "wchan", field::wchan}, {in::thread, "call", field::call},
    {in::platform, "name", field::name}, {in::platform, "command", field::command},
    {in::platform, "loaded_command", field::loaded_command}, {in::platform, "unavailable", field::unavailable},
    {in::platform, "family", field::family}, {in::platform, "kind", field::kind},
    {in::platform, "c_library", field::c_library},
    {in::platform, "machine", field::machine}, {in::platform, "compiler", field::compiler},
    {in::platform, "emulator", field::emulator}, {in::platform, "report_version", field::report_version},
    {in::platform, "date", field::date}, {in::platform, "directory", field::directory},
    {in::platform, "host", field::host}, {in::platform, "build", field::build},
    {in::host, "name", field::name}, {in::host, "kernel", field::kernel}, {in::host, "architecture", field::architecture},
    {in::host, "accelerator", field::accelerator}, {in::host, "id", field::id},
    {in::build, "compiler", field::compiler}, {in::build, "flags", field::flags}, {in::build, "sysroot", field::sysroot},
    {in::platform, "booted_by", field::booted_by}, {in::platform, "planned", field::planned},
    {in::top, "plans", field::plans}, {in::plan, "platforms", field::plan_platforms}, {in::plan, "shard", field::shard},
    {in::plan, "shards", field::shards}, {in::plan, "reported", field::reported},
};
constexpr size_t longest_member = 16;

// The members by their container and name, in a table hashed by the
// name's length and ends: every key of every result is looked up.
class member_table {
  public:
    constexpr member_table() {
        for (const member_name &m : members) {
            size_t at = slot(m.where, m.name);
            while (of_[at])
                at = (at + 1) % size;
            of_[at] = &m;
        }
    }
    const member_name *find(in where, std::string_view key) const {
        for (size_t at = slot(where, key); of_[at]; at = (at + 1) % size)
            if (of_[at]->where == where && of_[at]->name == key)
                return of_[at];
        return nullptr;
    }

  private:
    static constexpr size_t size = 256;
    static constexpr size_t slot(in where, std::string_view name) {
        return (static_cast<size_t>(where) * 131 + name.size() * 17 + static_cast<unsigned char>(name.front()) * 7 +
                static_cast<unsigned char>(name.back())) %
               size;
    }
    const member_name *of_[size] = {};
};
constexpr member_table member_lookup;

const member_name *member_named(in where, std::string_view key) {
    return key.empty() ? nullptr : member_lookup.find(where, key);
}

// An open object or array, and the member or element being read in it.
struct frame {
    in what;
    bool object;
    field key = field::none;
    std::string_view key_name;  // the member's name, for messages
    size_t index = 0;
    std::vector<std::string> *words = nullptr;  // where an array of words goes
    std::vector<unsigned> *wholes = nullptr;    // where an array of whole numbers goes
};

// A value as it came: null, true or false, a number (with its text), a text.
struct value {
    enum kind { null, boolean, integer, natural, real, text } kind;
    int64_t integer_value = 0;
    uint64_t natural_value = 0;
    double real_value = 0;
    std::string_view written;  // a text's bytes, a number's digits
};

// --- Fingerprints: what a report holds, however it is written ---

class fingerprint {
  public:
    fingerprint &operator<<(uint64_t v) {
        h_ = (h_ ^ v) * 0x9e3779b97f4a7c15ULL;
        h_ ^= h_ >> 29;
        return *this;
    }
    fingerprint &operator<<(std::string_view text) { return *this << std::hash<std::string_view>{}(text) << text.size(); }
    fingerprint &operator<<(const std::vector<std::string> &words) {
        *this << words.size();
        for (const std::string &w : words)
            *this << w;
        return *this;
    }
    uint64_t value() const { return h_; }

  private:
    uint64_t h_ = 0xcbf29ce484222325ULL;
};

uint64_t fingerprint_of(const read_result &r) {
    const child_result &c = r.record.result;
    fingerprint f;
    f << r.platform << r.record.what->name << r.record.run << static_cast<uint64_t>(r.record.verdict.what)
      << r.record.verdict.reason << static_cast<uint64_t>(c.how) << static_cast<uint64_t>(c.status)
      << static_cast<uint64_t>(c.signal) << c.out << c.out_kept.bytes << c.err << c.err_kept.bytes
      // in nanoseconds, as the report measured them: the same number
      // written with more digits is the same
      << static_cast<uint64_t>(std::llround(c.seconds * 1e9));
    f << c.diag.note << c.diag.backtrace << c.diag.why_no_backtrace << c.diag.threads.size();
    for (const thread_state &t : c.diag.threads)
        f << static_cast<uint64_t>(t.pid) << static_cast<uint64_t>(t.tid) << t.name << t.state << t.wchan << t.call;
    return f.value();
}

uint64_t fingerprint_of(const platform &p) {
    const identity &id = p.where;
    fingerprint f;
    f << p.name << p.command << p.unavailable << p.family << p.kind << p.booted_by << p.build.compiler << p.build.flags << p.build.sysroot
      << id.c_library << id.machine << id.compiler << id.emulator << id.host_name << id.kernel << id.architecture
      << id.accelerator << id.machine_id << id.report_version << id.date << p.directory << p.loaded_command;
    return f.value();
}

// --- What a result's fields mean ---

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
std::pair<std::string, kept> as_kept(std::string text, uint64_t bytes) {
    static const std::string opening = "\n[... ", closing = " bytes left out ...]\n";
    size_t first = text.size() > opening.size() + closing.size() ? text.find(opening) : std::string::npos;
    for (size_t at = first; at != std::string::npos; at = text.find(opening, at + 1)) {
        size_t digits = at + opening.size(), end = text.find_first_not_of("0123456789", digits);
        if (end == std::string::npos || end == digits || text.compare(end, closing.size(), closing) != 0)
            continue;
        std::string without = text.substr(0, at) + text.substr(end + closing.size());
        if (bytes > without.size() && std::to_string(bytes - without.size()) == text.substr(digits, end - digits))
            return {without, kept{bytes, at}};
    }
    uint64_t size = text.size();
    return {std::move(text), kept{std::max<uint64_t>(bytes, size), size}};
}

// What a result says before it is a run: the words merge looks up.
struct result_words {
    std::string scenario, verdict, signal, out, err;
    uint64_t out_bytes = 0, err_bytes = 0;
    bool has_status = false;
};

// --- The reader: the parser's handler ---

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
        : path_(path), each_(each), stopped_(stopped) {}

    using error_code = boost::json::error_code;
    using string_view = boost::json::string_view;
    bool on_document_begin(error_code &) { return true; }
    bool on_document_end(error_code &) { return true; }
    bool on_object_begin(error_code &) { return open(true); }
    bool on_object_end(size_t, error_code &) { return close(); }
    bool on_array_begin(error_code &) { return open(false); }
    bool on_array_end(size_t, error_code &) { return close(); }
    bool on_key_part(string_view part, size_t, error_code &) {
        if (context() != in::skipped && key_.size() <= longest_member)
            key_.append(part.data(), std::min(part.size(), longest_member + 1));
        return true;
    }
    bool on_key(string_view last, size_t, error_code &e) {
        std::string_view whole(last.data(), last.size());
        if (!key_.empty()) {
            on_key_part(last, 0, e);
            whole = key_;
        }
        if (context() != in::skipped) {
            const member_name *m = member_named(stack_.back().what, whole);
            stack_.back().key = m ? m->f : field::none;
            stack_.back().key_name = m ? m->name : std::string_view();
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
        if (context() != in::skipped && digits_.size() <= 64)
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
        if (!results_seen_ || !platforms_seen_)
            throw bad_report(path_ + ": a cancelexit report without its \"results\" or \"platforms\"");
        if (fault_)
            throw bad_report(*fault_);
        out_.fingerprint = (fingerprint() << results_print_.value() << platforms_print_.value()).value();
        out_.path = path_;
        return std::move(out_);
    }

  private:
    // The container values are being read in, as merge reads it: skipped
    // past a fault, except for what tells whether the file is a report.
    in context() const {
        if (stack_.empty())
            return in::skipped;
        in c = stack_.back().what;
        return fault_ && c != in::top && c != in::cancelexit ? in::skipped : c;
    }
    field key() const { return stack_.back().key; }

    bool keeps_text() const {
        switch (context()) {
        case in::words: return true;
        case in::result: case in::diagnosis: case in::thread: case in::platform: case in::host: case in::build:
        case in::cancelexit: return key() != field::none;
        default: return false;
        }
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
            if (!f.object)
                at += "[" + std::to_string(f.index) + "]";
            else if (!f.key_name.empty())
                at += (at.empty() ? "" : ".") + std::string(f.key_name);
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

    // What the member being read should have been.
    void wrong_kind() {
        switch (key()) {
        case field::run: return refuse(whole_range<unsigned>(1));
        case field::status: return refuse(whole_range<int>(std::numeric_limits<int>::min()));
        case field::out_bytes: case field::err_bytes: return refuse(whole_range<uint64_t>(0));
        case field::pid: case field::tid: return refuse(whole_range<int>(0));
        case field::seconds: return refuse("is not a number");
        case field::threads: case field::command: case field::loaded_command: case field::given_platforms:
        case field::booted_by: case field::plans: case field::plan_platforms: case field::shard: case field::reported:
            return refuse("is not an array");
        case field::shards: return refuse(whole_range<unsigned>(1));
        case field::diagnosis: case field::host: case field::build: return refuse("is not an object");
        default: return refuse("is not a string");
        }
    }
    template <typename Whole> static std::string whole_range(Whole least) {
        return "is not a whole number from " + std::to_string(least) + " to " +
               std::to_string(std::numeric_limits<Whole>::max());
    }

    // The text into `to`; "" for null.
    void take_text(std::string &to, const value &v) {
        if (v.kind == value::text)
            return void(to.assign(v.written.data(), v.written.size()));
        to.clear();
        if (v.kind != value::null)
            wrong_kind();
    }
    template <typename Whole> Whole whole(const value &v, Whole otherwise, Whole least) {
        if (v.kind == value::null)
            return otherwise;
        bool fits = v.kind == value::natural   ? std::in_range<Whole>(v.natural_value) && std::cmp_greater_equal(v.natural_value, least)
                    : v.kind == value::integer ? std::in_range<Whole>(v.integer_value) && std::cmp_greater_equal(v.integer_value, least)
                                               : false;
        if (!fits) {
            wrong_kind();
            return otherwise;
        }
        return v.kind == value::natural ? static_cast<Whole>(v.natural_value) : static_cast<Whole>(v.integer_value);
    }
    double real(const value &v) {
        switch (v.kind) {
        case value::null: return 0;
        case value::integer: return static_cast<double>(v.integer_value);
        case value::natural: return static_cast<double>(v.natural_value);
        case value::real: return v.real_value;
        default: wrong_kind(); return 0;
        }
    }

    // --- Containers ---

    bool open(bool object) {
        if (stack_.size() >= size_t(most_report_depth))
            throw bad_report(path_ + ": nested more than " + std::to_string(most_report_depth) + " levels deep");
        in inner = stack_.empty() ? (object ? in::top : in::skipped) : inner_of(object);
        root_object_ = root_object_ || (stack_.empty() && object);
        stack_.push_back(frame{inner, object, field::none, {}, 0, nullptr});
        switch (inner) {
        case in::result:
            // Assigned, not made anew: the texts keep their room for the next.
            result_ = blank_result();
            words_ = blank_words();
            break;
        case in::thread: result_.record.result.diag.threads.emplace_back(); break;
        case in::platform: platform_ = {}; platform_.read_back = true; break;
        case in::plan: plan_ = {}; break;
        case in::words: stack_.back().words = words_of(stack_[stack_.size() - 2].key); break;
        case in::wholes: stack_.back().wholes = wholes_of(stack_[stack_.size() - 2].key); break;
        default: break;
        }
        return true;
    }

    // Where an array of words goes.
    std::vector<std::string> *words_of(field k) {
        switch (k) {
        case field::command: return &platform_.command;
        case field::loaded_command: return &platform_.loaded_command;
        case field::booted_by: return &platform_.booted_by;
        case field::plan_platforms: return &plan_.platforms;
        default: return &out_.given_platforms;
        }
    }
    std::vector<unsigned> *wholes_of(field k) { return k == field::shard ? &plan_.shard_of : &plan_.reported; }

    // What a container opened here is to merge.
    in inner_of(bool object) {
        const frame &outer = stack_.back();
        field k = outer.key;
        switch (context()) {
        case in::top:
            if (k == field::results && !object)
                return results_seen_ = true, in::results;
            if (k == field::platforms && !object)
                return platforms_seen_ = true, in::platforms;
            if (k == field::cancelexit && object)
                return in::cancelexit;
            if (k == field::given_platforms)
                return object ? wrong_container(k) : in::words;
            if (k == field::plans)
                return object ? wrong_container(k) : in::plans;
            return in::skipped;
        case in::plans:
            return object ? in::plan : (refuse("is not an object"), in::skipped);
        case in::plan:
            if (k == field::plan_platforms && !object)
                return in::words;
            if ((k == field::shard || k == field::reported) && !object)
                return in::wholes;
            return wrong_container(k);
        case in::cancelexit:
            if (k == field::report_format)
                format_seen_ = true, format_text_ = object ? "{...}" : "[...]";
            return in::skipped;
        case in::results:
            return object ? in::result : (refuse("is not an object"), in::skipped);
        case in::threads:
            return object ? in::thread : (refuse("is not an object"), in::skipped);
        case in::platforms:
            return object ? in::platform : (refuse("is not an object"), in::skipped);
        case in::result:
            return k == field::diagnosis && object ? in::diagnosis : wrong_container(k);
        case in::diagnosis:
            return k == field::threads && !object ? in::threads : wrong_container(k);
        case in::platform:
            if ((k == field::command || k == field::loaded_command || k == field::booted_by) && !object)
                return in::words;
            if (k == field::host && object)
                return in::host;
            if (k == field::build && object)
                return in::build;
            return wrong_container(k);
        case in::thread: case in::host: case in::build:
            return wrong_container(k);
        case in::words:
            return refuse("is not a string"), in::skipped;
        case in::wholes:
            return refuse(whole_range<unsigned>(1)), in::skipped;
        case in::skipped:
            return in::skipped;
        }
        return in::skipped;
    }
    static const read_result &blank_result() {
        static const read_result blank = [] {
            read_result r;
            r.record.run = 1;
            return r;
        }();
        return blank;
    }
    static const result_words &blank_words() {
        static const result_words blank;
        return blank;
    }
    in wrong_container(field k) {
        if (k != field::none)
            wrong_kind();
        return in::skipped;
    }

    bool close() {
        in done = context();
        stack_.pop_back();
        switch (done) {
        case in::result: finish_result(); break;
        case in::platform: finish_platform(); break;
        case in::plan: finish_plan(); break;
        default: break;
        }
        next_element();
        return true;
    }
    void next_element() {
        if (!stack_.empty() && !stack_.back().object)
            ++stack_.back().index;
    }

    // --- Values ---

    void leaf(const value &v) {
        switch (context()) {
        case in::top:
            if ((key() == field::given_platforms || key() == field::plans) && v.kind != value::null)
                wrong_kind();
            break;
        case in::plans: refuse("is not an object"); break;
        case in::plan: plan_leaf(v); break;
        case in::wholes:
            if (v.kind == value::natural && v.natural_value >= 1 && std::in_range<unsigned>(v.natural_value))
                stack_.back().wholes->push_back(static_cast<unsigned>(v.natural_value));
            else if (v.kind == value::integer && v.integer_value >= 1 && std::in_range<unsigned>(v.integer_value))
                stack_.back().wholes->push_back(static_cast<unsigned>(v.integer_value));
            else
                refuse(whole_range<unsigned>(1));
            break;
        case in::cancelexit:
            if (key() == field::report_format) {
                format_seen_ = true;
                format_right_ = v.kind == value::integer && v.integer_value == json_format;
                format_text_ = v.kind == value::text ? nlohmann::json(std::string(v.written))
                                                           .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                                     : std::string(v.written);
            }
            break;
        case in::results: case in::threads: case in::platforms: refuse("is not an object"); break;
        case in::words:
            if (v.kind == value::text)
                stack_.back().words->emplace_back(v.written);
            else
                refuse("is not a string");
            break;
        case in::result: result_leaf(v); break;
        case in::diagnosis: diagnosis_leaf(v); break;
        case in::thread: thread_leaf(v); break;
        case in::platform: platform_leaf(v); break;
        case in::host: host_leaf(v); break;
        case in::build: build_leaf(v); break;
        case in::skipped: break;
        }
        next_element();
    }

    void result_leaf(const value &v) {
        run_record &r = result_.record;
        child_result &c = r.result;
        switch (key()) {
        case field::platform: take_text(result_.platform, v); break;
        case field::scenario: take_text(words_.scenario, v); break;
        case field::run: r.run = whole<unsigned>(v, 1, 1); break;
        case field::verdict: take_text(words_.verdict, v); break;
        case field::reason: take_text(r.verdict.reason, v); break;
        case field::status:
            words_.has_status = v.kind != value::null;
            c.status = whole<int>(v, 0, std::numeric_limits<int>::min());
            break;
        case field::signal: take_text(words_.signal, v); break;
        case field::out: take_text(words_.out, v); break;
        case field::err: take_text(words_.err, v); break;
        case field::out_bytes: words_.out_bytes = whole<uint64_t>(v, 0, 0); break;
        case field::err_bytes: words_.err_bytes = whole<uint64_t>(v, 0, 0); break;
        case field::seconds: c.seconds = real(v); break;
        case field::diagnosis:
            if (v.kind != value::null)
                wrong_kind();
            break;
        default: break;
        }
    }
    void diagnosis_leaf(const value &v) {
        diagnosis &d = result_.record.result.diag;
        switch (key()) {
        case field::threads:
            if (v.kind != value::null)
                wrong_kind();
            break;
        case field::note: take_text(d.note, v); break;
        case field::backtrace: take_text(d.backtrace, v); break;
        case field::no_backtrace: take_text(d.why_no_backtrace, v); break;
        default: break;
        }
    }
    void thread_leaf(const value &v) {
        thread_state &t = result_.record.result.diag.threads.back();
        switch (key()) {
        case field::pid: t.pid = whole<int>(v, 0, 0); break;
        case field::tid: t.tid = whole<int>(v, 0, 0); break;
        case field::name: take_text(t.name, v); break;
        case field::state: take_text(t.state, v); break;
        case field::wchan: take_text(t.wchan, v); break;
        case field::call: take_text(t.call, v); break;
        default: break;
        }
    }
    void platform_leaf(const value &v) {
        platform &p = platform_;
        identity &id = p.where;
        switch (key()) {
        case field::name: take_text(p.name, v); break;
        case field::unavailable: take_text(p.unavailable, v); break;
        case field::family: take_text(p.family, v); break;
        case field::kind:
            take_text(p.kind, v);
            if (p.kind.empty())
                p.kind = "host";  // as a report written before kinds were said
            break;
        case field::c_library: take_text(id.c_library, v); break;
        case field::machine: take_text(id.machine, v); break;
        case field::compiler: take_text(id.compiler, v); break;
        case field::emulator: take_text(id.emulator, v); break;
        case field::report_version: take_text(id.report_version, v); break;
        case field::date: take_text(id.date, v); break;
        case field::directory: take_text(p.directory, v); break;
        case field::command: case field::loaded_command: case field::host: case field::build: case field::booted_by:
            if (v.kind != value::null)
                wrong_kind();
            break;
        case field::planned:
            if (v.kind == value::boolean)
                p.planned = v.integer_value != 0;
            else if (v.kind != value::null)
                refuse("is not true or false");
            break;
        default: break;
        }
    }
    void plan_leaf(const value &v) {
        switch (key()) {
        case field::shards: plan_.shards = whole<unsigned>(v, 1, 1); break;
        case field::plan_platforms: case field::shard: case field::reported: wrong_kind(); break;
        default: break;
        }
    }
    void host_leaf(const value &v) {
        identity &id = platform_.where;
        switch (key()) {
        case field::name: take_text(id.host_name, v); break;
        case field::kernel: take_text(id.kernel, v); break;
        case field::architecture: take_text(id.architecture, v); break;
        case field::accelerator: take_text(id.accelerator, v); break;
        case field::id: take_text(id.machine_id, v); break;
        default: break;
        }
    }
    void build_leaf(const value &v) {
        build_record &b = platform_.build;
        switch (key()) {
        case field::compiler: take_text(b.compiler, v); break;
        case field::flags: take_text(b.flags, v); break;
        case field::sysroot: take_text(b.sysroot, v); break;
        default: break;
        }
    }

    // --- Whole results and platforms ---

    void finish_result() {
        run_record &r = result_.record;
        child_result &c = r.result;
        r.what = find_scenario(words_.scenario);
        if (!r.what)
            return refuse_at("scenario", "is the unknown scenario '" + words_.scenario + "'");
        std::optional<verdict> v = verdict_named(words_.verdict);
        if (!v)
            return refuse_at("verdict", "is the unknown verdict '" + words_.verdict + "'");
        r.verdict.what = *v;
        if (words_.has_status) {
            c.how = ending::exited;
        } else if (!words_.signal.empty()) {
            c.how = ending::signalled;
            c.signal = signal_number(words_.signal);
        } else if (r.verdict.what == verdict::hang) {
            c.how = ending::timed_out;
        }
        std::tie(c.out, c.out_kept) = as_kept(std::move(words_.out), words_.out_bytes);
        std::tie(c.err, c.err_kept) = as_kept(std::move(words_.err), words_.err_bytes);
        results_print_ << fingerprint_of(result_);
        if (int signal = stopped_.load())
            throw stopped_reading{signal};
        try {
            each_(result_, stack_.back().index);
        } catch (const bad_report &fault) {
            if (!fault_)
                fault_ = fault.what();
        }
    }

    void finish_platform() {
        if (platform_.name.empty())
            return refuse_at("name", "is missing");
        for (const platform &p : out_.platforms)
            if (p.name == platform_.name)
                return refuse_at("name", "'" + platform_.name + "' is described twice");
        platforms_print_ << fingerprint_of(platform_);
        out_.platforms.push_back(std::move(platform_));
    }

    // A plan whose every platform has its shard, each within the plan's,
    // as are the shards it reports.
    void finish_plan() {
        plan &p = plan_;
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
        out_.plans.push_back(std::move(p));
    }

    const std::string &path_;
    const std::function<void(read_result &, size_t)> &each_;
    const std::atomic<int> &stopped_;
    std::vector<frame> stack_;
    std::string key_, text_, digits_;  // the parts of the key, text or number being read
    read_result result_;
    result_words words_;
    platform platform_;
    plan plan_;
    report_file out_;
    fingerprint results_print_, platforms_print_;
    std::optional<std::string> fault_;
    bool root_object_ = false, results_seen_ = false, platforms_seen_ = false;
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
