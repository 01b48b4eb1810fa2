/*
 * Describes the JSON report's objects as tables of members, and writes, prints and looks up
 * objects by walking those tables. The templates at the top make a member from its name and a
 * lambda that finds its value: take stores a parsed value, open hands out the place a nested
 * object or list is read into, write appends JSON and print feeds a fingerprint. The tables are
 * checked at compile time for the order of their names and wrapped in the of_ objects. A hash
 * table over all of them then finds a member by its object and key.
 */
#include "formats/report_schema.h"

#include "formats/json_text.h"
#include "formats/run_text.h"
#include "judging/judge.h"
#include "judging/judged_runs.h"
#include "running/run.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace cancelexit::schema {
namespace {

using namespace json_text;

// Members hold plain function pointers over void *, so that one member type serves every struct.
// The cast is unchecked: a member's functions must be given the very type the member was made for.
template <typename T> T &as(void *p) { return *static_cast<T *>(p); }
template <typename T> const T &as(const void *p) { return *static_cast<const T *>(p); }

// --- Members made from where their value is ---

// Each takes the type of what is read (R) and of what is written (W), the
// same for most objects, and where the value is in them: a lambda (auto &)
// -> auto & (At), or a writer of its own (Write: (std::string &, const W &)).

enum class empty { written, null, left_out };

// At is a lambda without captures, so At{} makes it again from its type alone. Nothing has to be
// stored in the member, and the function can still become a plain pointer.
template <typename W, typename At> void write_text(std::string &to, const member &, const void *w) { add_text(to, At{}(as<W>(w))); }
// The void cast gives both arms of the conditional the same type.
template <typename W, typename At> void write_text_or_null(std::string &to, const member &, const void *w) {
    const std::string &text = At{}(as<W>(w));
    text.empty() ? void(to += "null") : add_text(to, text);
}
template <typename W, typename At> bool empty_text(const void *w) { return At{}(as<W>(w)).empty(); }
template <typename W, typename Write> void write_with(std::string &to, const member &, const void *w) { Write{}(to, as<W>(w)); }

template <typename R, typename At> constexpr member text_read(std::string_view name, At) {
    member m{name, holds::text};
    m.take = [](void *r, const value &v) {
        std::string &to = At{}(as<R>(r));
        if (v.kind == value::text)
            return to.assign(v.written.data(), v.written.size()), true;
        // Null reads as the empty text. Any other kind empties the text as well but returns false,
        // so a refused value leaves nothing of an earlier one behind.
        to.clear();
        return v.kind == value::null;
    };
    m.print = [](fingerprint &f, const member &, const void *r) { f << std::string_view(At{}(as<R>(r))); };
    return m;
}

template <typename T, typename At> constexpr member text(std::string_view name, At at, empty when = empty::written) {
    member m = text_read<T>(name, at);
    m.write = when == empty::null ? write_text_or_null<T, At> : write_text<T, At>;
    // The writer for left_out is the plain write_text, because write_object asks left_out first
    // and never reaches the writer for an empty text.
    if (when == empty::left_out)
        m.left_out = empty_text<T, At>;
    return m;
}

// For a value that is read into one type and written from another: At finds the place in R, while
// Write is given the whole W and may compute what it writes.
template <typename R, typename W, typename At, typename Write> constexpr member text(std::string_view name, At at, Write) {
    member m = text_read<R>(name, at);
    m.write = write_with<W, Write>;
    return m;
}

template <typename Whole> constexpr member whole_range(member m) {
    // Only a signed type sets least here; an unsigned one keeps the member's own. These limits are
    // the ones the error messages quote, while take_whole checks against its template arguments,
    // so the two have to agree.
    m.least = std::numeric_limits<Whole>::min() < 0 ? int64_t(std::numeric_limits<Whole>::min()) : m.least;
    m.most = uint64_t(std::numeric_limits<Whole>::max());
    return m;
}

// A whole number into At's place, from `least`, null reading as `if_null`.
template <typename R, typename Whole, int64_t least, int64_t if_null, typename At> bool take_whole(void *r, const value &v) {
    Whole &to = At{}(as<R>(r));
    if (v.kind == value::null)
        return to = Whole(if_null), true;
    // The std comparisons go by value across signed and unsigned, so -1 is not mistaken for a huge
    // unsigned number. For `run`, an unsigned with least 1, a 0 is in range of the type but fails
    // the second test.
    bool fits = v.kind == value::natural   ? std::in_range<Whole>(v.natural_value) && std::cmp_greater_equal(v.natural_value, least)
                : v.kind == value::integer ? std::in_range<Whole>(v.integer_value) && std::cmp_greater_equal(v.integer_value, least)
                                           : false;
    // A refused number leaves the fallback in place, not a truncated value.
    if (!fits)
        return to = Whole(if_null), false;
    to = v.kind == value::natural ? Whole(v.natural_value) : Whole(v.integer_value);
    return true;
}

template <typename R, typename Whole, int64_t least, int64_t if_null, typename At> constexpr member whole_read(std::string_view name, At) {
    member m = whole_range<Whole>({name, holds::whole});
    // Raises the type's own minimum to the one asked for: a signed pid_t with least 0 goes from
    // its negative minimum to 0, and the message then says "from 0".
    if (least > m.least)
        m.least = least;
    m.take = take_whole<R, Whole, least, if_null, At>;
    // A negative number wraps modulo 2^64, which still keeps different values apart.
    m.print = [](fingerprint &f, const member &, const void *r) { f << uint64_t(At{}(as<R>(r))); };
    return m;
}

template <typename T, typename Whole, int64_t least, int64_t if_null, typename At> constexpr member whole(std::string_view name, At at) {
    member m = whole_read<T, Whole, least, if_null>(name, at);
    m.write = [](std::string &to, const member &, const void *w) { add_whole(to, At{}(as<T>(w))); };
    return m;
}

template <typename R, typename W, typename Whole, int64_t least, int64_t if_null, typename At, typename Write>
constexpr member whole(std::string_view name, At at, Write) {
    member m = whole_read<R, Whole, least, if_null>(name, at);
    m.write = write_with<W, Write>;
    return m;
}

template <typename R, typename W, typename At, typename Write> constexpr member real(std::string_view name, At, Write) {
    member m{name, holds::real};
    m.take = [](void *r, const value &v) {
        double &to = At{}(as<R>(r));
        // A number written without a fraction comes as an integer or a natural, so "2" is taken as
        // well as "2.0"; null reads as 0.
        switch (v.kind) {
        case value::null: to = 0; return true;
        case value::integer: to = static_cast<double>(v.integer_value); return true;
        case value::natural: to = static_cast<double>(v.natural_value); return true;
        case value::real: to = v.real_value; return true;
        default: to = 0; return false;
        }
    };
    // In nanoseconds, as the report measured them: the same number written
    // with more digits is the same.
    m.print = [](fingerprint &f, const member &, const void *r) { f << static_cast<uint64_t>(std::llround(At{}(as<R>(r)) * 1e9)); };
    m.write = write_with<W, Write>;
    return m;
}

template <typename T, typename At> constexpr member boolean(std::string_view name, At) {
    member m{name, holds::boolean};
    m.take = [](void *r, const value &v) {
        bool &to = At{}(as<T>(r));
        if (v.kind == value::null)
            return to = false, true;
        // The parsed boolean is carried in integer_value. Unlike the text and number readers, this
        // one leaves the old value alone when the kind is wrong.
        return v.kind == value::boolean && ((to = v.integer_value != 0), true);
    };
    m.print = [](fingerprint &f, const member &, const void *r) { f << uint64_t(At{}(as<T>(r))); };
    m.write = [](std::string &to, const member &, const void *w) { to += At{}(as<T>(w)) ? "true" : "false"; };
    return m;
}

template <typename R, typename At> constexpr member words_read(std::string_view name, At, bool null_taken) {
    member m{name, holds::words};
    m.null_taken = null_taken;
    // open gives out the vector itself, and take below expects that vector, not the object around
    // it. take handles one element at a time and only appends, so whatever the vector held before
    // stays in it.
    m.open = [](void *r) -> void * { return &At{}(as<R>(r)); };
    m.take = [](void *words, const value &v) {
        if (v.kind != value::text)
            return false;
        as<std::vector<std::string>>(words).emplace_back(v.written);
        return true;
    };
    m.print = [](fingerprint &f, const member &, const void *r) {
        const std::vector<std::string> &words = At{}(as<R>(r));
        // The count goes in before the elements, so that neighbouring lists cannot print alike:
        // ["a"] then ["b"] gives 1, a, 1, b, while ["a", "b"] then [] gives 2, a, b, 0.
        f << words.size();
        for (const std::string &w : words)
            f << std::string_view(w);
    };
    return m;
}

template <typename T, typename At> constexpr member words(std::string_view name, At at, empty when = empty::written,
                                                          bool null_taken = true) {
    member m = words_read<T>(name, at, null_taken);
    // Only empty::null changes how an empty list is written; with any other choice it comes out as
    // []. The two lambdas differ in type and meet here as function pointers.
    m.write = when == empty::null ? [](std::string &to, const member &, const void *w) {
        const std::vector<std::string> &words = At{}(as<T>(w));
        words.empty() ? void(to += "null") : write_words(to, words);
    } : [](std::string &to, const member &, const void *w) { write_words(to, At{}(as<T>(w))); };
    return m;
}

template <typename R, typename W, typename At, typename Write> constexpr member words(std::string_view name, At at, Write) {
    member m = words_read<R>(name, at, true);
    m.write = write_with<W, Write>;
    return m;
}

template <typename T, typename At> constexpr member wholes(std::string_view name, At) {
    member m = whole_range<unsigned>({name, holds::wholes});
    // Repeats the lower bound that take tests below, so that not_an_element names the right range:
    // change both together.
    m.least = 1;
    m.null_taken = false;
    m.open = [](void *r) -> void * { return &At{}(as<T>(r)); };
    m.take = [](void *wholes, const value &v) {
        std::vector<unsigned> &to = as<std::vector<unsigned>>(wholes);
        // Either kind of whole number is taken if it is at least 1 and fits an unsigned; the range
        // test comes before the cast, which would otherwise cut the number down. Anything else
        // adds nothing and returns false.
        if (v.kind == value::natural && v.natural_value >= 1 && std::in_range<unsigned>(v.natural_value))
            return to.push_back(static_cast<unsigned>(v.natural_value)), true;
        if (v.kind == value::integer && v.integer_value >= 1 && std::in_range<unsigned>(v.integer_value))
            return to.push_back(static_cast<unsigned>(v.integer_value)), true;
        return false;
    };
    m.print = [](fingerprint &f, const member &, const void *r) {
        const std::vector<unsigned> &wholes = At{}(as<T>(r));
        f << wholes.size();
        for (unsigned n : wholes)
            f << n;
    };
    m.write = [](std::string &to, const member &, const void *w) { write_wholes(to, At{}(as<T>(w))); };
    return m;
}

// An object of `inner`, at At in what is read.
template <typename R, typename At> constexpr member object_read(std::string_view name, const object &inner) {
    member m{name, holds::object, &inner};
    // Sets neither print nor write. write_object and print_object pass over a member that lacks
    // the function they need, so an object made with this alone is read only.
    m.open = [](void *r) -> void * { return &At{}(as<R>(r)); };
    return m;
}

// An object of `inner`, at At in what is read and written alike.
template <typename T, typename At> constexpr member object_of(std::string_view name, const object &inner) {
    member m = object_read<T, At>(name, inner);
    // Takes the inner object from the member it is passed: a lambda that captured `inner` could
    // not become a function pointer.
    m.print = [](fingerprint &f, const member &m, const void *r) { print_object(f, *m.inner, &At{}(as<T>(r))); };
    m.write = [](std::string &to, const member &m, const void *w) { write_object(to, *m.inner, &At{}(as<T>(w))); };
    return m;
}

// Objects of `inner`, in the vector at At (of what is read); written from
// that of what is written (the same, or its own Write).
template <typename R, typename At> constexpr member objects_read(std::string_view name, const object &inner) {
    member m{name, holds::objects, &inner};
    // Each call appends a fresh element and returns its address. That address holds only until the
    // next call, which may move the vector's elements.
    m.open = [](void *r) -> void * { return &At{}(as<R>(r)).emplace_back(); };
    return m;
}

// The members are written in the order nlohmann-json sorts an object's
// (byte order), as the rest of the report is: each object's are listed so.
constexpr bool in_byte_order(std::span<const member> members) {
    // The test is strictly less, so two members of the same name in one table fail it too.
    for (size_t i = 1; i < members.size(); ++i)
        if (!(members[i - 1].name < members[i].name))
            return false;
    return true;
}

// --- The objects ---

// Where a member's value is in an object of its (an `of`).
#define AT(where) [](auto &of) -> auto & { return of.where; }

// Each AT is a lambda of its own type, which is what gives members of the same kind separate
// functions. Null reads as 0 for both ids.
constexpr member thread_members[] = {
    text<thread_state>("call", AT(call)),
    text<thread_state>("name", AT(name)),
    whole<thread_state, pid_t, 0, 0>("pid", AT(pid)),
    text<thread_state>("state", AT(state)),
    whole<thread_state, pid_t, 0, 0>("tid", AT(tid)),
    text<thread_state>("wchan", AT(wchan)),
};
static_assert(in_byte_order(thread_members));

}  // namespace

// The object's address is its identity: nested members point to it and member_table compares it,
// so a copy would not do in its place.
const object of_thread{thread_members};

namespace {

constexpr member diagnosis_members[] = {
    text<diagnosis>("backtrace", AT(backtrace), empty::left_out),
    text<diagnosis>("no_backtrace", AT(why_no_backtrace), empty::left_out),
    text<diagnosis>("note", AT(note), empty::null),
    [] {
        // The reading side comes from objects_read; print and write are added here. Building the
        // member in a lambda called on the spot lets it be adjusted step by step and still be a
        // constant.
        member m = objects_read<diagnosis, decltype(AT(threads))>("threads", of_thread);
        m.print = [](fingerprint &f, const member &, const void *r) {
            const std::vector<thread_state> &threads = as<diagnosis>(r).threads;
            f << threads.size();
            for (const thread_state &t : threads)
                print_object(f, of_thread, &t);
        };
        m.write = [](std::string &to, const member &, const void *w) {
            const std::vector<thread_state> &threads = as<diagnosis>(w).threads;
            to += '[';
            for (size_t i = 0; i < threads.size(); ++i) {
                if (i)
                    to += ',';
                write_object(to, of_thread, &threads[i]);
            }
            to += ']';
        };
        return m;
    }(),
};
static_assert(in_byte_order(diagnosis_members));

}  // namespace

const object of_diagnosis{diagnosis_members};

namespace {

// A result is read into a result_read and written from a run_record.
using R = result_read;
using W = run_record;

// Asks truncated of the same text and capture as the "truncated" member does, so a marked stream
// and that flag go together.
void write_stream(std::string &to, const std::string &text, const capture &captured) {
    truncated(text, captured) ? add_text(to, marked(text, captured)) : add_text(to, text);
}

// `ran` is asked first, so that the ending of a run that never ran is not looked at; such a run
// gets null for both status and signal.
bool exited(const run_record &r) { return r.ran && r.result.how == ending::exited; }
bool signalled(const run_record &r) { return r.ran && r.result.how == ending::signalled; }

// Reading and writing are not mirror images here. Platform, scenario, signal and verdict are read
// as mere texts into result_read, while writing follows the record's `where` and `scenario`
// pointers, which must therefore be set.
constexpr member result_members[] = {
    [] {
        member m = object_read<R, decltype(AT(read.record.result.diag))>("diagnosis", of_diagnosis);
        m.print = [](fingerprint &f, const member &, const void *r) { print_object(f, of_diagnosis, &as<R>(r).read.record.result.diag); };
        m.write = [](std::string &to, const member &, const void *w) {
            const diagnosis &d = as<W>(w).result.diag;
            d.empty() ? void(to += "null") : write_object(to, of_diagnosis, &d);
        };
        return m;
    }(),
    [] {
        // A derived member has only a write: it is worked out anew from the record's scenario each
        // time, and adds nothing to the fingerprint.
        member m{"expected", holds::derived};
        m.write = [](std::string &to, const member &, const void *w) {
            const scenario &s = *as<W>(w).scenario;
            to += "{\"status\":";
            add_whole(to, s.status);
            to += ",\"stdout\":";
            add_text(to, s.out);
            to += '}';
        };
        return m;
    }(),
    [] {
        member m{"headline", holds::derived};
        m.write = [](std::string &to, const member &, const void *w) {
            const run_record &r = as<W>(w);
            // headline is called only for a run that did not pass.
            r.judged.verdict == verdict::pass ? void(to += "null") : add_text(to, headline(r));
        };
        return m;
    }(),
    text<R, W>("platform", AT(read.platform), [](std::string &to, const W &r) { add_text(to, r.where->name); }),
    text<R, W>("reason", AT(read.record.judged.reason), [](std::string &to, const W &r) {
        r.judged.reason.empty() ? void(to += "null") : add_text(to, r.judged.reason);
    }),
    whole<R, W, unsigned, 1, 1>("run", AT(read.record.run), [](std::string &to, const W &r) { add_whole(to, r.run); }),
    text<R, W>("scenario", AT(scenario), [](std::string &to, const W &r) { add_text(to, r.scenario->name); }),
    real<R, W>("seconds", AT(read.record.result.seconds),
               [](std::string &to, const W &r) { add_seconds(to, r.result.seconds); }),
    text<R, W>("signal", AT(signal), [](std::string &to, const W &r) {
        signalled(r) ? add_text(to, signal_name(r.result.signal)) : void(to += "null");
    }),
    [] {
        // A run that exited has a status; one killed or hung, null.
        member m = whole<R, W, int, std::numeric_limits<int>::min(), 0>(
            "status", AT(read.record.result.status),
            [](std::string &to, const W &r) { exited(r) ? add_whole(to, r.result.status) : void(to += "null"); });
        // Null and 0 both leave 0 in status, so has_status keeps them apart. It is set before the
        // number is checked, and so also when take_whole refuses the value.
        m.take = [](void *r, const value &v) {
            as<R>(r).has_status = v.kind != value::null;
            return take_whole<R, int, std::numeric_limits<int>::min(), 0, decltype(AT(read.record.result.status))>(r, v);
        };
        // Both go in: with the number alone, a run that exited with 0 and one without a status
        // would print the same.
        m.print = [](fingerprint &f, const member &, const void *r) { f << uint64_t(as<R>(r).has_status) << uint64_t(as<R>(r).read.record.result.status); };
        return m;
    }(),
    text<R, W>("stderr", AT(err), [](std::string &to, const W &r) { write_stream(to, r.result.err, r.result.err_capture); }),
    whole<R, W, uint64_t, 0, 0>("stderr_bytes", AT(err_bytes),
                                [](std::string &to, const W &r) { add_whole(to, r.result.err_capture.bytes); }),
    text<R, W>("stdout", AT(out), [](std::string &to, const W &r) { write_stream(to, r.result.out, r.result.out_capture); }),
    whole<R, W, uint64_t, 0, 0>("stdout_bytes", AT(out_bytes),
                                [](std::string &to, const W &r) { add_whole(to, r.result.out_capture.bytes); }),
    [] {
        member m{"truncated", holds::derived};
        m.write = [](std::string &to, const member &, const void *w) {
            const child_result &c = as<W>(w).result;
            to += truncated(c.out, c.out_capture) || truncated(c.err, c.err_capture) ? "true" : "false";
        };
        return m;
    }(),
    text<R, W>("verdict", AT(verdict), [](std::string &to, const W &r) {
        // The word is put between quotes as it is, without add_text, so to_string must give
        // nothing that JSON would need escaped.
        to += '"';
        to += to_string(r.judged.verdict);
        to += '"';
    }),
};
static_assert(in_byte_order(result_members));

}  // namespace

const object of_result{result_members, object::ending::result};

namespace {

// One identity is spread over two JSON objects: these members go under "host", while others of the
// same struct, such as c_library and emulator, stand beside "host" in the platform.
constexpr member host_members[] = {
    text<identity>("accelerator", AT(accelerator), empty::null),
    text<identity>("architecture", AT(architecture), empty::null),
    text<identity>("id", AT(machine_id), empty::null),
    text<identity>("kernel", AT(kernel), empty::null),
    text<identity>("name", AT(host_name), empty::null),
};
static_assert(in_byte_order(host_members));

constexpr member build_members[] = {
    text<build_record>("compiler", AT(compiler), empty::null),
    text<build_record>("flags", AT(flags), empty::null),
    text<build_record>("sysroot", AT(sysroot), empty::null),
};
static_assert(in_byte_order(build_members));

}  // namespace

const object of_host{host_members};
const object of_build{build_members};

namespace {

using P = cancelexit::platform;

constexpr member platform_members[] = {
    words<P>("booted_by", AT(booted_by), empty::null),
    object_of<P, decltype(AT(build))>("build", of_build),
    text<P>("c_library", AT(where.c_library), empty::null),
    words<P>("command", AT(command)),
    text<P>("compiler", AT(where.compiler), empty::null),
    text<P>("date", AT(where.date), empty::null),
    // How its runs were made, for the commands that reproduce them wherever
    // the report is read.
    text<P, P>("directory", AT(directory), [](std::string &to, const P &p) {
        // Writes what directory_of makes of the platform, not the `directory` field that the
        // reader fills.
        std::string directory = directory_of(p);
        directory.empty() ? void(to += "null") : add_text(to, directory);
    }),
    text<P>("emulator", AT(where.emulator), empty::null),
    text<P>("family", AT(family), empty::null),
    object_of<P, decltype(AT(where))>("host", of_host),
    text<P>("kind", AT(kind)),
    words<P, P>("loaded_command", AT(loaded_command), [](std::string &to, const P &p) {
        // Without a command this is null, although "command" itself is then written as [].
        p.command.empty() ? void(to += "null") : write_words(to, loaded_command_of(p));
    }),
    text<P>("machine", AT(where.machine), empty::null),
    text<P>("name", AT(name)),
    boolean<P>("planned", AT(planned)),
    text<P>("report_version", AT(where.report_version), empty::null),
    text<P>("unavailable", AT(unavailable), empty::null),
};
static_assert(in_byte_order(platform_members));

// The three lists clear null_taken, unlike the platform's lists, which leave it set. A null for
// shards is still taken, and reads as 1.
constexpr member plan_members[] = {
    words<plan>("platforms", AT(platforms), empty::written, false),
    wholes<plan>("reported", AT(reported)),
    wholes<plan>("shard", AT(shard_of)),
    whole<plan, unsigned, 1, 1>("shards", AT(shards)),
};
static_assert(in_byte_order(plan_members));

}  // namespace

const object of_platform{platform_members, object::ending::platform};
const object of_plan{plan_members, object::ending::plan};

namespace {

// What the report says of itself; the reader takes report_format alone,
// as the version of the layout it reads.
constexpr member cancelexit_members[] = {
    member{"report_format", holds::whole},
};

}  // namespace

const object of_cancelexit{cancelexit_members};

namespace {

// The report's own members, which json_report lays out in its own order
// (its results first, as they come): what merge reads of it.
constexpr member report_members[] = {
    [] {
        member m = object_read<report_read, decltype(AT(file))>("cancelexit", of_cancelexit);
        // The report itself, its platforms and its results are marked as required; given_platforms
        // and plans are not.
        m.required = true;
        return m;
    }(),
    words_read<report_read>("given_platforms", AT(file.given_platforms), true),
    objects_read<report_read, decltype(AT(file.plans))>("plans", of_plan),
    [] {
        member m = objects_read<report_read, decltype(AT(file.platforms))>("platforms", of_platform);
        m.required = true;
        return m;
    }(),
    [] {
        member m{"results", holds::objects, &of_result};
        m.required = true;
        // Each result in turn, handed on and forgotten: it starts anew, its
        // texts keeping their room for the next.
        m.open = [](void *r) -> void * {
            // take is not called for a member that is absent, so run is set to 1 beforehand: a
            // result without one then ends up like a result whose run is null.
            static const result_read blank = [] {
                result_read fresh;
                fresh.read.record.run = 1;
                return fresh;
            }();
            // The same object is given out each time, so a result must be dealt with before the
            // next is opened and overwrites it.
            result_read &result = as<report_read>(r).result;
            result = blank;
            return &result;
        };
        return m;
    }(),
};
static_assert(in_byte_order(report_members));

}  // namespace

const object of_report{report_members};

namespace {

struct object_members {
    const object *of;
    std::span<const member> members;
};
// An object's position in this list is its part of the hash, since an address cannot be turned
// into a number at compile time. An object that is to be looked up needs its entry here.
constexpr object_members every_object[] = {
    {&of_report, report_members},   {&of_cancelexit, cancelexit_members}, {&of_result, result_members},
    {&of_diagnosis, diagnosis_members}, {&of_thread, thread_members},    {&of_platform, platform_members},
    {&of_host, host_members},       {&of_build, build_members},           {&of_plan, plan_members},
};

// The members of every object by their object and name, in a table hashed
// by the name's length and ends: every key of every result is looked up.
class member_table {
  public:
    constexpr member_table() {
        for (const auto &[o, members] : every_object)
            for (const member &m : members) {
                size_t at = slot(o, m.name);
                // On a collision the member moves on to the next free slot, going round at the
                // end. Nothing is ever removed, so a search may stop at the first empty slot. The
                // table must keep free slots, or neither loop would end for a name that is not in
                // it.
                while (of_[at])
                    at = (at + 1) % size;
                of_[at] = &m;
                in_[at] = o;
                longest_ = std::max(longest_, m.name.size());
            }
    }
    const member *find(const object &o, std::string_view key) const {
        // slot reads the first and last characters, which an empty key does not have.
        if (key.empty())
            return nullptr;
        // The object is compared as well as the name, because names recur: "name" is a member of
        // threads, hosts and platforms alike.
        for (size_t at = slot(&o, key); of_[at]; at = (at + 1) % size)
            if (in_[at] == &o && of_[at]->name == key)
                return of_[at];
        return nullptr;
    }
    size_t longest() const { return longest_; }

  private:
    static constexpr size_t size = 256;
    static constexpr size_t index_of(const object *o) {
        size_t i = 0;
        // Ends only on a match, so `o` has to be one of the objects in every_object.
        while (every_object[i].of != o)
            ++i;
        return i;
    }
    static constexpr size_t slot(const object *o, std::string_view name) {
        // "run" in of_result, at index 2, comes to 262 + 51 + 798 + 110 = 1221, which is slot 197
        // of 256.
        return (index_of(o) * 131 + name.size() * 17 + static_cast<unsigned char>(name.front()) * 7 +
                static_cast<unsigned char>(name.back())) %
               size;
    }
    const member *of_[size] = {};
    const object *in_[size] = {};
    size_t longest_ = 0;
};
// Built during compilation, so it is ready before any dynamic initialisation and costs nothing at
// start.
constexpr member_table members_by_name;

}  // namespace

const member *member_of(const object &o, std::string_view name) { return members_by_name.find(o, name); }

// At present this is 15, from "given_platforms".
size_t longest_name() { return members_by_name.longest(); }

// The texts are the ends of sentences, to follow the name of the member. There is no default case,
// so a compiler can warn when a new kind is not handled.
std::string not_what_it_holds(const member &m) {
    switch (m.kind) {
    case holds::text: return "is not a string";
    case holds::whole: return "is not a whole number from " + std::to_string(m.least) + " to " + std::to_string(m.most);
    case holds::real: return "is not a number";
    case holds::boolean: return "is not true or false";
    case holds::words: case holds::wholes: case holds::objects: return "is not an array";
    case holds::object: return "is not an object";
    case holds::derived: break;
    }
    return "is not read";
}

// For an entry of a list rather than the list itself: a number in "command" is "not a string",
// while a number in place of "command" is "not an array".
std::string not_an_element(const member &m) {
    switch (m.kind) {
    case holds::words: return "is not a string";
    case holds::wholes: return "is not a whole number from " + std::to_string(m.least) + " to " + std::to_string(m.most);
    case holds::objects: return "is not an object";
    default: return not_what_it_holds(m);
    }
}

// `written` must be of the type the object's members write from: a run_record for of_result,
// although the same object is read into a result_read.
void write_object(std::string &to, const object &o, const void *written) {
    to += '{';
    bool first = true;
    for (const member &m : o.members) {
        // Passed over before `first` changes, so a member left out brings no stray comma with it.
        if (!m.write || (m.left_out && m.left_out(written)))
            continue;
        // Its name quoted, with the comma before it and the colon after,
        // in one piece: an object's are short, and a merge writes a
        // hundred thousand results.
        char key[64];
        size_t length = 0;
        if (!first)
            key[length++] = ',';
        key[length++] = '"';
        // The 4 are the comma, the two quotes and the colon, so names of up to 60 characters fit
        // the buffer; a longer one is appended in pieces. Either way the name is not escaped, so
        // it must need no escaping.
        if (m.name.size() > sizeof key - 4)
            to.append(key, length).append(m.name).append("\":");
        else {
            std::memcpy(key + length, m.name.data(), m.name.size());
            length += m.name.size();
            key[length++] = '"';
            key[length++] = ':';
            to.append(key, length);
        }
        first = false;
        m.write(to, m, written);
    }
    to += '}';
}

// Values go in without their names, in the order of the table, so the order and the set of members
// with a print are part of what a fingerprint means.
void print_object(fingerprint &f, const object &o, const void *read) {
    for (const member &m : o.members)
        if (m.print)
            m.print(f, m, read);
}

// An empty list comes out as []; a member that wants null instead tests for that before it calls
// this.
void write_words(std::string &to, const std::vector<std::string> &words) {
    to += '[';
    for (size_t i = 0; i < words.size(); ++i) {
        if (i)
            to += ',';
        add_text(to, words[i]);
    }
    to += ']';
}

// The numbers are written bare, without the quotes that write_words gets from add_text.
void write_wholes(std::string &to, const std::vector<unsigned> &wholes) {
    to += '[';
    for (size_t i = 0; i < wholes.size(); ++i) {
        if (i)
            to += ',';
        add_whole(to, wholes[i]);
    }
    to += ']';
}

}  // namespace cancelexit::schema
