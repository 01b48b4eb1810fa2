// The report's output formats.
#pragma once

#include "spool.h"
#include "tally.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <iosfwd>
#include <memory>
#include <unordered_map>

namespace cancelexit {

struct style {
    bool colour = false;
    // How long the runs took, for the summary line; none in a merge.
    std::optional<std::chrono::duration<double>> wall;
};

// The chosen scenarios and what a correct platform gives for each.
void write_list(std::ostream &to, const std::vector<const scenario *> &chosen);
void write_list_json(std::ostream &to, const std::vector<const scenario *> &chosen);

// "crash 63% (45-78%)": how often a verdict came in a cell's runs, with its
// 95% interval.
std::string rate_of(verdict v, uint64_t hits, uint64_t runs);
// A cell of the table: "pass", or "crash 63% (45-78%)" when its runs differ;
// "-" when none ran.
std::string cell(const verdict_counts &counts);
// The cells of a platform whose runs differ, with the rate of each verdict
// but pass: {return, "crash 63% (45-78%)"}.
std::vector<std::pair<const scenario *, std::string>> rates_of(const platform &p, const tally &t);
// "crash: x86_64-qemu, 9 scenarios alike: return, exit, ... [known]".
std::string label(const finding &f, const options &o, const tally &t);
// The lines under a label: the headline, expected, got, where a hung run
// was, and the command that reproduces it.
std::string group_details(const finding &f);
// The findings by platform, then scenario, as the table has them.
std::vector<const finding *> in_table_order(const options &o, const tally &t);
// One line per platform whose runs did not all pass, with its counts.
std::vector<std::string> platform_lines(const options &o, const tally &t);
// What --known found, when given.
std::vector<std::string> known_lines(const options &o, const tally &t);
// The known findings that name no platform the report knows of, each name
// once, at its first line: where its slip is found.
std::vector<const known_finding *> slips_of(const known_check &c);

// "shard 1 of 3 (a, b)": a shard whose report a merge did not have.
std::string shard_text(const missing_shard &m);
// "51 of 54 platforms ran; these did not:", then a line each with what
// brings it; nothing when every platform ran.
std::vector<std::string> not_run_lines(const options &o, const tally &t);
void write_text(std::ostream &to, const options &o, const tally &t, style s);
void write_markdown(std::ostream &to, const options &o, const tally &t);
// The board: one self-contained page, the grid and every cell's details.
void write_html(std::ostream &to, const options &o, const tally &t);
// A list of known findings (see known.h) of what the runs found: a line
// for each verdict but pass of each platform's scenario, flaky when the
// cell's runs differed, the headline as its reason.
void write_known_file(std::ostream &to, const options &o, const tally &t);

// The formats that hold every run are written as the runs end, to a file of
// their own (see main), so that memory does not grow with the runs; the
// document is whole only once finish has been called.
// The version of the JSON report's layout, for the readers of many reports.
inline constexpr int json_format = 1;

class json_report {
  public:
    explicit json_report(std::FILE *to);
    void add(const run_record &r);
    void finish(const tally &t, const options &o);

  private:
    std::FILE *to_;
    bool first_ = true;
    std::string line_;  // a result's, its room kept for the next
    // What each scenario and platform writes in every result of its own.
    struct scenario_members {
        std::string expected, name;
    };
    std::array<scenario_members, std::size(scenarios)> scenario_members_;
    std::unordered_map<const platform *, std::string> platform_members_;
};

class tap_report {
  public:
    tap_report(std::FILE *to, int version);
    void add(const run_record &r, knowledge k);
    void finish(const tally &t);

  private:
    std::FILE *to_;
    uint64_t n_ = 0;
    std::string line_;  // a test point's, its room kept for the next
    std::unordered_map<const platform *, std::string> names_;  // each platform's name, escaped once
};

// JUnit XML, as CI systems read it: a testsuite per platform, named after
// it, with its identity as properties; a testcase per run. The testcases
// are kept in one spool as the runs end, each platform's in pieces of it;
// write puts the whole document to `out`.
class junit_report {
  public:
    // Throws std::runtime_error when a spool cannot be made.
    explicit junit_report(const std::vector<platform> &platforms);
    void add(const run_record &r, knowledge k);
    // Whether every run reached its spool; errno says why not.
    bool spooled();
    // Once spooled() said so.
    bool write(std::FILE *out, const tally &t);

    struct counts {
        uint64_t tests = 0, failures = 0, errors = 0, skipped = 0;
        double seconds = 0;
        void add(const char *element, double seconds);  // a testcase, by its outcome's element
        void add(const counts &more);
    };

  private:
    struct passing_parts {
        std::string head, middle, tail;
    };
    // Where a run of the suite's testcases lies in the spool.
    struct piece {
        uint64_t at, length;
    };
    struct suite {
        const platform *where;
        std::vector<piece> pieces;  // in the order of its testcases
        counts seen{};
        passing_parts passing{};  // made at its first run that passed
    };
    static passing_parts passing_testcase(const platform &p);
    suite &suite_of(const platform *p);
    void stage(suite &to, size_t length);
    void spool_staged();
    std::vector<suite> suites_;
    std::unordered_map<const platform *, size_t> index_of_;  // a merge of many machines has thousands
    spool_file spool_;
    uint64_t spooled_ = 0;  // bytes given to the spool
    std::string staged_;    // the testcases not yet spooled, in the order they came
    struct staged {
        suite *of;
        size_t at, length;  // in staged_
    };
    std::vector<staged> staged_of_;  // each staged testcase, in the order they came
};

}  // namespace cancelexit
