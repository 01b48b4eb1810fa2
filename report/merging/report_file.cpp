#include "merging/report_file.h"
#include "merging/report_reader.h"

// Boost.JSON's parser takes a document a piece at a time, strings in parts,
// and builds nothing: each value is handed to the reader (report_reader.h) as
// it comes.
// Its library is compiled here, from its headers, as the report is linked
// statically.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace cancelexit {
namespace {

using merging::reader;

struct descriptor {
    // Owned: it is closed when the scope ends, also when parsing throws.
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
    // The tests run in order, as `st` holds something only if fstat succeeded. They look at the
    // open descriptor, so what is tested is what will be read even if the path comes to name
    // another file. The error text is taken before close(), which may change errno.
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

// The four characters JSON counts as white space.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The next piece of the file; empty at its end.
std::string_view next_piece(int fd, char *into, size_t size, const std::string &path, const std::atomic<int> &stopped) {
    for (;;) {
        ssize_t n = read(fd, into, size);
        // Looked at before the outcome of the read: a signal that interrupts it gives EINTR, and
        // without this test first the read would just be tried again.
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
    // The parser makes the reader inside itself from the arguments after the options, and
    // parser.handler() gives it back at the end.
    boost::json::basic_parser<reader> parser(options, path, each, stopped);
    char buffer[1 << 16];
    bool started = false;
    auto not_json = [&] { return bad_report(path + ": not JSON"); };
    for (std::string_view piece; !(piece = next_piece(fd, buffer, sizeof buffer, path, stopped)).empty();) {
        read_so_far += piece.size();
        // The size was tested on opening, but the file may have grown since, so what is really
        // read is counted too.
        if (read_so_far > most_report_bytes)
            throw bad_report(path + ": larger than the " + most_report_size_text + " a report may be");
        // Leading white space is dropped here so that a file of nothing else is called empty and
        // not bad JSON. It may span several pieces, hence the flag.
        if (!started) {
            while (!piece.empty() && blank(piece.front()))
                piece.remove_prefix(1);
            started = !piece.empty();
            if (!started)
                continue;
        }
        boost::json::error_code e;
        // `true` says that more may follow, so a text, key or number cut at the end of the buffer
        // is no error and goes on with the next piece.
        size_t used = parser.write_some(true, piece.data(), piece.size(), e);
        if (e)
            throw not_json();
        if (used < piece.size())  // more than one document
            throw not_json();
    }
    if (!started)
        throw bad_report(path + ": empty");
    boost::json::error_code e;
    // Says that the input is over. A file that ends inside a container, such as {"results": [, has
    // raised no error until now and does so here.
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
    // The size alone would miss a change that keeps the length, so the modification time is
    // compared too, to the nanosecond. If fstat fails the file counts as changed.
    return fstat(fd, &now) != 0 || now.st_size != opened.st_size || now.st_mtim.tv_sec != opened.st_mtim.tv_sec ||
           now.st_mtim.tv_nsec != opened.st_mtim.tv_nsec;
}

// Whatever was found wrong in it, a file written to while it was read is
// said to have changed.
report_file parse_report(const std::string &path, const std::function<void(read_result &, size_t)> &each,
                         const std::atomic<int> &stopped) {
    descriptor file{open_report(path)};
    struct stat opened;
    // Taken before the first read, so that a write during the reading shows as a difference.
    fstat(file.fd, &opened);
    uint64_t read_so_far = 0;
    auto changed = [&] { return bad_report(path + " changed while it was read"); };
    report_file out;
    try {
        out = parse_opened(file.fd, path, each, stopped, read_so_far);
    } catch (const bad_report &) {
        // A file caught half written may seem cut short or faulty; the change explains that better
        // than the fault does, so it is reported in its place.
        if (written_since(file.fd, opened))
            throw changed();
        throw;
    }
    // A parse that went well is checked too, since the pieces may come from two states of the
    // file. The count of bytes read must also match the size at the start.
    if (written_since(file.fd, opened) || read_so_far != uint64_t(opened.st_size))
        throw changed();
    return out;
}

}  // namespace

// The callback gets results while the file is still being read, before the format, the rest of the
// JSON or a change of the file has been checked. A caller must therefore be ready to discard what
// it received if this throws.
report_file read_report(const std::string &path, const std::function<void(read_result &, size_t)> &each,
                        const std::atomic<int> &stopped) {
    try {
        return parse_report(path, each, stopped);
    } catch (const std::bad_alloc &) {
        // bad_alloc does not say what was being done, so it is replaced by an error that names the
        // file.
        throw std::runtime_error(path + ": memory ran out while it was read");
    }
}

}  // namespace cancelexit
