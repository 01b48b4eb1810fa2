// The reader of a JSON report: the handler that Boost.JSON's parser hands
// each value to as it comes (see report_file.h), which checks what merge
// reads by the report's schema and hands each result on as it ends.
#pragma once

#include "formats/report_schema.h"
#include "merging/report_file.h"

#include <boost/json/error.hpp>
#include <boost/json/string_view.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cancelexit::merging {

using schema::holds;
using schema::member;
using schema::object;
using schema::value;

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
            stack_.back().key = m && m->kind != holds::derived ? m : nullptr;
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
    report_file finish();

  private:
    // Whether what the innermost container holds is read: not past a
    // fault, except for what tells whether the file is a report.
    bool reading(const frame &f) const;
    bool reading() const { return !stack_.empty() && reading(stack_.back()); }

    bool keeps_text() const;

    bool number(value v, string_view last, error_code &e);

    // "results[3].diagnosis.threads[0].pid": where the value being read is.
    std::string place() const;
    void refuse(const std::string &what);
    void refuse_at(std::string_view member, const std::string &what);

    // --- Containers ---

    bool open(bool object);

    // The container opened here, as merge reads it.
    frame inner(bool object);

    bool close();
    void next_element();

    // --- Values ---

    void leaf(const value &v);

    void member_leaf(const frame &f, const value &v);

    void element_leaf(const frame &f, const value &v);

    // The layout's version: this reader's own, or a report it cannot read.
    void format_leaf(const value &v);

    // --- Whole results, platforms and plans ---

    void finish_result(schema::result_read &read);

    void finish_platform(platform &p);

    // A plan whose every platform has its shard, each within the plan's,
    // as are the shards it reports.
    void finish_plan(plan &p);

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

}  // namespace cancelexit::merging
