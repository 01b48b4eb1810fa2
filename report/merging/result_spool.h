// The results of every report as merge read them, kept in a file of their
// own until the merged report is laid out (a report describes its
// platforms after its results, and a platform's column is known only once
// every report has been read): memory does not grow with the results, and
// each report is read once.
#pragma once

#include "formats/spool.h"
#include "model/run.h"

#include <cstdint>

namespace cancelexit {

class result_spool {
  public:
    // Throws std::runtime_error, naming the directory, when the spool cannot
    // be made.
    result_spool();

    // A result, whose platform the caller numbers (`where` is not kept).
    void put(const run_record &r, uint32_t platform);

    // Whether every result reached the spool; errno says why not. Then,
    // from the first, each result in turn into `r` and its platform's
    // number into `platform`; false after the last. Throws
    // std::runtime_error when the spool cannot be read back.
    bool written_whole();
    bool next(run_record &r, uint32_t &platform);

  private:
    spool_file f_;
    std::string bytes_;  // a result's, its room kept for the next
    bool reading_ = false;
};

}  // namespace cancelexit
