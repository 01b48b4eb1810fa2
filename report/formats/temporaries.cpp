#include "temporaries.h"

#include <cerrno>
#include <filesystem>
#include <signal.h>
#include <unistd.h>

namespace cancelexit {
namespace {

const std::string marker = ".cancelexit-";

// The PID in "NAME.cancelexit-PID-XXXXXX", 0 when the name is not one.
pid_t writer_of(const std::string &name, const std::string &file_name) {
    const std::string prefix = file_name + marker;
    if (name.compare(0, prefix.size(), prefix) != 0)
        return 0;
    size_t digits = name.find_first_not_of("0123456789", prefix.size());
    if (digits == prefix.size() || digits == std::string::npos || name[digits] != '-' || name.size() - digits != 7)
        return 0;
    return static_cast<pid_t>(std::stol(name.substr(prefix.size(), digits - prefix.size())));
}

bool running(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::string temporary_beside(const std::string &file) {
    return file + marker + std::to_string(getpid()) + "-XXXXXX";
}

void remove_temporaries_of_ended_reports(const std::string &file) {
    namespace fs = std::filesystem;
    fs::path path(file);
    fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const std::string file_name = path.filename().string();
    std::error_code e;
    for (fs::directory_iterator entry(dir, e), end; !e && entry != end; entry.increment(e)) {
        const std::string name = entry->path().filename().string();
        if (pid_t writer = writer_of(name, file_name); writer > 0 && writer != getpid() && !running(writer) &&
                                                       entry->is_regular_file(e))
            fs::remove(entry->path(), e);
    }
}

}  // namespace cancelexit
