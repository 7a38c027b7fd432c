/*
 * Turns the system's load averages and this process's affinity mask into a load per processor and
 * a thread count, with the arithmetic kept in functions that take plain numbers.
 */
#include "base/load.hpp"

#include <algorithm>
#include <cstdlib>
#include <sched.h>
#include <thread>

namespace ovrin::load {

double per_cpu(int values_read, double one_minute, std::size_t cpus) {
  if (values_read < 1) return 0.0;
  return one_minute / static_cast<double>(cpus == 0 ? 1 : cpus);
}

std::size_t available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Also fails when the kernel's mask is wider than `cpu_set_t`.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<std::size_t>(count) : 0;
}

std::size_t worker_threads(std::size_t cpus, std::size_t hardware, std::size_t most) {
  // Raising `most` to 1 keeps clamp's bounds ordered, since a high bound below the low is
  // undefined: 0, 8, 4 gives 4.
  return std::clamp<std::size_t>(cpus != 0 ? cpus : hardware, 1, std::max<std::size_t>(most, 1));
}

std::size_t worker_threads(std::size_t most) {
  return worker_threads(available_cpus(), std::thread::hardware_concurrency(), most);
}

double load_per_cpu() {
  double averages[3] = {0.0, 0.0, 0.0};
  const int read = ::getloadavg(averages, 3);
  return per_cpu(read, averages[0], available_cpus());
}

} // namespace ovrin::load
