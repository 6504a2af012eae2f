/*
 * Guards allocations by two separate tests. checked_count multiplies the extents of a shape with
 * overflow checks and holds the byte total against the machine's fixed RAM plus swap, while
 * check_available holds a planned need against what is free at the moment of the call. The free
 * figure starts from /proc/meminfo and is then only lowered, by the control group's room and by
 * the address-space limit. A source that cannot be read drops out instead of failing. Nothing is
 * reserved, so a passed check is a snapshot.
 */
#include "quoril_tavrin/core/sizes.hpp"

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/pytext.hpp"

namespace quoril_tavrin::core {

std::uint64_t machine_memory() {
  // Computed on the first call and kept, so swap added later is not seen.
  static const std::uint64_t bytes = [] {
    struct sysinfo info {};
    // With the maximum as the answer, the size comparison in checked_count passes for every count
    // and only its overflow test remains.
    if (::sysinfo(&info) != 0) return std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    return (static_cast<std::uint64_t>(info.totalram) + info.totalswap) * unit;
  }();
  return bytes;
}

namespace {

// The first number of the file at `path`; none when it cannot be read or holds no number
// ("max" in a control group's limit file).
std::optional<std::uint64_t> number_in_file(const std::string& path) {
  std::ifstream in(path);
  std::uint64_t v = 0;
  if (in >> v) return v;
  return std::nullopt;
}

// What the memory control group of this process leaves: limit less usage, for cgroup v2
// and v1, looked up at the group's own path and at the root of the mount (where a
// container sees its own group).
std::optional<std::uint64_t> cgroup_room() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  std::optional<std::uint64_t> room;
  auto consider = [&](const std::string& base, const std::string& group, const char* limit_file,
                      const char* usage_file) {
    // The first directory where both files give a number wins. A limit of "max" gives none, so the
    // group's own path then yields to the root of the mount.
    for (const std::string& dir : {base + group, base}) {
      const auto limit = number_in_file(dir + "/" + limit_file);
      const auto usage = number_in_file(dir + "/" + usage_file);
      if (!limit || !usage) continue;
      // Usage can stand above the limit, where the unsigned difference would wrap to a huge room.
      const std::uint64_t left = *limit > *usage ? *limit - *usage : 0;
      room = room ? std::min(*room, left) : left;
      return;
    }
  };
  while (std::getline(in, line)) {
    // A line reads "id:controllers:path". "0::/a" gives empty controllers, the mark of cgroup v2,
    // and the group "/a".
    const auto first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string group = line.substr(second + 1);
    if (controllers.empty()) {
      consider("/sys/fs/cgroup", group, "memory.max", "memory.current");
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      consider("/sys/fs/cgroup/memory", group, "memory.limit_in_bytes", "memory.usage_in_bytes");
    }
  }
  return room;
}

// Room under the address-space limit (ulimit -v), when one is set.
std::optional<std::uint64_t> address_space_room() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  if (!(statm >> pages)) return std::nullopt;
  // The first field of statm is the whole virtual size in pages, the same quantity that RLIMIT_AS
  // limits.
  const std::uint64_t used = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return lim.rlim_cur > used ? lim.rlim_cur - used : 0;
}

}  // namespace

std::string gigabytes(double bytes) {
  const double gb = bytes / 1e9;
  return (gb < 1e5 ? format_f(gb, 1) : format_g(gb, 2)) + " GB";
}

std::uint64_t available_memory() {
  std::uint64_t avail = 0, swap_free = 0;
  bool found = false;
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kb = 0;
  std::string unit;
  while (in >> key >> kb) {
    // Drops the rest of the line, so that entries with and without a "kB" unit both leave the
    // stream at the next key.
    std::getline(in, unit);
    if (key == "MemAvailable:") {
      avail = kb * 1024;
      found = true;
    } else if (key == "SwapFree:") {
      swap_free = kb * 1024;
    }
  }
  std::uint64_t room = found ? avail + swap_free : machine_memory();
  if (const auto c = cgroup_room()) room = std::min(room, *c);
  if (const auto a = address_space_room()) room = std::min(room, *a);
  return room;
}

void check_available(std::uint64_t bytes, std::string_view what) {
  const std::uint64_t room = available_memory();
  if (bytes <= room) return;
  throw MemoryError(std::string(what) + " take about " + gigabytes(static_cast<double>(bytes)) +
                    " at once, more than the " + gigabytes(static_cast<double>(room)) + " of memory available");
}

std::optional<std::int64_t> mul_checked(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

std::string too_large_message(std::span<const std::int64_t> dims, std::string_view what,
                              std::size_t elem_size) {
  std::string msg(what);
  msg += " of ";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) msg += " x ";
    msg += std::to_string(dims[i]);
  }
  if (elem_size == 1) {
    msg += " bytes";
  } else {
    msg += " elements of " + std::to_string(elem_size) + " bytes";
  }
  return msg + " is too large";
}

std::int64_t checked_count(std::span<const std::int64_t> dims, std::string_view what,
                           std::size_t elem_size) {
  // All extents are checked for a negative before any zero is accepted, so {0, -1} throws. Zeros
  // are handled before multiplying, so {2^62, 4, 0} gives 0 and not an overflow error.
  for (std::int64_t d : dims) {
    if (d < 0) throw ValueError("negative dimensions are not allowed");
  }
  for (std::int64_t d : dims) {
    if (d == 0) return 0;
  }
  std::int64_t n = 1;
  for (std::int64_t d : dims) {
    const auto next = mul_checked(n, d);
    if (!next) throw MemoryError(too_large_message(dims, what, elem_size));
    n = *next;
  }
  const auto bytes = mul_checked(n, static_cast<std::int64_t>(elem_size));
  // The count may fit while the bytes do not: {2^40, 2^20} at 8 bytes gives n = 2^60, but 2^63
  // bytes overflow and throw.
  if (!bytes || static_cast<std::uint64_t>(*bytes) > machine_memory()) {
    throw MemoryError(too_large_message(dims, what, elem_size));
  }
  return n;
}

std::int64_t checked_count(std::initializer_list<std::int64_t> dims, std::string_view what,
                           std::size_t elem_size) {
  return checked_count(std::span<const std::int64_t>(dims.begin(), dims.size()), what, elem_size);
}

}  // namespace quoril_tavrin::core
