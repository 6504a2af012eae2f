/*
 * Converts between in-memory training state and the single dictionary that a checkpoint file
 * holds. On saving, JSON values and weights become pickled values, gathered under fixed names in
 * one top-level dictionary that is written in a single call at the end. On loading, the file's
 * value must prove to be a dictionary with text keys before a Checkpoint wraps it; its entries
 * stay in pickled form until a caller asks for them as JSON or as weights. Interpretation of
 * entries runs inside Checkpoint::reading, so that errors carry the path of the source file.
 */
#include "quoril_tavrin/engine/checkpoint.hpp"

#include <limits>
#include <utility>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/pytext.hpp"
#include "quoril_tavrin/engine/pickle.hpp"
#include "quoril_tavrin/utils/envreport.hpp"
#include "quoril_tavrin/utils/envreport_torch.hpp"

namespace quoril_tavrin::engine {

namespace {

using core::Json;

// The value type is Any, so one dictionary can mix numbers, texts, tensors and nested containers.
c10::impl::GenericDict new_text_dict() {
  return c10::impl::GenericDict(c10::StringType::get(), c10::AnyType::get());
}

c10::IValue state_to_ivalue(const StateDict& state) {
  c10::Dict<std::string, at::Tensor> dict;
  // A checkpoint is read on whatever device the reader has; CUDA storages would
  // make it unreadable on a CPU-only machine.
  for (const auto& item : state) dict.insert(item.key(), item.value().detach().to(at::kCPU));
  return c10::IValue(dict);
}

[[noreturn]] void not_a_state(const std::string& entry) {
  throw core::ValueError("checkpoint entry " + core::str_repr(entry) +
                         ": expected a mapping of names to tensors");
}

// Checks each pair before inserting it, so a single entry that is not a tensor rejects the whole
// mapping instead of giving a partial state.
StateDict ivalue_to_state(const c10::IValue& value, const std::string& entry) {
  if (!value.isGenericDict()) not_a_state(entry);
  StateDict out;
  for (const auto& item : value.toGenericDict()) {
    if (!item.key().isString() || !item.value().isTensor()) not_a_state(entry);
    out.insert(item.key().toStringRef(), item.value().toTensor());
  }
  return out;
}

}  // namespace

c10::IValue json_to_ivalue(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return c10::IValue();
    case Json::value_t::boolean:
      return c10::IValue(value.get<bool>());
    case Json::value_t::number_integer:
      return c10::IValue(value.get<std::int64_t>());
    // Pickled integers are held here as int64, so unsigned values pass only up to
    // 9223372036854775807; one more raises an error, where a plain cast would turn it negative.
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw core::ValueError("integer too large for a checkpoint: " + std::to_string(u));
      }
      return c10::IValue(static_cast<std::int64_t>(u));
    }
    case Json::value_t::number_float:
      return c10::IValue(value.get<double>());
    case Json::value_t::string:
      return c10::IValue(value.get<std::string>());
    case Json::value_t::array: {
      // The element type is Any because a JSON array may mix types, as in [1, "a", null].
      c10::impl::GenericList list(c10::AnyType::get());
      list.reserve(value.size());
      for (const auto& item : value) list.push_back(json_to_ivalue(item));
      return c10::IValue(list);
    }
    case Json::value_t::object: {
      auto dict = new_text_dict();
      for (const auto& [key, item] : value.items()) dict.insert(key, json_to_ivalue(item));
      return c10::IValue(dict);
    }
    // Reached by the JSON kinds without a case above, such as binary values.
    default:
      throw core::TypeError(std::string("a checkpoint cannot hold a JSON ") + value.type_name());
  }
}

Json ivalue_to_json(const c10::IValue& value) {
  if (value.isNone()) return nullptr;
  if (value.isBool()) return value.toBool();
  if (value.isInt()) return value.toInt();
  if (value.isDouble()) return value.toDouble();
  if (value.isString()) return value.toStringRef();
  if (value.isList()) {
    // Starting from an explicit array keeps an empty list as [] instead of null; the tuple and
    // dictionary branches do likewise.
    Json out = Json::array();
    for (const auto& item : value.toListRef()) out.push_back(ivalue_to_json(item));
    return out;
  }
  if (value.isTuple()) {
    Json out = Json::array();
    for (const auto& item : value.toTupleRef().elements()) out.push_back(ivalue_to_json(item));
    return out;
  }
  if (value.isGenericDict()) {
    Json out = Json::object();
    for (const auto& item : value.toGenericDict()) {
      // JSON object keys are texts, so an integer key is refused rather than converted.
      if (!item.key().isString()) {
        throw core::TypeError(std::string("checkpoint mapping key of type ") +
                              item.key().tagKind() + " cannot be read as JSON");
      }
      out[item.key().toStringRef()] = ivalue_to_json(item.value());
    }
    return out;
  }
  throw core::TypeError(std::string("checkpoint value of type ") + value.tagKind() +
                        " cannot be read as JSON");
}

// Checking the keys once here lets the other methods look entries up by text. The error does not
// name the file; load_checkpoint adds the path.
Checkpoint::Checkpoint(c10::impl::GenericDict entries, std::filesystem::path source)
    : entries_(std::move(entries)), source_(std::move(source)) {
  for (const auto& item : entries_) {
    if (!item.key().isString()) {
      throw core::ValueError(std::string("checkpoint key of type ") + item.key().tagKind() +
                             " is not a text");
    }
  }
}

bool Checkpoint::contains(std::string_view key) const {
  return entries_.contains(c10::IValue(std::string(key)));
}

c10::IValue Checkpoint::at(std::string_view key) const {
  const auto it = entries_.find(c10::IValue(std::string(key)));
  if (it == entries_.end()) core::throw_key_error(std::string(key));
  return it->value();
}

Json Checkpoint::operator[](std::string_view key) const {
  // The lookup stays outside reading, so a missing key raises the KeyError of at without going
  // through the renaming of messages.
  const c10::IValue entry = at(key);
  return reading([&] { return ivalue_to_json(entry); });
}

Json Checkpoint::get(std::string_view key, const Json& fallback) const {
  const auto it = entries_.find(c10::IValue(std::string(key)));
  if (it == entries_.end()) return fallback;
  return reading([&] { return ivalue_to_json(it->value()); });
}

// Leaves a message alone when it already starts with the source, because reading can be nested:
// load_weights wraps extract_state_dict, which wraps its own work. "a.pt: no weights" thus passes
// the outer level unchanged instead of becoming "a.pt: a.pt: no weights".
std::string Checkpoint::named(const char* message) const {
  const std::string prefix = source_.string() + ": ";
  const std::string_view text(message);
  return text.starts_with(prefix) ? std::string(text) : prefix + message;
}

// All conversions and checks come before write_torch_file, so an unsuitable value or a repeated
// key raises before the target path is touched.
void save_checkpoint(const std::filesystem::path& path, const CheckpointContents& contents) {
  auto top = new_text_dict();
  top.insert("config", json_to_ivalue(contents.config));
  top.insert("labelspace", json_to_ivalue(contents.labelspace));
  top.insert("epoch", c10::IValue(contents.epoch));
  top.insert("metrics", json_to_ivalue(contents.metrics));
  top.insert("model", state_to_ivalue(contents.model));
  if (contents.model_ema) top.insert("model_ema", state_to_ivalue(*contents.model_ema));
  utils::install_libtorch_probe();
  top.insert("env", json_to_ivalue(utils::collect_env()));
  for (const auto& item : contents.extra) {
    // Dictionary insertion keeps the old value when the key exists, so without this check a
    // repeated extra entry would vanish silently. The text test matters too, since Checkpoint
    // refuses other keys on loading.
    if (!item.key().isString() || top.contains(item.key())) {
      throw core::ValueError("checkpoint extra entry must be a new text key");
    }
    top.insert(item.key(), item.value());
  }
  write_torch_file(path, c10::IValue(top));
}

Checkpoint load_checkpoint(const std::filesystem::path& path) {
  const std::string shown = path.string();
  c10::IValue value;
  // Only TorchFileError is reworded as "not a checkpoint"; other errors from the reader pass
  // through as they are.
  try {
    value = read_torch_file(path);
  } catch (const TorchFileError& e) {
    throw core::ValueError(shown + ": not a checkpoint: " + e.what());
  }
  if (!value.isGenericDict()) {
    throw core::ValueError(shown + ": not a checkpoint: expected a dictionary, got " +
                           value.tagKind());
  }
  try {
    return Checkpoint(value.toGenericDict(), path);
  } catch (const core::ValueError& e) {
    throw core::ValueError(shown + ": not a checkpoint: " + e.what());
  }
}

StateDict extract_state_dict(const Checkpoint& ckpt, const ExtractOptions& options) {
  return ckpt.reading([&] {
    // An entry stored as None counts as absent, so a None "model_ema" falls back to "model".
    auto present = [&](const char* key) { return ckpt.contains(key) && !ckpt.at(key).isNone(); };
    const bool has_ema = present("model_ema");
    const bool has_plain = present("model");
    if (!has_ema && !has_plain) {
      throw core::ValueError("checkpoint has no model weights ('model' or 'model_ema')");
    }
    // The preference matters only when both entries are present. With prefer_ema false and no
    // "model", the averaged weights are still taken.
    const std::string entry =
        (has_ema && (options.prefer_ema || !has_plain)) ? "model_ema" : "model";
    return ivalue_to_state(ckpt.at(entry), entry);
  });
}

void load_weights(torch::nn::Module& module, const Checkpoint& ckpt, const ExtractOptions& options) {
  // load_state_dict runs inside reading as well, so its value and type errors also name the
  // checkpoint file.
  ckpt.reading([&] { load_state_dict(module, extract_state_dict(ckpt, options)); });
}

}  // namespace quoril_tavrin::engine
