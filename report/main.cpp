// cancelexit: runs the probe's scenarios on one or many platforms and gives
// one verdict per run.

#include "output.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace cancelexit;

bool colour_wanted() {
    const char *no_colour = std::getenv("NO_COLOR");
    return isatty(STDOUT_FILENO) && !(no_colour && *no_colour);
}

// A live line on the terminal while runs are outstanding, redrawn a few
// times a second and wiped at the end.
void show_progress(uint64_t done, uint64_t total) {
    using clock = std::chrono::steady_clock;
    static clock::time_point drawn;
    if (done == total) {
        std::fputs("\r\033[K", stderr);
    } else if (clock::now() - drawn >= std::chrono::milliseconds(100)) {
        std::fprintf(stderr, "\r\033[Kcancelexit: %llu of %llu runs done", static_cast<unsigned long long>(done),
                     static_cast<unsigned long long>(total));
        drawn = clock::now();
    }
    std::fflush(stderr);
}

void wipe_progress() {
    if (isatty(STDERR_FILENO))
        std::fputs("\r\033[K", stderr);
}

int fail(const std::string &message) {
    wipe_progress();
    std::cerr << "cancelexit: " << message << "\n";
    return cannot_run;
}

// --- The state this process starts in is not left to whoever started it ---

// A closed standard descriptor would be taken by the next file opened, and
// the report would write its table into it; held by /dev/null opened for
// reading, writing to it fails, as it should.
void hold_standard_descriptors() {
    for (int n = 0; n <= 2; ++n)
        if (fcntl(n, F_GETFD) < 0 && errno == EBADF) {
            int held = open("/dev/null", O_RDONLY);
            if (held >= 0 && held != n) {
                dup2(held, n);
                close(held);
            }
        }
}

std::atomic<int> stopped_by{0};

void on_stop_signal(int signal) {
    stopped_by = signal;
    stop_every_run();
}

// A child's end must be seen (SIGCHLD ignored would reap it unseen), and a
// stop asked for must stop every run.
void take_signals() {
    std::signal(SIGCHLD, SIG_DFL);
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction stop = {};
    stop.sa_handler = on_stop_signal;
    sigemptyset(&stop.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaction(s, &stop, nullptr);
    sigset_t relied_on;
    sigemptyset(&relied_on);
    for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP})
        sigaddset(&relied_on, s);
    sigprocmask(SIG_UNBLOCK, &relied_on, nullptr);
}

// --- Output files ---

struct closer {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using file = std::unique_ptr<std::FILE, closer>;

bool copy(std::FILE *from, std::FILE *to);

// The --json file is written beside its final place and renamed there only
// when whole, so that an old report is never emptied or left half-written.
// A FILE that is not a regular file (a terminal, a pipe, /dev/stdout) is
// written in place instead, once the document is whole.
class whole_file {
  public:
    explicit whole_file(std::string path) : path_(std::move(path)), temporary_(path_ + ".XXXXXX") {}
    ~whole_file() {
        if (!done_ && !in_place_ && f_)
            std::remove(temporary_.c_str());
    }
    bool open() {
        struct stat st;
        in_place_ = stat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
        if (in_place_) {
            target_.reset(std::fopen(path_.c_str(), "w"));
            f_.reset(std::tmpfile());
            return target_ && f_;
        }
        int n = mkstemp(temporary_.data());
        if (n < 0)
            return false;
        fchmod(n, 0666 & ~current_umask());
        f_.reset(fdopen(n, "w+"));
        return f_ != nullptr;
    }
    std::FILE *get() const { return f_.get(); }
    bool commit() {
        if (in_place_)
            return done_ = std::fflush(f_.get()) == 0 && copy(f_.get(), target_.get()) &&
                           std::fflush(target_.get()) == 0 && !std::ferror(target_.get());
        done_ = std::fflush(f_.get()) == 0 && !std::ferror(f_.get()) && fsync(fileno(f_.get())) == 0 &&
                std::rename(temporary_.c_str(), path_.c_str()) == 0;
        return done_;
    }

  private:
    static mode_t current_umask() {
        mode_t mask = umask(0);
        umask(mask);
        return mask;
    }
    std::string path_, temporary_;
    file f_, target_;
    bool done_ = false, in_place_ = false;
};

bool copy(std::FILE *from, std::FILE *to) {
    std::rewind(from);
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, from)) > 0;)
        if (std::fwrite(buf, 1, n, to) != n)
            return false;
    return !std::ferror(from);
}

bool flushed(std::FILE *f) { return std::fflush(f) == 0 && !std::ferror(f); }

int write_or_fail(bool written, const std::string &where) {
    if (written)
        return all_held;
    return fail("cannot write " + where + ": " + std::strerror(errno ? errno : EIO));
}

}  // namespace

int main(int argc, char **argv) {
    hold_standard_descriptors();
    take_signals();
    options o;
    try {
        o = parse_options({argv + 1, argv + argc}, std::getenv("CANCELEXIT_TIMEOUT_FACTOR"));
    } catch (const usage_error &e) {
        return fail(e.what());
    }
    if (o.help || o.version || o.list) {
        if (o.help)
            write_help(std::cout);
        else if (o.version)
            std::cout << "cancelexit " CANCELEXIT_VERSION "\n";
        else
            write_list(std::cout);
        std::cout.flush();
        return write_or_fail(std::cout && flushed(stdout), "standard output");
    }

    std::unique_ptr<whole_file> json_file;
    if (!o.json_file.empty()) {
        json_file = std::make_unique<whole_file>(o.json_file);
        if (!json_file->open())
            return fail("cannot write " + o.json_file + ": " + std::strerror(errno));
    }
    // The runs go to the --json file, or to a spool that is copied to
    // standard output only once whole.
    file spool;
    if ((o.output == format::json && !json_file) || o.output == format::tap || o.output == format::junit) {
        spool.reset(std::tmpfile());
        if (!spool)
            return fail(std::string("cannot make a temporary file: ") + std::strerror(errno));
    }
    std::FILE *json_to = json_file ? json_file->get() : o.output == format::json ? spool.get() : nullptr;
    std::unique_ptr<json_report> json;
    std::unique_ptr<tap_report> tap;
    std::unique_ptr<junit_report> junit;
    if (o.output == format::junit)
        junit = std::make_unique<junit_report>(spool.get());
    if (json_to)
        json = std::make_unique<json_report>(json_to);
    if (o.output == format::tap)
        tap = std::make_unique<tap_report>(spool.get(), o.runs());

    adopt_orphans();
    if (json)
        identify(o.platforms, o.timeout);
    tally t;
    try {
        check_hosts_start(o.platforms);
        run_all(
            o,
            [&](const run_record &r) {
                t.add(r);
                if (json)
                    json->add(r);
                if (tap)
                    tap->add(r);
                if (junit)
                    junit->add(r);
            },
            isatty(STDERR_FILENO) ? show_progress : std::function<void(uint64_t, uint64_t)>());
    } catch (const spawn_error &e) {
        kill_every_descendant();
        return fail(e.what());
    }
    kill_every_descendant();
    if (int signal = stopped_by) {
        wipe_progress();
        std::cerr << "cancelexit: stopped by " << signal_name(signal) << "; every run was killed\n";
        return 128 + signal;
    }
    if (json)
        json->finish(t, o.platforms);

    switch (o.output) {
    case format::text: write_text(std::cout, o, t, {colour_wanted()}); break;
    case format::markdown: write_markdown(std::cout, o, t); break;
    case format::json: std::cout.flush(); copy(spool ? spool.get() : json_file->get(), stdout); break;
    case format::tap: std::cout.flush(); copy(spool.get(), stdout); break;
    case format::junit: std::cout.flush(); junit->write(stdout, t); break;
    }
    std::cout.flush();
    if (int failed = write_or_fail(std::cout && flushed(stdout), "the report to standard output"))
        return failed;
    if (json_file)
        if (int failed = write_or_fail(json_file->commit(), o.json_file))
            return failed;
    return t.exit_status();
}
