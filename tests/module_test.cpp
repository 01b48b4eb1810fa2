// What the built objects expose and need, as the dynamic loader sees them.

#include "running/child.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>

using namespace cancelexit;
using namespace std::chrono_literals;

namespace {

// Each test below takes a binutils tool's stdout through here, split into lines, and searches that
// text for symbols or dynamic section entries. A nonzero exit fails the test but does not stop it,
// so callers still get whatever was printed.
std::vector<std::string> lines_of(const std::vector<std::string> &command) {
    child_result r = run_child(command, 30s);
    EXPECT_EQ(r.status, 0) << command[0] << ": " << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::set<std::string> needed(const char *object) {
    std::set<std::string> libraries;
    // The group captures the name in brackets: "(NEEDED) Shared library: [libc.so.6]" yields
    // libc.so.6.
    std::regex entry(R"(\(NEEDED\)\s+Shared library: \[(.*)\])");
    for (const std::string &line : lines_of({"readelf", "-d", object}))
        if (std::smatch m; std::regex_search(line, m, entry))
            libraries.insert(m[1]);
    return libraries;
}

TEST(module, exports_m_and_nothing_else) {
    std::set<std::string> defined;
    // The name follows the last space: "0000000000001139 T m" gives "m".
    for (const std::string &line : lines_of({"nm", "-D", "--defined-only", MODULE}))
        defined.insert(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(defined, std::set<std::string>{"m"});
}

TEST(module, m_is_a_function_with_its_plain_name) {
    auto lines = lines_of({"nm", "-D", "--defined-only", MODULE});
    // Must be fatal, as lines[0] does not exist when the output is empty.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" T m"), std::string::npos) << lines[0];
}

// Nothing but the C library: a thread-local, say, would bring in the loader
// and its dynamic TLS during exit, a second platform feature under test.
TEST(module, needs_the_c_library_only) {
    // Equality also fails on an empty set, so a readelf that printed nothing cannot pass.
    EXPECT_EQ(needed(MODULE), std::set<std::string>{"libc.so.6"});
}

TEST(module, has_a_termination_function_array) {
    bool fini = false;
    // The closing parenthesis keeps (FINI_ARRAYSZ) from matching.
    for (const std::string &line : lines_of({"readelf", "-d", MODULE}))
        fini = fini || line.find("(FINI_ARRAY)") != std::string::npos;
    EXPECT_TRUE(fini);
}

// The C library among what each host needs shows that its needed libraries
// were read at all.
TEST(host, needs_no_cxx_runtime) {
    for (const char *object : {HOST, HOST_DL}) {
        const std::set<std::string> libraries = needed(object);
        EXPECT_TRUE(std::any_of(libraries.begin(), libraries.end(),
                                [](const std::string &library) { return library.starts_with("libc.so"); }))
            << object << ": no C library among its needed libraries, as readelf -d shows them";
        for (const std::string &library : libraries) {
            EXPECT_EQ(library.find("libstdc++"), std::string::npos) << object;
            EXPECT_EQ(library.find("libgcc_s"), std::string::npos) << object;
        }
    }
}

}  // namespace
