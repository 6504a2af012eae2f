#pragma once
// Files in the format of Python's torch.save: a zip archive holding one pickled value
// ("data.pkl", pickle protocol 2 as torch.save writes it, protocols up to 5 read) and one
// record per tensor storage ("data/0", "data/1", ...).
//
// Reading never runs code. Besides plain values it knows only what tensors and ordered
// dictionaries need (torch._utils._rebuild_tensor_v2 and _rebuild_parameter, the
// torch.*Storage classes, collections.OrderedDict, and the type tags that LibTorch's own
// writer adds); any other Python class is refused by name. Writing produces what Python's
// torch.load(path, weights_only=True) reads back as plain dicts, lists and tensors.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <ATen/core/ivalue.h>
#include <c10/core/Allocator.h>
#include <c10/core/Storage.h>

#include "quoril_tavrin/core/errors.hpp"

namespace quoril_tavrin::engine {

/// A file that is no readable torch.save file; `what()` is the reason, without the path.
class TorchFileError : public core::ValueError {
 public:
  using core::ValueError::ValueError;
};

/// Reads the value stored in a torch.save file: dicts (also OrderedDict) as GenericDict in
/// stored order, lists as GenericList, tuples as Tuple, str, int, float, bool, None, and
/// CPU tensors with their stored dtype, sizes, strides and storage offsets; tensors that
/// share a storage in the file share one here, and so do containers placed in several
/// places (as Python reads them).
///
/// Memory stays within a small multiple of the file's size: only records stored as they
/// are (as torch.save writes them) are read, never compressed ones; containers nest at most
/// 1000 deep; and the values made, like the size of any value with its shared parts
/// written out in full, stay within 2^20 plus four for every byte of pickle data.
/// Throws: FileNotFoundError "{path}: no such file"; OSError "{path}: cannot open file";
/// MemoryError "{path}: out of memory while reading the file"; TorchFileError for the
/// legacy format, files of other kinds, damaged or truncated files, compressed records,
/// tensor records of the wrong size, values beyond the limits above, Python classes outside
/// the list above ("checkpoint holds a Python object of class 'module.Name' that this
/// program does not read") and integers beyond 64 bits.
c10::IValue read_torch_file(const std::filesystem::path& path);

/// Writes `value` as a torch.save file, atomically (see core::AtomicFileWriter), streaming
/// each tensor storage from memory into the file. Holds None, bool, int, float, str, lists,
/// tuples, dicts with str/int/float/bool keys, and strided tensors (those on another device
/// are copied to the CPU one at a time).
/// Throws: TypeError for a value of any other kind; ValueError for tensors of different
/// dtypes over one storage; OSError when the file cannot be written.
void write_torch_file(const std::filesystem::path& path, const c10::IValue& value);

namespace detail {

/// The bytes of tensor record `key` (record "data/{key}" of a file) for a storage of
/// `nbytes` bytes in elements of `element_size` bytes: at least `nbytes`, and less than one
/// element more.
/// Throws: TorchFileError when the record is missing or of another size.
using RecordFetcher = std::function<c10::DataPtr(const std::string& key, std::size_t nbytes,
                                                 std::size_t element_size)>;

/// The value of the pickle bytes `data`, read as `read_torch_file` reads a file's data.pkl,
/// with the tensor storages from `fetch`: the reader without its zip container, for the
/// fuzz harness.
/// Throws: TorchFileError as `read_torch_file`.
c10::IValue read_pickle(std::string_view data, const RecordFetcher& fetch);

/// What `write_torch_file` stores for `value`: the pickle bytes (data.pkl) and the tensor
/// storages in the order of their records (data/0, data/1, ...).
struct Pickled {
  std::string data;
  std::vector<c10::Storage> storages;
};

/// Throws: TypeError and ValueError as `write_torch_file`.
Pickled pickle_value(const c10::IValue& value);

}  // namespace detail

}  // namespace quoril_tavrin::engine
