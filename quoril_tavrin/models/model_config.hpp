#pragma once
// Reading a model section before anything is built: the standard value conversions with the
// key in every refusal, the range checks the models share, and the check that a model of the
// section's sizes fits in the memory of this machine.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quoril_tavrin/core/json.hpp"

namespace quoril_tavrin::models {

/// `core::to_int` (`to_double`, `to_text`) of `value`; a value the conversion refuses fails
/// with the same kind of error and the conversion's own message behind the dotted key:
/// "model.d_model: invalid literal for int() with base 10: 'wide'".
std::int64_t keyed_int(const core::Json& value, std::string_view key);
double keyed_double(const core::Json& value, std::string_view key);
std::string keyed_text(const core::Json& value, std::string_view key);

/// Runs `read` and puts `key` in front of the message of a value error, type error or
/// overflow it throws, keeping the kind of the error.
void with_key(std::string_view key, const std::function<void()>& read);

/// Throws: ValueError "{key} must be >= {low}, got {value}" when `value` < `low`.
void require_at_least(std::string_view key, std::int64_t value, std::int64_t low);

/// Throws: ValueError "{key} must be in [{low}, {high}), got {value}" (or "[{low}, {high}]"
/// when `high_closed`) for a value outside the interval, NaN included.
void require_in_range(std::string_view key, double value, double low, double high,
                      bool high_closed = false);

/// Throws: ValueError "{key} must be a finite number > {low}, got {value}" (">=" when
/// `inclusive`) for a value below or at `low`, NaN and the infinities.
void require_finite_above(std::string_view key, double value, double low, bool inclusive);

/// The size settings of a model section: each key (relative to the section, such as
/// "d_model" or "denoising.max_instances") with its value and its value in the defaults.
class SizeSettings {
 public:
  void add(std::string key, std::int64_t value, std::int64_t default_value);

  /// The value under `key`, as a double (sizes are multiplied in floating point, where no
  /// product overflows).
  /// Throws: KeyError for a key that was not added.
  double operator[](std::string_view key) const;

 private:
  friend void check_model_memory(const SizeSettings&,
                                 const std::function<double(const SizeSettings&)>&);
  struct Entry {
    std::string key;
    std::int64_t value;
    std::int64_t default_value;
  };
  std::vector<Entry> entries_;
};

/// Refuses sizes whose model this machine cannot hold. `bytes` estimates the bytes a model
/// of the settings needs at the least: its fp32 weights and one image's queries. When that
/// exceeds the machine's memory (RAM and swap), the error names the setting whose default
/// value lowers the estimate most.
/// Throws: MemoryError "model.d_model=100000: the model needs at least 1441.4 GB (its weights
/// and one image's queries), more than the 33.5 GB of memory and swap of this machine".
void check_model_memory(const SizeSettings& settings,
                        const std::function<double(const SizeSettings&)>& bytes);

}  // namespace quoril_tavrin::models
