/*
 * Checks the reader and writer of torch.save archives against fixtures saved by Python, archives
 * packed here around hand-written pickle bytes, and files that the writer itself produced. Values
 * are compared through a JSON description that names the kind of each value, so one form serves
 * for literals, for values read back and for the output of a Python script. Fixtures and the
 * script are found through the QT_TEST_DATA environment variable, while generated files go to a
 * temporary folder. Refusals are checked by exception type and exact message, so rewording an
 * error in the engine means changing the tables here too.
 */
#include "quoril_tavrin/engine/pickle.hpp"

#include <sys/wait.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <caffe2/serialize/inline_container.h>
#include <gtest/gtest.h>
#include <torch/types.h>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/engine/checkpoint.hpp"
#include "support/expect_error.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace quoril_tavrin {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::expect_error;
using testing::TempDir;

// An unset variable is recorded as a failure, and the path then falls back to the working
// directory, because building a path from a null pointer would be undefined behaviour.
fs::path fixture(const std::string& name) {
  const char* data = std::getenv("QT_TEST_DATA");
  EXPECT_NE(data, nullptr);
  return fs::path(data ? data : ".") / "checkpoints" / name;
}

// Keys and values are both typed Any, so string keys and integer keys go through the same helper.
// The dictionary is a handle: copies of it, also those wrapped in an IValue, refer to the same
// entries.
c10::impl::GenericDict new_dict() {
  return c10::impl::GenericDict(c10::AnyType::get(), c10::AnyType::get());
}

c10::IValue list_of(std::vector<c10::IValue> items) {
  c10::impl::GenericList list(c10::AnyType::get());
  for (auto& item : items) list.push_back(std::move(item));
  return c10::IValue(list);
}

c10::IValue tuple_of(std::vector<c10::IValue> items) {
  return c10::IValue(c10::ivalue::Tuple::create(std::move(items)));
}

// A missing key is recorded as a failure and gives None, so the caller goes on; a typed access
// such as `toTensor` on that None then throws.
c10::IValue at_key(const c10::IValue& dict, const c10::IValue& key) {
  const auto d = dict.toGenericDict();
  const auto it = d.find(key);
  if (it == d.end()) {
    ADD_FAILURE() << "no key " << key;
    return {};
  }
  return it->value();
}

at::Tensor tensor_at(const c10::IValue& dict, const std::string& key) {
  return at_key(dict, c10::IValue(key)).toTensor();
}

// Compares the storage objects themselves and not the values, so an equal copy does not count as
// shared.
bool same_storage(const at::Tensor& a, const at::Tensor& b) {
  return a.storage().unsafeGetStorageImpl() == b.storage().unsafeGetStorageImpl();
}

// The names serve as keys in dtypes.pt, as keys in the written model and as the "dtype" text of
// `describe`. A type without an entry here would be described with an empty dtype.
const std::vector<std::pair<std::string, at::ScalarType>> kDtypes = {
    {"float32", at::kFloat}, {"float64", at::kDouble}, {"float16", at::kHalf},
    {"bfloat16", at::kBFloat16}, {"int64", at::kLong}, {"int32", at::kInt},
    {"uint8", at::kByte}, {"bool", at::kBool}};

// The description that tests/engine/describe_checkpoint.py prints for a value Python loaded.
Json describe(const c10::IValue& v) {
  // Each value becomes an object with one key, its kind. Without the kind, the integer 1 and the
  // float 1.0 could compare equal as JSON numbers.
  if (v.isNone()) return {{"none", nullptr}};
  if (v.isBool()) return {{"bool", v.toBool()}};
  if (v.isInt()) return {{"int", v.toInt()}};
  if (v.isDouble()) return {{"float", v.toDouble()}};
  if (v.isString()) return {{"str", v.toStringRef()}};
  if (v.isTuple() || v.isList()) {
    Json items = Json::array();
    if (v.isTuple()) {
      for (const auto& e : v.toTupleRef().elements()) items.push_back(describe(e));
    } else {
      for (const auto& e : v.toListRef()) items.push_back(describe(e));
    }
    return {{v.isTuple() ? "tuple" : "list", items}};
  }
  if (v.isGenericDict()) {
    // Pairs in an array and not a JSON object, since keys may be integers and the order of the
    // entries is part of the comparison.
    Json items = Json::array();
    for (const auto& e : v.toGenericDict()) {
      items.push_back(Json::array({describe(e.key()), describe(e.value())}));
    }
    return {{"dict", items}};
  }
  // Whatever is left must be a tensor; for other kinds `toTensor` throws.
  const at::Tensor t = v.toTensor();
  std::string dtype;
  for (const auto& [name, type] : kDtypes) {
    if (type == t.scalar_type()) dtype = name;
  }
  Json values = Json::array();
  // Flattening follows the logical order of the elements, not their place in storage. A transposed
  // view and a contiguous copy of it therefore get the same description, and tests that care about
  // strides or sharing check them separately.
  const at::Tensor flat = t.reshape({-1}).contiguous();
  for (std::int64_t i = 0; i < flat.numel(); ++i) {
    if (t.scalar_type() == at::kBool) {
      values.push_back(flat[i].item<bool>());
    } else if (at::isFloatingType(t.scalar_type())) {
      values.push_back(flat[i].item<double>());
    } else {
      values.push_back(flat[i].item<std::int64_t>());
    }
  }
  // The shape is given beside the flat values because they do not determine it: six values may be
  // {2, 3} or {3, 2}, and an empty list of values fits {0, 2} as well as {0, 3}.
  return {{"tensor", dtype}, {"shape", t.sizes().vec()}, {"values", values}};
}

TEST(TorchFile, ReadsNestedValuesAsPythonSavedThem) {
  for (const char* name : {"nested.pt", "nested_protocol4.pt"}) {
    SCOPED_TRACE(name);
    const c10::IValue v = engine::read_torch_file(fixture(name));
    EXPECT_EQ(core::dump_json(engine::ivalue_to_json(at_key(v, c10::IValue("config")))),
              R"({"model": {"name": "tavrin_detr", "out_indices": [1, 2, 3], "p_max": null}})");
    // The integers stand at the edges where pickle changes its encoding: 255 is the last to fit
    // one unsigned byte, 65535 the last to fit two, the int32 minimum still fits four signed
    // bytes, and 1 << 31 needs the long form.
    EXPECT_EQ(describe(at_key(v, c10::IValue("values"))),
              describe(list_of({0, 1, -1, 255, 256, 65535, 65536,
                                std::int64_t{std::numeric_limits<std::int32_t>::min()},
                                std::int64_t{1} << 31, std::numeric_limits<std::int64_t>::max(),
                                std::numeric_limits<std::int64_t>::min(), 1.5, -0.0,
                                std::numeric_limits<double>::infinity(), true, false,
                                c10::IValue(), "stra\u00dfe \u2603", ""})));
    // Pickle has opcodes of its own for tuples of zero to three items; four items take the general
    // form that collects everything above a mark. The list covers each of them.
    EXPECT_EQ(describe(at_key(v, c10::IValue("tuples"))),
              describe(list_of({tuple_of({}), tuple_of({1}), tuple_of({1, "a"}),
                                tuple_of({1, 2, 3}), tuple_of({1, 2, 3, 4})})));
    const c10::IValue int_keys = at_key(v, c10::IValue("int_keys"));
    EXPECT_EQ(at_key(int_keys, c10::IValue(0)).toStringRef(), "zero");
    EXPECT_EQ(at_key(at_key(int_keys, c10::IValue(7)), c10::IValue("lr")).toDouble(), 0.001);
    EXPECT_EQ(core::dump_json(engine::ivalue_to_json(at_key(v, c10::IValue("empty")))),
              R"({"list": [], "dict": {}})");
    // Python pickles long lists in batches of 1,000, so this one arrives as 1,000 and then 500
    // items, and the last item shows that the second batch was appended. The reference outlives
    // the temporary from `at_key` because `v` still holds the list.
    const auto long_list = at_key(v, c10::IValue("long_list")).toListRef();
    ASSERT_EQ(long_list.size(), 1500u);
    EXPECT_EQ(long_list[1499].toInt(), 1499);
  }
  // One-entry dictionaries are pickled item by item.
  const engine::Checkpoint one = engine::load_checkpoint(fixture("one_entry.pt"));
  EXPECT_EQ(core::dump_json(one["metrics"]), R"({"mAP": 0.25})");
}

TEST(TorchFile, ReadsEveryDtypeAndStorageSharing) {
  const c10::IValue dtypes = engine::read_torch_file(fixture("dtypes.pt"));
  for (const auto& [name, type] : kDtypes) {
    SCOPED_TRACE(name);
    const at::Tensor t = tensor_at(dtypes, name);
    EXPECT_EQ(t.scalar_type(), type);
    // Converting 0..5 straight to bool would make only the first element false. The test for even
    // numbers alternates instead: true, false, true, then false, true, false.
    const at::Tensor want = type == at::kBool ? torch::arange(6).reshape({2, 3}).remainder(2).eq(0)
                                              : torch::arange(6).reshape({2, 3}).to(type);
    EXPECT_TRUE(torch::equal(t, want));
  }

  const c10::IValue views = engine::read_torch_file(fixture("views.pt"));
  const at::Tensor grid = tensor_at(views, "grid");
  EXPECT_TRUE(torch::equal(grid, torch::arange(12, torch::kFloat32).reshape({3, 4})));
  struct View {
    const char* name;
    at::Tensor want;
    std::vector<std::int64_t> strides;
    std::int64_t offset;
  };
  // `grid` is 3 by 4 with strides {4, 1}. Row 1 thus starts at element 4, column 2 starts at
  // element 2 and steps by 4, and taking columns 0 and 2 doubles the inner stride to 2.
  const View cases[] = {{"row", grid[1], {1}, 4},
                        {"column", grid.select(1, 2), {4}, 2},
                        {"transposed", grid.t(), {1, 4}, 0},
                        {"tail", grid.view({-1}).slice(0, 5, 9), {1}, 5},
                        {"every_other", grid.slice(1, 0, 4, 2), {4, 2}, 0}};
  for (const View& c : cases) {
    SCOPED_TRACE(c.name);
    const at::Tensor t = tensor_at(views, c.name);
    // Equal values alone would also pass for a copy; strides, offset and storage together show
    // that the view itself was restored.
    EXPECT_TRUE(torch::equal(t, c.want));
    EXPECT_EQ(t.strides().vec(), c.strides);
    EXPECT_EQ(t.storage_offset(), c.offset);
    EXPECT_TRUE(same_storage(t, grid));
  }
  // A view writes through to the tensors it shares storage with, as in Python.
  tensor_at(views, "column").fill_(-1);
  // Element [0][2] lies at storage index 2, the first element of the column just filled.
  EXPECT_EQ(grid[0][2].item<float>(), -1.0f);

  const at::Tensor enc = tensor_at(views, "encoder.weight");
  EXPECT_TRUE(same_storage(enc, tensor_at(views, "decoder.weight")));
  EXPECT_TRUE(enc.requires_grad());
  const at::Tensor param = tensor_at(views, "param");
  EXPECT_TRUE(torch::equal(param, torch::ones({2})));
  EXPECT_TRUE(param.requires_grad());
  // A tensor without elements still keeps its shape, so the 3 must come from the file.
  EXPECT_EQ(tensor_at(views, "empty").sizes().vec(), (std::vector<std::int64_t>{0, 3}));

  // A float32 view of seven bytes: the record holds part of an element past the storage.
  const at::Tensor odd = tensor_at(engine::read_torch_file(fixture("odd_storage.pt")), "y");
  ASSERT_EQ(odd.numel(), 1);
  // The bytes 00 01 02 03 read as a little-endian word give 0x03020100. Comparing bits avoids
  // writing the tiny float they form as a decimal.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(odd.item<float>()), 0x03020100u);
}

TEST(TorchFile, ReadsACheckpointWithAnOrderedStateDict) {
  const engine::Checkpoint ckpt = engine::load_checkpoint(fixture("ordered_checkpoint.pt"));
  EXPECT_EQ(ckpt["epoch"], Json(3));
  EXPECT_EQ(core::dump_json(ckpt["metrics"]), R"({"mAP": 0.25})");
  const engine::StateDict state = engine::extract_state_dict(ckpt);
  // The order counts as well as the names: the keys must come out as they were saved.
  EXPECT_EQ(state.keys(), (std::vector<std::string>{"0.weight", "0.bias", "1.weight", "1.bias",
                                                    "1.running_mean", "1.running_var",
                                                    "1.num_batches_tracked"}));
  EXPECT_TRUE(torch::equal(state["1.running_mean"], torch::full({3}, 0.5)));
  EXPECT_EQ(state["1.num_batches_tracked"].scalar_type(), torch::kInt64);
}

TEST(TorchFile, RefusesWhatItDoesNotReadWithOneLine) {
  // `reason` is what follows the path and the "not a checkpoint" prefix in the first table, and
  // the whole message in the second.
  struct Case {
    const char* file;
    std::string reason;
  };
  const Case cases[] = {
      {"big_int.pt", "checkpoint holds an integer beyond the 64-bit range"},
      {"disallowed_global.pt",
       "checkpoint holds a Python object of class 'argparse.Namespace' that this program does "
       "not read"},
      {"legacy.pt",
       "saved in the legacy format of torch.save (before PyTorch 1.6), which this program does "
       "not read; load it in Python and save it again with torch.save"},
      {"truncated.pt",
       "damaged or truncated archive (PytorchStreamReader failed reading zip archive: failed "
       "finding central directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path path = fixture(c.file);
    // `load_checkpoint` puts the path and "not a checkpoint" before the reason and is caught here
    // as core::ValueError, whereas `read_torch_file` below throws engine::TorchFileError with the
    // bare reason.
    expect_error<core::ValueError>([&] { engine::load_checkpoint(path); },
                                   path.string() + ": not a checkpoint: " + c.reason);
  }
  TempDir dir;
  const Case written[] = {{"text.pt", "not a torch.save archive (no zip archive)"},
                          {"empty.pt", "not a torch.save archive (no zip archive)"},
                          {"pickle.pt", "a bare pickle file, not a torch.save archive"}};
  // Matched to `written` by index, so both arrays must keep the same order. The last one is a
  // complete pickle of an empty dictionary; its length of 6 is given because a NUL inside would
  // otherwise end the string early.
  const std::string contents[] = {"not a checkpoint", "", std::string("\x80\x02}q\x00.", 6)};
  for (std::size_t i = 0; i < std::size(written); ++i) {
    const fs::path path = dir.path() / written[i].file;
    testing::write_file(path, contents[i]);
    expect_error<engine::TorchFileError>([&] { engine::read_torch_file(path); }, written[i].reason);
  }
}

// How `write_archive` stores its records: as torch.save does, or deflated.
enum class Packing {
  Stored,
  DeflatedPickle,  // data.pkl deflated
  DeflatedRecord,  // data/0 deflated
  HugeRecord,      // data/0 deflated, its directory entry claiming 4 GB once inflated
};

// A torch.save archive around hand-made pickle bytes, with one tensor record "data/0" of
// four float32 values.
void write_archive(const fs::path& path, const std::string& pickle,
                   Packing packing = Packing::Stored) {
  // The archive is collected in memory first, so that its directory can be changed before anything
  // reaches the disk.
  std::string bytes;
  caffe2::serialize::PyTorchStreamWriter writer([&](const void* buf, std::size_t n) {
    bytes.append(static_cast<const char*>(buf), n);
    // Returning the full count tells the writer that all bytes were taken.
    return n;
  });
  writer.writeRecord("data.pkl", pickle.data(), pickle.size(), packing == Packing::DeflatedPickle);
  const float data[4] = {1, 2, 3, 4};
  writer.writeRecord("data/0", data, sizeof data,
                     packing == Packing::DeflatedRecord || packing == Packing::HugeRecord);
  // Has to come before the change below: the central directory is written at the end of the
  // archive.
  writer.writeEndOfFile();
  if (packing == Packing::HugeRecord) {
    // The size once inflated, in the central directory entry of data/0.
    const std::size_t entry = bytes.rfind("PK\x01\x02", bytes.rfind("/data/0"));
    // The name data/0 stands in the record's local header and again in the central directory.
    // Searching from the end finds the latter, and from there back the signature that opens its
    // entry. A failed assertion leaves only this function, and the file is then not written.
    ASSERT_NE(entry, std::string::npos);
    // Byte 24 of a central directory entry begins the four-byte uncompressed size. The new value
    // is 0xfffffff0 in little-endian order, just below 0xffffffff, which zip reserves to point to
    // a 64-bit size field.
    bytes.replace(entry + 24, 4, "\xf0\xff\xff\xff");
  }
  testing::write_file(path, bytes);
}

// The pickle opcode for text: X, the length in four bytes, then the bytes themselves. "cpu"
// becomes X 03 00 00 00 c p u. The length is copied in the machine's own byte order, and pickle
// wants little-endian.
std::string text_op(const std::string& s) {
  std::string out = "X";
  const auto n = static_cast<std::uint32_t>(s.size());
  out.append(reinterpret_cast<const char*>(&n), 4);
  return out + s;
}

// A pickled float32 tensor over storage `key` of `numel` values, with one dimension.
std::string tensor_op(const std::string& key, int numel, int size, int offset = 0) {
  // Pushes the rebuild function, then its arguments: the storage as a persistent id (Q), the
  // offset, the size and the stride 1 as one-item tuples, False for requires_grad and an empty
  // dictionary of hooks. R makes the call and leaves the tensor on the stack, so the caller adds
  // the final stop. The K opcode takes one byte, which limits `numel`, `size` and `offset` to
  // 0..255.
  return "ctorch._utils\n_rebuild_tensor_v2\n((" + text_op("storage") + "ctorch\nFloatStorage\n" +
         text_op(key) + text_op("cpu") + "K" + std::string(1, static_cast<char>(numel)) + "tQK" +
         std::string(1, static_cast<char>(offset)) + "K" + std::string(1, static_cast<char>(size)) +
         "\x85K\x01\x85\x89}tR";
}

// The bytes of a literal, NULs included.
template <std::size_t N>
std::string raw(const char (&s)[N]) {
  // N counts the terminating NUL, hence N - 1. Building the string from the bare pointer would
  // stop at the first NUL, which in "]q\0h\0a." comes after two characters.
  return std::string(s, N - 1);
}

std::string repeated(const std::string& s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A list nested `depth` deep whose every level is [L, L] over the level below, each level
// pickled once and referred to twice, as Python writes it.
std::string shared_levels(int depth) {
  std::string out = raw("]q\0K\0a");  // L0 = [0] in memo 0
  for (int i = 1; i <= depth; ++i) {
    // The memo index is a single byte, so `depth` must stay below 256.
    const std::string below = raw("h") + static_cast<char>(i - 1);
    // Each level adds 8 bytes but doubles what the list expands to: 12 levels stand for 4,096
    // copies of L0, 40 levels for 2^40. Lower levels stay on the stack beneath, and the stop
    // opcode takes the topmost one.
    out += "(" + below + below + "lq" + static_cast<char>(i);
  }
  return out;
}

// The limit on values for a pickle of `size` bytes.
std::string value_limit(std::size_t size) { return std::to_string((std::size_t{1} << 20) + 4 * size); }

TEST(TorchFile, RefusesHandMadePicklesWithTheirReason) {
  TempDir dir;
  // The protocol header takes bytes 0 and 1, which is why a bad first opcode is reported at byte
  // 2.
  const std::string kHead = "\x80\x02";
  // Every ']' pushes an empty list and every 'a' appends the top list to the one under it, so
  // 1,000 and 999 of them nest exactly 1,000 deep, the deepest that reads. The "too_deep" case has
  // one more of each.
  const std::string deep_ok = std::string(1000, ']') + std::string(999, 'a') + ".";
  // Tuples holding a class nest through arguments; freeing 100,000 levels of them once
  // overflowed the stack.
  const std::string deep_arguments =
      kHead + "ccollections\nOrderedDict\nq" + raw("\0") + repeated(raw("h\0\x86"), 100000) + ".";
  // These are 329 bytes, so the limit is 1,048,576 + 4 * 329 = 1,049,892 values, far below the
  // 2^40 copies of L0 that the lists stand for.
  const std::string laughs = kHead + shared_levels(40) + ".";
  // OrderedDict called again and again on one list of 1,000 pairs copies it each time.
  const std::string copies = kHead + "]q" + raw("\0") + "(" + repeated("K\x01K\x02\x86", 1000) +
                             "eccollections\nOrderedDict\nq\x01" +
                             repeated("h\x01h" + raw("\0") + "\x85R0", 1000) + "N.";
  struct Case {
    const char* name;
    std::string pickle;
    std::string reason;  // empty: reads
    Packing packing = Packing::Stored;
  };
  // The archive always holds 16 bytes in data/0, so the tensor cases vary what the pickle claims:
  // 3 elements need 12 bytes and leave some over, 8 need 32 and run short, and offset 2 with size
  // 3 reaches element 5 of 4. That last error is placed at the R opcode, the final byte of
  // `tensor_op` after the two header bytes, hence 1 + its size. In "copies", 1,000 calls over
  // 1,000 pairs handle 1,000,000 pairs from about 12,000 bytes.
  const Case cases[] = {
      {"tensor", kHead + tensor_op("0", 4, 4) + ".", ""},
      {"view", kHead + tensor_op("0", 4, 2, 2) + ".", ""},
      {"deep_ok", kHead + deep_ok, ""},
      {"too_deep", kHead + std::string(1001, ']') + std::string(1000, 'a') + ".",
       "checkpoint nests containers deeper than 1000 levels"},
      {"deep_arguments", deep_arguments, "checkpoint nests containers deeper than 1000 levels"},
      {"shared_ok", kHead + shared_levels(12) + ".", ""},
      {"laughs", laughs,
       "checkpoint holds shared containers that expand to more than " +
           value_limit(laughs.size()) + " values"},
      {"copies", copies,
       "checkpoint builds more than " + value_limit(copies.size()) + " values from " +
           std::to_string(copies.size()) + " bytes of pickle data"},
      {"deflated_pickle", kHead + tensor_op("0", 4, 4) + ".",
       "record 'data.pkl' is compressed, which torch.save never does; this program reads "
       "records stored as they are",
       Packing::DeflatedPickle},
      {"deflated_record", kHead + tensor_op("0", 4, 4) + ".",
       "record 'data/0' is compressed, which torch.save never does; this program reads records "
       "stored as they are",
       Packing::DeflatedRecord},
      // Refused before anything is allocated for it.
      {"huge_record", kHead + tensor_op("0", 4, 4) + ".",
       "record 'data/0' is compressed, which torch.save never does; this program reads records "
       "stored as they are",
       Packing::HugeRecord},
      {"long_record", kHead + tensor_op("0", 3, 3) + ".",
       "tensor data record 'data/0' is longer than its tensor (16 of 12 bytes)"},
      {"self_list", kHead + raw("]q\0h\0a."),
       "checkpoint holds a self-referencing structure, which this program does not read"},
      {"cycle", kHead + raw("]q\0]q\1h\0ah\1a."),
       "checkpoint holds a self-referencing structure, which this program does not read"},
      {"stack_global", "\x80\x04\x8c\x02" "os" "\x8c\x06" "system" "\x93.",
       "checkpoint holds a Python object of class 'os.system' that this program does not read"},
      {"global", kHead + "cbuiltins\neval\n)R.",
       "checkpoint holds a Python object of class 'builtins.eval' that this program does not read"},
      {"opcode", kHead + "\xff", "damaged pickle data at byte 2: unsupported pickle opcode 0xff"},
      {"underflow", kHead + "a.", "damaged pickle data at byte 2: stack underflow"},
      {"no_stop", kHead + "N", "the pickle data ends early (truncated file)"},
      {"long_text", kHead + raw("X\x10\0\0\0" "ab."), "the pickle data ends early (truncated file)"},
      {"missing_record", kHead + tensor_op("5", 4, 4) + ".",
       "tensor data record 'data/5' is missing"},
      {"short_record", kHead + tensor_op("0", 8, 8) + ".",
       "tensor data record 'data/0' is shorter than its tensor (16 of 32 bytes)"},
      {"beyond_storage", kHead + tensor_op("0", 4, 3, 2) + ".",
       "damaged pickle data at byte " + std::to_string(1 + tensor_op("0", 4, 3, 2).size()) +
           ": tensor reaches beyond its storage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / (std::string(c.name) + ".pt");
    write_archive(path, c.pickle, c.packing);
    if (c.reason.empty()) {
      EXPECT_NO_THROW(engine::read_torch_file(path));
    } else {
      expect_error<engine::TorchFileError>([&] { engine::read_torch_file(path); }, c.reason);
    }
  }
  // Written by the loop above for the case "view": offset 2 and size 2 over 1, 2, 3, 4 give 3 and
  // 4.
  const fs::path view = dir.path() / "view.pt";
  EXPECT_TRUE(torch::equal(engine::read_torch_file(view).toTensor(), torch::tensor({3.0f, 4.0f})));
  // Shared parts within the limit stay shared, as in Python.
  c10::IValue level = engine::read_torch_file(dir.path() / "shared_ok.pt");
  for (int depth = 12; depth > 0; --depth) {
    const auto halves = level.toListRef();
    ASSERT_EQ(halves.size(), 2u);
    // Identity, not equality: both halves must be the same list object.
    EXPECT_TRUE(halves[0].is(halves[1]));
    // `halves` refers into the list that `level` held, so it must not be used after this
    // assignment.
    level = halves[0];
  }
}

// A value with every kind the writer holds, tensors sharing storage among them.
c10::IValue everything() {
  auto top = new_dict();
  auto weights = new_dict();
  for (const auto& [name, type] : kDtypes) {
    // The values run from -3 to 8, so signed and floating types carry negative numbers too.
    at::Tensor t = torch::arange(-3, 9).reshape({3, 4});
    weights.insert(name, type == at::kBool ? t.gt(2) : t.to(type));
  }
  const at::Tensor grid = torch::rand({4, 5}, torch::kFloat32);
  // These three share one storage under different strides and offsets, which the round trip has to
  // preserve.
  weights.insert("grid", grid);
  weights.insert("grid_t", grid.t());
  weights.insert("grid_col", grid.select(1, 3));
  weights.insert("scalar", torch::tensor(2.5));
  weights.insert("empty", torch::zeros({0, 2}));
  top.insert("model", c10::IValue(weights));
  auto metrics = new_dict();
  metrics.insert("mAP", 0.25);
  top.insert("metrics", c10::IValue(metrics));
  auto state = new_dict();
  auto slot = new_dict();
  slot.insert("step", 12);
  slot.insert("exp_avg", torch::full({2}, 0.5));
  // The key is the integer 0, not the text "0".
  state.insert(0, c10::IValue(slot));
  top.insert("optimizer", c10::IValue(state));
  top.insert("values", list_of({c10::IValue(), true, false, 0, 255, 256, 70000, -1,
                                std::numeric_limits<std::int64_t>::max(),
                                std::numeric_limits<std::int64_t>::min(), std::int64_t{-5000000000},
                                1e-300, "stra\u00dfe", tuple_of({}), tuple_of({1}),
                                tuple_of({1, 2, 3, 4, 5}), list_of({})}));
  // More than two of the batches of 1,000 in which Python pickles lists, and more strings than the
  // 256 entries that a one-byte memo index can reach.
  std::vector<c10::IValue> many;
  for (int i = 0; i < 2500; ++i) many.push_back(c10::IValue(std::to_string(i)));
  top.insert("many", list_of(many));
  auto wide = new_dict();
  // One entry past a batch of 1,000, so a batch with a single item is left over in Python's
  // scheme.
  for (int i = 0; i < 1001; ++i) wide.insert(i, i * 2);
  top.insert("wide", c10::IValue(wide));
  return c10::IValue(top);
}

TEST(TorchFile, WrittenFilesReadBackIdentically) {
  TempDir dir;
  // The folder "sub" does not exist yet; writing has to create it.
  const fs::path path = dir.path() / "sub" / "all.pt";
  const c10::IValue value = everything();
  engine::write_torch_file(path, value);
  // The folder holds the file alone: no temporary is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
  const c10::IValue read = engine::read_torch_file(path);
  // Covers kinds, dtypes, shapes and values; sharing and strides are not part of the description
  // and are checked next.
  EXPECT_EQ(describe(read), describe(value));
  const c10::IValue model = at_key(read, c10::IValue("model"));
  const at::Tensor grid = tensor_at(model, "grid");
  for (const char* name : {"grid_t", "grid_col"}) {
    const at::Tensor t = tensor_at(model, name);
    EXPECT_TRUE(same_storage(t, grid)) << name;
    EXPECT_EQ(t.strides(), tensor_at(at_key(value, c10::IValue("model")), name).strides()) << name;
  }
  // Names as Python writes them.
  const std::string bytes = testing::read_file(path);
  for (const char* record : {"archive/data.pkl", "archive/data/0", "archive/version"}) {
    EXPECT_NE(bytes.find(record), std::string::npos) << record;
  }

  expect_error<core::TypeError>(
      [&] { engine::write_torch_file(dir.path() / "bad.pt", c10::IValue(c10::Device(at::kCPU))); },
      "a checkpoint cannot hold a value of type Device");
  // Nothing but the earlier file's folder: neither the target nor a temporary.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(TorchFile, DamagedFilesFailWithoutCrashing) {
  TempDir dir;
  const fs::path good = dir.path() / "good.pt";
  engine::write_torch_file(good, everything());
  const std::string bytes = testing::read_file(good);
  const fs::path bad = dir.path() / "bad.pt";
  // Damage may go unnoticed or raise TorchFileError. Another type of exception leaves the lambda
  // and fails the test.
  auto survives = [&](const std::string& damaged) {
    testing::write_file(bad, damaged);
    try {
      engine::read_torch_file(bad);
    } catch (const engine::TorchFileError&) {
    }
  };
  // Begins with an empty file and goes on with ever longer prefixes, 97 bytes apart.
  for (std::size_t cut = 0; cut < bytes.size(); cut += 97) survives(bytes.substr(0, cut));
  // Flipped bytes in the pickle record (with its checksum left as it is, the zip layer
  // catches most; the rest reach the unpickler) and anywhere else.
  const std::size_t pickle_at = bytes.find("archive/data.pkl") + 16;
  // The fixed seed makes a failing trial repeatable.
  std::mt19937 rng(7);
  for (int trial = 0; trial < 400; ++trial) {
    std::string damaged = bytes;
    // Odd trials strike within 4,000 bytes after the record's name, even ones anywhere in the
    // file. The minimum below keeps the position inside the file when fewer bytes remain.
    const std::size_t span = trial % 2 ? 4000 : damaged.size();
    const std::size_t from = trial % 2 ? pickle_at : 0;
    for (int k = 0; k < 3; ++k) {
      damaged[from + rng() % std::min(span, damaged.size() - from)] = static_cast<char>(rng());
    }
    survives(damaged);
  }
}

TEST(TorchFile, PythonReadsWrittenFilesWithWeightsOnly) {
  TempDir dir;
  const char* data = std::getenv("QT_TEST_DATA");
  ASSERT_NE(data, nullptr);
  // The script is looked for beside the data folder. With a trailing slash in the variable,
  // `parent_path` would remove only the slash and the path would be wrong.
  const fs::path script = fs::path(data).parent_path() / "engine" / "describe_checkpoint.py";
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "Debian's python3 is not installed";

  // A weight file (tensors only) and a whole checkpoint with every other kind of value.
  const c10::IValue value = everything();
  const c10::IValue model = at_key(value, c10::IValue("model"));
  const fs::path weights = dir.path() / "weights.pt";
  engine::write_torch_file(weights, model);
  const fs::path all = dir.path() / "all.pt";
  engine::write_torch_file(all, value);

  const fs::path out = dir.path() / "out.json";
  // The paths are quoted for the shell, and printf turns the doubled backslashes into line ends.
  // The exit status of a pipeline is that of its last command, here the script.
  const std::string cmd = "printf 'shared 0 grid grid_t\\nshared 0 grid grid_col\\n' | "
                          "/usr/bin/python3 '" + script.string() + "' '" + weights.string() +
                          "' '" + all.string() + "' >'" + out.string() + "'";
  const int status = std::system(cmd.c_str());
  // Exit status 77 is taken as a request to skip. WIFEXITED is asked first because the exit status
  // has a meaning only after a normal exit.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "Debian's python3-torch is not installed";
  }
  ASSERT_EQ(status, 0) << cmd;
  // The descriptions are expected in the order of the file arguments: weights first, then the
  // whole checkpoint.
  EXPECT_EQ(core::parse_json(testing::read_file(out)),
            Json::array({describe(model), describe(value)}));
}

}  // namespace
}  // namespace quoril_tavrin
