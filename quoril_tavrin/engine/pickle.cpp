#include "quoril_tavrin/engine/pickle.hpp"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <ATen/ATen.h>
#include <c10/util/Exception.h>
#include <caffe2/serialize/inline_container.h>

#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/core/pytext.hpp"
#include "quoril_tavrin/core/sizes.hpp"

namespace quoril_tavrin::engine {

namespace {

static_assert(std::endian::native == std::endian::little,
              "tensor records are little-endian and copied as they are");

// ---------------------------------------------------------------------------
// Storage classes by dtype (the names torch.save writes for typed storages).

struct StorageName {
  const char* name;
  c10::ScalarType dtype;
};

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

struct StorageRef {
  at::Storage storage;
  c10::ScalarType dtype;
  std::int64_t numel;
};

struct Item;
// A tuple holding something that is no value (a class, a storage): only arguments and
// persistent ids are such tuples.
using RawTuple = std::shared_ptr<const std::vector<Item>>;

struct Item {
  std::variant<c10::IValue, Global, StorageRef, RawTuple> v;
};

using StorageLoader =
    std::function<StorageRef(const std::string& key, c10::ScalarType dtype, std::int64_t numel)>;

[[noreturn]] void refuse(const std::string& reason) { throw TorchFileError(reason); }

[[noreturn]] void refuse_class(const std::string& module, const std::string& name) {
  refuse("checkpoint holds a Python object of class '" + module + "." + name +
         "' that this program does not read");
}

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

class Unpickler {
 public:
  Unpickler(std::string_view bytes, StorageLoader load) : in_(bytes), load_(std::move(load)) {}

  c10::IValue parse();

 private:
  [[noreturn]] void malformed(const std::string& what) const {
    refuse("damaged pickle data at byte " + std::to_string(op_at_) + ": " + what);
  }
  std::string_view take(std::size_t n) {
    if (n > in_.size() - pos_) refuse("the pickle data ends early (truncated file)");
    std::string_view out = in_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  std::uint8_t byte() { return static_cast<std::uint8_t>(take(1)[0]); }
  template <class T>
  T little() {
    T v;
    std::memcpy(&v, take(sizeof(T)).data(), sizeof(T));
    return v;
  }
  std::string_view line() {
    const std::size_t end = in_.find('\n', pos_);
    if (end == std::string_view::npos) refuse("the pickle data ends early (truncated file)");
    std::string_view out = in_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return out;
  }
  std::size_t length(std::uint64_t n) {
    if (n > in_.size() - pos_) refuse("the pickle data ends early (truncated file)");
    return static_cast<std::size_t>(n);
  }

  void push(c10::IValue v) { stack_.push_back(Item{std::move(v)}); }
  Item pop() {
    if (stack_.empty() || (!marks_.empty() && stack_.size() <= marks_.back())) {
      malformed("stack underflow");
    }
    Item out = std::move(stack_.back());
    stack_.pop_back();
    return out;
  }
  Item& top() {
    if (stack_.empty() || (!marks_.empty() && stack_.size() <= marks_.back())) {
      malformed("stack underflow");
    }
    return stack_.back();
  }
  std::vector<Item> pop_mark() {
    if (marks_.empty()) malformed("no mark on the stack");
    const std::size_t at = marks_.back();
    marks_.pop_back();
    std::vector<Item> out(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(at)),
                          std::make_move_iterator(stack_.end()));
    stack_.resize(at);
    return out;
  }
  c10::IValue value(Item item, const char* what) {
    if (auto* v = std::get_if<c10::IValue>(&item.v)) return std::move(*v);
    malformed(std::string("expected a value as ") + what);
  }
  std::string text(Item item, const char* what) {
    c10::IValue v = value(std::move(item), what);
    if (!v.isString()) malformed(std::string("expected a text as ") + what);
    return v.toStringRef();
  }
  std::int64_t integer(const Item& item, const char* what) {
    const auto* v = std::get_if<c10::IValue>(&item.v);
    if (v == nullptr || !v->isInt()) malformed(std::string("expected an integer as ") + what);
    return v->toInt();
  }

  void push_long(std::string_view bytes);
  void push_int_text(std::string_view digits);
  c10::IValue new_list();
  c10::IValue new_dict();
  void track(const c10::IValue& container, int depth);
  void contain(const c10::IValue& element, const c10::IValue& into);
  void push_tuple(std::vector<Item> items);
  void set_items(std::vector<Item> items);
  void append_items(std::vector<Item> items);
  std::vector<Item> arguments(Item args);
  Item call(const Global& fn, std::vector<Item> args);
  c10::IValue rebuild_tensor(std::vector<Item>& args);
  std::vector<std::int64_t> int_tuple(const Item& item, const char* what);
  Item persistent_load(Item pid);

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t op_at_ = 0;
  StorageLoader load_;
  std::vector<Item> stack_;
  std::vector<std::size_t> marks_;
  std::unordered_map<std::uint64_t, Item> memo_;
  // Every container made, kept alive so that addresses stay unique, with its nesting depth;
  // those already placed inside another are sealed (see `contain`).
  std::vector<c10::IValue> containers_;
  std::unordered_map<const void*, int> depth_;
  std::unordered_set<const void*> sealed_;
};

// Python's own pickler stops at about this depth.
constexpr int kMaxDepth = 1000;

void Unpickler::push_long(std::string_view bytes) {
  // Little-endian two's complement of any length; the value must fit 64 bits.
  const std::size_t n = bytes.size();
  if (n == 0) return push(c10::IValue(std::int64_t{0}));
  const bool negative = (static_cast<std::uint8_t>(bytes[n - 1]) & 0x80) != 0;
  if (n > 8) {
    const std::uint8_t fill = negative ? 0xFF : 0x00;
    for (std::size_t i = 8; i < n; ++i) {
      if (static_cast<std::uint8_t>(bytes[i]) != fill) {
        refuse("checkpoint holds an integer beyond the 64-bit range");
      }
    }
    if (((static_cast<std::uint8_t>(bytes[7]) & 0x80) != 0) != negative) {
      refuse("checkpoint holds an integer beyond the 64-bit range");
    }
  }
  std::uint64_t u = negative ? ~std::uint64_t{0} : 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(n, 8); ++i) {
    u &= ~(std::uint64_t{0xFF} << (8 * i));
    u |= std::uint64_t{static_cast<std::uint8_t>(bytes[i])} << (8 * i);
  }
  push(c10::IValue(static_cast<std::int64_t>(u)));
}

void Unpickler::push_int_text(std::string_view digits) {
  if (!digits.empty() && digits.back() == 'L') digits.remove_suffix(1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) {
    refuse("checkpoint holds an integer beyond the 64-bit range");
  }
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    malformed("bad integer text");
  }
  push(c10::IValue(v));
}

c10::IValue Unpickler::new_list() {
  c10::IValue list(c10::impl::GenericList(c10::AnyType::get()));
  track(list, 1);
  return list;
}

c10::IValue Unpickler::new_dict() {
  c10::IValue dict(c10::impl::GenericDict(c10::AnyType::get(), c10::AnyType::get()));
  track(dict, 1);
  return dict;
}

void Unpickler::track(const c10::IValue& container, int depth) {
  containers_.push_back(container);
  depth_[container.internalToPointer()] = depth;
}

// Records that `element` goes into the container `into`. A pickle of data builds every
// container completely before it places it inside another, so a container that is already
// inside another is never changed again; refusing that keeps out cycles, which nothing here
// could walk or free. The depth is bounded for the same reason.
void Unpickler::contain(const c10::IValue& element, const c10::IValue& into) {
  const void* target = into.internalToPointer();
  if (element.isList() || element.isGenericDict() || element.isTuple()) {
    const void* inner = element.internalToPointer();
    sealed_.insert(inner);
    const auto it = depth_.find(inner);
    const int depth = (it == depth_.end() ? 1 : it->second) + 1;
    if (depth > kMaxDepth) {
      refuse("checkpoint nests containers deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    int& outer = depth_[target];
    outer = std::max(outer, depth);
  }
  if (sealed_.count(target) != 0) {
    refuse("checkpoint holds a self-referencing structure, which this program does not read");
  }
}

void Unpickler::push_tuple(std::vector<Item> items) {
  bool plain = true;
  for (const auto& item : items) plain = plain && std::holds_alternative<c10::IValue>(item.v);
  if (!plain) {
    stack_.push_back(Item{std::make_shared<const std::vector<Item>>(std::move(items))});
    return;
  }
  std::vector<c10::IValue> values;
  values.reserve(items.size());
  for (auto& item : items) values.push_back(std::get<c10::IValue>(std::move(item.v)));
  c10::IValue tuple(c10::ivalue::Tuple::create(values));
  track(tuple, 1);
  for (const auto& v : values) contain(v, tuple);
  push(std::move(tuple));
}

void check_key(const c10::IValue& key) {
  if (!key.isString() && !key.isInt() && !key.isDouble() && !key.isBool()) {
    refuse(std::string("checkpoint holds a dictionary key of type ") + key.tagKind() +
           " that this program does not read");
  }
}

void Unpickler::set_items(std::vector<Item> items) {
  if (items.size() % 2 != 0) malformed("odd number of dictionary items");
  c10::IValue target = value(top(), "dictionary");
  if (!target.isGenericDict()) malformed("items set on something that is no dictionary");
  auto dict = target.toGenericDict();
  for (std::size_t i = 0; i < items.size(); i += 2) {
    c10::IValue key = value(std::move(items[i]), "dictionary key");
    check_key(key);
    c10::IValue item = value(std::move(items[i + 1]), "dictionary value");
    contain(item, target);
    dict.insert_or_assign(std::move(key), std::move(item));
  }
}

void Unpickler::append_items(std::vector<Item> items) {
  c10::IValue target = value(top(), "list");
  if (!target.isList()) malformed("items appended to something that is no list");
  auto list = target.toList();
  for (auto& item : items) {
    c10::IValue v = value(std::move(item), "list item");
    contain(v, target);
    list.push_back(std::move(v));
  }
}

std::vector<Item> Unpickler::arguments(Item args) {
  if (auto* raw = std::get_if<RawTuple>(&args.v)) return **raw;
  c10::IValue v = value(std::move(args), "arguments");
  if (!v.isTuple()) malformed("arguments are no tuple");
  std::vector<Item> out;
  for (const auto& e : v.toTupleRef().elements()) out.push_back(Item{e});
  return out;
}

std::vector<std::int64_t> Unpickler::int_tuple(const Item& item, const char* what) {
  const auto* v = std::get_if<c10::IValue>(&item.v);
  if (v == nullptr || !(v->isTuple() || v->isList())) {
    malformed(std::string("expected a tuple of integers as ") + what);
  }
  std::vector<std::int64_t> out;
  const auto add = [&](const c10::IValue& e) {
    if (!e.isInt()) malformed(std::string("expected a tuple of integers as ") + what);
    out.push_back(e.toInt());
  };
  if (v->isTuple()) {
    for (const auto& e : v->toTupleRef().elements()) add(e);
  } else {
    for (const auto& e : v->toListRef()) add(e);
  }
  return out;
}

c10::IValue Unpickler::rebuild_tensor(std::vector<Item>& args) {
  // (storage, storage_offset, size, stride, requires_grad, backward_hooks[, metadata])
  if (args.size() != 6 && args.size() != 7) malformed("tensor arguments of the wrong count");
  const auto* storage = std::get_if<StorageRef>(&args[0].v);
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
  // The elements addressed must lie inside the storage.
  if (offset < 0 || offset > storage->numel) malformed("tensor offset outside its storage");
  bool empty = false;
  std::int64_t last = offset;
  for (std::size_t d = 0; d < sizes.size(); ++d) {
    if (sizes[d] < 0 || strides[d] < 0) malformed("negative tensor size or stride");
    if (sizes[d] == 0) empty = true;
  }
  if (!empty) {
    for (std::size_t d = 0; d < sizes.size(); ++d) {
      std::int64_t reach = 0;
      if (__builtin_mul_overflow(sizes[d] - 1, strides[d], &reach) ||
          __builtin_add_overflow(last, reach, &last)) {
        malformed("tensor extent overflows");
      }
    }
    if (last >= storage->numel) malformed("tensor reaches beyond its storage");
  }
  at::Tensor t = at::empty({0}, at::TensorOptions().dtype(storage->dtype));
  t.set_(storage->storage, offset, sizes, strides);
  if (grad.toBool()) {
    if (!at::isFloatingType(t.scalar_type()) && !at::isComplexType(t.scalar_type())) {
      malformed("requires_grad on a tensor of integers");
    }
    t.requires_grad_(true);
  }
  return c10::IValue(std::move(t));
}

Item Unpickler::persistent_load(Item pid) {
  // ('storage', storage class, key, location, numel)
  std::vector<Item> parts = arguments(std::move(pid));
  if (parts.size() != 5 || text(parts[0], "persistent id") != "storage") {
    malformed("unknown persistent id");
  }
  const auto* cls = std::get_if<Global>(&parts[1].v);
  if (cls == nullptr || cls->kind != Callable::Storage) malformed("persistent id without a storage class");
  const std::string key = text(parts[2], "storage key");
  (void)text(parts[3], "storage location");  // read onto the CPU wherever it was saved
  const std::int64_t numel = integer(parts[4], "storage size");
  if (numel < 0) malformed("negative storage size");
  return Item{load_(key, cls->dtype, numel)};
}

Item Unpickler::call(const Global& fn, std::vector<Item> args) {
  switch (fn.kind) {
    case Callable::RebuildTensor:
      return Item{rebuild_tensor(args)};
    case Callable::RebuildParameter:
    case Callable::RebuildParameterWithState: {
      // (data, requires_grad, backward_hooks[, state]): a parameter is read as its tensor.
      if (args.size() != (fn.kind == Callable::RebuildParameter ? 3u : 4u)) {
        malformed("parameter arguments of the wrong count");
      }
      c10::IValue data = value(args[0], "parameter data");
      const c10::IValue grad = value(args[1], "requires_grad");
      if (!data.isTensor() || !grad.isBool()) malformed("bad parameter arguments");
      at::Tensor t = data.toTensor();
      if (grad.toBool() && (at::isFloatingType(t.scalar_type()) || at::isComplexType(t.scalar_type()))) {
        t.requires_grad_(true);
      }
      return Item{c10::IValue(t)};
    }
    case Callable::OrderedDict: {
      const c10::IValue made = new_dict();
      auto dict = made.toGenericDict();
      if (args.size() > 1) malformed("OrderedDict arguments of the wrong count");
      if (args.size() == 1) {
        // OrderedDict([(key, value), ...])
        const c10::IValue pairs = value(args[0], "OrderedDict items");
        if (!pairs.isList()) malformed("OrderedDict items are no list");
        for (const auto& pair : pairs.toListRef()) {
          if (!pair.isTuple() || pair.toTupleRef().elements().size() != 2) {
            malformed("OrderedDict item is no pair");
          }
          check_key(pair.toTupleRef().elements()[0]);
          contain(pair.toTupleRef().elements()[1], made);
          dict.insert_or_assign(pair.toTupleRef().elements()[0], pair.toTupleRef().elements()[1]);
        }
      }
      return Item{made};
    }
    case Callable::TypeTag:
      if (args.size() != 2) malformed("type tag arguments of the wrong count");
      return std::move(args[0]);
    case Callable::BuildList: {
      if (args.size() != 1) malformed("list arguments of the wrong count");
      c10::IValue list = value(args[0], "list");
      if (!list.isList()) malformed("list argument is no list");
      return Item{list};
    }
    case Callable::Storage:
      break;
  }
  malformed("a storage class is called");
}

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
      case '.': {  // STOP
        c10::IValue out = value(pop(), "result");
        return out;
      }
      case '(':  // MARK
        marks_.push_back(stack_.size());
        break;
      case '0':  // POP
        if (!stack_.empty() && (marks_.empty() || stack_.size() > marks_.back())) {
          stack_.pop_back();
        } else {
          pop_mark();
        }
        break;
      case '1':  // POP_MARK
        pop_mark();
        break;
      case '2':  // DUP
        stack_.push_back(top());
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
        refuse_class("builtins", "bytes");
      case ']':
        push(new_list());
        break;
      case 'l': {  // LIST
        std::vector<Item> items = pop_mark();
        push(new_list());
        append_items(std::move(items));
        break;
      }
      case 'a': {  // APPEND
        std::vector<Item> items;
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
        std::vector<Item> items(op - 0x84);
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
        std::vector<Item> items = pop_mark();
        push(new_dict());
        set_items(std::move(items));
        break;
      }
      case 's': {  // SETITEM
        std::vector<Item> items(2);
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
        stack_.push_back(Item{resolve_global(module, name)});
        break;
      }
      case 0x93: {  // STACK_GLOBAL
        const std::string name = text(pop(), "global name");
        const std::string module = text(pop(), "global module");
        stack_.push_back(Item{resolve_global(module, name)});
        break;
      }
      case 'R': {  // REDUCE
        Item args = pop();
        Item fn = pop();
        const auto* global = std::get_if<Global>(&fn.v);
        if (global == nullptr) malformed("call of something that is no function");
        stack_.push_back(call(*global, arguments(std::move(args))));
        break;
      }
      case 0x81: {  // NEWOBJ: only an OrderedDict is made this way
        Item args = pop();
        Item cls = pop();
        const auto* global = std::get_if<Global>(&cls.v);
        if (global == nullptr || global->kind != Callable::OrderedDict) {
          malformed("object of an unknown class");
        }
        stack_.push_back(call(*global, arguments(std::move(args))));
        break;
      }
      case 'b': {  // BUILD: attributes of an OrderedDict (a state dict's _metadata) are dropped
        Item state = pop();
        const auto* target = std::get_if<c10::IValue>(&top().v);
        if (target == nullptr || !target->isGenericDict()) malformed("state set on an unknown object");
        break;
      }
      case 'Q': {  // BINPERSID
        Item pid = pop();
        stack_.push_back(persistent_load(std::move(pid)));
        break;
      }
      case 'p': {  // PUT
        const std::string_view digits = line();
        std::uint64_t idx = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), idx);
        if (ec != std::errc() || end != digits.data() + digits.size()) malformed("bad memo index");
        memo_[idx] = top();
        break;
      }
      case 'q':
        memo_[byte()] = top();
        break;
      case 'r':
        memo_[little<std::uint32_t>()] = top();
        break;
      case 0x94:  // MEMOIZE
        memo_[memo_.size()] = top();
        break;
      case 'g':
      case 'h':
      case 'j': {  // GET, BINGET, LONG_BINGET
        std::uint64_t idx = 0;
        if (op == 'g') {
          const std::string_view digits = line();
          const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), idx);
          if (ec != std::errc() || end != digits.data() + digits.size()) malformed("bad memo index");
        } else {
          idx = op == 'h' ? byte() : little<std::uint32_t>();
        }
        const auto it = memo_.find(idx);
        if (it == memo_.end()) malformed("memo entry " + std::to_string(idx) + " is missing");
        stack_.push_back(it->second);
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

c10::IValue read_archive(const std::filesystem::path& path) {
  caffe2::serialize::PyTorchStreamReader reader(path.string());
  if (!reader.hasRecord("data.pkl")) {
    if (reader.hasRecord("constants.pkl")) refuse("a TorchScript archive, not a torch.save file");
    refuse("a zip archive without data.pkl, not a torch.save file");
  }
  if (reader.hasRecord("byteorder")) {
    const auto [ptr, size] = reader.getRecord("byteorder");
    if (std::string_view(static_cast<const char*>(ptr.get()), size) != "little") {
      refuse("saved on a big-endian machine, which this program does not read");
    }
  }
  const auto [pickle_ptr, pickle_size] = reader.getRecord("data.pkl");

  std::unordered_map<std::string, StorageRef> storages;
  auto load = [&](const std::string& key, c10::ScalarType dtype, std::int64_t numel) {
    if (const auto it = storages.find(key); it != storages.end()) {
      if (it->second.dtype != dtype || it->second.numel != numel) {
        refuse("storage '" + key + "' is used with two different types");
      }
      return it->second;
    }
    const std::string name = "data/" + key;
    if (!reader.hasRecord(name)) refuse("tensor data record '" + name + "' is missing");
    const auto product =
        core::mul_checked(numel, static_cast<std::int64_t>(c10::elementSize(dtype)));
    if (!product) refuse("tensor data record '" + name + "' has an impossible size");
    const std::int64_t nbytes = *product;
    auto [data, size] = reader.getRecord(name);
    if (size < static_cast<std::uint64_t>(nbytes)) {
      refuse("tensor data record '" + name + "' is shorter than its tensor (" +
             std::to_string(size) + " of " + std::to_string(nbytes) + " bytes)");
    }
    at::Storage storage(at::Storage::use_byte_size_t(), static_cast<std::size_t>(nbytes),
                        std::move(data), /*allocator=*/nullptr, /*resizable=*/false);
    StorageRef ref{std::move(storage), dtype, numel};
    storages.emplace(key, ref);
    return ref;
  };
  Unpickler unpickler(std::string_view(static_cast<const char*>(pickle_ptr.get()), pickle_size), load);
  return unpickler.parse();
}

// ---------------------------------------------------------------------------
// Writing.

class Pickler {
 public:
  void value(const c10::IValue& v);
  std::string finish() {
    out_ += '.';
    return std::move(out_);
  }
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
  std::string out_ = std::string("\x80\x02", 2);
  std::unordered_map<const void*, StorageEntry> storage_index_;
  std::vector<at::Storage> storages_;
  std::unordered_map<std::string, std::uint32_t> memo_;
};

void Pickler::integer(std::int64_t v) {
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

void Pickler::tensor(at::Tensor t) {
  if (!t.defined()) throw core::TypeError("a checkpoint cannot hold an undefined tensor");
  if (t.layout() != at::kStrided || t.is_quantized()) {
    throw core::TypeError("a checkpoint holds only strided tensors");
  }
  if (!t.device().is_cpu()) t = t.to(at::kCPU);
  if (t.is_conj() || t.is_neg()) t = t.resolve_conj().resolve_neg();
  const char* cls = storage_name(t.scalar_type());
  const at::Storage& storage = t.storage();
  const std::size_t item = t.element_size();
  const void* id = storage.unsafeGetStorageImpl();
  auto it = storage_index_.find(id);
  if (it == storage_index_.end()) {
    it = storage_index_.emplace(id, StorageEntry{storages_.size(), t.scalar_type()}).first;
    storages_.push_back(storage);
  } else if (it->second.dtype != t.scalar_type()) {
    throw core::ValueError("a checkpoint cannot hold tensors of different dtypes over one storage");
  }
  global("torch._utils", "_rebuild_tensor_v2");
  op('(');
  op('(');
  text("storage");
  global("torch", cls);
  text(std::to_string(it->second.index));
  text("cpu");
  integer(static_cast<std::int64_t>(storage.nbytes() / item));
  op('t');
  op('Q');
  integer(t.storage_offset());
  tuple_of(t.sizes().vec());
  tuple_of(t.strides().vec());
  op(t.requires_grad() ? '\x88' : '\x89');
  global("collections", "OrderedDict");
  op(')');
  op('R');
  op('t');
  op('R');
}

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

c10::IValue read_torch_file(const std::filesystem::path& path) {
  const std::string shown = path.string();
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  if (!in || std::filesystem::is_directory(path, ec)) {
    if (!std::filesystem::exists(path, ec)) throw core::FileNotFoundError(shown + ": no such file");
    throw core::OSError(shown + ": cannot open file");
  }
  char head[16] = {};
  in.read(head, sizeof head);
  const std::string_view head_view(head, static_cast<std::size_t>(in.gcount()));
  in.close();
  if (!head_view.starts_with("PK\x03\x04")) refuse_kind(head_view);
  try {
    return read_archive(path);
  } catch (const TorchFileError&) {
    throw;
  } catch (const c10::Error& e) {
    refuse("damaged or truncated archive (" + first_line(e) + ")");
  } catch (const std::bad_alloc&) {
    refuse("damaged archive (a record claims more memory than there is)");
  } catch (const std::exception& e) {
    refuse(std::string("damaged archive (") + e.what() + ")");
  }
}

void write_torch_file(const std::filesystem::path& path, const c10::IValue& value) {
  Pickler pickler;
  pickler.value(value);
  const std::string data = pickler.finish();

  core::AtomicFileWriter file(path);
  // The zip writer calls back from C code: failures are kept and raised after it returns,
  // and later bytes are dropped so that it never sees a short write.
  std::exception_ptr failure;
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
  writer.writeRecord("data.pkl", data.data(), data.size());
  check();
  const auto& storages = pickler.storages();
  for (std::size_t i = 0; i < storages.size(); ++i) {
    writer.writeRecord("data/" + std::to_string(i), storages[i].data(), storages[i].nbytes());
    check();
  }
  writer.writeEndOfFile();
  check();
  file.commit();
}

}  // namespace quoril_tavrin::engine
