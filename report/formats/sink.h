// Where the report goes: the tally for the tables, and each format that
// holds every run, written as the runs end and put out whole at the end.
#pragma once

#include "output.h"
#include "spool.h"

#include <memory>
#include <stdexcept>

namespace cancelexit {

class whole_file;

class report_sink {
  public:
    // Throws std::runtime_error, with the message to show, when a file it
    // needs cannot be made.
    explicit report_sink(const options &o);
    ~report_sink();

    void add(const run_record &r);
    const tally &counted() const { return t_; }
    // Whether the platforms' identities are wanted (the JSON and JUnit
    // reports and the board show them).
    bool wants_identity() const { return json_ != nullptr || junit_ != nullptr || board_ || repro_; }
    // Puts every format out; the report's exit status, after saying what
    // could not be written when something could not.
    int finish(const options &o, style s);

  private:
    tally t_;
    bool repro_ = false;  // --repro: reproducers written at the end, with the platforms' identities
    std::unique_ptr<whole_file> json_file_;
    spool_file spool_;
    std::unique_ptr<json_report> json_;
    std::unique_ptr<tap_report> tap_;
    std::unique_ptr<junit_report> junit_;
    bool board_ = false;
};

// "cancelexit: MESSAGE" on standard error, the progress line wiped first;
// returns cannot_run.
int fail(const std::string &message);

// "none of the 48 platforms ran (...), so nothing was judged": why a
// report whose platforms all did not run fails.
std::string nothing_ran_line(size_t platforms);

// What was written to standard output (--help, --list, a line that says
// what was done) flushed: all_held, or cannot_run once it is said that it
// could not be written.
int standard_output_written();

}  // namespace cancelexit
