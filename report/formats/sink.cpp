#include "sink.h"

#include "terminal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace cancelexit {
namespace {

// --- Output files ---

struct closer {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using file = std::unique_ptr<std::FILE, closer>;

bool copy(std::FILE *from, std::FILE *to);

}  // namespace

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

namespace {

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

int fail(const std::string &message) {
    wipe_line(STDERR_FILENO);
    std::cerr << "cancelexit: " << escaped(message, "") << "\n";
    return cannot_run;
}

report_sink::report_sink(const options &o) : t_(o) {
    if (!o.json_file.empty()) {
        json_file_ = std::make_unique<whole_file>(o.json_file);
        if (!json_file_->open())
            throw std::runtime_error("cannot write " + o.json_file + ": " + std::strerror(errno));
    }
    // The runs go to the --json file, or to a spool that is put out only
    // once whole.
    if ((o.output == format::json && !json_file_) || o.output == format::tap) {
        spool_.reset(std::tmpfile());
        if (!spool_)
            throw std::runtime_error(std::string("cannot make a temporary file: ") + std::strerror(errno));
    }
    if (std::FILE *json_to = json_file_ ? json_file_->get() : o.output == format::json ? spool_.get() : nullptr)
        json_ = std::make_unique<json_report>(json_to);
    if (o.output == format::tap)
        tap_ = std::make_unique<tap_report>(spool_.get(), o.tap_version);
    if (o.output == format::junit)
        junit_ = std::make_unique<junit_report>(o.platforms);
    board_ = o.output == format::html;
}

report_sink::~report_sink() = default;

void report_sink::add(const run_record &r) {
    t_.add(r);
    if (json_)
        json_->add(r);
    if (tap_)
        tap_->add(r);
    if (junit_)
        junit_->add(r);
}

int report_sink::finish(const options &o, style s) {
    if (json_)
        json_->finish(t_, o);
    if (tap_)
        tap_->finish(t_);
    switch (o.output) {
    case format::text: write_text(std::cout, o, t_, s); break;
    case format::markdown: write_markdown(std::cout, o, t_); break;
    case format::html: write_html(std::cout, o, t_); break;
    case format::json: std::cout.flush(); copy(spool_ ? spool_.get() : json_file_->get(), stdout); break;
    case format::tap: std::cout.flush(); copy(spool_.get(), stdout); break;
    case format::junit: std::cout.flush(); junit_->write(stdout, t_); break;
    }
    std::cout.flush();
    if (int failed = write_or_fail(std::cout && flushed(stdout), "the report to standard output"))
        return failed;
    if (json_file_)
        if (int failed = write_or_fail(json_file_->commit(), o.json_file))
            return failed;
    return t_.exit_status();
}

}  // namespace cancelexit
