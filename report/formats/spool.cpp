#include "formats/spool.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <stdexcept>
#include <unistd.h>

namespace cancelexit {

std::string spool_directory() {
    const char *dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

spool_file make_spool(size_t piece) {
    std::string dir = spool_directory();
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without unnamed files: a named one, unlinked at once.
        std::string name = dir + "/cancelexit-spool.XXXXXX";
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0)
            unlink(name.c_str());
    }
    std::FILE *f = fd < 0 ? nullptr : fdopen(fd, "w+");
    if (!f) {
        int why = errno;
        if (fd >= 0)
            close(fd);
        throw std::runtime_error("cannot make a temporary file in " + dir + ": " + std::strerror(why));
    }
    spool_file spool(f);
    if (piece) {
        spool.get_deleter().buffer = new char[piece];
        std::setvbuf(f, spool.get_deleter().buffer, _IOFBF, piece);
    }
    return spool;
}

bool written_whole(std::FILE *f) {
    errno = 0;
    if (std::fflush(f) == 0 && !std::ferror(f))
        return true;
    // An earlier write met the error, and its errno is gone: one byte more
    // asks the file system again (the file is dropped anyway).
    if (errno == 0 && std::fputc(0, f) != EOF)
        std::fflush(f);
    return false;
}

namespace {

// The kernel copies from the spool's pages to `to` itself, without a
// read and a write through this process's memory: `length` bytes from
// `at`, or up to the end. False when it cannot for this pair of files
// (nothing was copied then) or when a write failed (errno says why).
bool sent(std::FILE *from, off_t at, uint64_t length, std::FILE *to, bool &cannot) {
    cannot = false;
    if (std::fflush(to) != 0)
        return false;
    const off_t start = at;
    for (uint64_t left = length; left > 0;) {
        ssize_t n = sendfile(fileno(to), fileno(from), &at, std::min<uint64_t>(left, size_t(1) << 30));
        if (n > 0) {
            left -= uint64_t(n);
            continue;
        }
        if (n == 0)
            return length == UINT64_MAX;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN) {  // a pipe left non-blocking by whoever gave it
            pollfd ready = {fileno(to), POLLOUT, 0};
            poll(&ready, 1, -1);
            continue;
        }
        cannot = at == start && (errno == EINVAL || errno == ENOSYS);
        return false;
    }
    return true;
}

// The same through this process's memory.
bool read_and_written(std::FILE *from, off_t at, uint64_t length, std::FILE *to) {
    char chunk[65536];
    for (uint64_t left = length; left > 0;) {
        ssize_t n = pread(fileno(from), chunk, std::min<uint64_t>(left, sizeof chunk), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0 && length == UINT64_MAX;
        if (std::fwrite(chunk, 1, size_t(n), to) != size_t(n))
            return false;
        at += n;
        left -= uint64_t(n);
    }
    return true;
}

bool copied(std::FILE *from, off_t at, uint64_t length, std::FILE *to) {
    bool cannot = false;
    return sent(from, at, length, to, cannot) || (cannot && read_and_written(from, at, length, to));
}

}  // namespace

bool copy_whole(std::FILE *from, std::FILE *to) { return written_whole(from) && copied(from, 0, UINT64_MAX, to); }

bool copy_part(std::FILE *from, uint64_t at, uint64_t length, std::FILE *to) {
    return copied(from, off_t(at), length, to);
}

std::string last_error() { return std::strerror(errno ? errno : EIO); }

}  // namespace cancelexit
