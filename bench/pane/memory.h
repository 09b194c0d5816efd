// The process's peak resident memory, for the benchmarks that measure a run's growth.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace bench_memory {

// Peak resident memory in KiB since the last reset_peak.
inline long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace bench_memory
