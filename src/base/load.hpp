#pragma once
// How busy the machine is, for admitting more concurrent work: the one-minute
// load average per processor this process may run on; and how many threads
// to share work out over.

#include <cstddef>

namespace ovrin::load {

// The pure rule: fewer than one value read (`values_read` < 1, the
// operating system's failure) gives 0.0; otherwise the one-minute load
// divided by the processors available, taken as 1 when unknown (0).
double per_cpu(int values_read, double one_minute, std::size_t cpus);

// The processors this process may run on (its affinity), or 0 when that
// cannot be told.
std::size_t available_cpus();

// The threads worth starting for work shared out over the processors: one
// for each processor this process may run on, `cpus` (the machine's
// `hardware` count when that is 0, unknown), at least 1 and at most `most`.
// More threads than processors only take turns, and each turn costs the
// switch and the caches of the thread it displaces.
std::size_t worker_threads(std::size_t cpus, std::size_t hardware, std::size_t most);

// `worker_threads` of this process's processors and the machine's.
std::size_t worker_threads(std::size_t most);

// `per_cpu` of the operating system's load averages and `available_cpus`.
// Never fails.
double load_per_cpu();

} // namespace ovrin::load
