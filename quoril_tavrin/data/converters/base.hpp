#pragma once
// What every converter shares: its error kind, its counter of dropped input
// and the record a conversion returns.

#include <cstdint>
#include <string>
#include <vector>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/core/ordered_map.hpp"
#include "quoril_tavrin/data/tavrin_json.hpp"

namespace quoril_tavrin::data::converters {

/// A converter's own input or option error; an invalid-value error, so a handler for
/// `core::ValueError` catches it.
class ConverterError : public core::ValueError {
 public:
  using core::ValueError::ValueError;
};

/// Reason text -> count of dropped input; reasons keep the order of their first count and a
/// reason never counted reads as 0.
class SkipCounter {
 public:
  /// Adds `n` to `reason`, appending the reason when it is new.
  void add(const std::string& reason, std::int64_t n = 1) { counts_[reason] += n; }
  /// The count of `reason`, 0 when it was never counted (nothing is inserted).
  std::int64_t operator[](const std::string& reason) const {
    const std::int64_t* n = counts_.find(reason);
    return n == nullptr ? 0 : *n;
  }
  /// The counted reasons in first-count order.
  const core::OrderedMap<std::string, std::int64_t>& items() const { return counts_; }
  std::size_t size() const { return counts_.size(); }
  bool empty() const { return counts_.empty(); }
  /// A plain JSON object of the counts, in first-count order.
  core::Json to_json() const {
    core::Json out = core::Json::object();
    for (const auto& [reason, n] : counts_) out[reason] = n;
    return out;
  }
  bool operator==(const SkipCounter& other) const { return counts_ == other.counts_; }

 private:
  core::OrderedMap<std::string, std::int64_t> counts_;
};

/// The result of a conversion: the new, unsaved document and its account.
struct ConverterResult {
  TavrinDoc doc;                                        ///< The converted document (not saved).
  std::int64_t n_images = 0;                            ///< Images of `doc`.
  std::int64_t n_annotations = 0;                       ///< Annotations of `doc`.
  core::OrderedMap<std::string, std::int64_t> per_class;  ///< Category name -> annotations, zeros included.
  SkipCounter skipped;                                  ///< Dropped input by reason.
  std::vector<std::string> warnings;                    ///< Soft problems of the input, in order found.
};

}  // namespace quoril_tavrin::data::converters
