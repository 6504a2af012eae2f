#pragma once
// How many threads a program's parallel work uses: one setting for every verb,
// OMP_NUM_THREADS, which the tensor library reads as well.

namespace quoril_tavrin::core {

/// The processors this process may use: its CPU affinity, bounded by a cgroup v2 CPU quota
/// (cpu.max) when one is set; at least 1.
int available_cpus();

/// The thread count of a verb's parallel work: OMP_NUM_THREADS when it holds a whole number
/// >= 1 (the first of a comma-separated list, as the OpenMP runtime reads it), else one
/// thread per available processor.
int thread_setting();

}  // namespace quoril_tavrin::core
