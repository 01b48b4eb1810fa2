// cancelexit: runs the probe's scenarios on one or many platforms and gives
// one verdict per run.

#include "cores.h"
#include "keeper.h"
#include "merge.h"
#include "options.h"
#include "repro.h"
#include "progress.h"
#include "sandbox.h"
#include "sink.h"
#include "terminal.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <system_error>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace cancelexit;

// --- The state this process starts in is not left to whoever started it ---

// A closed standard descriptor would be taken by the next file opened, and
// the report would write its table into it; held by /dev/null opened for
// reading, writing to it fails, as it should.
void hold_standard_descriptors() {
    for (int n = 0; n <= 2; ++n)
        if (fcntl(n, F_GETFD) < 0 && errno == EBADF) {
            int held = open("/dev/null", O_RDONLY);
            if (held >= 0 && held != n) {
                dup2(held, n);
                close(held);
            }
        }
}

std::atomic<int> stopped_by{0};

void on_stop_signal(int signal) {
    stopped_by = signal;
    stop_every_run();
}

// A child's end must be seen (SIGCHLD ignored would reap it unseen), and a
// stop asked for must stop every run.
void take_signals() {
    std::signal(SIGCHLD, SIG_DFL);
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction stop = {};
    stop.sa_handler = on_stop_signal;
    sigemptyset(&stop.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaction(s, &stop, nullptr);
    sigset_t relied_on;
    sigemptyset(&relied_on);
    for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP})
        sigaddset(&relied_on, s);
    sigprocmask(SIG_UNBLOCK, &relied_on, nullptr);
}

// Asks the platforms who they are; an answer that cannot be had is left out.
void identify_quietly(std::vector<platform> &platforms, std::chrono::milliseconds timeout) {
    try {
        identify(platforms, timeout);
    } catch (const std::exception &) {
    }
}

int run_and_report(options &o) {
    mark_platforms_that_cannot_start(o.platforms);
    std::unique_ptr<report_sink> sink;
    try {
        sink = std::make_unique<report_sink>(o);
    } catch (const std::runtime_error &e) {
        return fail(e.what());
    }
    adopt_orphans();
    make_sandbox();  // while this is the only thread
    watch_the_started_process();
    give_hosts_the_first_descriptor_limit();
    // The platforms are asked who they are while the runs go on: only the
    // JSON report, at the end, needs the answers.
    std::jthread identifying;
    if (sink->wants_identity()) {
        try {
            identifying = std::jthread([&o] { identify_quietly(o.platforms, o.timeout); });
        } catch (const std::system_error &) {
            identify_quietly(o.platforms, o.timeout);  // no thread to spare: first
        }
    }
    const auto started = std::chrono::steady_clock::now();
    uint64_t not_passed = 0;  // counted and shown under run_all's lock
    progress_line live;
    progress_log logged(started);
    time_estimate time_left(o);
    std::function<void(uint64_t, uint64_t)> progress;
    if (isatty(STDERR_FILENO))
        progress = [&](uint64_t done, uint64_t total) { live.show(done, total, time_left, not_passed); };
    else if (progress_for_a_log(o.progress))
        progress = [&](uint64_t done, uint64_t total) { logged.show(done, total, time_left, sink->counted()); };
    try {
        run_all(
            o,
            [&](const run_record &r) {
                not_passed += r.verdict.what != verdict::pass && r.verdict.what != verdict::skip;
                time_left.add(r);
                sink->add(r);
            },
            progress);
        wipe_line(STDERR_FILENO);  // drawn and never done, after --failfast
    } catch (const spawn_error &e) {
        if (identifying.joinable())
            identifying.join();
        kill_every_descendant();
        return fail(e.what());
    }
    if (identifying.joinable())
        identifying.join();
    size_t left = kill_every_descendant();
    if (int signal = stopped_by) {
        wipe_line(STDERR_FILENO);
        std::cerr << "cancelexit: stopped by " << signal_name(signal) << "; every run was killed\n";
        return 128 + signal;
    }
    int status = sink->finish(o, {colour_wanted(o.colours, STDOUT_FILENO), std::chrono::steady_clock::now() - started});
    if (left)
        return fail(std::to_string(left) + " processes that the runs started kept starting others, and were left");
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    hold_standard_descriptors();
    take_signals();
    if (argc > 1 && std::strcmp(argv[1], "merge") == 0)
        return merge_main({argv + 2, argv + argc}, stopped_by);
    if (argc > 1 && std::strcmp(argv[1], "known") == 0)
        return merge_main({argv + 2, argv + argc}, stopped_by, command::known);
    if (argc > 1 && std::strcmp(argv[1], "repro") == 0)
        return repro_main({argv + 2, argv + argc}, stopped_by);
    options o;
    try {
        o = parse_options({argv + 1, argv + argc}, std::getenv("CANCELEXIT_TIMEOUT_FACTOR"));
    } catch (const usage_error &e) {
        return fail(e.what());
    }
    // Stopped while the options were read (a platforms or known findings
    // file on a slow disk): nothing was run.
    if (int signal = stopped_by) {
        fail("stopped by " + signal_name(signal));
        return 128 + signal;
    }
    if (o.help || o.version || o.list || o.cores || !o.preparation.empty()) {
        if (!o.preparation.empty())
            std::cout << o.preparation;
        else if (o.cores)
            std::cout << cores_as_text(usable_cores()) << "\n";
        else if (o.help)
            write_help(std::cout, command::run);
        else if (o.version)
            std::cout << "cancelexit " << report_version() << "\n";
        else
            (o.output == format::json ? write_list_json : write_list)(std::cout, o.chosen);
        return standard_output_written();
    }

    keep_out_of_reach();
    try {
        run_below_keepers();
    } catch (const spawn_error &e) {
        return fail(e.what());
    }
    try {
        return run_and_report(o);
    } catch (const std::bad_alloc &) {
        // Memory ran out outside any run: the report's own limit all the same.
        stop_every_run();
        kill_every_descendant();
        return fail("the report reached its own limit, not the platform's: memory ran out; every run was killed");
    }
}
