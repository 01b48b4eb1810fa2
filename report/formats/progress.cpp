/*
 * Reckons how far the runs have come and how long the rest will take, and words that for a
 * terminal or a log. Ended runs are added to a time_estimate; progress_line and progress_log then
 * ask it for the time left, giving the time elapsed since their own start. Both hold back until
 * their interval has passed. When done equals total, the live line is wiped and the log gets
 * nothing more.
 */
#include "progress.h"

#include "terminal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

namespace cancelexit {

std::string clock_time(std::chrono::milliseconds elapsed) {
    long long seconds = elapsed.count() / 1000;
    char text[32];
    // 3723 s gives "1:02:03": 3723 / 3600 is 1, 3723 / 60 % 60 is 2 and 3723 % 60 is 3.
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", seconds / 60, seconds % 60);
    return text;
}

time_estimate::time_estimate(const options &o) {
    // Keeps pointers into o.platforms, so the options must outlive the estimate and that vector
    // must not reallocate. An unavailable platform has no runs left from the start.
    for (const platform &p : o.platforms)
        platforms_.push_back({&p, p.unavailable.empty() ? uint64_t(o.repeat) * o.chosen.size() : 0});
}

void time_estimate::add(const run_record &r) {
    if (!r.ran || platforms_.empty() || r.where < platforms_.front().p || r.where > platforms_.back().p)
        return;
    // The vectors run in parallel, so the distance of `where` from the first platform is the index
    // here.
    runs_of &each = platforms_[static_cast<size_t>(r.where - platforms_.front().p)];
    // Stops at 0, where the unsigned count would otherwise wrap.
    each.left -= each.left > 0;
    ++each.done;
    each.seconds += r.result.seconds;
}

std::optional<std::chrono::milliseconds> time_estimate::left(std::chrono::milliseconds elapsed) const {
    double fastest = -1, work_done = 0;
    for (const runs_of &each : platforms_)
        if (each.done) {
            double mean = each.seconds / double(each.done);
            fastest = fastest < 0 ? mean : std::min(fastest, mean);
            work_done += each.seconds * each.p->cpu;
        }
    // Also keeps both divisions below from dividing by zero.
    if (fastest < 0 || work_done <= 0 || elapsed.count() <= 0)
        return std::nullopt;
    double work_left = 0;
    for (const runs_of &each : platforms_) {
        double mean = each.done ? each.seconds / double(each.done) : each.p->seconds > 0 ? each.p->seconds : fastest;
        work_left += double(each.left) * mean * each.p->cpu;
    }
    // With 10 s elapsed and one platform of cpu 2 that did 4 runs in 20 s and has 6 left,
    // work_done is 40 and cores 4; work_left is 6 * 5 * 2 = 60, so 15 s are left.
    double cores = work_done / (double(elapsed.count()) / 1000);
    return std::chrono::milliseconds(std::llround(work_left / cores * 1000));
}

std::string progress_text(uint64_t done, uint64_t total, std::chrono::milliseconds elapsed,
                          std::optional<std::chrono::milliseconds> left, uint64_t not_passed) {
    char percent[16];
    std::snprintf(percent, sizeof percent, "%.1f%%", total ? 100.0 * double(done) / double(total) : 100.0);
    std::string text = std::to_string(done) + "/" + std::to_string(total) + " runs, " + percent + ", " +
                       clock_time(elapsed) + " elapsed";
    if (left && done < total)
        text += ", " + clock_time(*left) + " left";
    return text + ", " + std::to_string(not_passed) + " did not pass";
}

std::string about(std::chrono::milliseconds left) {
    // Rounds to the second, then to tens with 10 as the least: 44 s reads 40 and 45 s reads 50.
    // From 60 s on it rounds to minutes, so 90 s reads 2 min.
    long long seconds = (left.count() + 500) / 1000;
    if (seconds < 60)
        return "about " + std::to_string(std::max(10LL, (seconds + 5) / 10 * 10)) + " s";
    long long minutes = (seconds + 30) / 60;
    if (minutes < 60)
        return "about " + std::to_string(minutes) + " min";
    return "about " + std::to_string(minutes / 60) + " h" + (minutes % 60 ? " " + std::to_string(minutes % 60) + " min" : "");
}

std::string log_text(uint64_t done, uint64_t total, std::chrono::milliseconds elapsed,
                     std::optional<std::chrono::milliseconds> left, const tally &t) {
    size_t findings = 0, fresh = 0;
    for (const finding &f : t.findings()) {
        if (!f.where->unavailable.empty())
            continue;  // a platform that did not run has none
        ++findings;
        // One fresh scenario makes the whole finding new, and the break keeps it from being
        // counted again.
        for (const scenario *s : f.what)
            if (t.known(*f.where, *s, f.v) == knowledge::fresh) {
                ++fresh;
                break;
            }
    }
    std::string text = std::to_string(done) + "/" + std::to_string(total) + " runs, " + std::to_string(findings) +
                       (findings == 1 ? " finding" : " findings");
    if (!t.given().known_file.empty())
        text += " (" + std::to_string(fresh) + " new)";
    text += ", " + clock_time(elapsed) + " elapsed";
    if (left && done < total)
        text += ", " + about(*left) + " left";
    return text;
}

bool progress_for_a_log(bool asked) {
    if (isatty(STDERR_FILENO))
        return false;
    const char *ci = std::getenv("CI");
    return asked || (ci && *ci && std::strcmp(ci, "0") != 0 && strcasecmp(ci, "false") != 0);
}

void progress_line::show(uint64_t done, uint64_t total, const time_estimate &left, uint64_t not_passed) {
    // Comes before the 100 ms check, which could otherwise skip the last wipe and leave the line
    // standing.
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
    std::string line = "cancelexit: " + progress_text(done, total, elapsed, left.left(elapsed), not_passed);
    // Short of the last column: a terminal wraps a line that fills its row,
    // and the wipe clears one row only.
    line.resize(std::min(line.size(), columns_of(STDERR_FILENO) - 1));
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

std::string progress_log::due(uint64_t done, uint64_t total, const time_estimate &left, const tally &t,
                              clock::time_point now) {
    if (done == total || now - written_ < every)
        return "";
    // Asking uses the line up: a second call at the same `now` gets "".
    written_ = now;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - started_);
    return "cancelexit: " + log_text(done, total, elapsed, left.left(elapsed), t);
}

void progress_log::show(uint64_t done, uint64_t total, const time_estimate &left, const tally &t,
                        clock::time_point now) {
    if (std::string line = due(done, total, left, t, now); !line.empty()) {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }
}

}  // namespace cancelexit
