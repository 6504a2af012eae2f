#pragma once
// Element counts of shapes. Every product of sizes that allocates goes through here, so that
// a count that overflows or that the machine cannot hold is one clear error instead of a
// wrapped number and a buffer too small for what is written into it.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quoril_tavrin::core {

/// The memory of this machine in bytes, RAM plus swap: more than this can never be held at
/// once, whatever the overcommit policy.
std::uint64_t machine_memory();

/// `a * b` for counts a, b >= 0, or nothing when the product does not fit in 64 bits.
std::optional<std::int64_t> mul_checked(std::int64_t a, std::int64_t b);

/// The number of elements of a shape (every extent >= 0; any zero extent gives 0), checked
/// on every step and against the memory of the machine (RAM and swap) at `elem_size` bytes
/// an element. `what` names the thing in the message ("image", "array", ...).
/// Throws: ValueError "negative dimensions are not allowed"; MemoryError
/// "<what> of D0 x D1 x ... bytes is too large" (elem_size 1) or
/// "<what> of D0 x D1 x ... elements of N bytes is too large".
std::int64_t checked_count(std::span<const std::int64_t> dims, std::string_view what = "array",
                           std::size_t elem_size = 1);
std::int64_t checked_count(std::initializer_list<std::int64_t> dims,
                           std::string_view what = "array", std::size_t elem_size = 1);

/// `bytes` in gigabytes for messages: "1441.4 GB", and "3.2e+10 GB" where the digits would
/// only say that it is absurd.
std::string gigabytes(double bytes);

/// The bytes this process can still take: the memory the system calls available (free and
/// reclaimable RAM) plus free swap, within the limits of the process's memory control group
/// and of its address-space limit when those are set.
std::uint64_t available_memory();

/// Fails when `bytes` more would not fit in `available_memory()`. `what` says what would
/// take them ("lines resampled to 2000000 vertices").
/// Throws: MemoryError "<what> take about 38.1 GB at once, more than the 12.3 GB of memory
/// available".
void check_available(std::uint64_t bytes, std::string_view what);

/// The message of `checked_count` for a shape that cannot be allocated.
std::string too_large_message(std::span<const std::int64_t> dims, std::string_view what,
                              std::size_t elem_size);

}  // namespace quoril_tavrin::core
