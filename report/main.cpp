// cancelexit: runs the probe's scenarios on one or many platforms and gives
// one verdict per run.

#include "report.h"

#include <cstdio>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <signal.h>
#include <unistd.h>

namespace {

bool colour_wanted() {
    const char *no_colour = std::getenv("NO_COLOR");
    return isatty(STDOUT_FILENO) && !(no_colour && *no_colour);
}

// A live line on the terminal while runs are outstanding, redrawn a few
// times a second and wiped at the end.
void show_progress(size_t done, size_t total) {
    using clock = std::chrono::steady_clock;
    static clock::time_point drawn;
    if (done == total) {
        std::fputs("\r\033[K", stderr);
    } else if (clock::now() - drawn >= std::chrono::milliseconds(100)) {
        std::fprintf(stderr, "\r\033[Kcancelexit: %zu of %zu runs done", done, total);
        drawn = clock::now();
    }
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char **argv) {
    using namespace cancelexit;
    signal(SIGPIPE, SIG_IGN);
    options o;
    try {
        o = parse_options({argv + 1, argv + argc}, std::getenv("CANCELEXIT_TIMEOUT_FACTOR"));
    } catch (const usage_error &e) {
        std::cerr << "cancelexit: " << e.what() << "\n";
        return cannot_run;
    }
    if (o.help) {
        write_help(std::cout);
        return all_held;
    }
    if (o.version) {
        std::cout << "cancelexit " CANCELEXIT_VERSION "\n";
        return all_held;
    }
    if (o.list) {
        write_list(std::cout);
        return all_held;
    }

    std::ofstream json_file;
    if (!o.json_file.empty()) {
        json_file.open(o.json_file);
        if (!json_file) {
            std::cerr << "cancelexit: cannot write " << o.json_file << ": " << std::strerror(errno) << "\n";
            return cannot_run;
        }
    }

    std::vector<run_record> records;
    try {
        check_hosts_start(o.platforms);
        records = run_all(o, isatty(STDERR_FILENO) ? show_progress : std::function<void(size_t, size_t)>());
    } catch (const spawn_error &e) {
        if (isatty(STDERR_FILENO))
            std::fputs("\r\033[K", stderr);
        std::cerr << "cancelexit: " << e.what() << "\n";
        return cannot_run;
    }
    switch (o.output) {
    case format::text: write_text(std::cout, o, records, {colour_wanted()}); break;
    case format::markdown: write_markdown(std::cout, o, records); break;
    case format::json: write_json(std::cout, records); break;
    case format::tap: write_tap(std::cout, records); break;
    }
    std::cout.flush();
    if (json_file.is_open())
        write_json(json_file, records);
    return exit_status(records);
}
