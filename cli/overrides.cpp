/*
 * Turns each override into a nested mapping of its own and folds these into one by deep merge, so
 * items sharing a parent key combine.
 */
#include "cli/overrides.hpp"

#include "quoril_tavrin/config.hpp"
#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/pytext.hpp"

namespace quoril_tavrin::cli {

using core::Json;

Json set_override(const std::string& item) {
  // Only the first '=' separates, so "a=b=c" sets a to the text "b=c".
  const auto eq = item.find('=');
  if (eq == std::string::npos || eq == 0) {
    throw core::ValueError("--set expects key.path=value, got " + core::str_repr(item));
  }
  const std::string path = item.substr(0, eq);
  const std::string text = item.substr(eq + 1);
  Json value;
  try {
    value = core::parse_json(text);
  } catch (const std::exception&) {
    value = text;
  }
  std::vector<std::string> keys;
  std::size_t start = 0;
  while (true) {
    const auto dot = path.find('.', start);
    // Without a further dot the count is oversized, and substr stops at the end of the path.
    keys.push_back(path.substr(start, dot - start));
    if (keys.back().empty()) throw core::ValueError("--set: empty key in " + core::str_repr(path));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  Json out = value;
  // Wraps from the innermost key outwards: "a.b=1" becomes {"b": 1}, then {"a": {"b": 1}}.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) out = Json{{*it, out}};
  return out;
}

Json set_overrides(const std::vector<std::string>& items) {
  Json out = Json::object();
  for (const std::string& item : items) out = config::deep_merge(out, set_override(item));
  return out;
}

}  // namespace quoril_tavrin::cli
