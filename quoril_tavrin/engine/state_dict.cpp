/*
 * Flattens a module tree's parameters and buffers into a dictionary of dotted names, copies such a
 * dictionary back into a module, and moves it to and from torch.save files. Loading names the
 * module's tensors through the same walk as saving, so the two sides agree on keys. The file
 * functions know nothing of modules: restoring a checkpoint takes read_state_dict, then
 * load_state_dict.
 */
#include "quoril_tavrin/engine/state_dict.hpp"

#include <sstream>
#include <string_view>
#include <vector>

#include <torch/types.h>
#include <torch/utils.h>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/engine/pickle.hpp"

namespace quoril_tavrin::engine {

namespace {

// Recurses by itself, extending `prefix` at each level: "weight" in child "0" of child "encoder"
// becomes "encoder.0.weight". A module's own tensors precede those of its children.
void collect(const torch::nn::Module& module, const std::string& prefix, StateDict& out) {
  for (const auto& item : module.named_parameters(/*recurse=*/false)) {
    // The detached tensor shares its storage with the parameter, which load_state_dict relies on
    // to write the module.
    out.insert(prefix + item.key(), item.value().detach());
  }
  for (const auto& item : module.named_buffers(/*recurse=*/false)) {
    out.insert(prefix + item.key(), item.value().detach());
  }
  for (const auto& child : module.named_children()) {
    collect(*child.value(), prefix + child.key() + ".", out);
  }
}

// The class name as the user knows it: no namespace, no "Impl" of the holder pattern.
std::string display_name(const torch::nn::Module& module) {
  std::string name = module.name();
  if (const auto colon = name.rfind("::"); colon != std::string::npos) {
    name = name.substr(colon + 2);
  }
  constexpr std::string_view kImpl = "Impl";
  // The strict comparison keeps a class named just "Impl" from ending up with an empty name.
  if (name.size() > kImpl.size() && name.ends_with(kImpl)) name.resize(name.size() - kImpl.size());
  return name;
}

// "2 missing keys (\"a\", \"b\")": the count, then the first few items.
std::string counted(const std::vector<std::string>& items, const std::string& one,
                    const std::string& many) {
  // Five items give the first three, then ", and 2 more".
  constexpr std::size_t kShown = 3;
  std::string text = std::to_string(items.size()) + " " + (items.size() == 1 ? one : many) + " (";
  for (std::size_t i = 0; i < items.size() && i < kShown; ++i) text += (i ? ", " : "") + items[i];
  if (items.size() > kShown) text += ", and " + std::to_string(items.size() - kShown) + " more";
  return text + ")";
}

std::string quoted(const std::string& key) { return "\"" + key + "\""; }

std::string shape_text(const torch::Tensor& t) {
  std::ostringstream out;
  out << "[";
  for (std::int64_t d = 0; d < t.dim(); ++d) out << (d ? ", " : "") << t.size(d);
  out << "]";
  return out.str();
}

}  // namespace

StateDict state_dict(const torch::nn::Module& module) {
  StateDict out;
  collect(module, "", out);
  return out;
}

// All or nothing as far as keys and shapes go: every difference is gathered before the first
// tensor is written, so a refused dictionary leaves the module untouched.
void load_state_dict(torch::nn::Module& module, const StateDict& source) {
  const StateDict own = state_dict(module);
  std::vector<std::string> missing;
  std::vector<std::string> unexpected;
  std::vector<std::string> mismatched;
  for (const auto& item : own) {
    const torch::Tensor* given = source.find(item.key());
    if (given == nullptr) {
      // An absent key is missing, while a key with an undefined tensor is a mismatch, shown as
      // "none". Shapes must be equal because copy_ would broadcast, silently filling a [3] tensor
      // from a [1].
      missing.push_back(quoted(item.key()));
    } else if (!given->defined() || given->sizes() != item.value().sizes()) {
      mismatched.push_back(quoted(item.key()) + ": " +
                           (given->defined() ? shape_text(*given) : std::string("none")) +
                           " given, " + shape_text(item.value()) + " in the model");
    }
  }
  for (const auto& item : source) {
    if (own.find(item.key()) == nullptr) unexpected.push_back(quoted(item.key()));
  }
  if (!missing.empty() || !unexpected.empty() || !mismatched.empty()) {
    // One line, however many keys are wrong: counts and the first few of each kind.
    std::vector<std::string> parts;
    if (!missing.empty()) parts.push_back(counted(missing, "missing key", "missing keys"));
    if (!unexpected.empty()) {
      parts.push_back(counted(unexpected, "unexpected key", "unexpected keys"));
    }
    if (!mismatched.empty()) {
      parts.push_back(counted(mismatched, "size mismatch", "size mismatches"));
    }
    std::string message = "Error(s) in loading state_dict for " + display_name(module) + ": ";
    for (std::size_t i = 0; i < parts.size(); ++i) message += (i ? "; " : "") + parts[i];
    throw core::ValueError(message);
  }
  // Without this, a source tensor that requires gradients would draw the copy into autograd.
  torch::NoGradGuard no_grad;
  for (const auto& item : own) {
    // `own` holds detached views of the module's tensors, so this writes the module.
    torch::Tensor target = item.value();
    // The lookup finds every key, as missing ones have thrown above. copy_ converts to the
    // target's dtype and device, so the module keeps its own.
    target.copy_(source[item.key()]);
  }
}

void save_state_dict(const std::filesystem::path& path, const StateDict& state) {
  c10::impl::GenericDict dict(c10::StringType::get(), c10::TensorType::get());
  for (const auto& item : state) dict.insert(item.key(), item.value());
  write_torch_file(path, c10::IValue(dict));
}

StateDict read_state_dict(const std::filesystem::path& path) {
  const std::string shown = path.string();
  c10::IValue value;
  try {
    value = read_torch_file(path);
  } catch (const TorchFileError& e) {
    // Only this error lacks the path in its text; the reader's other errors already carry it and
    // pass through.
    throw core::ValueError(shown + ": not a weight file: " + e.what());
  }
  if (!value.isGenericDict()) {
    throw core::ValueError(shown + ": not a weight file: expected a mapping of names to tensors");
  }
  StateDict out;
  for (const auto& entry : value.toGenericDict()) {
    // One unsuitable entry refuses the whole file, such as a checkpoint that nests its weights in
    // a dictionary under "model". An empty mapping passes and gives an empty result.
    if (!entry.key().isString() || !entry.value().isTensor()) {
      throw core::ValueError(shown +
                             ": not a weight file: expected a mapping of names to tensors");
    }
    out.insert(entry.key().toStringRef(), entry.value().toTensor());
  }
  return out;
}

}  // namespace quoril_tavrin::engine
