// In-process figures of the unit's own code on the simulated board, by Google Benchmark.
#pragma once

#include <string>
#include <vector>

#include "commands.h"

namespace bench {

struct MicroResult {
  std::string name;
  double cpu_ns = 0;   // process CPU time per iteration
  double real_ns = 0;  // wall time per iteration
  long long iterations = 0;
  bool paced = false;  // timed by the benchmark itself, with pauses between the calls
  std::string error;
};

// Sets up the program's state in a temporary base directory (default zlog.conf, car 0101, the
// board's trace) and runs the benchmarks that --benchmark_filter selects. Call after
// benchmark::Initialize.
std::vector<MicroResult> run_micro(const std::vector<DriveCommand>& cycle);

}  // namespace bench
