#include "formats/sink.h"

#include "formats/temporaries.h"
#include "formats/terminal.h"
#include "text/escape.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace cancelexit {
namespace {

// A report that is one part of a larger run, which scripts/matrix says by
// CANCELEXIT_PART: that nothing ran in it is no verdict of the whole, which
// the larger run says once, when nothing ran in any of its parts.
bool a_part_of_a_larger_run() {
    const char *part = std::getenv("CANCELEXIT_PART");
    return part && *part;
}

// A link that another user made in a sticky folder that anyone may write
// (/tmp), a folder of someone else's too: the kernel's fs.protected_symlinks
// refuses to follow it, and so does the report, whatever that says.
bool planted(const std::filesystem::path &link) {
    std::filesystem::path folder = link.parent_path().empty() ? "." : link.parent_path();
    struct stat l, d;
    return lstat(link.c_str(), &l) == 0 && stat(folder.c_str(), &d) == 0 && (d.st_mode & S_ISVTX) &&
           (d.st_mode & S_IWOTH) && l.st_uid != geteuid() && l.st_uid != d.st_uid;
}

// The file a symbolic link names, through every link on the way; "" with
// the reason in `why` when one of them is planted.
std::string through_links(const std::string &path, std::string &why) {
    std::filesystem::path p = path;
    std::error_code e;
    for (int hops = 0; hops < 40 && std::filesystem::is_symlink(p, e); ++hops) {
        if (planted(p)) {
            why = "a link that another user made in a shared sticky folder (" +
                  (p.parent_path().empty() ? std::string(".") : p.parent_path().string()) + "): not followed";
            return "";
        }
        std::filesystem::path target = std::filesystem::read_symlink(p, e);
        if (e)
            break;
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    return p.string();
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

mode_t current_umask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

}  // namespace

// The --json file is written beside its final place and renamed there only
// when whole, so that an old report is never emptied or left half-written;
// the new one keeps the old one's permissions. A FILE that is not a regular
// file (a terminal, a pipe, /dev/stdout) is written in place instead, once
// the document is whole; a FIFO that nobody reads is refused at once rather
// than waited for. A symbolic link is written through, as open would follow
// it: the kernel's protections and the file's permissions apply, and what it
// names is replaced, not the link.
class whole_file {
  public:
    explicit whole_file(const std::string &path) : given_(path) {}
    ~whole_file() {
        if (!done_ && !in_place_ && f_)
            std::remove(temporary_.c_str());
        struct stat now;
        if (!done_ && created_ && lstat(path_.c_str(), &now) == 0 && same_file(now, made_) && now.st_size == 0)
            std::remove(path_.c_str());
    }
    // Why the file cannot be written; empty when it can.
    std::string open() {
        path_ = given_;
        struct stat st;
        if (lstat(given_.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            if (std::string why = follow_link(); !why.empty() || in_place_)
                return why;
        bool exists = stat(path_.c_str(), &st) == 0;
        in_place_ = exists && !S_ISREG(st.st_mode);
        if (in_place_)
            return open_in_place();
        remove_temporaries_of_ended_reports(path_);
        int n = make_temporary_beside(path_, temporary_);
        if (n < 0)
            return last_error();
        fchmod(n, exists ? st.st_mode & 07777 : 0666 & ~current_umask());
        f_.reset(fdopen(n, "w+"));
        return f_ ? "" : last_error();
    }
    std::FILE *get() const { return f_.get(); }
    // Where what is written first goes.
    std::string written_in(const std::string &given) const {
        return in_place_ ? "a temporary file in " + spool_directory() : given;
    }
    bool commit() {
        if (in_place_)
            return done_ = copy_whole(f_.get(), target_.get()) && written_whole(target_.get());
        done_ = written_whole(f_.get()) && fsync(fileno(f_.get())) == 0 &&
                std::rename(temporary_.c_str(), path_.c_str()) == 0;
        return done_;
    }

  private:
    // Opened through the link first, so that the kernel judges it as for any
    // program that writes it; a dangling link makes the file it names.
    std::string follow_link() {
        std::string why;
        std::string target = through_links(given_, why);
        if (!why.empty())
            return why;
        int fd = ::open(given_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(given_.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
            created_ = fd >= 0;
        }
        if (fd < 0)
            return errno == ENXIO ? "a FIFO that nobody reads" : last_error();
        struct stat opened, named;
        fstat(fd, &opened);
        if (!S_ISREG(opened.st_mode)) {
            in_place_ = true;
            return take_in_place(fd);
        }
        close(fd);
        path_ = target;
        made_ = opened;
        if (stat(path_.c_str(), &named) != 0 || !same_file(opened, named))
            return "the link changed while it was followed";
        return "";
    }
    std::string open_in_place() {
        int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_TRUNC | O_CLOEXEC);
        if (fd < 0)
            return errno == ENXIO ? "a FIFO that nobody reads" : last_error();
        return take_in_place(fd);
    }
    std::string take_in_place(int fd) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        target_.reset(fdopen(fd, "w"));
        if (!target_) {
            close(fd);
            return last_error();
        }
        f_ = make_spool();
        return "";
    }
    std::string given_, path_, temporary_;
    spool_file f_, target_;
    bool done_ = false, in_place_ = false, created_ = false;
    struct stat made_ = {};  // the file a dangling link made, removed unless written
};

namespace {

bool flushed(std::FILE *f) { return std::fflush(f) == 0 && !std::ferror(f); }

int write_or_fail(bool written, const std::string &where) {
    if (written)
        return all_held;
    return cannot_run_because("cannot write " + where + ": " + last_error());
}

}  // namespace

int cannot_run_because(const std::string &message) {
    wipe_line(STDERR_FILENO);
    std::cerr << "cancelexit: " << escaped(message, "") << "\n";
    return cannot_run;
}

std::string nothing_ran_line(size_t platforms) {
    std::string which = platforms == 0   ? "no platform ran"
                        : platforms == 1 ? "the one platform did not run (the report says why)"
                                         : "none of the " + std::to_string(platforms) +
                                               " platforms ran (the report says why each did not)";
    return which + ", so nothing was judged";
}

int standard_output_written() {
    std::cout.flush();
    return write_or_fail(std::cout && flushed(stdout), "standard output");
}

report_sink::report_sink(const options &o, findings_writer *also) : judged_(o), also_(also) {
    if (!o.json_file.empty()) {
        json_file_ = std::make_unique<whole_file>(o.json_file);
        if (std::string why = json_file_->open(); !why.empty())
            throw std::runtime_error("cannot write " + o.json_file + ": " + why);
    }
    // A folder the reproducers cannot go in is said before the runs, as an
    // unwritable --json file is.
    if (also_)
        also_->check();
    // The runs go to the --json file, or to a spool that is put out only
    // once whole.
    if ((o.output == format::json && !json_file_) || o.output == format::tap)
        spool_ = make_spool();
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
    judged_.add(r);
    if (json_)
        json_->add(r);
    if (!tap_ && !junit_)
        return;
    knowledge k = judged_.known(*r.where, *r.scenario, r.judged.verdict);
    if (tap_)
        tap_->add(r, k);
    if (junit_)
        junit_->add(r, k);
}

int report_sink::finish(const options &o, style s) {
    if (json_)
        json_->finish(judged_, o);
    if (tap_)
        tap_->finish(judged_);
    // Nothing is put out unless all it is made of was written whole.
    if ((spool_ && !written_whole(spool_.get())) || (junit_ && !junit_->spooled()))
        return write_or_fail(false, "a temporary file in " + spool_directory());
    if (json_file_ && !written_whole(json_file_->get()))
        return write_or_fail(false, json_file_->written_in(o.json_file));
    bool copied = true;
    switch (o.output) {
    case format::text: write_text(std::cout, o, judged_, s); break;
    case format::markdown: write_markdown(std::cout, o, judged_); break;
    case format::html: write_html(std::cout, o, judged_); break;
    case format::json:
        std::cout.flush();
        copied = copy_whole(spool_ ? spool_.get() : json_file_->get(), stdout);
        break;
    case format::tap: std::cout.flush(); copied = copy_whole(spool_.get(), stdout); break;
    case format::junit: std::cout.flush(); copied = junit_->write(stdout, judged_); break;
    case format::known: write_known_file(std::cout, o, judged_); break;
    }
    std::cout.flush();
    if (int failed = write_or_fail(copied && std::cout && flushed(stdout), "the report to standard output"))
        return failed;
    if (json_file_)
        if (int failed = write_or_fail(json_file_->commit(), o.json_file))
            return failed;
    if (also_)
        try {
            also_->write(judged_);
        } catch (const std::runtime_error &e) {
            return cannot_run_because(e.what());
        }
    // The list of what was found is written whatever was found.
    if (o.output == format::known)
        return all_held;
    if (judged_.nothing_ran())
        return a_part_of_a_larger_run() ? cannot_run : cannot_run_because(nothing_ran_line(o.platforms.size()));
    return judged_.exit_status();
}

}  // namespace cancelexit
