// The checkpoint reader's pickle machine on arbitrary bytes (a data.pkl), every tensor record
// there and zero-filled: it either returns a value or throws TorchFileError, never LibTorch's
// own errors; a value it returns nests at most 1,000 deep and, walked in full, stays within
// the documented limit on values; written back and read again, it is the same value.

#include "quoril_tavrin/engine/pickle.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <ATen/ATen.h>
#include <c10/core/CPUAllocator.h>

namespace engine = quoril_tavrin::engine;

namespace {

c10::DataPtr allocate(std::size_t nbytes) {
  c10::DataPtr data = c10::GetCPUAllocator()->allocate(nbytes);
  if (nbytes > 0) std::memset(data.get(), 0, nbytes);
  return data;
}

// Any record, zero-filled, up to a size the harness affords.
c10::DataPtr zeros(const std::string&, std::size_t nbytes, std::size_t) {
  if (nbytes > (std::size_t{1} << 20)) throw engine::TorchFileError("record beyond 1 MiB");
  return allocate(nbytes);
}

// Walks `a` and `b` side by side, in full (shared parts once for every place they are in);
// false at the first difference. Aborts when the walk goes deeper than 1,000 levels or
// past `budget` values.
bool same(const c10::IValue& a, const c10::IValue& b, int depth, std::uint64_t& budget) {
  if (depth > 1001 || budget-- == 0) std::abort();
  if (a.tagKind() != b.tagKind()) return false;
  if (a.isNone()) return true;
  if (a.isBool()) return a.toBool() == b.toBool();
  if (a.isInt()) return a.toInt() == b.toInt();
  if (a.isDouble()) return std::bit_cast<std::uint64_t>(a.toDouble()) == std::bit_cast<std::uint64_t>(b.toDouble());
  if (a.isString()) return a.toStringRef() == b.toStringRef();
  if (a.isTensor()) {
    const at::Tensor& s = a.toTensor();
    const at::Tensor& t = b.toTensor();
    return s.scalar_type() == t.scalar_type() && s.sizes() == t.sizes() &&
           s.strides() == t.strides() && s.storage_offset() == t.storage_offset() &&
           s.requires_grad() == t.requires_grad() && s.storage().nbytes() == t.storage().nbytes();
  }
  if (a.isTuple() || a.isList()) {
    const auto& x = a.isTuple() ? a.toTupleRef().elements().vec() : a.toListRef().vec();
    const auto& y = b.isTuple() ? b.toTupleRef().elements().vec() : b.toListRef().vec();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!same(x[i], y[i], depth + 1, budget)) return false;
    }
    return true;
  }
  if (a.isGenericDict()) {
    const auto x = a.toGenericDict();
    const auto y = b.toGenericDict();
    if (x.size() != y.size()) return false;
    auto j = y.begin();
    for (auto i = x.begin(); i != x.end(); ++i, ++j) {
      if (!same(i->key(), j->key(), depth + 1, budget) ||
          !same(i->value(), j->value(), depth + 1, budget)) {
        return false;
      }
    }
    return true;
  }
  std::abort();  // a kind the reader never makes
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  c10::IValue value;
  try {
    value = engine::detail::read_pickle(bytes, zeros);
  } catch (const engine::TorchFileError&) {
    return 0;
  }
  const engine::detail::Pickled pickled = engine::detail::pickle_value(value);
  const auto from_storages = [&](const std::string& key, std::size_t nbytes, std::size_t) {
    const c10::Storage& storage = pickled.storages.at(std::stoul(key));
    if (storage.nbytes() < nbytes) std::abort();
    c10::DataPtr out = allocate(nbytes);
    if (nbytes > 0) std::memcpy(out.get(), storage.data(), nbytes);
    return out;
  };
  const c10::IValue again = engine::detail::read_pickle(pickled.data, from_storages);
  // The reader's limit on values for these bytes bounds the whole walk.
  std::uint64_t budget = (std::uint64_t{1} << 20) + 4 * size;
  if (!same(value, again, 1, budget)) std::abort();
  return 0;
}
