#include "spool.h"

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
// read and a write through this process's memory. False when it cannot
// for this pair of files (nothing was copied then) or when a write failed
// (errno says why).
bool sent_whole(std::FILE *from, std::FILE *to, bool &cannot) {
    cannot = false;
    if (std::fflush(to) != 0)
        return false;
    off_t at = 0;
    for (;;) {
        ssize_t n = sendfile(fileno(to), fileno(from), &at, size_t(1) << 30);
        if (n > 0)
            continue;
        if (n == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN) {  // a pipe left non-blocking by whoever gave it
            pollfd ready = {fileno(to), POLLOUT, 0};
            poll(&ready, 1, -1);
            continue;
        }
        cannot = at == 0 && (errno == EINVAL || errno == ENOSYS);
        return false;
    }
}

}  // namespace

bool copy_whole(std::FILE *from, std::FILE *to) {
    if (!written_whole(from))
        return false;
    bool cannot = false;
    if (sent_whole(from, to, cannot))
        return true;
    if (!cannot)
        return false;
    std::rewind(from);
    char chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, from)) > 0;)
        if (std::fwrite(chunk, 1, n, to) != n)
            return false;
    return !std::ferror(from);
}

std::string last_error() { return std::strerror(errno ? errno : EIO); }

}  // namespace cancelexit
