/*
 * Reads and writes the zip archives of torch.save, turning pickled data into IValues and back
 * without Python. When reading, the zip directory is parsed first, so that a record's method and
 * size are known before it is extracted; then a stack machine runs the opcodes of data.pkl and
 * asks a callback for a storage's bytes when a persistent id first names it. Limits on values,
 * expanded weight and nesting depth bound what a pickle can build. When writing, the value is
 * pickled first, which collects its storages in index order, and the records follow in that same
 * order.
 */
#include "quoril_tavrin/engine/pickle.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <ATen/ATen.h>
#include <c10/util/Exception.h>
#include <caffe2/serialize/file_adapter.h>
#include <caffe2/serialize/inline_container.h>

#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/core/pytext.hpp"
#include "quoril_tavrin/core/sizes.hpp"

namespace quoril_tavrin::engine {

namespace {

// The pickle code relies on this too: both `little` templates copy host integers byte for byte,
// and the float opcode swaps bytes on the assumption of a little-endian host.
static_assert(std::endian::native == std::endian::little,
              "tensor records are little-endian and copied as they are");

// ---------------------------------------------------------------------------
// Storage classes by dtype (the names torch.save writes for typed storages).

struct StorageName {
  const char* name;
  c10::ScalarType dtype;
};

// Serves both directions: resolve_global finds the dtype by name, storage_name the name by dtype.
// A dtype missing here can be neither read nor written, and names and dtypes must each stay
// unique, as both searches take the first match.
constexpr StorageName kStorageNames[] = {
    {"FloatStorage", c10::ScalarType::Float},
    {"DoubleStorage", c10::ScalarType::Double},
    {"HalfStorage", c10::ScalarType::Half},
    {"BFloat16Storage", c10::ScalarType::BFloat16},
    {"LongStorage", c10::ScalarType::Long},
    {"IntStorage", c10::ScalarType::Int},
    {"ShortStorage", c10::ScalarType::Short},
    {"CharStorage", c10::ScalarType::Char},
    {"ByteStorage", c10::ScalarType::Byte},
    {"BoolStorage", c10::ScalarType::Bool},
    {"ComplexFloatStorage", c10::ScalarType::ComplexFloat},
    {"ComplexDoubleStorage", c10::ScalarType::ComplexDouble},
};

// ---------------------------------------------------------------------------
// Reading.

enum class Callable {
  RebuildTensor,              // torch._utils._rebuild_tensor_v2
  RebuildParameter,           // torch._utils._rebuild_parameter
  RebuildParameterWithState,  // torch._utils._rebuild_parameter_with_state
  OrderedDict,                // collections.OrderedDict
  TypeTag,                    // torch.jit._pickle.restore_type_tag (LibTorch's writer)
  BuildList,                  // torch.jit._pickle.build_*list (LibTorch's writer)
  Storage,                    // torch.*Storage
};

struct Global {
  Callable kind;
  c10::ScalarType dtype = c10::ScalarType::Undefined;  // of a storage class
};

// numel counts elements of dtype as the persistent id states them, and rebuild_tensor checks
// tensor extents against it. The record may be a little longer: 10 bytes of 4-byte elements have
// numel 2.
struct StorageRef {
  at::Storage storage;
  c10::ScalarType dtype;
  std::int64_t numel;
};

// What the stack holds besides values: a class or function, a tensor storage, or a tuple
// with one of those inside (only arguments and persistent ids are such tuples). It travels
// in a capsule, so that every stack slot is one IValue; no capsule leaves the reader.
struct NonValue : torch::CustomClassHolder {
  using Tuple = std::vector<c10::IValue>;
  explicit NonValue(Global g) : v(g) {}
  explicit NonValue(StorageRef s) : v(std::move(s)) {}
  NonValue(Tuple t, int nesting) : v(std::move(t)), depth(nesting) {}
  std::variant<Global, StorageRef, Tuple> v;
  int depth = 0;  // of a tuple, counted as for containers
};

// Builds the NonValue from whichever constructor fits the arguments: a Global, a StorageRef, or a
// tuple with its depth.
template <class... Args>
c10::IValue non_value(Args&&... args) {
  return c10::IValue::make_capsule(c10::make_intrusive<NonValue>(std::forward<Args>(args)...));
}

// The non-value in `v`, or null for a value.
const NonValue* as_non_value(const c10::IValue& v) {
  if (!v.isCapsule()) return nullptr;
  // Every capsule here holds a NonValue.
  return static_cast<const NonValue*>(
      static_cast<const c10::intrusive_ptr_target*>(v.internalToPointer()));
}

// The part of kind T of a non-value, or null.
template <class T>
const T* non_value_as(const c10::IValue& v) {
  // Null means either an ordinary value or a non-value of another kind, so callers need no capsule
  // test of their own.
  const NonValue* nv = as_non_value(v);
  return nv == nullptr ? nullptr : std::get_if<T>(&nv->v);
}

// The kinds that get a Container record while reading; a tensor or a text counts as a leaf.
bool is_container(const c10::IValue& v) { return v.isList() || v.isGenericDict() || v.isTuple(); }

// A value's share of the limit on values: one for a number, None, a tensor or an empty
// container, and one more for every 16 bytes of a text, as texts are copied wherever they
// are placed.
std::uint64_t leaf_weight(const c10::IValue& v) {
  // A text of 100 bytes weighs 1 + 100 / 16 = 7; one of up to 15 bytes weighs 1, like a number.
  return v.isString() ? 1 + v.toStringRef().size() / 16 : 1;
}

[[noreturn]] void refuse(const std::string& reason) { throw TorchFileError(reason); }

[[noreturn]] void refuse_class(const std::string& module, const std::string& name) {
  refuse("checkpoint holds a Python object of class '" + module + "." + name +
         "' that this program does not read");
}

// The whole list of classes and functions a pickle may name. Nothing is imported: a match gives
// only an enum value that `call` acts on, and other names end in refuse_class. A new callable
// therefore needs an entry here and a case in `call`.
Global resolve_global(const std::string& module, const std::string& name) {
  if (module == "torch._utils") {
    if (name == "_rebuild_tensor_v2") return {Callable::RebuildTensor};
    if (name == "_rebuild_parameter") return {Callable::RebuildParameter};
    if (name == "_rebuild_parameter_with_state") return {Callable::RebuildParameterWithState};
  } else if (module == "collections" && name == "OrderedDict") {
    return {Callable::OrderedDict};
  } else if (module == "torch.jit._pickle") {
    if (name == "restore_type_tag") return {Callable::TypeTag};
    if (name == "build_intlist" || name == "build_doublelist" || name == "build_boollist" ||
        name == "build_tensorlist") {
      return {Callable::BuildList};
    }
  } else if (module == "torch") {
    for (const auto& s : kStorageNames) {
      if (name == s.name) return {Callable::Storage, s.dtype};
    }
  }
  refuse_class(module, name);
}

// Python's own pickler stops at about this depth.
constexpr int kMaxDepth = 1000;

// The values a pickle may make, and the size of any of its values with every shared part
// written out in full: a floor for small files, then four for every byte. Data that
// torch.save writes makes at most about one value for every byte; more comes only from
// sharing (one container placed in many others, or nested as [L, L] forty deep) or copying
// (OrderedDict called again and again on one list of pairs).
constexpr std::uint64_t kBaseLimit = std::uint64_t{1} << 20;
// A pickle of 1,000 bytes may make 1,048,576 + 4 * 1,000 = 1,052,576 values.
constexpr std::uint64_t kLimitPerByte = 4;

// A container made while reading. A pickle of data builds every container completely before
// it places it inside another, so a container that is already inside another (sealed) is
// never changed again; refusing that keeps out cycles, which nothing here could walk or
// free. Its nesting depth and weight (the values of its full expansion) are therefore final
// when it is placed, and both are bounded.
struct Container {
  c10::IValue keep;  // kept alive while reading, so that its address stays its own
  // 1 for a container with no other container inside, otherwise one more than the deepest one
  // placed in it.
  int depth = 1;
  // Starts at 1 for the container itself; `grow` adds the weight of each element and dictionary
  // key.
  std::uint64_t weight = 1;
  // Set by `contain` when the container is placed inside another, and not cleared again.
  bool sealed = false;
};

// A stack machine for one pickle. Opcodes push values, MARK remembers a stack height, and building
// opcodes take everything above that height. Elements enter lists, dictionaries and plain tuples
// through `contain`, which keeps depth, weight and seal up to date; an opcode that went around it
// would let cycles and unbounded sharing in. The bytes and the fetcher are not copied, so both
// must outlive the object.
class Unpickler {
 public:
  Unpickler(std::string_view bytes, const detail::RecordFetcher& fetch)
      : in_(bytes), fetch_(fetch), limit_(kBaseLimit + kLimitPerByte * bytes.size()) {}

  c10::IValue parse();

 private:
  // op_at_ is where the current opcode starts, not the read position, so the message points at the
  // instruction that failed.
  [[noreturn]] void malformed(const std::string& what) const {
    refuse("damaged pickle data at byte " + std::to_string(op_at_) + ": " + what);
  }
  // pos_ never passes in_.size(), and the test subtracts instead of adding, so a huge `n` cannot
  // wrap around. The result is a view into the input, not a copy.
  std::string_view take(std::size_t n) {
    if (n > in_.size() - pos_) refuse("the pickle data ends early (truncated file)");
    std::string_view out = in_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  std::uint8_t byte() { return static_cast<std::uint8_t>(take(1)[0]); }
  template <class T>
  T little() {
    // memcpy, because an operand may start at any alignment within the stream.
    T v;
    std::memcpy(&v, take(sizeof(T)).data(), sizeof(T));
    return v;
  }
  // The newline is consumed but not returned. Text without one counts as a truncated file, even if
  // the characters before the end would make a full operand.
  std::string_view line() {
    const std::size_t end = in_.find('\n', pos_);
    if (end == std::string_view::npos) refuse("the pickle data ends early (truncated file)");
    std::string_view out = in_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return out;
  }
  // Compares the 64-bit length with the bytes left before narrowing it to size_t, so that no high
  // bits can be lost on the way to `take`.
  std::size_t length(std::uint64_t n) {
    if (n > in_.size() - pos_) refuse("the pickle data ends early (truncated file)");
    return static_cast<std::size_t>(n);
  }

  void push(c10::IValue v) { stack_.push_back(std::move(v)); }
  // True when nothing lies above the newest mark. `pop` and `top` treat the mark as the floor of
  // the stack, so an opcode cannot take operands from below an open MARK.
  bool at_mark() const { return !marks_.empty() && stack_.size() <= marks_.back(); }
  c10::IValue pop() {
    if (stack_.empty() || at_mark()) malformed("stack underflow");
    c10::IValue out = std::move(stack_.back());
    stack_.pop_back();
    return out;
  }
  const c10::IValue& top() {
    if (stack_.empty() || at_mark()) malformed("stack underflow");
    return stack_.back();
  }
  // Moves out everything above the newest mark, in the order it was pushed, and removes that mark.
  // With four slots on the stack and the mark at 1, slots 1 to 3 are returned and slot 0 stays.
  std::vector<c10::IValue> pop_mark() {
    if (marks_.empty()) malformed("no mark on the stack");
    const auto at = static_cast<std::ptrdiff_t>(marks_.back());
    marks_.pop_back();
    std::vector<c10::IValue> out(std::make_move_iterator(stack_.begin() + at),
                                 std::make_move_iterator(stack_.end()));
    stack_.erase(stack_.begin() + at, stack_.end());
    return out;
  }
  // The gate that keeps capsules out of data: list items, dictionary keys and values and the final
  // result pass through it, so a class or storage cannot end up inside a returned value.
  c10::IValue value(c10::IValue item, const char* what) {
    if (item.isCapsule()) malformed(std::string("expected a value as ") + what);
    return item;
  }
  std::string text(const c10::IValue& item, const char* what) {
    if (!value(item, what).isString()) malformed(std::string("expected a text as ") + what);
    return item.toStringRef();
  }
  // Needs no call of `value` first: a capsule is no int and fails the same test.
  std::int64_t integer(const c10::IValue& item, const char* what) {
    if (!item.isInt()) malformed(std::string("expected an integer as ") + what);
    return item.toInt();
  }

  void memo_put(std::uint64_t index, const c10::IValue& v);
  c10::IValue memo_get(std::uint64_t index);
  void push_long(std::string_view bytes);
  void push_int_text(std::string_view digits);
  c10::IValue new_list();
  c10::IValue new_dict();
  Container& track(const c10::IValue& container);
  int depth_of(const c10::IValue& container) const;
  void spend(std::uint64_t values);
  void grow(Container& outer, std::uint64_t weight);
  void contain(const c10::IValue& element, const c10::IValue& into);
  void push_tuple(std::vector<c10::IValue> items);
  void set_items(std::vector<c10::IValue> items);
  void append_items(std::vector<c10::IValue> items);
  std::vector<c10::IValue> arguments(const c10::IValue& args);
  c10::IValue call(const Global& fn, std::vector<c10::IValue> args);
  c10::IValue rebuild_tensor(std::vector<c10::IValue>& args);
  std::vector<std::int64_t> int_tuple(const c10::IValue& item, const char* what);
  c10::IValue persistent_load(const c10::IValue& pid);
  const StorageRef& storage(const std::string& key, c10::ScalarType dtype, std::int64_t numel);

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t op_at_ = 0;
  const detail::RecordFetcher& fetch_;
  const std::uint64_t limit_;
  std::uint64_t made_ = 0;  // values made so far
  // In blocks, so that a long run of pushes never needs twice its memory to grow.
  std::deque<c10::IValue> stack_;
  // Stack heights at the open MARKs, oldest first.
  std::vector<std::size_t> marks_;
  // Memo indices 0, 1, 2, ... as picklers number them, and any others apart.
  std::vector<c10::IValue> memo_;
  std::unordered_map<std::uint64_t, c10::IValue> sparse_memo_;
  // Containers that hold something or are placed inside another, by address; empty ones
  // that are never placed are left out, so that they are freed when dropped.
  std::unordered_map<const void*, Container> containers_;
  // One entry per record key, so that tensors that shared memory when they were saved share it
  // again.
  std::unordered_map<std::string, StorageRef> storages_;
};

// Keeps the dense part and the sparse part apart. If index 2 arrives while memo_ holds only index
// 0, it goes to the map; after index 1 has been put, another put of 2 appends to memo_ and erases
// the map's entry. MEMOIZE relies on this, as it numbers by the sum of both sizes.
void Unpickler::memo_put(std::uint64_t index, const c10::IValue& v) {
  if (index < memo_.size()) {
    memo_[index] = v;
  } else if (index == memo_.size()) {
    memo_.push_back(v);
    sparse_memo_.erase(index);
  } else {
    sparse_memo_[index] = v;
  }
}

// Gives another handle to the same object: a memoised list fetched twice is one list. That is why
// seals and weights are kept by address and not by stack slot.
c10::IValue Unpickler::memo_get(std::uint64_t index) {
  if (index < memo_.size()) return memo_[index];
  const auto it = sparse_memo_.find(index);
  if (it == sparse_memo_.end()) malformed("memo entry " + std::to_string(index) + " is missing");
  return it->second;
}

void Unpickler::push_long(std::string_view bytes) {
  // Little-endian two's complement of any length; the value must fit 64 bits.
  const std::size_t n = bytes.size();
  // A length of 0 encodes the value 0. It has to be dealt with first, as the sign test reads the
  // last byte.
  if (n == 0) return push(c10::IValue(std::int64_t{0}));
  const bool negative = (static_cast<std::uint8_t>(bytes[n - 1]) & 0x80) != 0;
  // More than eight bytes are accepted as long as the extra ones only repeat the sign.
  if (n > 8) {
    const std::uint8_t fill = negative ? 0xFF : 0x00;
    for (std::size_t i = 8; i < n; ++i) {
      if (static_cast<std::uint8_t>(bytes[i]) != fill) {
        refuse("checkpoint holds an integer beyond the 64-bit range");
      }
    }
    // The sign must also agree with the top bit of the eighth byte. 2^63 takes nine bytes, 80 in
    // the eighth and 00 in the ninth, and would come out negative if the first eight were simply
    // taken.
    if (((static_cast<std::uint8_t>(bytes[7]) & 0x80) != 0) != negative) {
      refuse("checkpoint holds an integer beyond the 64-bit range");
    }
  }
  // Starting from all ones extends the sign of a short negative number: the single byte FF gives
  // -1, while FF 00 is not negative and gives 255.
  std::uint64_t u = negative ? ~std::uint64_t{0} : 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(n, 8); ++i) {
    u &= ~(std::uint64_t{0xFF} << (8 * i));
    u |= std::uint64_t{static_cast<std::uint8_t>(bytes[i])} << (8 * i);
  }
  push(c10::IValue(static_cast<std::int64_t>(u)));
}

void Unpickler::push_int_text(std::string_view digits) {
  // The text form of LONG ends in L, and from_chars accepts neither that nor a leading plus sign.
  if (!digits.empty() && digits.back() == 'L') digits.remove_suffix(1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) {
    refuse("checkpoint holds an integer beyond the 64-bit range");
  }
  // from_chars stops at the first character that does not belong to the number, so text such as
  // 12x is caught only by comparing where it stopped.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    malformed("bad integer text");
  }
  push(c10::IValue(v));
}

// The element type is Any, as a Python list may mix types.
c10::IValue Unpickler::new_list() {
  spend(1);
  return c10::IValue(c10::impl::GenericList(c10::AnyType::get()));
}

c10::IValue Unpickler::new_dict() {
  spend(1);
  return c10::IValue(c10::impl::GenericDict(c10::AnyType::get(), c10::AnyType::get()));
}

// Finds or starts the record of a container. The key is the address of the heap object, so that
// handles to the same list share one record. `keep` is set only once, when the record is new, and
// holds the object so that its address cannot pass to another container during the read.
Container& Unpickler::track(const c10::IValue& container) {
  const auto [it, fresh] = containers_.try_emplace(container.internalToPointer());
  if (fresh) it->second.keep = container;
  return it->second;
}

// A container without a record has had nothing placed in it, so its depth is 1.
int Unpickler::depth_of(const c10::IValue& container) const {
  const auto it = containers_.find(container.internalToPointer());
  return it == containers_.end() ? 1 : it->second.depth;
}

// made_ only rises: values that are dropped or overwritten later still count, so building and
// discarding in turn is bounded as well.
void Unpickler::spend(std::uint64_t values) {
  made_ += values;
  if (made_ > limit_) {
    refuse("checkpoint builds more than " + std::to_string(limit_) + " values from " +
           std::to_string(in_.size()) + " bytes of pickle data");
  }
}

// `weight` measures the full expansion, while the spend below counts the one slot really filled.
// An empty list weighs 1, a list holding it twice 3, the next level 7. At level 20 the weight
// would reach 2,097,151, which a small pickle's limit of little more than 1,048,576 refuses,
// although only some 60 values were made.
void Unpickler::grow(Container& outer, std::uint64_t weight) {
  // Each weight is within the limit, so the sum cannot wrap.
  outer.weight += weight;
  if (outer.weight > limit_) {
    refuse("checkpoint holds shared containers that expand to more than " +
           std::to_string(limit_) + " values");
  }
  spend(1);
}

// Records that `element` goes into the container `into` (see Container).
void Unpickler::contain(const c10::IValue& element, const c10::IValue& into) {
  int depth = 1;
  std::uint64_t weight = leaf_weight(element);
  if (is_container(element)) {
    Container& inner = track(element);
    // Set before `into` is tested below, so that a list placed in itself meets its own seal and is
    // refused.
    inner.sealed = true;
    depth = inner.depth + 1;
    weight = inner.weight;
    if (depth > kMaxDepth) {
      refuse("checkpoint nests containers deeper than " + std::to_string(kMaxDepth) + " levels");
    }
  }
  Container& outer = track(into);
  outer.depth = std::max(outer.depth, depth);
  // The depth and weight of a sealed container have already been added to its holder. A later
  // change would leave those totals too low and could close a cycle.
  if (outer.sealed) {
    refuse("checkpoint holds a self-referencing structure, which this program does not read");
  }
  grow(outer, weight);
}

void Unpickler::push_tuple(std::vector<c10::IValue> items) {
  // A tuple with a capsule inside must not become an IValue tuple: `value` looks only at the
  // outermost item, so the capsule would pass through it unseen.
  const bool plain =
      std::none_of(items.begin(), items.end(), [](const c10::IValue& v) { return v.isCapsule(); });
  if (!plain) {
    // Its depth bounds the nesting of such tuples as that of containers, so that freeing
    // them never goes deeper either.
    int depth = 1;
    for (const auto& item : items) {
      if (const NonValue* inner = as_non_value(item);
          inner != nullptr && std::holds_alternative<NonValue::Tuple>(inner->v)) {
        depth = std::max(depth, inner->depth + 1);
      } else if (is_container(item)) {
        depth = std::max(depth, depth_of(item) + 1);
      }
    }
    if (depth > kMaxDepth) {
      refuse("checkpoint nests containers deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    // Its slots are charged here in one go, as `contain` is not called for such a tuple.
    spend(1 + items.size());
    push(non_value(std::move(items), depth));
    return;
  }
  spend(1);
  c10::IValue tuple(c10::ivalue::Tuple::create(std::move(items)));
  // The tuple has to exist before its elements are recorded, because its address is the key of its
  // record. Being new, it cannot be sealed yet or be one of its own elements.
  for (const auto& v : tuple.toTupleRef().elements()) contain(v, tuple);
  push(std::move(tuple));
}

// The same key types that Pickler::value accepts, so that keys that were read can be written back.
void check_key(const c10::IValue& key) {
  if (!key.isString() && !key.isInt() && !key.isDouble() && !key.isBool()) {
    refuse(std::string("checkpoint holds a dictionary key of type ") + key.tagKind() +
           " that this program does not read");
  }
}

void Unpickler::set_items(std::vector<c10::IValue> items) {
  if (items.size() % 2 != 0) malformed("odd number of dictionary items");
  // A second handle to the dictionary, which itself stays on the stack as the result of the
  // opcode. The type test comes before any item is charged or stored.
  const c10::IValue target = value(top(), "dictionary");
  if (!target.isGenericDict()) malformed("items set on something that is no dictionary");
  auto dict = target.toGenericDict();
  for (std::size_t i = 0; i < items.size(); i += 2) {
    c10::IValue key = value(std::move(items[i]), "dictionary key");
    check_key(key);
    c10::IValue item = value(std::move(items[i + 1]), "dictionary value");
    contain(item, target);
    // Key and value are both charged before the insertion. A repeated key replaces the entry but
    // still adds its weight, so the total may exceed what the dictionary holds but cannot fall
    // below it.
    grow(track(target), leaf_weight(key));
    dict.insert_or_assign(std::move(key), std::move(item));
  }
}

// The list stays on the stack, so that further batches of APPENDS find it again. Each item is
// charged and sealed before it is stored.
void Unpickler::append_items(std::vector<c10::IValue> items) {
  const c10::IValue target = value(top(), "list");
  if (!target.isList()) malformed("items appended to something that is no list");
  auto list = target.toList();
  for (auto& item : items) {
    c10::IValue v = value(std::move(item), "list item");
    contain(v, target);
    list.push_back(std::move(v));
  }
}

// Takes both forms that push_tuple makes: the raw tuple with a class or storage inside, and the
// plain IValue tuple. The result is a new vector of handles, so `call` may move out of it without
// changing a tuple that the memo still holds.
std::vector<c10::IValue> Unpickler::arguments(const c10::IValue& args) {
  if (const auto* raw = non_value_as<NonValue::Tuple>(args)) return *raw;
  const c10::IValue v = value(args, "arguments");
  if (!v.isTuple()) malformed("arguments are no tuple");
  const auto& elements = v.toTupleRef().elements();
  return std::vector<c10::IValue>(elements.begin(), elements.end());
}

// A list is accepted as well as a tuple. A tuple with a capsule inside is a capsule itself and
// fails the first test.
std::vector<std::int64_t> Unpickler::int_tuple(const c10::IValue& item, const char* what) {
  if (!(item.isTuple() || item.isList())) {
    malformed(std::string("expected a tuple of integers as ") + what);
  }
  std::vector<std::int64_t> out;
  const auto add = [&](const c10::IValue& e) {
    if (!e.isInt()) malformed(std::string("expected a tuple of integers as ") + what);
    out.push_back(e.toInt());
  };
  if (item.isTuple()) {
    for (const auto& e : item.toTupleRef().elements()) add(e);
  } else {
    for (const auto& e : item.toListRef()) add(e);
  }
  return out;
}

// Checks the arguments before the tensor is made, because sizes, strides and offset come straight
// from the file. The tensor is then laid over the shared storage without copying data; the
// backward hooks in args[5] are not used.
c10::IValue Unpickler::rebuild_tensor(std::vector<c10::IValue>& args) {
  // (storage, storage_offset, size, stride, requires_grad, backward_hooks[, metadata])
  if (args.size() != 6 && args.size() != 7) malformed("tensor arguments of the wrong count");
  const auto* storage = non_value_as<StorageRef>(args[0]);
  if (storage == nullptr) malformed("tensor without a storage");
  const std::int64_t offset = integer(args[1], "storage offset");
  const std::vector<std::int64_t> sizes = int_tuple(args[2], "tensor size");
  const std::vector<std::int64_t> strides = int_tuple(args[3], "tensor stride");
  const c10::IValue grad = value(args[4], "requires_grad");
  if (!grad.isBool()) malformed("requires_grad is no bool");
  if (args.size() == 7) {
    const c10::IValue meta = value(args[6], "tensor metadata");
    if (!meta.isNone() && !(meta.isGenericDict() && meta.toGenericDict().empty())) {
      refuse("checkpoint holds a tensor with metadata (conjugate or negative views) that this "
             "program does not read");
    }
  }
  if (sizes.size() != strides.size()) malformed("tensor size and stride differ in length");
  // A tensor copies its sizes and strides: one shared tuple must not make many large ones.
  spend(1 + 2 * sizes.size());
  // The elements addressed must lie inside the storage.
  if (offset < 0 || offset > storage->numel) malformed("tensor offset outside its storage");
  // An offset equal to numel has passed the test above, but only a tensor without elements may sit
  // there; the test of `last` below refuses it for others.
  bool empty = false;
  std::int64_t last = offset;
  for (std::size_t d = 0; d < sizes.size(); ++d) {
    if (sizes[d] < 0 || strides[d] < 0) malformed("negative tensor size or stride");
    if (sizes[d] == 0) empty = true;
  }
  if (!empty) {
    // Adds the distance to the last index of each dimension: offset 2, size (3, 4) and stride (4,
    // 1) give 2 + 2 * 4 + 3 * 1 = 13, so the storage needs at least 14 elements. Tensors with a
    // zero size are kept out, as size - 1 would be -1. Without dimensions, `last` stays at the
    // offset, where the single element lies.
    for (std::size_t d = 0; d < sizes.size(); ++d) {
      std::int64_t reach = 0;
      if (__builtin_mul_overflow(sizes[d] - 1, strides[d], &reach) ||
          __builtin_add_overflow(last, reach, &last)) {
        malformed("tensor extent overflows");
      }
    }
    if (last >= storage->numel) malformed("tensor reaches beyond its storage");
  }
  // The empty tensor only fixes the dtype; set_ then puts the shared storage with its offset,
  // sizes and strides in place.
  at::Tensor t = at::empty({0}, at::TensorOptions().dtype(storage->dtype));
  t.set_(storage->storage, offset, sizes, strides);
  if (grad.toBool()) {
    // Autograd accepts only floating-point and complex tensors, so this turns an error from
    // LibTorch into a message about the pickle.
    if (!at::isFloatingType(t.scalar_type()) && !at::isComplexType(t.scalar_type())) {
      malformed("requires_grad on a tensor of integers");
    }
    t.requires_grad_(true);
  }
  return c10::IValue(std::move(t));
}

const StorageRef& Unpickler::storage(const std::string& key, c10::ScalarType dtype,
                                     std::int64_t numel) {
  // Each key is fetched once, and later uses get the same storage. They must state the same dtype
  // and numel, because the byte size was computed from the first use.
  if (const auto it = storages_.find(key); it != storages_.end()) {
    if (it->second.dtype != dtype || it->second.numel != numel) {
      refuse("storage '" + key + "' is used with two different types");
    }
    return it->second;
  }
  // numel comes from the file, so the multiplication is checked: a wrapped product would give a
  // small storage that claims many elements.
  const std::size_t element = c10::elementSize(dtype);
  const auto product = core::mul_checked(numel, static_cast<std::int64_t>(element));
  if (!product) refuse("tensor data record 'data/" + key + "' has an impossible size");
  const auto nbytes = static_cast<std::size_t>(*product);
  // Takes over the fetched memory without copying it. It is marked as not resizable, since no
  // allocator is given that could provide more.
  at::Storage storage(at::Storage::use_byte_size_t(), nbytes, fetch_(key, nbytes, element),
                      /*allocator=*/nullptr, /*resizable=*/false);
  // The returned reference stays valid when more storages are added, as an unordered_map does not
  // move its elements.
  return storages_.emplace(key, StorageRef{std::move(storage), dtype, numel}).first->second;
}

// Turns the operand of BINPERSID into a storage capsule, which rebuild_tensor expects as its first
// argument. The storage class contributes only the dtype, and the key names the record below
// data/.
c10::IValue Unpickler::persistent_load(const c10::IValue& pid) {
  // ('storage', storage class, key, location, numel)
  const std::vector<c10::IValue> parts = arguments(pid);
  if (parts.size() != 5 || text(parts[0], "persistent id") != "storage") {
    malformed("unknown persistent id");
  }
  const auto* cls = non_value_as<Global>(parts[1]);
  if (cls == nullptr || cls->kind != Callable::Storage) malformed("persistent id without a storage class");
  const std::string key = text(parts[2], "storage key");
  (void)text(parts[3], "storage location");  // read onto the CPU wherever it was saved
  const std::int64_t numel = integer(parts[4], "storage size");
  if (numel < 0) malformed("negative storage size");
  return non_value(storage(key, cls->dtype, numel));
}

// `args` comes by value, so a case may move out of it. A case that builds a container must record
// its elements through `contain`, or their weight goes uncounted.
c10::IValue Unpickler::call(const Global& fn, std::vector<c10::IValue> args) {
  switch (fn.kind) {
    case Callable::RebuildTensor:
      return rebuild_tensor(args);
    case Callable::RebuildParameter:
    case Callable::RebuildParameterWithState: {
      // (data, requires_grad, backward_hooks[, state]): a parameter is read as its tensor.
      if (args.size() != (fn.kind == Callable::RebuildParameter ? 3u : 4u)) {
        malformed("parameter arguments of the wrong count");
      }
      const c10::IValue data = value(args[0], "parameter data");
      const c10::IValue grad = value(args[1], "requires_grad");
      if (!data.isTensor() || !grad.isBool()) malformed("bad parameter arguments");
      // A handle to the same tensor, so the flag set below also shows wherever that tensor has
      // already been placed.
      at::Tensor t = data.toTensor();
      if (grad.toBool() && (at::isFloatingType(t.scalar_type()) || at::isComplexType(t.scalar_type()))) {
        t.requires_grad_(true);
      }
      return c10::IValue(t);
    }
    case Callable::OrderedDict: {
      const c10::IValue made = new_dict();
      auto dict = made.toGenericDict();
      if (args.size() > 1) malformed("OrderedDict arguments of the wrong count");
      if (args.size() == 1) {
        // OrderedDict([(key, value), ...])
        const c10::IValue pairs = value(args[0], "OrderedDict items");
        if (!pairs.isList()) malformed("OrderedDict items are no list");
        // Only handles are copied. The list of pairs stays as it was and may be passed again, so
        // its entries are charged anew on every call.
        for (const auto& pair : pairs.toListRef()) {
          if (!pair.isTuple() || pair.toTupleRef().elements().size() != 2) {
            malformed("OrderedDict item is no pair");
          }
          const c10::IValue& key = pair.toTupleRef().elements()[0];
          const c10::IValue& item = pair.toTupleRef().elements()[1];
          check_key(key);
          contain(item, made);
          grow(track(made), leaf_weight(key));
          dict.insert_or_assign(key, item);
        }
      }
      return made;
    }
    case Callable::TypeTag:
      if (args.size() != 2) malformed("type tag arguments of the wrong count");
      // The second argument, the type tag, is dropped; the value keeps the element type Any.
      return std::move(args[0]);
    // The builders differ only in the element type, which a list of Any does not record, so the
    // list passes through unchanged.
    case Callable::BuildList: {
      if (args.size() != 1) malformed("list arguments of the wrong count");
      c10::IValue list = value(args[0], "list");
      if (!list.isList()) malformed("list argument is no list");
      return list;
    }
    case Callable::Storage:
      break;
  }
  malformed("a storage class is called");
}

// Decodes one opcode per round until STOP returns the result. Every round consumes at least one
// byte and `byte` refuses at the end of the input, so the loop ends even without a STOP.
c10::IValue Unpickler::parse() {
  for (;;) {
    op_at_ = pos_;
    const std::uint8_t op = byte();
    switch (op) {
      case 0x80:  // PROTO
        if (byte() > 5) malformed("pickle protocol above 5");
        break;
      case 0x95:  // FRAME: the frames are contiguous here
        take(8);
        break;
      case '.':  // STOP
        return value(pop(), "result");
      case '(':  // MARK
        marks_.push_back(stack_.size());
        break;
      case '0':  // POP
        // With nothing above the newest mark, POP removes the mark itself, as Python's unpickler
        // does. With no mark either, pop_mark reports the error.
        if (!stack_.empty() && !at_mark()) {
          stack_.pop_back();
        } else {
          pop_mark();
        }
        break;
      case '1':  // POP_MARK
        pop_mark();
        break;
      case '2':  // DUP
        push(top());
        break;
      case 'N':
        push(c10::IValue());
        break;
      case 0x88:
        push(c10::IValue(true));
        break;
      case 0x89:
        push(c10::IValue(false));
        break;
      case 'I': {  // INT (text; "01"/"00" are the booleans of protocol 0)
        const std::string_view digits = line();
        if (digits == "01" || digits == "00") {
          push(c10::IValue(digits == "01"));
        } else {
          push_int_text(digits);
        }
        break;
      }
      case 'L':  // LONG (text)
        push_int_text(line());
        break;
      case 'J':
        // J is the signed one of the three short forms: four bytes FF give -1 here, while K and M
        // read unsigned numbers.
        push(c10::IValue(std::int64_t{little<std::int32_t>()}));
        break;
      case 'K':
        push(c10::IValue(std::int64_t{byte()}));
        break;
      case 'M':
        push(c10::IValue(std::int64_t{little<std::uint16_t>()}));
        break;
      case 0x8a: {  // LONG1
        const std::size_t n = byte();
        push_long(take(n));
        break;
      }
      case 0x8b: {  // LONG4
        const std::int32_t n = little<std::int32_t>();
        if (n < 0) malformed("negative length");
        push_long(take(length(static_cast<std::uint64_t>(n))));
        break;
      }
      case 'F': {  // FLOAT (text)
        const std::string_view digits = line();
        double v = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (ec != std::errc() || end != digits.data() + digits.size()) malformed("bad float text");
        push(c10::IValue(v));
        break;
      }
      case 'G': {  // BINFLOAT, big-endian
        // The file has the high byte first, so the number is read as a native one and swapped: 3F
        // F0 followed by six zero bytes becomes 1.0.
        const auto bits = __builtin_bswap64(little<std::uint64_t>());
        push(c10::IValue(std::bit_cast<double>(bits)));
        break;
      }
      case 'X':  // BINUNICODE
        push(c10::IValue(std::string(take(length(little<std::uint32_t>())))));
        break;
      case 0x8c:  // SHORT_BINUNICODE
        push(c10::IValue(std::string(take(byte()))));
        break;
      case 0x8d:  // BINUNICODE8
        push(c10::IValue(std::string(take(length(little<std::uint64_t>())))));
        break;
      case 'T': {  // BINSTRING (a Python 2 str)
        const std::int32_t n = little<std::int32_t>();
        if (n < 0) malformed("negative length");
        push(c10::IValue(std::string(take(length(static_cast<std::uint64_t>(n))))));
        break;
      }
      case 'U':  // SHORT_BINSTRING
        push(c10::IValue(std::string(take(byte()))));
        break;
      case 'B':  // BINBYTES
      case 'C':  // SHORT_BINBYTES
      case 0x8e:  // BINBYTES8
        // refuse_class does not return, so the case needs no break.
        refuse_class("builtins", "bytes");
      case ']':
        push(new_list());
        break;
      case 'l': {  // LIST
        // The items leave the stack before the new list is pushed, because append_items looks for
        // its list on top.
        std::vector<c10::IValue> items = pop_mark();
        push(new_list());
        append_items(std::move(items));
        break;
      }
      case 'a': {  // APPEND
        std::vector<c10::IValue> items;
        items.push_back(pop());
        append_items(std::move(items));
        break;
      }
      case 'e':  // APPENDS
        append_items(pop_mark());
        break;
      case ')':
        push_tuple({});
        break;
      case 0x85:
      case 0x86:
      case 0x87: {  // TUPLE1..3
        // op - 0x84 is 1, 2 or 3. The slots are filled from the back, as the last item lies on top
        // of the stack.
        std::vector<c10::IValue> items(op - 0x84);
        for (auto it = items.rbegin(); it != items.rend(); ++it) *it = pop();
        push_tuple(std::move(items));
        break;
      }
      case 't':
        push_tuple(pop_mark());
        break;
      case '}':
        push(new_dict());
        break;
      case 'd': {  // DICT
        std::vector<c10::IValue> items = pop_mark();
        push(new_dict());
        set_items(std::move(items));
        break;
      }
      case 's': {  // SETITEM
        std::vector<c10::IValue> items(2);
        // The value was pushed after its key, so it comes off first.
        items[1] = pop();
        items[0] = pop();
        set_items(std::move(items));
        break;
      }
      case 'u':
        set_items(pop_mark());
        break;
      case 'c': {  // GLOBAL
        const std::string module(line());
        const std::string name(line());
        push(non_value(resolve_global(module, name)));
        break;
      }
      case 0x93: {  // STACK_GLOBAL
        // The name was pushed after the module, so it comes off first; popping in the other order
        // would look up the two swapped.
        const std::string name = text(pop(), "global name");
        const std::string module = text(pop(), "global module");
        push(non_value(resolve_global(module, name)));
        break;
      }
      case 'R': {  // REDUCE
        const c10::IValue args = pop();
        const c10::IValue fn = pop();
        // Points into the capsule that `fn` holds, so `fn` has to stay alive until the call is
        // done.
        const auto* global = non_value_as<Global>(fn);
        if (global == nullptr) malformed("call of something that is no function");
        push(call(*global, arguments(args)));
        break;
      }
      case 0x81: {  // NEWOBJ: only an OrderedDict is made this way
        const c10::IValue args = pop();
        const c10::IValue cls = pop();
        const auto* global = non_value_as<Global>(cls);
        if (global == nullptr || global->kind != Callable::OrderedDict) {
          malformed("object of an unknown class");
        }
        push(call(*global, arguments(args)));
        break;
      }
      case 'b': {  // BUILD: attributes of an OrderedDict (a state dict's _metadata) are dropped
        pop();
        // The popped state is gone by now, and the object stays on the stack as the result of
        // BUILD.
        const c10::IValue& target = top();
        if (target.isCapsule() || !target.isGenericDict()) malformed("state set on an unknown object");
        break;
      }
      case 'Q':  // BINPERSID
        push(persistent_load(pop()));
        break;
      case 'p': {  // PUT
        const std::string_view digits = line();
        std::uint64_t index = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
        if (ec != std::errc() || end != digits.data() + digits.size()) malformed("bad memo index");
        // Memoising reads the top without popping it, so the value is still there for the next
        // opcode.
        memo_put(index, top());
        break;
      }
      case 'q':
        memo_put(byte(), top());
        break;
      case 'r':
        memo_put(little<std::uint32_t>(), top());
        break;
      case 0x94:  // MEMOIZE
        memo_put(memo_.size() + sparse_memo_.size(), top());
        break;
      case 'g':
      case 'h':
      case 'j': {  // GET, BINGET, LONG_BINGET
        std::uint64_t index = 0;
        if (op == 'g') {
          const std::string_view digits = line();
          const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
          if (ec != std::errc() || end != digits.data() + digits.size()) malformed("bad memo index");
        } else {
          index = op == 'h' ? byte() : little<std::uint32_t>();
        }
        push(memo_get(index));
        break;
      }
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        malformed(std::string("unsupported pickle opcode 0x") + kHex[op >> 4] + kHex[op & 15]);
      }
    }
  }
}

// The first bytes of the legacy format: a pickled magic number under protocol 2.
constexpr std::string_view kLegacyMagic = "\x80\x02\x8a\x0a\x6c\xfc\x9c\x46\xf9\x20\x6a\xa8\x50\x19";

// One clear line for a file that is no zip archive.
[[noreturn]] void refuse_kind(std::string_view head) {
  // Tested first, because this header also begins with 0x80 and would otherwise be reported as a
  // bare pickle.
  if (head.starts_with(kLegacyMagic)) {
    refuse("saved in the legacy format of torch.save (before PyTorch 1.6), which this "
           "program does not read; load it in Python and save it again with torch.save");
  }
  if (!head.empty() && static_cast<unsigned char>(head[0]) == 0x80) {
    refuse("a bare pickle file, not a torch.save archive");
  }
  refuse("not a torch.save archive (no zip archive)");
}

std::string first_line(const c10::Error& e) {
  std::string text = e.what_without_backtrace();
  if (const auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  return text;
}

// ---------------------------------------------------------------------------
// The zip directory, read as LibTorch's zip reader (miniz) reads it, so that the method
// and sizes of a record are known before that reader allocates and extracts it.

struct ZipEntry {
  std::uint16_t method = 0;  // 0: stored as it is
  std::uint64_t stored = 0;  // bytes in the file
  std::uint64_t size = 0;    // bytes once extracted
  std::uint64_t offset = 0;  // of its local header
};

// The little-endian number of `n` bytes at `at`.
std::uint64_t le(std::string_view bytes, std::size_t at, int n) {
  std::uint64_t v = 0;
  // Goes from the highest byte down: the bytes 50 4B give 0x4B50 for n = 2. There is no bounds
  // check here, so callers must know that n bytes exist at `at`.
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return v;
}

// Record names compare without regard to ASCII case, as miniz looks them up.
std::string folded(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

[[noreturn]] void bad_directory() { refuse("damaged archive (unreadable zip directory)"); }

// An index of the archive's records, built once by the constructor. The adapter is used only
// during construction and not kept.
class ZipDirectory {
 public:
  explicit ZipDirectory(const caffe2::serialize::ReadAdapterInterface& in);

  /// The entry of record `name` (inside the archive's folder), or null.
  const ZipEntry* find(const std::string& name) const {
    // In an archive whose folder is `model`, data.pkl is looked up as model/data.pkl, folded like
    // the keys.
    const auto it = entries_.find(folded(folder_ + name));
    return it == entries_.end() ? nullptr : &it->second;
  }

 private:
  std::string folder_;  // the first entry's folder and "/", as LibTorch's reader takes it
  std::unordered_map<std::string, ZipEntry> entries_;  // by folded name
};

// Finds the end record, takes the entry count, size and position of the directory from it or from
// its zip64 counterpart, then walks the entries. The numbers come from the file, so they are
// tested against real sizes before they are used for a read or an index.
ZipDirectory::ZipDirectory(const caffe2::serialize::ReadAdapterInterface& in) {
  const std::uint64_t n = in.size();
  const auto read = [&](std::uint64_t at, std::uint64_t count) {
    // The second test subtracts, so at + count cannot wrap. It also runs before the buffer is
    // made, so a false size cannot allocate more than the file's length.
    if (at > n || count > n - at) bad_directory();
    std::string buf(static_cast<std::size_t>(count), '\0');
    if (count > 0 && in.read(at, buf.data(), buf.size(), "zip directory") != buf.size()) {
      bad_directory();
    }
    return buf;
  };
  // The end record: the last signature in the final 64 KiB that has its 22 bytes.
  constexpr std::uint64_t kEndSize = 22;
  if (n < kEndSize) bad_directory();
  // The archive comment after the end record has a 16-bit length, so the record starts at most 22
  // + 65,535 bytes before the end of the file.
  const std::uint64_t from = n - std::min<std::uint64_t>(n, kEndSize + 0xFFFF);
  const std::string tail = read(from, n - from);
  // The last position with 22 bytes left. The search only moves down from here, so the fields read
  // at end + 10 to end + 19 lie inside `tail`.
  std::size_t end = tail.size() - kEndSize;
  while (le(tail, end, 4) != 0x06054b50) {
    if (end == 0) bad_directory();
    --end;
  }
  const std::uint64_t end_at = from + end;
  std::uint64_t count = le(tail, end + 10, 2);
  std::uint64_t size = le(tail, end + 12, 4);
  std::uint64_t at = le(tail, end + 16, 4);
  // A zip64 end record, found through the locator just before the end record, counts instead.
  constexpr std::uint64_t kLocatorSize = 20;
  constexpr std::uint64_t kEnd64Size = 56;
  // Both zip64 parts must fit before the end record. This also keeps the subtractions of
  // kLocatorSize and kEnd64Size below from going under zero.
  if (end_at >= kLocatorSize + kEnd64Size) {
    const std::string locator = read(end_at - kLocatorSize, kLocatorSize);
    if (le(locator, 0, 4) == 0x07064b50) {
      const std::uint64_t end64_at = le(locator, 8, 8);
      if (end64_at > n - kEnd64Size) bad_directory();
      const std::string end64 = read(end64_at, kEnd64Size);
      if (le(end64, 0, 4) == 0x06064b50) {
        count = le(end64, 32, 8);
        size = le(end64, 40, 8);
        at = le(end64, 48, 8);
      }
    }
  }
  constexpr std::size_t kEntrySize = 46;
  // An entry takes at least 46 bytes, so 100 entries need 4,600; a count that the directory cannot
  // hold is refused before the walk.
  if (count > size / kEntrySize) bad_directory();
  const std::string dir = read(at, size);
  std::size_t p = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (dir.size() - p < kEntrySize || le(dir, p, 4) != 0x02014b50) bad_directory();
    ZipEntry entry;
    entry.method = static_cast<std::uint16_t>(le(dir, p + 10, 2));
    entry.stored = le(dir, p + 20, 4);
    entry.size = le(dir, p + 24, 4);
    entry.offset = le(dir, p + 42, 4);
    const std::size_t name_size = le(dir, p + 28, 2);
    const std::size_t extra_size = le(dir, p + 30, 2);
    const std::size_t comment_size = le(dir, p + 32, 2);
    // Together with the test at the top of the loop this keeps `p` within `dir`, as `p` advances
    // by exactly the bytes checked here.
    if (dir.size() - p - kEntrySize < name_size + extra_size + comment_size) bad_directory();
    const std::string_view name(dir.data() + p + kEntrySize, name_size);
    // The zip64 fields: the sizes and the offset that read 0xFFFFFFFF, in this order.
    std::string_view extra(dir.data() + p + kEntrySize + name_size, extra_size);
    // An extra field is a 2-byte id, a 2-byte length and then its data. Fewer than four bytes left
    // at the end are ignored.
    while (extra.size() >= 4) {
      const std::size_t field_size = le(extra, 2, 2);
      if (extra.size() - 4 < field_size) bad_directory();
      if (le(extra, 0, 2) == 0x0001) {
        std::string_view field = extra.substr(4, field_size);
        // The zip64 field holds only the values that did not fit. If the offset alone reads
        // 0xFFFFFFFF, the first 8 bytes are the offset, so the order of this list must stay and
        // values that fitted must be skipped.
        for (std::uint64_t* value : {&entry.size, &entry.stored, &entry.offset}) {
          if (*value != 0xFFFFFFFF) continue;
          if (field.size() < 8) bad_directory();
          *value = le(field, 0, 8);
          field.remove_prefix(8);
        }
      }
      extra.remove_prefix(4 + field_size);
    }
    // An entry model/data.pkl gives the folder `model/`. In a name without a slash, find returns
    // npos and the whole name is taken.
    if (i == 0) folder_ = std::string(name.substr(0, name.find('/'))) + "/";
    // With two entries of one name, this index and the zip reader might mean different ones, and
    // the checks would apply to the wrong record. Names that differ only in ASCII case count as
    // the same.
    if (!entries_.emplace(folded(name), entry).second) {
      refuse("damaged archive (record '" + std::string(name) + "' appears twice)");
    }
    p += kEntrySize + name_size + extra_size + comment_size;
  }
}

[[noreturn]] void out_of_memory(const std::string& shown) {
  throw core::MemoryError(shown + ": out of memory while reading the file");
}

c10::IValue read_archive(const std::filesystem::path& path) {
  // Shared by the zip reader and ZipDirectory, so the checks and the extraction look at the same
  // open file.
  const auto file = std::make_shared<caffe2::serialize::FileAdapter>(path.string());
  caffe2::serialize::PyTorchStreamReader reader(file);
  if (!reader.hasRecord("data.pkl")) {
    if (reader.hasRecord("constants.pkl")) refuse("a TorchScript archive, not a torch.save file");
    refuse("a zip archive without data.pkl, not a torch.save file");
  }
  const ZipDirectory directory(*file);
  // Every record read is read whole; only stored ones are read, whose bytes lie in the file,
  // so that no record takes more memory than its own part of the file.
  const auto stored_size = [&](const std::string& name) {
    const ZipEntry* entry = directory.find(name);
    if (entry == nullptr) bad_directory();
    if (entry->method != 0) {
      refuse("record '" + name + "' is compressed, which torch.save never does; this program "
             "reads records stored as they are");
    }
    // For a record stored as it is, both sizes must agree. The extent is tested by subtraction, so
    // that offset + size cannot wrap.
    if (entry->stored != entry->size || entry->offset > file->size() ||
        entry->size > file->size() - entry->offset) {
      refuse("damaged archive (record '" + name + "' reaches beyond the end of the file)");
    }
    return entry->size;
  };
  // The record is optional: an archive without it is read as little-endian.
  if (reader.hasRecord("byteorder")) {
    // Called for its checks alone. They have to come before getRecord, which allocates memory for
    // the whole record.
    stored_size("byteorder");
    const auto [ptr, size] = reader.getRecord("byteorder");
    if (std::string_view(static_cast<const char*>(ptr.get()), size) != "little") {
      refuse("saved on a big-endian machine, which this program does not read");
    }
  }
  stored_size("data.pkl");
  // pickle_ptr owns the bytes that the unpickler views, so it has to live until read_pickle has
  // returned.
  const auto [pickle_ptr, pickle_size] = reader.getRecord("data.pkl");

  // Captures `reader` and `stored_size` by reference, which holds because the callback is used
  // only during the read_pickle call below.
  const detail::RecordFetcher fetch = [&](const std::string& key, std::size_t nbytes,
                                          std::size_t element) {
    const std::string name = "data/" + key;
    if (!reader.hasRecord(name)) refuse("tensor data record '" + name + "' is missing");
    const std::uint64_t size = stored_size(name);
    if (size < nbytes) {
      refuse("tensor data record '" + name + "' is shorter than its tensor (" +
             std::to_string(size) + " of " + std::to_string(nbytes) + " bytes)");
    }
    // A storage of another dtype may end in part of an element, which Python writes too.
    if (size - nbytes >= element) {
      // For a tensor of 40 bytes with 4-byte elements, records of 40 to 43 bytes pass; 44 bytes
      // would hold a whole element more than the pickle states.
      refuse("tensor data record '" + name + "' is longer than its tensor (" +
             std::to_string(size) + " of " + std::to_string(nbytes) + " bytes)");
    }
    return std::get<0>(reader.getRecord(name));
  };
  return detail::read_pickle(
      std::string_view(static_cast<const char*>(pickle_ptr.get()), pickle_size), fetch);
}

// ---------------------------------------------------------------------------
// Writing.

class Pickler {
 public:
  void value(const c10::IValue& v);
  // Adds STOP and moves the text out, so it is to be called once, after the last value.
  std::string finish() {
    out_ += '.';
    return std::move(out_);
  }
  // Position i holds the storage that the pickle names by the key i, and write_torch_file names
  // the records by the same numbers.
  const std::vector<at::Storage>& storages() const { return storages_; }

 private:
  void op(char c) { out_ += c; }
  template <class T>
  void little(T v) {
    char buf[sizeof(T)];
    std::memcpy(buf, &v, sizeof(T));
    out_.append(buf, sizeof(T));
  }
  void integer(std::int64_t v);
  void text(std::string_view s) {
    op('X');
    little(static_cast<std::uint32_t>(s.size()));
    out_ += s;
  }
  void global(const std::string& module, const std::string& name);
  void tuple_of(const std::vector<std::int64_t>& values);
  void tensor(at::Tensor t);

  struct StorageEntry {
    std::size_t index;
    c10::ScalarType dtype;
  };
  // The PROTO opcode for protocol 2, so opcodes of later protocols, such as SHORT_BINUNICODE, must
  // stay out of this class.
  std::string out_ = std::string("\x80\x02", 2);
  // Keyed by the address of the storage object. storages_ holds a handle to each, so an address
  // cannot be reused while pickling, not even that of a temporary CPU copy made in `tensor`.
  std::unordered_map<const void*, StorageEntry> storage_index_;
  std::vector<at::Storage> storages_;
  std::unordered_map<std::string, std::uint32_t> memo_;
};

void Pickler::integer(std::int64_t v) {
  // Picks a short form by range: 200 goes out as K, 256 as M, -1 and 65,536 as J, and 2^31 as
  // LONG1.
  if (v >= 0 && v < 256) {
    op('K');
    out_ += static_cast<char>(v);
  } else if (v >= 0 && v < 65536) {
    op('M');
    little(static_cast<std::uint16_t>(v));
  } else if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()) {
    op('J');
    little(static_cast<std::int32_t>(v));
  } else {
    // LONG1: the shortest little-endian two's complement.
    const auto u = static_cast<std::uint64_t>(v);
    std::size_t n = 8;
    // Drops the top byte while it only repeats the sign bit of the byte below. For 2,147,483,648
    // three zero bytes go and n stops at 5: the fourth byte is 80, so the zero above it has to
    // stay or the number would read as negative.
    while (n > 1) {
      const auto b = static_cast<std::uint8_t>(u >> (8 * (n - 1)));
      const auto next_top = static_cast<std::uint8_t>(u >> (8 * (n - 2))) & 0x80;
      if ((b == 0x00 && next_top == 0) || (b == 0xFF && next_top != 0)) {
        --n;
      } else {
        break;
      }
    }
    op('\x8a');
    out_ += static_cast<char>(n);
    for (std::size_t i = 0; i < n; ++i) out_ += static_cast<char>(u >> (8 * i));
  }
}

// Writes a class or function in full the first time and as a memo reference after that. The memo
// key is also the operand of the GLOBAL opcode, two lines that each end in a newline.
void Pickler::global(const std::string& module, const std::string& name) {
  const std::string key = module + "\n" + name + "\n";
  if (const auto it = memo_.find(key); it != memo_.end()) {
    if (it->second < 256) {
      op('h');
      out_ += static_cast<char>(it->second);
    } else {
      op('j');
      little(it->second);
    }
    return;
  }
  op('c');
  out_ += key;
  // Taken before the insertion, so the first global gets index 0. Nothing else is memoised, so the
  // indices run without gaps.
  const auto idx = static_cast<std::uint32_t>(memo_.size());
  memo_.emplace(key, idx);
  if (idx < 256) {
    op('q');
    out_ += static_cast<char>(idx);
  } else {
    op('r');
    little(idx);
  }
}

// Up to three values need no mark: (2, 3) is K 2, K 3 and 0x86, while four values stand between
// MARK and t.
void Pickler::tuple_of(const std::vector<std::int64_t>& values) {
  if (values.empty()) return op(')');
  if (values.size() > 3) op('(');
  for (const std::int64_t v : values) integer(v);
  op(values.size() > 3 ? 't' : static_cast<char>(0x84 + values.size()));
}

const char* storage_name(c10::ScalarType dtype) {
  for (const auto& s : kStorageNames) {
    if (s.dtype == dtype) return s.name;
  }
  throw core::TypeError(std::string("a checkpoint cannot hold a tensor of dtype ") +
                        c10::toString(dtype));
}

// Writes a call of _rebuild_tensor_v2 with the six arguments that Unpickler::rebuild_tensor takes
// back. Only the storage's index goes into the pickle; its bytes are written later from
// storages().
void Pickler::tensor(at::Tensor t) {
  if (!t.defined()) throw core::TypeError("a checkpoint cannot hold an undefined tensor");
  if (t.layout() != at::kStrided || t.is_quantized()) {
    throw core::TypeError("a checkpoint holds only strided tensors");
  }
  // Moving to the CPU and resolving views come before the storage is looked at, as both can give a
  // new tensor with a storage of its own.
  if (!t.device().is_cpu()) t = t.to(at::kCPU);
  // A conjugate or negative view differs from its storage only by a flag that this pickle does not
  // carry, so its real values are written out first.
  if (t.is_conj() || t.is_neg()) t = t.resolve_conj().resolve_neg();
  const char* cls = storage_name(t.scalar_type());
  const at::Storage& storage = t.storage();
  const std::size_t item = t.element_size();
  const void* id = storage.unsafeGetStorageImpl();
  auto it = storage_index_.find(id);
  if (it == storage_index_.end()) {
    // A later tensor over the same storage finds this entry and writes the same index, so the
    // bytes are stored once and the sharing survives.
    it = storage_index_.emplace(id, StorageEntry{storages_.size(), t.scalar_type()}).first;
    storages_.push_back(storage);
  } else if (it->second.dtype != t.scalar_type()) {
    // The reader likewise refuses one key with two dtypes, so such a file could not be read back.
    throw core::ValueError("a checkpoint cannot hold tensors of different dtypes over one storage");
  }
  global("torch._utils", "_rebuild_tensor_v2");
  // The first mark opens the six arguments, the second the persistent id, whose tuple is closed
  // before BINPERSID turns it into the storage.
  op('(');
  op('(');
  text("storage");
  global("torch", cls);
  text(std::to_string(it->second.index));
  text("cpu");
  // The length of the whole storage, even when the tensor shows only a slice of it. A remainder is
  // dropped: 10 bytes of 4-byte elements give 2, while the record keeps all 10 bytes, which the
  // reader accepts.
  integer(static_cast<std::int64_t>(storage.nbytes() / item));
  op('t');
  op('Q');
  integer(t.storage_offset());
  tuple_of(t.sizes().vec());
  tuple_of(t.strides().vec());
  op(t.requires_grad() ? '\x88' : '\x89');
  // An empty OrderedDict stands in the place of the backward hooks.
  global("collections", "OrderedDict");
  op(')');
  op('R');
  op('t');
  op('R');
}

// Calls itself for the parts of a container, so a tuple's items are written before the opcode that
// closes it. Containers are not memoised: one that is reached twice is written twice and comes
// back as two.
void Pickler::value(const c10::IValue& v) {
  if (v.isNone()) return op('N');
  if (v.isBool()) return op(v.toBool() ? '\x88' : '\x89');
  if (v.isInt()) return integer(v.toInt());
  if (v.isDouble()) {
    op('G');
    little(__builtin_bswap64(std::bit_cast<std::uint64_t>(v.toDouble())));
    return;
  }
  if (v.isString()) return text(v.toStringRef());
  if (v.isTensor()) return tensor(v.toTensor());
  if (v.isTuple()) {
    const auto& items = v.toTupleRef().elements();
    if (items.empty()) return op(')');
    if (items.size() > 3) op('(');
    for (const auto& item : items) value(item);
    op(items.size() > 3 ? 't' : static_cast<char>(0x84 + items.size()));
    return;
  }
  if (v.isList()) {
    const auto items = v.toListRef();
    op(']');
    // Batches of 1,000 as Python writes them; one item alone goes by APPEND.
    for (std::size_t at = 0; at < items.size(); at += 1000) {
      // 2,001 items become two batches of 1,000 closed by APPENDS and one last item closed by
      // APPEND, which needs no mark.
      const std::size_t end = std::min(items.size(), at + 1000);
      if (end - at > 1) op('(');
      for (std::size_t i = at; i < end; ++i) value(items[i]);
      op(end - at > 1 ? 'e' : 'a');
    }
    return;
  }
  if (v.isGenericDict()) {
    const auto dict = v.toGenericDict();
    op('}');
    std::size_t in_batch = 0;
    const std::size_t total = dict.size();
    std::size_t done = 0;
    for (const auto& item : dict) {
      const c10::IValue& key = item.key();
      if (!key.isString() && !key.isInt() && !key.isDouble() && !key.isBool()) {
        throw core::TypeError(std::string("a checkpoint cannot hold a dictionary key of type ") +
                              key.tagKind());
      }
      // Whether a mark is needed must be known before the batch is filled, and a batch holds a
      // single entry only if one is left at its start. With 1,001 entries the first 1,000 get a
      // mark and u, the last one no mark and s. This test and the choice of the closing opcode
      // have to agree.
      if (in_batch == 0 && total - done > 1) op('(');
      value(key);
      value(item.value());
      ++in_batch;
      ++done;
      if (in_batch == 1000 || done == total) {
        op(in_batch > 1 ? 'u' : 's');
        in_batch = 0;
      }
    }
    return;
  }
  throw core::TypeError(std::string("a checkpoint cannot hold a value of type ") + v.tagKind());
}


}  // namespace

namespace detail {

// A fresh Unpickler for each call, so the memo, the seals and the count of values start anew.
c10::IValue read_pickle(std::string_view data, const RecordFetcher& fetch) {
  return Unpickler(data, fetch).parse();
}

Pickled pickle_value(const c10::IValue& value) {
  Pickler pickler;
  pickler.value(value);
  // Copies the handles, which keeps the storages alive after the pickler is gone and until their
  // records are written.
  std::vector<c10::Storage> storages = pickler.storages();
  return {pickler.finish(), std::move(storages)};
}

}  // namespace detail

// Deals with a missing file, a directory and a wrong kind of file itself, before the zip library
// opens the path. What that library throws later is turned into one line or an out-of-memory
// error.
c10::IValue read_torch_file(const std::filesystem::path& path) {
  const std::string shown = path.string();
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  // On some systems a directory opens as a stream without an error, so it is tested for
  // separately.
  if (!in || std::filesystem::is_directory(path, ec)) {
    if (!std::filesystem::exists(path, ec)) throw core::FileNotFoundError(shown + ": no such file");
    throw core::OSError(shown + ": cannot open file");
  }
  // Sixteen bytes cover the 14 of kLegacyMagic. For a shorter file gcount is smaller and the view
  // ends with the bytes really read.
  char head[16] = {};
  in.read(head, sizeof head);
  const std::string_view head_view(head, static_cast<std::size_t>(in.gcount()));
  in.close();
  if (!head_view.starts_with("PK\x03\x04")) refuse_kind(head_view);
  try {
    return read_archive(path);
  } catch (const TorchFileError&) {
    // Such an error already has its final text. It is caught before the general handlers, so that
    // its reason is not wrapped in a second message.
    throw;
  } catch (const std::bad_alloc&) {
    out_of_memory(shown);
  } catch (const c10::Error& e) {
    // LibTorch reports a failed CPU allocation as a c10::Error whose text names this allocator.
    // Matching it keeps a lack of memory apart from a damaged file.
    if (e.msg().find("DefaultCPUAllocator") != std::string::npos) out_of_memory(shown);
    refuse("damaged or truncated archive (" + first_line(e) + ")");
  } catch (const std::exception& e) {
    refuse(std::string("damaged archive (") + e.what() + ")");
  }
}

void write_torch_file(const std::filesystem::path& path, const c10::IValue& value) {
  // Comes before the file writer is made, so a value that a checkpoint cannot hold throws without
  // the output being touched.
  const detail::Pickled pickled = detail::pickle_value(value);

  core::AtomicFileWriter file(path);
  // The zip writer calls back from C code: failures are kept and raised after it returns,
  // and later bytes are dropped so that it never sees a short write.
  std::exception_ptr failure;
  // Declared after `file` and `failure`, so it is destroyed before them and its callback cannot
  // reach objects that are gone.
  caffe2::serialize::PyTorchStreamWriter writer([&](const void* buf, std::size_t n) -> std::size_t {
    if (!failure) {
      try {
        file.write(buf, n);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    return n;
  });
  const auto check = [&] {
    if (failure) std::rethrow_exception(failure);
  };
  writer.writeRecord("data.pkl", pickled.data.data(), pickled.data.size());
  check();
  const auto& storages = pickled.storages;
  for (std::size_t i = 0; i < storages.size(); ++i) {
    // `i` is the key that Pickler::tensor put into the pickle, so the order of `storages` must not
    // change in between.
    writer.writeRecord("data/" + std::to_string(i), storages[i].data(), storages[i].nbytes());
    check();
  }
  writer.writeEndOfFile();
  check();
  // Comes after the last check, so a failed write leaves by its exception and the commit is not
  // reached.
  file.commit();
}

}  // namespace quoril_tavrin::engine
