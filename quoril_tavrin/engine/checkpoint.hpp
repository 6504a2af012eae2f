#pragma once
// Checkpoint files: one pickled dictionary (the format of Python's torch.save, so
// that Python's torch.load reads it too) with the entries
//
//   "config"      the training configuration (nested mapping)
//   "labelspace"  the label space's mapping form
//   "epoch"       integer
//   "metrics"     flat mapping of metric names to numbers
//   "model"       the model's state dict (names to tensors)
//   "model_ema"   the averaged weights, only when training kept them
//   "env"         the environment snapshot of the writing run
//
// JSON-shaped entries are stored as nested pickled values (dict, list, str, int, float,
// bool, None), so integers and floats stay apart, key order is kept, and Python sees
// plain dicts.

#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include <ATen/core/Dict.h>
#include <ATen/core/ivalue.h>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/engine/state_dict.hpp"

namespace quoril_tavrin::engine {

/// The entries of a checkpoint file as read, by name, in stored order.
class Checkpoint {
 public:
  /// Wraps the top-level dictionary of a checkpoint; every key must be a text. `source`
  /// is the file it was read from (none for one made in memory): errors about its entries
  /// name it.
  /// Throws: ValueError when a key is not a text.
  explicit Checkpoint(c10::impl::GenericDict entries, std::filesystem::path source = {});

  /// True when the checkpoint has an entry `key`.
  bool contains(std::string_view key) const;
  /// The raw entry. Throws: KeyError (the quoted key) when absent.
  c10::IValue at(std::string_view key) const;
  /// The entry as JSON. Throws: KeyError when absent; TypeError "{source}: checkpoint
  /// value of type ... cannot be read as JSON" when it holds a tensor or another value JSON
  /// cannot hold; MemoryError as `reading`.
  core::Json operator[](std::string_view key) const;
  /// The entry as JSON, or `fallback` when absent. Throws: as `operator[]`.
  core::Json get(std::string_view key, const core::Json& fallback = nullptr) const;
  /// The whole dictionary.
  const c10::impl::GenericDict& entries() const { return entries_; }
  /// The file the checkpoint was read from; empty for one made in memory.
  const std::filesystem::path& source() const { return source_; }

  /// Runs `read`, which interprets entries of this checkpoint (its configuration, label
  /// space or weights), so that its errors name the file: a ValueError, TypeError or
  /// MemoryError whose message does not begin with "{source}: " is raised again with it, and
  /// running out of memory raises MemoryError "{source}: out of memory while reading the
  /// checkpoint".
  /// Nothing changes for a checkpoint made in memory.
  template <class Read>
  decltype(auto) reading(Read&& read) const;

 private:
  std::string named(const char* message) const;

  c10::impl::GenericDict entries_;
  std::filesystem::path source_;
};

template <class Read>
decltype(auto) Checkpoint::reading(Read&& read) const {
  if (source_.empty()) return read();
  try {
    return read();
  } catch (const core::ValueError& e) {
    throw core::ValueError(named(e.what()));
  } catch (const core::TypeError& e) {
    throw core::TypeError(named(e.what()));
  } catch (const core::MemoryError& e) {
    throw core::MemoryError(named(e.what()));
  } catch (const std::bad_alloc&) {
    throw core::MemoryError(source_.string() + ": out of memory while reading the checkpoint");
  }
}

/// What `save_checkpoint` writes besides the environment snapshot.
struct CheckpointContents {
  core::Json config = core::Json::object();      ///< Training configuration (a mapping).
  core::Json labelspace = core::Json::object();  ///< `LabelSpace::to_dict()`.
  std::int64_t epoch = 0;                        ///< Epochs completed.
  core::Json metrics = core::Json::object();     ///< Validation metrics of that epoch.
  StateDict model;                               ///< The model's weights.
  std::optional<StateDict> model_ema;            ///< Averaged weights; none writes no entry.
  /// Further entries written after "env" in this order (optimiser and schedule state for
  /// resuming); keys must not repeat the entries above.
  c10::impl::GenericDict extra{c10::StringType::get(), c10::AnyType::get()};
};

/// Writes a checkpoint atomically, adding the environment snapshot of this run ("env").
/// Throws: ValueError for a JSON value a checkpoint cannot hold (an integer above the
/// int64 range); OSError when the file cannot be written; errors of the snapshot.
void save_checkpoint(const std::filesystem::path& path, const CheckpointContents& contents);

/// Reads a checkpoint file; the result names `path` as its source.
/// Throws: FileNotFoundError "{path}: no such file"; OSError when it cannot be opened;
/// ValueError "{path}: not a checkpoint: ..." when the file is no pickled dictionary with
/// text keys or one that `read_torch_file` refuses; MemoryError as `read_torch_file`.
Checkpoint load_checkpoint(const std::filesystem::path& path);

/// Settings of `extract_state_dict`.
struct ExtractOptions {
  bool prefer_ema = true;  ///< Take "model_ema" when the checkpoint has it.
};

/// The model weights of a checkpoint: "model_ema" when `prefer_ema` is set and the entry is
/// present (and not None), else "model"; when only one of the two is present, that one.
/// Throws: ValueError "checkpoint has no model weights ('model' or 'model_ema')", or
/// "checkpoint entry 'model': expected a mapping of names to tensors", after "{source}: "
/// for a checkpoint read from a file.
StateDict extract_state_dict(const Checkpoint& ckpt, const ExtractOptions& options = {});

/// Loads the weights that `extract_state_dict` picks into `module`, strictly (see
/// `load_state_dict`).
/// Throws: the errors of both, naming the checkpoint's source (see `Checkpoint::reading`).
void load_weights(torch::nn::Module& module, const Checkpoint& ckpt,
                  const ExtractOptions& options = {});

/// The pickled form of a JSON value: None, bool, int, float, str, list and dict with text keys.
/// Throws: ValueError for an unsigned integer above the int64 range.
c10::IValue json_to_ivalue(const core::Json& value);

/// The JSON form of a pickled value; tuples become arrays.
/// Throws: TypeError for a tensor, a dict with a key that is not a text, or any other value.
core::Json ivalue_to_json(const c10::IValue& value);

}  // namespace quoril_tavrin::engine
