/*
 * Writes each result to a temporary file as one record and reads the records back in the same
 * order. A record is its size, the fixed numbers, six texts and then the threads, each text led by
 * its length. put and next must go through the fields in the same order, since nothing in the file
 * names them. All puts come first, then written_whole, then next until it gives false.
 */
#include "merging/result_spool.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace cancelexit {
namespace {

// A result's numbers, as this process lays them out: written and read back
// by the same program.
struct numbers {
    // scenario is an index into scenarios, and threads says how many thread entries follow the
    // texts.
    uint32_t platform, scenario, run, threads;
    verdict v;
    ending how;
    int32_t status, signal;
    double seconds;
    uint64_t out_bytes, out_at, err_bytes, err_at;
};

void put_bytes(std::string &to, const void *bytes, size_t size) { to.append(static_cast<const char *>(bytes), size); }

// With its length in front a text may hold any byte, zero included; "ab" takes 8 + 2 bytes.
void put_text(std::string &to, const std::string &text) {
    uint64_t size = text.size();
    put_bytes(to, &size, sizeof size);
    to += text;
}

[[noreturn]] void unreadable() {
    throw std::runtime_error("cannot read back a temporary file in " + spool_directory() + ": " + last_error());
}

// A result's bytes as read back, taken from the front.
struct taken {
    // A view into the spool's bytes_, which must stay unchanged while it is in use.
    std::string_view left;

    void bytes(void *into, size_t size) {
        if (left.size() < size)
            unreadable();
        // Copied rather than cast, as a number that follows a text can start at any address.
        std::memcpy(into, left.data(), size);
        left.remove_prefix(size);
    }
    void text(std::string &into) {
        uint64_t size = 0;
        bytes(&size, sizeof size);
        // Checked before the text is taken, so a wrong length throws instead of reading past the
        // record.
        if (left.size() < size)
            unreadable();
        into.assign(left.data(), size);
        left.remove_prefix(size);
    }
};

}  // namespace

result_spool::result_spool() : f_(make_spool()) {}

void result_spool::put(const run_record &r, uint32_t platform) {
    const child_result &c = r.result;
    // The subtraction gives an index only if r.scenario points into scenarios, so it must not be
    // null.
    numbers n{platform,
              static_cast<uint32_t>(r.scenario - scenarios.data()),
              r.run,
              static_cast<uint32_t>(c.diag.threads.size()),
              r.judged.verdict,
              c.how,
              c.status,
              c.signal,
              c.seconds,
              c.out_capture.bytes,
              c.out_capture.at,
              c.err_capture.bytes,
              c.err_capture.at};
    // Its size first, so that it is read back in one piece.
    std::string &bytes = bytes_;
    // Holds the place of the size, which is known only once the rest is laid out.
    bytes.assign(sizeof(uint64_t), '\0');
    put_bytes(bytes, &n, sizeof n);
    for (const std::string *text : {&r.judged.reason, &c.out, &c.err, &c.diag.note, &c.diag.backtrace, &c.diag.why_no_backtrace})
        put_text(bytes, *text);
    for (const thread_state &t : c.diag.threads) {
        int32_t ids[2] = {t.pid, t.tid};
        put_bytes(bytes, ids, sizeof ids);
        for (const std::string *text : {&t.name, &t.state, &t.wchan, &t.call})
            put_text(bytes, *text);
    }
    // The size leaves itself out: 300 bytes in the buffer are written with a size of 292, which is
    // what next reads after it.
    uint64_t size = bytes.size() - sizeof size;
    std::memcpy(bytes.data(), &size, sizeof size);
    // The outcome is not looked at here, so written_whole has to be asked before the results are
    // relied on.
    fwrite_unlocked(bytes.data(), 1, bytes.size(), f_.get());
}

// Qualified to reach the free function; the bare name would be this member calling itself.
bool result_spool::written_whole() { return cancelexit::written_whole(f_.get()); }

bool result_spool::next(run_record &r, uint32_t &platform) {
    std::FILE *f = f_.get();
    if (!reading_) {
        // Only the first call rewinds. This also clears the stream's error mark, another reason to
        // ask written_whole earlier.
        std::rewind(f);
        reading_ = true;
    }
    uint64_t size = 0;
    size_t got = fread_unlocked(&size, 1, sizeof size, f);
    // The file may end only between records: no byte of a size is the end, but 3 of its 8 are an
    // error.
    if (got == 0 && std::feof(f))
        return false;
    if (got != sizeof size)
        unreadable();
    bytes_.resize(size);
    if (fread_unlocked(bytes_.data(), 1, size, f) != size)
        unreadable();
    taken from{bytes_};
    numbers n;
    from.bytes(&n, sizeof n);
    child_result &c = r.result;
    platform = n.platform;
    r.scenario = &scenarios[n.scenario];
    r.run = n.run;
    r.judged.verdict = n.v;
    c.how = n.how;
    c.status = n.status;
    c.signal = n.signal;
    c.seconds = n.seconds;
    c.out_capture = {n.out_bytes, n.out_at};
    c.err_capture = {n.err_bytes, n.err_at};
    for (std::string *text : {&r.judged.reason, &c.out, &c.err, &c.diag.note, &c.diag.backtrace, &c.diag.why_no_backtrace})
        from.text(*text);
    // Every field of every thread is set below, so r can be used again from one call to the next.
    c.diag.threads.resize(n.threads);
    for (thread_state &t : c.diag.threads) {
        int32_t ids[2];
        from.bytes(ids, sizeof ids);
        t.pid = ids[0];
        t.tid = ids[1];
        for (std::string *text : {&t.name, &t.state, &t.wchan, &t.call})
            from.text(*text);
    }
    return true;
}

}  // namespace cancelexit
