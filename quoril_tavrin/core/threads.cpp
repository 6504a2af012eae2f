/*
 * Chooses a thread count of at least 1: a usable OMP_NUM_THREADS wins, otherwise the CPUs of the
 * affinity mask count, lowered by a cgroup quota.
 */
#include "quoril_tavrin/core/threads.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace quoril_tavrin::core {

int available_cpus() {
  int n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = std::max(1, CPU_COUNT(&set));
  // cgroup v2: "max 100000" or "<quota> <period>" in microseconds.
  std::ifstream in("/sys/fs/cgroup/cpu.max");
  std::string quota;
  long long period = 0;
  if (in >> quota >> period && quota != "max" && period > 0) {
    try {
      const long long q = std::stoll(quota);
      // Rounds a partial CPU up: a quota of 150000 with a period of 100000 gives 2.
      if (q > 0) n = std::min(n, static_cast<int>(std::max(1LL, (q + period - 1) / period)));
    } catch (const std::exception&) {
      // An unreadable quota leaves the affinity count.
    }
  }
  return n;
}

int thread_setting() {
  if (const char* text = std::getenv("OMP_NUM_THREADS")) {
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    // A list such as "4,2" gives its first number, 4; "4x", "0" and empty text fall back to the
    // CPU count.
    if (end != text && (*end == '\0' || *end == ',') && n >= 1) {
      return static_cast<int>(std::min<long>(n, 1024));
    }
  }
  return available_cpus();
}

}  // namespace quoril_tavrin::core
