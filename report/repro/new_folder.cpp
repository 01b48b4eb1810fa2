/*
 * Writes a set of files into a temporary folder through its open descriptor, then gives the folder
 * its final name with one rename, so a reader of that name never meets it half written. The
 * descriptor stays open until the rename has succeeded or the folder has been removed again.
 */
#include "new_folder.h"

#include "temporaries.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace cancelexit {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void cannot_write(const fs::path &what, int error) {
    throw std::runtime_error("cannot write " + what.string() + ": " + std::strerror(error));
}

// ".NAME.cancelexit-XXXXXX" beside `to`, open and locked while it is
// written (see temporaries.h), after those that killed reports left there
// are removed.
int make_temporary_beside(const fs::path &to, const std::vector<new_file> &files, std::string &temporary) {
    fs::path parent = to.has_parent_path() ? to.parent_path() : fs::path(".");
    std::vector<std::string> names;
    for (const new_file &f : files)
        names.push_back(f.name);
    remove_temporary_folders_of_ended_reports(parent.string(), names);
    // For "a/out" the stem is "a/.out": the same parent, so that the later rename stays within one
    // directory.
    int dir = make_temporary_folder_beside((parent / ("." + to.filename().string())).string(), temporary);
    if (dir < 0)
        cannot_write(to, errno);
    return dir;
}

// 0, or the errno of what failed.
int write_new_file(int dir, const new_file &f) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(dir, f.name.c_str(), flags, f.executable ? 0777 : 0666);
    if (fd < 0)
        return errno;
    // A write may take only part of the text: if 4 of 10 bytes go, the next starts at byte 4.
    // Empty text skips the loop and leaves an empty file.
    for (size_t done = 0; done < f.text.size();) {
        ssize_t n = write(fd, f.text.data() + done, f.text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Kept first, because close may change errno.
            int error = errno;
            close(fd);
            return error;
        }
        done += static_cast<size_t>(n);
    }
    return close(fd) == 0 ? 0 : errno;
}

// The files go first, as rmdir takes only an empty folder. Names not yet created just fail to
// unlink, which is ignored.
void remove_temporary(int dir, const std::string &temporary, const std::vector<new_file> &files) {
    for (const new_file &f : files)
        unlinkat(dir, f.name.c_str(), 0);
    rmdir(temporary.c_str());
    close(dir);
}

}  // namespace

bool write_new_folder(const fs::path &to, const std::vector<new_file> &files) {
    std::string temporary;
    int dir = make_temporary_beside(to, files, temporary);
    for (const new_file &f : files)
        if (int error = write_new_file(dir, f)) {
            remove_temporary(dir, temporary, files);
            cannot_write(to / f.name, error);
        }
    // A folder replaces only an empty folder; anything else keeps the name.
    if (std::rename(temporary.c_str(), to.c_str()) == 0) {
        close(dir);
        return true;
    }
    // Saved before the clean-up, whose own calls can overwrite errno.
    int error = errno;
    remove_temporary(dir, temporary, files);
    if (error == EEXIST || error == ENOTEMPTY || error == ENOTDIR)
        return false;
    cannot_write(to, error);
}

void check_new_folders_can_go_in(const fs::path &dir) {
    std::error_code e;
    // The error code is tested, not the result, which is false also when the folder already
    // exists.
    if (fs::create_directories(dir, e), e)
        throw std::runtime_error("cannot make " + dir.string() + ": " + e.message());
    std::string tried;
    int fd = make_temporary_folder_beside((dir / ".new").string(), tried);
    if (fd < 0)
        cannot_write(dir, errno);
    rmdir(tried.c_str());
    close(fd);
}

}  // namespace cancelexit
