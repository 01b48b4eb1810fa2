// How many runs are going at once, counted by the share of a core each run
// keeps busy. With every share 1 it is a plain count of runs; a run of a
// platform that mostly sleeps (TSan's second at exit, a checker's idle
// phases) takes only part of a core, so that more runs keep the cores busy.
#pragma once

#include "running/child.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace cancelexit {

class cpu_budget {
  public:
    explicit cpu_budget(double cores) : left_(cores) {}

    // Waits until `share` of a core is free (or nothing runs, so that a
    // share larger than the budget still runs), then takes it.
    void take(double share) {
        std::unique_lock held(lock_);
        // A stop signal cannot wake a condition variable: looked at anew
        // every few milliseconds.
        while (!(left_ + slack >= share || running_ == 0 || stopped()))
            freed_.wait_for(held, std::chrono::milliseconds(20));
        left_ -= share;
        ++running_;
    }

    void give(double share) {
        {
            std::lock_guard held(lock_);
            left_ += share;
            --running_;
        }
        freed_.notify_all();
    }

  private:
    static constexpr double slack = 1e-9;  // the shares' sums as floating point adds them
    std::mutex lock_;
    std::condition_variable freed_;
    double left_;
    unsigned running_ = 0;
};

}  // namespace cancelexit
