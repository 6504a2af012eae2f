#pragma once
// Module weights by name: collecting them, strict loading, and the weight
// file (a dict of names to tensors in the format of Python's torch.save, so
// that Python's torch.load reads it and Python can write it).

#include <filesystem>
#include <string>

#include <torch/nn/module.h>
#include <torch/ordered_dict.h>

namespace quoril_tavrin::engine {

/// Parameters and buffers by attribute path ("layer1.0.bn1.running_mean"), in the order of
/// Python's `state_dict`: a module's own parameters, then its own buffers, then its children.
using StateDict = torch::OrderedDict<std::string, torch::Tensor>;

/// The module's state, sharing storage with its parameters and buffers (detached).
StateDict state_dict(const torch::nn::Module& module);

/// Copies `source` into the module's parameters and buffers (converting dtype and device),
/// strictly: every name must be present on both sides with the same shape. Everything is
/// checked before anything is copied, so a refused load leaves the module unchanged.
/// Throws: ValueError, one line: "Error(s) in loading state_dict for {Module}: " and, for each
/// kind of problem (missing keys, unexpected keys, size mismatches), its count and first keys.
void load_state_dict(torch::nn::Module& module, const StateDict& source);

/// Writes `state` as a dictionary of names to tensors in the format of Python's torch.save,
/// atomically.
/// Throws: OSError (FileNotFoundError where the system says so) with the path.
void save_state_dict(const std::filesystem::path& path, const StateDict& state);

/// Reads a weight file written by `save_state_dict`, or by Python's torch.save of a state
/// dict (the OrderedDict of `model.state_dict()` or a plain dict of names to tensors).
/// Throws: FileNotFoundError "{path}: no such file"; ValueError "{path}: not a weight file: ..."
/// when the file is not a torch.save file holding a mapping of names to tensors.
StateDict read_state_dict(const std::filesystem::path& path);

}  // namespace quoril_tavrin::engine
