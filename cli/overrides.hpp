#pragma once
// The `--set key.path=value` overrides of the verbs that read a configuration (train,
// predict), parsed one way for all of them.

#include <string>
#include <vector>

#include "quoril_tavrin/core/json.hpp"

namespace quoril_tavrin::cli {

/// One `--set` item, "a.b.c=value", as the nested mapping {"a": {"b": {"c": value}}}; the value
/// is parsed as JSON, else taken as text ("model.name=tavrin_centernet").
/// Throws: ValueError "--set expects key.path=value, got 'x'" and "--set: empty key in 'a..b'".
core::Json set_override(const std::string& item);

/// Every item of a repeated `--set`, merged in order into one nested mapping (a later item wins).
/// Throws: as `set_override`.
core::Json set_overrides(const std::vector<std::string>& items);

}  // namespace quoril_tavrin::cli
