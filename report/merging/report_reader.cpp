/*
 * Turns the parser's events into a checked report as they arrive. A stack holds one frame for each
 * container still open, and the top frame tells, by the schema, whether a value is read and where
 * it goes. When an object ends, close checks it as a whole: a result goes straight on to each_,
 * while platforms and plans stay in read_. The first fault is kept in fault_ while parsing goes
 * on, and finish, called after the last event, throws it or gives the report.
 */
#include "merging/report_reader.h"
#include "merging/result_words.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <utility>

namespace cancelexit::merging {

report_file reader::finish() {
    // The checks go from the file as a whole down to its details, so a report of another format is
    // named as such even when a fault was met in it first.
    if (!root_object_ || !format_seen_)
        throw bad_report(path_ + ": not a cancelexit report (it has no \"cancelexit\" object with its format)");
    if (!format_right_)
        throw bad_report(path_ + ": report format " + format_text_ + ", but this cancelexit reads format " +
                         std::to_string(json_format));
    // seen_ holds a member only if its value was an array, so "results": 5 ends up here as
    // missing.
    for (const member &m : schema::of_report.members)
        if (m.required && m.kind == holds::objects && std::find(seen_.begin(), seen_.end(), &m) == seen_.end())
            throw bad_report(path_ + ": a cancelexit report without its \"results\" or \"platforms\"");
    if (fault_)
        throw bad_report(*fault_);
    report_file &out = read_.file;
    // The two prints are kept apart until here and joined in a fixed order, so it makes no
    // difference whether the file gives its results or its platforms first.
    out.fingerprint = (fingerprint() << results_print_.value() << platforms_print_.value()).value();
    out.path = path_;
    // This empties the reader's own copy, so finish is good for one call.
    return std::move(out);
}

bool reader::reading(const frame &f) const {
    // After a fault the report's outermost object and its "cancelexit" object are still read,
    // because finish needs the format and the arrays seen before it can say the fault.
    return !f.skipped && (!fault_ || f.of == &schema::of_report || f.of == &schema::of_cancelexit);
}

bool reader::keeps_text() const {
    if (!reading())
        return false;
    const frame &f = stack_.back();
    // Text under a key that is not read, or in an array of anything but words, is not gathered,
    // however long it is.
    return f.in_object ? f.key != nullptr : f.array_of->kind == holds::words;
}

bool reader::number(value v, string_view last, error_code &e) {
    on_number_part(last, e);
    v.written = digits_;
    leaf(v);
    digits_.clear();
    return true;
}

std::string reader::place() const {
    std::string at;
    for (const frame &f : stack_) {
        if (!f.in_object)
            at += "[" + std::to_string(f.index) + "]";
        else if (f.key)
            at += (at.empty() ? "" : ".") + std::string(f.key->name);
    }
    return at;
}

void reader::refuse(const std::string &what) {
    if (!fault_)
        fault_ = path_ + ": " + place() + " " + what;
}

// For checks made from close: the finished object's frame is already popped, so place() ends at
// the object itself, as in "results[3]", and the member has to be named.
void reader::refuse_at(std::string_view member, const std::string &what) {
    if (!fault_)
        fault_ = path_ + ": " + place() + "." + std::string(member) + " " + what;
}

bool reader::open(bool object) {
    // Skipped containers count too, as they also get a frame: 64 levels pass and the 65th throws
    // at once, without waiting for finish.
    if (stack_.size() >= size_t(most_report_depth))
        throw bad_report(path_ + ": nested more than " + std::to_string(most_report_depth) + " levels deep");
    if (stack_.empty()) {
        // An array at the root gets a skipped frame, so all it holds is passed over and finish
        // finds no report.
        root_object_ = object;
        stack_.push_back(object ? frame{true, false, &schema::of_report, nullptr, &read_} : frame{false, true});
    } else {
        stack_.push_back(inner(object));
    }
    return true;
}

frame reader::inner(bool object) {
    frame &outer = stack_.back();
    // Even a skipped container is pushed by open, so that each close pops the frame of its own
    // container.
    const frame skipped{object, true};
    if (!reading(outer))
        return skipped;
    if (!outer.in_object) {  // an element of an array
        const member &m = *outer.array_of;
        if (m.kind == holds::objects && object)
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
    if (m.kind == holds::object && object)
        return {true, false, m.inner, nullptr, m.open(outer.into)};
    bool array = m.kind == holds::words || m.kind == holds::wholes || m.kind == holds::objects;
    if (array && !object) {
        seen_.push_back(&m);
        // An array of objects keeps its owner's place, as m.open is called for each element when
        // that opens; an array of words or wholes is opened here, once.
        return {false, false, nullptr, &m, m.kind == holds::objects ? outer.into : m.open(outer.into)};
    }
    // The report's own members of another kind are taken as missing.
    if (!m.required)
        refuse(schema::not_what_it_holds(m));
    return skipped;
}

bool reader::close() {
    // Copied, since the pop destroys it. The pop comes before the finishing calls so that the
    // enclosing array is on top, and next_element after them so that its index is still this
    // object's.
    const frame done = stack_.back();
    bool read = reading(done);
    stack_.pop_back();
    // A skipped frame has no object in `of`, so this test must come before the switch. An object
    // with a fault in it is not finished either, and such a result never reaches each_.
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

void reader::next_element() {
    // Skipped elements are counted as well, so an index in a message is the position in the file.
    if (!stack_.empty() && !stack_.back().in_object)
        ++stack_.back().index;
}

void reader::leaf(const value &v) {
    if (reading()) {
        frame &f = stack_.back();
        f.in_object ? member_leaf(f, v) : element_leaf(f, v);
    }
    next_element();
}

void reader::member_leaf(const frame &f, const value &v) {
    if (!f.key)
        return;
    const member &m = *f.key;
    if (f.of == &schema::of_cancelexit)
        return format_leaf(v);
    switch (m.kind) {
    case holds::text: case holds::whole: case holds::real: case holds::boolean:
        if (!m.take(f.into, v))
            refuse(schema::not_what_it_holds(m));
        break;
    // on_key leaves the key null for a derived member, so this only completes the switch.
    case holds::derived: break;
    case holds::words: case holds::wholes: case holds::object: case holds::objects:
        // An older report's null stands for none; the report's own
        // members of another kind are taken as missing.
        if (!(v.kind == value::null && m.null_taken) && !m.required)
            refuse(schema::not_what_it_holds(m));
        break;
    }
}

void reader::element_leaf(const frame &f, const value &v) {
    const member &m = *f.array_of;
    if (m.kind == holds::objects || !m.take(f.into, v))
        refuse(schema::not_an_element(m));
}

void reader::format_leaf(const value &v) {
    format_seen_ = true;
    // Only an integer will do: a format written with a fraction, such as 2.0, is not right
    // whatever its value.
    format_right_ = v.kind == value::integer && v.integer_value == json_format;
    // Dumped as JSON, text shows its quotes and escapes in the message; with `replace`, bytes that
    // are not UTF-8 do not make dump throw.
    format_text_ = v.kind == value::text ? nlohmann::json(std::string(v.written))
                                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                         : std::string(v.written);
}

void reader::finish_result(schema::result_read &read) {
    run_record &r = read.read.record;
    child_result &c = r.result;
    r.scenario = find_scenario(read.scenario);
    if (!r.scenario)
        return refuse_at("scenario", "is the unknown scenario '" + read.scenario + "'");
    std::optional<verdict> v = verdict_named(read.verdict);
    if (!v)
        return refuse_at("verdict", "is the unknown verdict '" + read.verdict + "'");
    r.judged.verdict = *v;
    // A status wins over a signal, and a signal over a hang; with none of them, `how` stays as it
    // was. A signal name this system does not know gives 0 and is no fault.
    if (read.has_status) {
        c.how = ending::exited;
    } else if (!read.signal.empty()) {
        c.how = ending::signalled;
        c.signal = signal_number(read.signal);
    } else if (r.judged.verdict == verdict::hang) {
        c.how = ending::timed_out;
    }
    // Printed before the lines below move the streams out of `read` and before each_ may change
    // the record, so the print depends on the report alone.
    fingerprint of_result;
    schema::print_object(of_result, schema::of_result, &read);
    results_print_ << of_result.value();
    std::tie(c.out, c.out_capture) = as_captured(std::move(read.out), read.out_bytes);
    std::tie(c.err, c.err_capture) = as_captured(std::move(read.err), read.err_bytes);
    if (int signal = stopped_.load())
        throw stopped_reading{signal};
    try {
        // The results array is on top of the stack by now, and its index is this result's.
        each_(read.read, stack_.back().index);
    } catch (const bad_report &fault) {
        // Kept like a fault of the reader's own, so the rest of the file is still parsed first;
        // other exceptions pass through.
        if (!fault_)
            fault_ = fault.what();
    }
}

void reader::finish_platform(platform &p) {
    p.read_back = true;
    if (p.kind.empty())
        p.kind = "host";  // as a report written before kinds were said
    if (p.name.empty())
        return refuse_at("name", "is missing");
    const std::vector<platform> &platforms = read_.file.platforms;
    // p is itself the last of the platforms, so the loop stops short of it: the third is compared
    // with the first two.
    for (size_t i = 0; i + 1 < platforms.size(); ++i)
        if (platforms[i].name == p.name)
            return refuse_at("name", "'" + p.name + "' is described twice");
    fingerprint of_platform;
    schema::print_object(of_platform, schema::of_platform, &p);
    platforms_print_ << of_platform.value();
}

void reader::finish_plan(plan &p) {
    if (p.shard_of.size() != p.platforms.size())
        return refuse_at("shard", "does not give the shard of each of the plan's platforms");
    // The plan's count is itself a valid shard: with 4 shards, 4 passes and 5 is refused.
    for (unsigned k : p.shard_of)
        if (k > p.shards)
            return refuse_at("shard", "names a shard past the plan's " + std::to_string(p.shards));
    for (unsigned k : p.reported)
        if (k > p.shards)
            return refuse_at("reported", "names a shard past the plan's " + std::to_string(p.shards));
    // unique drops only neighbours that are equal, hence the sort: 3, 1, 3 becomes 1, 3.
    std::sort(p.reported.begin(), p.reported.end());
    p.reported.erase(std::unique(p.reported.begin(), p.reported.end()), p.reported.end());
}

}  // namespace cancelexit::merging
