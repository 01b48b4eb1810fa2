// The JSON report's objects, each member described once: its name, what it
// holds, how a run's (or a platform's) is written, and where a report read
// back keeps it. The JSON report (json.cpp) is written by it, and merge
// reads reports by it and tells them apart by it (merging/report_reader.cpp):
// a member added here is written, read back and compared at once.
#pragma once

#include "model/options.h"
#include "model/run.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cancelexit {

// The version of the JSON report's layout, for the readers of many reports.
inline constexpr int json_format = 1;

// A result as a report holds it: the run (its `where` left null, `ran`
// true) and the name of the platform it ran on.
struct read_result {
    run_record record;
    std::string platform;
};

// A report as merge reads it.
struct report_file {
    std::string path;
    std::vector<platform> platforms;  // as the report describes them, read back
    // Every platform it was given, those --only left out too (see
    // options::named_platforms); none in a report written before it said.
    std::vector<std::string> given_platforms;
    // The plans it was part of (see plan); none in a report written before
    // it said.
    std::vector<plan> plans;
    // Of what merge reads of it (its platforms, machines, dates and
    // results), however it is formatted: the same for the same report.
    uint64_t fingerprint = 0;
};

// What tells reports apart, of what is read of them.
class fingerprint {
  public:
    fingerprint &operator<<(uint64_t v) {
        h_ = (h_ ^ v) * 0x9e3779b97f4a7c15ULL;
        h_ ^= h_ >> 29;
        return *this;
    }
    fingerprint &operator<<(std::string_view text) { return *this << std::hash<std::string_view>{}(text) << text.size(); }
    uint64_t value() const { return h_; }

  private:
    uint64_t h_ = 0xcbf29ce484222325ULL;
};

namespace schema {

// A result while it is read: the run, and the words it is made of before
// they are looked up (a scenario's name, a verdict, a signal) or made whole
// (a stream and its size).
struct result_read {
    read_result read;
    std::string scenario, verdict, signal, out, err;
    uint64_t out_bytes = 0, err_bytes = 0;
    bool has_status = false;
};

// A report while it is read: what merge keeps of it, and its result being
// read (each is handed on and forgotten).
struct report_read {
    report_file file;
    result_read result;
};

// A value as the parser gives it: null, true or false, a number (with its
// text), a text.
struct value {
    enum kind { null, boolean, integer, natural, real, text } kind;
    int64_t integer_value = 0;
    uint64_t natural_value = 0;
    double real_value = 0;
    std::string_view written;  // a text's bytes, a number's digits
};

// What a member holds.
enum class holds {
    text,     // a string (null reads as "")
    whole,    // a whole number from `least` to `most` (null reads as its default)
    real,     // a number (null reads as 0)
    boolean,  // true or false (null reads as false)
    words,    // an array of strings
    wholes,   // an array of whole numbers from 1 to an unsigned int's largest
    object,   // an object of `inner`'s members
    objects,  // an array of objects of `inner`'s members
    derived,  // written from the others, never read back (a result's headline)
};

struct object;

// One member of an object. What it is written from is the object's
// `written` type (a run_record for a result, else the object's own); what
// it is read into, its `read` type (result_read for a result, report_read
// for the report, else the object's own).
struct member {
    std::string_view name;
    holds kind;  // what it holds
    const object *inner = nullptr;  // an object's, or the objects'
    // Whether null is taken, as nothing (arrays and objects that an older
    // report had none of).
    bool null_taken = true;
    // A report without it, or with one not of what it holds, is no
    // cancelexit report rather than a faulty one.
    bool required = false;
    int64_t least = 0;  // whole
    uint64_t most = 0;  // whole
    // Takes a leaf into what is read; false when the member does not hold
    // it. For words and wholes, one element into their vector.
    bool (*take)(void *read, const value &v) = nullptr;
    // Where what a container holds goes, in what is read: the object of an
    // object, the vector of words or wholes, the new element of objects.
    void *(*open)(void *read) = nullptr;
    // What is read of it, into a fingerprint.
    void (*print)(fingerprint &f, const member &m, const void *read) = nullptr;
    // Its value, after its name; null when it is not written (the report's
    // own members, which json_report lays out).
    void (*write)(std::string &to, const member &m, const void *written) = nullptr;
    // Whether it is left out of what is written (an empty backtrace).
    bool (*left_out)(const void *written) = nullptr;
};

struct object {
    std::span<const member> members;
    // Ends what is read of it, once it has been read whole (a result
    // handed on, a platform checked); see report_reader.cpp.
    enum class ending { none, result, platform, plan } ends = ending::none;
};

// The report and the objects in it.
extern const object of_report, of_cancelexit, of_result, of_diagnosis, of_thread, of_platform, of_host, of_build,
    of_plan;

// The member of `o` of that name; null when it has none.
const member *member_of(const object &o, std::string_view name);

// The longest name of any member: a longer key is none.
size_t longest_name();

// "is not a string", "is not a whole number from 1 to 4294967295": what a
// value given the member is not; and an element of its array.
std::string not_what_it_holds(const member &m);
std::string not_an_element(const member &m);

// The object, as JSON on one line, of what `written` is (its written type).
void write_object(std::string &to, const object &o, const void *written);

// What is read of the object, into a fingerprint.
void print_object(fingerprint &f, const object &o, const void *read);

// The words and wholes as the writer writes them.
void write_words(std::string &to, const std::vector<std::string> &words);
void write_wholes(std::string &to, const std::vector<unsigned> &wholes);

}  // namespace schema
}  // namespace cancelexit
