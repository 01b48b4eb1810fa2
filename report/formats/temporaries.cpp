#include "formats/temporaries.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cancelexit {
namespace {

namespace fs = std::filesystem;

const std::string marker = ".cancelexit-";
constexpr size_t random_letters = 6;  // as mkstemp draws them
const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// "PREFIX.cancelexit-" and the random letters.
bool is_temporary_of(const std::string &name, const std::string &prefix_name) {
    const std::string prefix = prefix_name + marker;
    if (name.size() != prefix.size() + random_letters || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    return name.find_first_not_of(letters, prefix.size()) == std::string::npos;
}

// ".NAME.cancelexit-" and the random letters, of any NAME.
bool is_temporary_folder_name(const std::string &name) {
    return name.size() > marker.size() + random_letters + 1 && name[0] == '.' &&
           is_temporary_of(name, name.substr(0, name.size() - marker.size() - random_letters));
}

// Held until the descriptor is closed, by this process or by its end.
bool locked(int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0; }

// Whether `path` still names the open file.
bool still_named(int fd, const std::string &path) {
    struct stat open_file, named;
    return fstat(fd, &open_file) == 0 && lstat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
           open_file.st_ino == named.st_ino;
}

// The lock a writer takes on what it has just made, and keeps: false when
// another report that looked at it before it was locked removed it. Where
// the file system has no locks, it is written unlocked (and never removed
// by another report).
bool held_by_its_writer(int fd, const std::string &name) {
    return (locked(fd) || errno != EWOULDBLOCK) && still_named(fd, name);
}

// Whether no writer holds what `fd` has open, of this type and still named
// `path`: its lock is then this process's.
bool no_writer_holds(int fd, const std::string &path, mode_t type) {
    struct stat st;
    return fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == type && locked(fd) && still_named(fd, path);
}

// Each entry of the folder FILE is in whose name `is_one` takes, opened
// with `flags` (never through a link) and no writer holding it, handed to
// `remove` with its path.
template <typename taken, typename removal>
void remove_unheld(const fs::path &dir, taken is_one, int flags, mode_t type, removal remove) {
    std::error_code e;
    for (fs::directory_iterator entry(dir.empty() ? fs::path(".") : dir, e), end; !e && entry != end;
         entry.increment(e)) {
        if (!is_one(entry->path().filename().string()))
            continue;
        const std::string found = entry->path().string();
        int fd = open(found.c_str(), flags | O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (no_writer_holds(fd, found, type))
            remove(fd, found);
        close(fd);
    }
}

}  // namespace

int make_temporary_beside(const std::string &file, std::string &name) {
    for (int tries = 0; tries < 100; ++tries) {
        name = file + marker + std::string(random_letters, 'X');
        int fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0)
            return -1;
        if (held_by_its_writer(fd, name))
            return fd;
        close(fd);
    }
    errno = EEXIST;
    return -1;
}

void remove_temporaries_of_ended_reports(const std::string &file) {
    const std::string file_name = fs::path(file).filename().string();
    remove_unheld(
        fs::path(file).parent_path(), [&](const std::string &name) { return is_temporary_of(name, file_name); }, 0,
        S_IFREG, [](int, const std::string &found) { unlink(found.c_str()); });
}

// Not mkdtemp's, whose folder would be its owner's alone.
int make_temporary_folder_beside(const std::string &folder, std::string &name) {
    std::random_device random;
    for (int tries = 0; tries < 100; ++tries) {
        name = folder + marker;
        for (size_t i = 0; i < random_letters; ++i)
            name += letters[random() % (sizeof letters - 1)];
        if (mkdir(name.c_str(), 0777) != 0) {
            if (errno == EEXIST)
                continue;
            return -1;
        }
        int fd = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 && held_by_its_writer(fd, name))
            return fd;
        if (fd >= 0)
            close(fd);
    }
    errno = EEXIST;
    return -1;
}

void remove_temporary_folders_of_ended_reports(const std::string &dir, const std::vector<std::string> &files) {
    remove_unheld(dir, is_temporary_folder_name, O_DIRECTORY, S_IFDIR, [&](int fd, const std::string &found) {
        for (const std::string &file : files)
            unlinkat(fd, file.c_str(), 0);
        rmdir(found.c_str());  // not when it holds anything else
    });
}

}  // namespace cancelexit
