#include "temporaries.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cancelexit {
namespace {

const std::string marker = ".cancelexit-";
constexpr size_t random_letters = 6;  // as mkstemp draws them

bool is_temporary_of(const std::string &name, const std::string &file_name) {
    const std::string prefix = file_name + marker;
    if (name.size() != prefix.size() + random_letters || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

// Held until the descriptor is closed, by this process or by its end.
bool locked(int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0; }

// Whether `path` still names the open file.
bool still_named(int fd, const std::string &path) {
    struct stat open_file, named;
    return fstat(fd, &open_file) == 0 && lstat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
           open_file.st_ino == named.st_ino;
}

}  // namespace

int make_temporary_beside(const std::string &file, std::string &name) {
    for (int tries = 0; tries < 100; ++tries) {
        name = file + marker + std::string(random_letters, 'X');
        int fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0)
            return -1;
        // Another report that looked at it before it was locked may have
        // removed it: then another one. Where the file system has no locks,
        // it is written unlocked (and never removed by another report).
        if ((locked(fd) || errno != EWOULDBLOCK) && still_named(fd, name))
            return fd;
        close(fd);
    }
    errno = EEXIST;
    return -1;
}

void remove_temporaries_of_ended_reports(const std::string &file) {
    namespace fs = std::filesystem;
    fs::path path(file);
    fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const std::string file_name = path.filename().string();
    std::error_code e;
    for (fs::directory_iterator entry(dir, e), end; !e && entry != end; entry.increment(e)) {
        const std::string name = entry->path().filename().string();
        if (!is_temporary_of(name, file_name) || !entry->is_regular_file(e) || entry->is_symlink(e))
            continue;
        const std::string found = entry->path().string();
        int fd = open(found.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && locked(fd) && still_named(fd, found))
            unlink(found.c_str());
        close(fd);
    }
}

}  // namespace cancelexit
