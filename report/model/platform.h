// A platform: what runs the host, and where its runs ran; and the plan a
// report was part of.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace cancelexit {

// Where a platform's runs ran: the C library and machine as its host saw
// them, and the machine and report that ran it.
struct identity {
    std::string c_library, machine;                  // from the host's --about
    std::string compiler;  // what built the host, from its --about
    std::string emulator;  // the version of the emulator or checker it ran under
    std::string host_name, kernel, architecture;     // the machine the report ran on
    std::string accelerator;  // what ran that machine when it was emulated (a booted kernel's qemu -accel, "tcg,thread=single")
    // That machine told from others of the same host name: its machine id
    // (or, without one, its boot id) hashed for this program, as systemd
    // makes an application's own id, so that the id itself is never shown.
    std::string machine_id;
    std::string report_version, date;
};

// How a platform's host was built, as its build recorded it beside the host.
struct build_record {
    std::string compiler, flags, sysroot;
};

struct platform {
    std::string name;
    std::vector<std::string> command;  // an optional wrapper, then the host
    std::string unavailable;           // why it cannot run here; empty when it can
    identity where;
    // "C libraries", "architectures", "emulators", "checkers", ...: how the
    // HTML board groups platforms; may be empty.
    std::string family = {};
    // How its runs are run: "host", on this machine (under its wrapper),
    // or "kernel", in the guest of a kernel scripts/boot-kernel boots.
    std::string kind = "host";
    // A kernel's guest: the command that boots it from the machine that
    // booted it (scripts/boot-kernel ... NAME BUILD), which takes the
    // guest report's options after it; empty when not known.
    std::vector<std::string> booted_by = {};
    // A platforms file's emulator_version: the command whose first line
    // says the version of what the host runs under, where the wrapper
    // itself cannot be asked (a script); empty: the wrapper is asked.
    std::vector<std::string> emulator_asked_by = {};
    // A platform of a plan that no report merged had (a shard's that did
    // not come): shown as not run, and made anew by every merge from the
    // plans, never read back as a platform that was run.
    bool planned = false;
    build_record build{};
    double cpu = 1;      // the share of a run's time it keeps a core busy
    double seconds = 0;  // about how long a run takes there; 0: not said
    // Read back from a report (merge): its runs ran elsewhere, in
    // `directory`, the scenarios that load the module by `loaded_command`
    // (the host's -dl twin in place), as that report recorded them; an
    // older report that recorded neither gives no command to reproduce.
    bool read_back = false;
    std::string directory = {};
    std::vector<std::string> loaded_command = {};
};

// What a report was asked to be part of: the platforms given, in their
// file's order, each with the shard of scripts/matrix --shard K/N it was
// dealt to (shard 1 of 1 unsharded), and the shards whose reports it holds,
// so that a merge knows what did not come.
struct plan {
    std::vector<std::string> platforms;
    std::vector<unsigned> shard_of;  // of each platform, from 1
    unsigned shards = 1;
    std::vector<unsigned> reported;  // ascending

    bool same_plan(const plan &other) const {
        return platforms == other.platforms && shard_of == other.shard_of && shards == other.shards;
    }
};

// Whether the platform's host runs on another machine, through ssh (or
// cancelexit-remote): its host's path is that machine's, and ssh's own
// status 255 is the connection failing, not the host.
bool is_remote(const platform &p);

// What a pattern may name of a platform besides its name, KEY=GLOB (see
// model/select.h): its family and kind ("family=checkers", "kind=kernel").
using attributes = std::vector<std::pair<std::string, std::string>>;
attributes attributes_of(const platform &p);

}  // namespace cancelexit
