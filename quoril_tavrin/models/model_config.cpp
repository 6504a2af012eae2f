/*
 * Reads and checks single model settings so that a bad value is reported with the key it came
 * from, and refuses a model too large for the machine. The keyed readers pass their conversion
 * through one wrapper that prefixes the error text. The range checks throw on failure and
 * otherwise do nothing. The memory check takes recorded sizes with their defaults and a caller's
 * byte formula, which it evaluates again to find the setting to name.
 */
#include "quoril_tavrin/models/model_config.hpp"

#include <cmath>

#include "quoril_tavrin/core/convert.hpp"
#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/pytext.hpp"
#include "quoril_tavrin/core/sizes.hpp"

namespace quoril_tavrin::models {

// Rethrows under the caught class, so callers can still tell the three kinds apart; an exception
// outside them passes through without the key.
void with_key(std::string_view key, const std::function<void()>& read) {
  const std::string prefix = std::string(key) + ": ";
  try {
    read();
  } catch (const core::TypeError& e) {
    throw core::TypeError(prefix + e.what());
  } catch (const core::ValueError& e) {
    throw core::ValueError(prefix + e.what());
  } catch (const core::OverflowError& e) {
    throw core::OverflowError(prefix + e.what());
  }
}

std::int64_t keyed_int(const core::Json& value, std::string_view key) {
  std::int64_t out = 0;
  with_key(key, [&] { out = core::to_int(value); });
  return out;
}

double keyed_double(const core::Json& value, std::string_view key) {
  double out = 0.0;
  with_key(key, [&] { out = core::to_double(value); });
  return out;
}

std::string keyed_text(const core::Json& value, std::string_view key) {
  std::string out;
  with_key(key, [&] { out = core::to_text(value); });
  return out;
}

void require_at_least(std::string_view key, std::int64_t value, std::int64_t low) {
  if (value < low) {
    throw core::ValueError(std::string(key) + " must be >= " + std::to_string(low) + ", got " +
                           std::to_string(value));
  }
}

void require_in_range(std::string_view key, double value, double low, double high,
                      bool high_closed) {
  // The test asks for what is valid, so NaN, which fails every comparison, falls through to the
  // error. With the range [0, 1) a value of 1 is refused; with high_closed it passes.
  if (value >= low && (high_closed ? value <= high : value < high)) return;
  throw core::ValueError(std::string(key) + " must be in [" + core::format_g(low) + ", " +
                         core::format_g(high) + (high_closed ? "]" : ")") + ", got " +
                         core::format_g(value));
}

void require_finite_above(std::string_view key, double value, double low, bool inclusive) {
  // The finiteness test is needed because positive infinity would satisfy the lower bound.
  if (std::isfinite(value) && (inclusive ? value >= low : value > low)) return;
  throw core::ValueError(std::string(key) + " must be a finite number " +
                         (inclusive ? ">= " : "> ") + core::format_g(low) + ", got " +
                         core::format_g(value));
}

void SizeSettings::add(std::string key, std::int64_t value, std::int64_t default_value) {
  entries_.push_back({std::move(key), value, default_value});
}

// The value is returned as a double so that a formula multiplying several large sizes does not
// overflow 64-bit integers. If a key was added twice, the first entry wins.
double SizeSettings::operator[](std::string_view key) const {
  for (const Entry& e : entries_) {
    if (e.key == key) return static_cast<double>(e.value);
  }
  core::throw_key_error(std::string(key));
}

void check_model_memory(const SizeSettings& settings,
                        const std::function<double(const SizeSettings&)>& bytes) {
  const double need = bytes(settings);
  const double have = static_cast<double>(core::machine_memory());
  if (!(need > have)) return;
  // The setting to blame is the one whose default would shrink the model most.
  const SizeSettings::Entry* blamed = nullptr;
  // Starting from the full need means that only a default which lowers the estimate can be blamed.
  // If the need is 80 GB and resetting one setting gives 50 while another gives 20, the second is
  // named; on a tie the earlier entry stays.
  double least = need;
  for (const auto& entry : settings.entries_) {
    // Each trial starts from a fresh copy, so one key is at its default while the others keep
    // their configured values.
    SizeSettings reset = settings;
    for (auto& e : reset.entries_) {
      if (e.key == entry.key) e.value = e.default_value;
    }
    const double smaller = bytes(reset);
    if (smaller < least) {
      least = smaller;
      // Points into the caller's settings, not into the copy, which is gone after this iteration.
      blamed = &entry;
    }
  }
  // No setting is blamed when no single reset shrinks the estimate, for instance when all values
  // are already the defaults.
  const std::string what =
      blamed == nullptr ? std::string("model")
                        : "model." + blamed->key + "=" + std::to_string(blamed->value);
  throw core::MemoryError(what + ": the model needs at least " + core::gigabytes(need) +
                          " (its weights and one image's queries), more than the " +
                          core::gigabytes(have) + " of memory and swap of this machine");
}

}  // namespace quoril_tavrin::models
