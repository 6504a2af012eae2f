/*
 * Checks that a checkpoint survives a save and load without loss, that the right weights are
 * picked from it, and that failures say which file they concern. Saving writes a dictionary of
 * configuration, metrics and weights; loading returns a wrapper that turns an entry into JSON when
 * it is asked for, while weights are extracted as tensors. A bad entry can thus load without
 * complaint and fail later, which is why the wrapper remembers its source path. Several tests
 * build the dictionary by hand to reach states that a normal save would not give.
 */
#include "quoril_tavrin/engine/checkpoint.hpp"

#include <cmath>
#include <filesystem>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/nn/modules/linear.h>
#include <torch/serialize.h>
#include <torch/types.h>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/engine/pickle.hpp"
#include "support/expect_error.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace quoril_tavrin {
namespace {

using core::Json;
using engine::Checkpoint;
using engine::StateDict;
using testing::expect_error;
using testing::TempDir;

// The fill value tells one weight set from another. The entries differ in rank and type, down to
// an int64 scalar, so a save that treats all weights as float matrices would be noticed.
StateDict weights(float fill) {
  StateDict s;
  s.insert("layer.weight", torch::full({2, 3}, fill));
  s.insert("layer.bias", torch::arange(3, torch::kFloat32));
  s.insert("bn.num_batches_tracked", torch::tensor(7, torch::kInt64));
  return s;
}

void expect_same_state(const StateDict& got, const StateDict& want) {
  // Keys are compared first, order included, so the lookups below find each name. A failed ASSERT
  // leaves this helper only; the calling test goes on.
  ASSERT_EQ(got.keys(), want.keys());
  for (const auto& item : want) {
    EXPECT_TRUE(torch::equal(got[item.key()], item.value())) << item.key();
  }
}

// A JSON value with every kind a configuration may hold, in an order that is not sorted.
Json awkward_config() {
  return core::parse_json(
      R"({"zeta": 1, "alpha": 2.0, "model": {"p_max": null, "out_indices": [1, 2, 3],
          "ratio": 1e-05, "flag": false, "nested": {"empty_list": [], "empty_map": {}}},
          "big": 9223372036854775807, "neg": -3, "name": "stra\u00dfe \u2603", "nan": NaN,
          "inf": -Infinity, "mixed": [1, 2.5, "x", null, [true]]})");
}

TEST(Checkpoint, SaveThenLoadKeepsEveryEntryExactly) {
  TempDir dir;
  const auto path = dir.path() / "sub" / "ckpt.pt";
  // The configuration is later compared as dumped text because NaN never equals itself, and
  // because 2.0 must not come back as 2.
  const Json config = awkward_config();
  const Json labelspace = {{"name", "roads"}, {"classes", Json::array({{{"id", 1}, {"name", "road"}}})}};
  const Json metrics = {{"mAP", 0.25}, {"AP/road", 0.5}};
  engine::save_checkpoint(path, {.config = config,
                                 .labelspace = labelspace,
                                 .epoch = 12,
                                 .metrics = metrics,
                                 .model = weights(1.5f)});

  const Checkpoint ckpt = engine::load_checkpoint(path);
  std::vector<std::string> keys;
  for (const auto& item : ckpt.entries()) keys.push_back(item.key().toStringRef());
  // The order is that of writing. The env entry is added by the save itself, and with just one
  // weight set given there is no 'model_ema' key.
  EXPECT_EQ(keys, (std::vector<std::string>{"config", "labelspace", "epoch", "metrics", "model",
                                            "env"}));
  // The written text tells integers from floats and keeps key order and the special floats.
  EXPECT_EQ(core::dump_json(ckpt["config"]), core::dump_json(config));
  EXPECT_EQ(core::dump_json(ckpt["labelspace"]), core::dump_json(labelspace));
  EXPECT_EQ(core::dump_json(ckpt["metrics"]), core::dump_json(metrics));
  EXPECT_EQ(ckpt["epoch"], Json(12));
  // The type is checked apart from the value, since 12.0 would be equal as a number but is no
  // longer an integer.
  EXPECT_TRUE(ckpt["epoch"].is_number_integer());
  // The values depend on the build, so only the presence of the names is checked.
  EXPECT_TRUE(ckpt["env"].contains("quoril_tavrin"));
  EXPECT_TRUE(ckpt["env"].contains("torch"));
  expect_same_state(engine::extract_state_dict(ckpt), weights(1.5f));
  // The folder holds the checkpoint alone: no temporary is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(Checkpoint, ExtractStateDictPicksTheWeights) {
  TempDir dir;
  struct Case {
    const char* name;
    bool plain;
    bool ema;
    bool prefer_ema;
    float want;  // fill of the expected set: 1 plain, 2 averaged
  };
  // The preference decides only when both sets are present. With one set, that one is returned
  // even against the preference, as in ema_only_prefer_plain, which expects fill 2.
  const Case cases[] = {{"plain_only", true, false, true, 1.0f},
                        {"both_prefer_ema", true, true, true, 2.0f},
                        {"both_prefer_plain", true, true, false, 1.0f},
                        {"ema_only_prefer_plain", false, true, false, 2.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto top = c10::impl::GenericDict(c10::StringType::get(), c10::AnyType::get());
    // Copies the weights into a dictionary typed as string to tensor, which is then stored as one
    // value in the untyped top-level dictionary.
    auto as_ivalue = [](const StateDict& s) {
      c10::Dict<std::string, at::Tensor> d;
      for (const auto& item : s) d.insert(item.key(), item.value());
      return c10::IValue(d);
    };
    if (c.plain) top.insert("model", as_ivalue(weights(1.0f)));
    if (c.ema) top.insert("model_ema", as_ivalue(weights(2.0f)));
    const Checkpoint ckpt(top);
    expect_same_state(engine::extract_state_dict(ckpt, {.prefer_ema = c.prefer_ema}),
                      weights(c.want));
  }

  auto top = c10::impl::GenericDict(c10::StringType::get(), c10::AnyType::get());
  // A None entry counts as absent, so the error is the one for no weights at all and not one about
  // a wrong type.
  top.insert("model_ema", c10::IValue());
  expect_error<core::ValueError>([&] { engine::extract_state_dict(Checkpoint(top)); },
                                 "checkpoint has no model weights ('model' or 'model_ema')");
  // With 'model_ema' still None the search moves on to 'model', and a string there is a wrong
  // type, reported under the entry's name.
  top.insert("model", c10::IValue(std::string("weights")));
  expect_error<core::ValueError>(
      [&] { engine::extract_state_dict(Checkpoint(top)); },
      "checkpoint entry 'model': expected a mapping of names to tensors");
}

TEST(Checkpoint, EntriesAsJson) {
  auto top = c10::impl::GenericDict(c10::StringType::get(), c10::AnyType::get());
  top.insert("weights", c10::IValue(torch::zeros({1})));
  // A tuple becomes a JSON array, and its integer and float stay distinct: 1 is not written as
  // 1.0.
  top.insert("pair", c10::IValue(c10::ivalue::Tuple::create({c10::IValue(1), c10::IValue(2.5)})));
  const Checkpoint ckpt(top);
  EXPECT_TRUE(ckpt.contains("pair"));
  EXPECT_FALSE(ckpt.contains("epoch"));
  EXPECT_EQ(core::dump_json(ckpt["pair"]), "[1, 2.5]");
  // A missing key gives the fallback here, while the index operator below throws for the same key.
  EXPECT_EQ(ckpt.get("epoch", 0), Json(0));
  expect_error<core::KeyError>([&] { ckpt["epoch"]; }, "'epoch'");
  EXPECT_THROW(ckpt["weights"], core::TypeError);
  // Checkpoint integers are signed 64-bit, so the largest uint64 is refused instead of wrapping to
  // a negative number.
  expect_error<core::ValueError>([] { engine::json_to_ivalue(Json(std::numeric_limits<std::uint64_t>::max())); },
                                 "integer too large for a checkpoint: 18446744073709551615");
}

TEST(Checkpoint, ErrorsAboutTheEntriesOfAFileNameIt) {
  TempDir dir;
  auto write = [&](const char* name, bool with_weights) {
    auto top = c10::impl::GenericDict(c10::StringType::get(), c10::AnyType::get());
    // A tensor under 'config' is valid to store and load, and fails only when it is read as JSON.
    // That makes an error arise after loading, when the path would otherwise be lost.
    top.insert("config", c10::IValue(torch::zeros({1})));
    if (with_weights) {
      c10::Dict<std::string, at::Tensor> state;
      for (const auto& item : weights(1.0f)) state.insert(item.key(), item.value());
      top.insert("model", c10::IValue(state));
    }
    const auto path = dir.path() / name;
    engine::write_torch_file(path, c10::IValue(top));
    return path;
  };
  const auto with = write("with.pt", true);
  const auto without = write("without.pt", false);
  const Checkpoint ckpt = engine::load_checkpoint(with);
  EXPECT_EQ(ckpt.source(), with);
  const std::string not_json = ": checkpoint value of type Tensor cannot be read as JSON";
  expect_error<core::TypeError>([&] { ckpt["config"]; }, with.string() + not_json);
  // A fallback covers absent keys only; an entry that is present but unreadable still throws.
  expect_error<core::TypeError>([&] { ckpt.get("config"); }, with.string() + not_json);
  // The layer has the names weight and bias, and the file has three others with no match among
  // them, so the message must count 2 missing and 3 unexpected.
  torch::nn::Linear linear(4, 4);
  expect_error<core::ValueError>(
      [&] { engine::load_weights(*linear, ckpt); },
      with.string() + ": Error(s) in loading state_dict for Linear: 2 missing keys (\"weight\", "
                      "\"bias\"); 3 unexpected keys (\"layer.weight\", \"layer.bias\", "
                      "\"bn.num_batches_tracked\")");
  // Here the failure comes from finding no weights, before any names are compared, and it must
  // carry the path too.
  expect_error<core::ValueError>(
      [&] { engine::load_weights(*linear, engine::load_checkpoint(without)); },
      without.string() + ": checkpoint has no model weights ('model' or 'model_ema')");
}

TEST(Checkpoint, LoadRefusesWhatIsNotACheckpoint) {
  TempDir dir;
  const auto missing = dir.path() / "missing.pt";
  expect_error<core::FileNotFoundError>([&] { engine::load_checkpoint(missing); },
                                        missing.string() + ": no such file");

  const auto junk = dir.path() / "junk.pt";
  testing::write_file(junk, "not a pickle at all");
  try {
    engine::load_checkpoint(junk);
    // Reached only if loading junk succeeds. An exception of another type is not caught below and
    // fails the test as well.
    ADD_FAILURE() << "nothing thrown";
  } catch (const core::ValueError& e) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The rest of the message is left open and printed on failure.
    EXPECT_EQ(std::string(e.what()).rfind(junk.string() + ": not a checkpoint: ", 0), 0u) << e.what();
  }

  const auto list = dir.path() / "list.pt";
  // The file is readable serialised data, but its top-level value is a list, so the refusal must
  // come from the check on the value's type and not from parsing.
  c10::impl::GenericList items(c10::AnyType::get());
  items.push_back(c10::IValue(1));
  const std::vector<char> bytes = torch::pickle_save(c10::IValue(items));
  testing::write_file(list, std::string(bytes.begin(), bytes.end()));
  expect_error<core::ValueError>([&] { engine::load_checkpoint(list); },
                                 list.string() + ": not a checkpoint: expected a dictionary, got GenericList");
}

}  // namespace
}  // namespace quoril_tavrin
