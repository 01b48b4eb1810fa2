#include "result_spool.h"

#include <cstdio>
#include <stdexcept>

namespace cancelexit {
namespace {

// A result's numbers, as this process lays them out: written and read back
// by the same program.
struct numbers {
    uint32_t platform, scenario, run, threads;
    verdict v;
    ending how;
    int32_t status, signal;
    double seconds;
    uint64_t out_bytes, out_at, err_bytes, err_at;
};

void put_bytes(std::string &to, const void *bytes, size_t size) { to.append(static_cast<const char *>(bytes), size); }

void put_text(std::string &to, const std::string &text) {
    uint64_t size = text.size();
    put_bytes(to, &size, sizeof size);
    to += text;
}

[[noreturn]] void unreadable() {
    throw std::runtime_error("cannot read back a temporary file in " + spool_directory() + ": " + last_error());
}

void get_bytes(std::FILE *f, void *bytes, size_t size) {
    if (fread_unlocked(bytes, 1, size, f) != size)
        unreadable();
}

void get_text(std::FILE *f, std::string &text) {
    uint64_t size = 0;
    get_bytes(f, &size, sizeof size);
    text.resize(size);
    get_bytes(f, text.data(), size);
}

}  // namespace

result_spool::result_spool() : f_(make_spool()) {}

void result_spool::put(const run_record &r, uint32_t platform) {
    const child_result &c = r.result;
    numbers n{platform,
              static_cast<uint32_t>(r.what - scenarios.data()),
              r.run,
              static_cast<uint32_t>(c.diag.threads.size()),
              r.verdict.what,
              c.how,
              c.status,
              c.signal,
              c.seconds,
              c.out_kept.bytes,
              c.out_kept.at,
              c.err_kept.bytes,
              c.err_kept.at};
    std::string &bytes = bytes_;
    bytes.clear();
    put_bytes(bytes, &n, sizeof n);
    for (const std::string *text : {&r.verdict.reason, &c.out, &c.err, &c.diag.note, &c.diag.backtrace, &c.diag.why_no_backtrace})
        put_text(bytes, *text);
    for (const thread_state &t : c.diag.threads) {
        int32_t ids[2] = {t.pid, t.tid};
        put_bytes(bytes, ids, sizeof ids);
        for (const std::string *text : {&t.name, &t.state, &t.wchan, &t.call})
            put_text(bytes, *text);
    }
    fwrite_unlocked(bytes.data(), 1, bytes.size(), f_.get());
}

bool result_spool::written_whole() { return cancelexit::written_whole(f_.get()); }

bool result_spool::next(run_record &r, uint32_t &platform) {
    std::FILE *f = f_.get();
    if (!reading_) {
        std::rewind(f);
        reading_ = true;
    }
    numbers n;
    size_t got = fread_unlocked(&n, 1, sizeof n, f);
    if (got == 0 && std::feof(f))
        return false;
    if (got != sizeof n)
        unreadable();
    child_result &c = r.result;
    platform = n.platform;
    r.what = &scenarios[n.scenario];
    r.run = n.run;
    r.verdict.what = n.v;
    c.how = n.how;
    c.status = n.status;
    c.signal = n.signal;
    c.seconds = n.seconds;
    c.out_kept = {n.out_bytes, n.out_at};
    c.err_kept = {n.err_bytes, n.err_at};
    for (std::string *text : {&r.verdict.reason, &c.out, &c.err, &c.diag.note, &c.diag.backtrace, &c.diag.why_no_backtrace})
        get_text(f, *text);
    c.diag.threads.resize(n.threads);
    for (thread_state &t : c.diag.threads) {
        int32_t ids[2];
        get_bytes(f, ids, sizeof ids);
        t.pid = ids[0];
        t.tid = ids[1];
        for (std::string *text : {&t.name, &t.state, &t.wchan, &t.call})
            get_text(f, *text);
    }
    return true;
}

}  // namespace cancelexit
