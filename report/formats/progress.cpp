#include "progress.h"

#include "terminal.h"

#include <cstdio>
#include <unistd.h>

namespace cancelexit {

std::string clock_time(std::chrono::milliseconds elapsed) {
    long long seconds = elapsed.count() / 1000;
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", seconds / 60, seconds % 60);
    return text;
}

std::string progress_text(uint64_t done, uint64_t total, std::chrono::milliseconds elapsed, uint64_t not_passed) {
    char percent[16];
    std::snprintf(percent, sizeof percent, "%.1f%%", total ? 100.0 * double(done) / double(total) : 100.0);
    std::string text = std::to_string(done) + "/" + std::to_string(total) + " runs, " + percent + ", " +
                       clock_time(elapsed) + " elapsed";
    if (done > 0 && done < total)
        text += ", " + clock_time(std::chrono::milliseconds(elapsed.count() * int64_t(total - done) / int64_t(done))) +
                " left";
    return text + ", " + std::to_string(not_passed) + " did not pass";
}

void progress_line::show(uint64_t done, uint64_t total, uint64_t not_passed) {
    if (done == total) {
        wipe_line(STDERR_FILENO);
        return;
    }
    auto now = clock::now();
    if (now - drawn_ < std::chrono::milliseconds(100))
        return;
    drawn_ = now;
    wipe_line(STDERR_FILENO);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - started_);
    std::fprintf(stderr, "cancelexit: %s", progress_text(done, total, elapsed, not_passed).c_str());
    std::fflush(stderr);
}

}  // namespace cancelexit
