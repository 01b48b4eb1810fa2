// What a run costs on a platform: the one model by which the report starts
// the slowest platforms' runs first and scripts/matrix --shard deals the
// platforms out (through --prepare, which gives each platform's cost).
#pragma once

#include "model/platform.h"

namespace cancelexit {

// About how long one run takes there, in seconds: as the platforms file
// says it (`seconds`), else by what the host runs under: natively 15 ms,
// under qemu-user a quarter of a second, under valgrind 3 s (the matrix's
// own runs, make bench).
double seconds_of_a_run(const platform &p);

// What one run costs of the cores: its seconds times the share of a core it
// keeps busy (`cpu`).
double cost_of_a_run(const platform &p);

}  // namespace cancelexit
