// tavrin split DOC OUT_DIR [--val F] [--test F] [--strategy S] [--block N] [--seed N]
//                          [--group-regex PATTERN] [--val-groups KEY...]

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/checks.hpp"
#include "cli/verbs.hpp"
#include "quoril_tavrin/core/convert.hpp"
#include "quoril_tavrin/core/folder_lock.hpp"
#include "quoril_tavrin/core/pytext.hpp"
#include "quoril_tavrin/core/regex.hpp"
#include "quoril_tavrin/core/warnings.hpp"
#include "quoril_tavrin/data/splits.hpp"
#include "quoril_tavrin/data/tavrin_json.hpp"

namespace quoril_tavrin::cli {
namespace {

struct SplitArgs {
  std::string doc;
  std::string out_dir;
  data::SplitOptions options;
  std::string regex;
  std::vector<std::string> val_groups;
};

// The pattern keys only images without a stored group (or, with "spatial", without a
// parent raster).
void warn_if_pattern_unused(const data::TavrinDoc& doc, const std::string& strategy) {
  if (strategy == "random") return;
  for (const data::ImagePtr& img : doc.images) {
    if (strategy == "spatial" && core::truth(img->parent)) continue;
    const auto group = img->group_text();
    if (!group || group->empty()) return;
  }
  if (!doc.images.empty()) {
    core::warn("--group-regex is not used: every image has a stored group");
  }
}

// An integer member of a JSON object, if it is one.
std::optional<std::int64_t> int_member(const core::Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// Chips of a tiled conversion are grouped by square blocks of the raster (convert's
// --group-block, or split's own --block with "spatial"): a raster not much larger than one
// block gives too few groups to fill val and test, so the warning names the block to shrink.
void warn_if_blocks_too_large(const data::TavrinDoc& doc, const data::SplitOptions& options,
                              const core::Json& manifest) {
  const core::Json* conv = nullptr;
  if (doc.info.is_object() && doc.info.contains("conversion")) conv = &doc.info["conversion"];
  if (conv == nullptr || !conv->is_object() || !conv->contains("options")) return;
  const core::Json& opts = (*conv)["options"];
  if (!opts.is_object() || !opts.contains("tile") || opts["tile"] != true) return;
  std::string fix;
  std::optional<std::int64_t> block;
  if (options.strategy == "spatial") {
    fix = "split again with a smaller --block";
    block = options.block;
  } else if (options.strategy == "group") {
    fix = "convert again with a smaller tavrin convert --group-block";
    block = int_member(opts, "group_block");
  }
  if (!block) return;
  const core::Json& counts = manifest["counts"];
  for (const char* name : {"val", "test"}) {
    if (!counts.contains(name) || counts[name]["images"] != 0) continue;
    if (std::string(name) == "val" && options.val_frac <= 0.0) continue;
    std::string text = "split '" + std::string(name) + "' has no images: the chips form only " +
                       core::repr(manifest["n_groups"]) + " group(s), one per " +
                       std::to_string(*block) + " px block of the raster; " + fix;
    // A block of about a third of the raster, in whole chip strides, gives some nine groups.
    const auto chip = int_member(opts, "chip"), overlap = int_member(opts, "overlap");
    const core::Json& size = conv->contains("raster_size") ? (*conv)["raster_size"] : core::Json();
    if (chip && overlap && *chip > *overlap && size.is_array() && size.size() == 2 &&
        size[0].is_number_integer() && size[1].is_number_integer()) {
      const std::int64_t stride = *chip - *overlap;
      const std::int64_t side = std::max(size[0].get<std::int64_t>(), size[1].get<std::int64_t>());
      const std::int64_t suggested = std::max<std::int64_t>(1, side / 3 / stride) * stride;
      if (suggested < *block) text += " (such as " + std::to_string(suggested) + ")";
    }
    core::warn(text);
  }
}

void setup_split(CLI::App& app, int& status) {
  auto args = std::make_shared<SplitArgs>();
  CLI::App* cmd = app.add_subcommand(
      "split", "Split a TavrinJSON document into train/val[/test] documents without leaking "
               "a group of related images across them");
  cmd->add_option("doc", args->doc, "TavrinJSON document to split")->required();
  cmd->add_option("out_dir", args->out_dir,
                  "Folder for train.tavrin.json, val.tavrin.json, test.tavrin.json and split.json")
      ->required();
  const RealRange share{.lo = 0.0, .hi = 1.0, .hi_open = true};
  cmd->add_option("--val", args->options.val_frac, "Target share of the val split, in [0, 1)")
      ->capture_default_str()
      ->check(real_in(share));
  cmd->add_option("--test", args->options.test_frac,
                  "Target share of the test split, in [0, 1); 0 makes no test split; "
                  "--val and --test together below 1")
      ->capture_default_str()
      ->check(real_in(share));
  std::vector<std::string> strategies(data::STRATEGIES.begin(), data::STRATEGIES.end());
  cmd->add_option("--strategy", args->options.strategy,
                  "Grouping: stored group or file-name key, raster block, or one group per image")
      ->capture_default_str()
      ->check(CLI::IsMember(strategies));
  cmd->add_option("--block", args->options.block,
                  "Block side in raster pixels of 'spatial', 1 or more")
      ->capture_default_str()
      ->check(whole_from(1));
  cmd->add_option("--seed", args->options.seed, "Seed of the tie-breaking generator, 0 or more")
      ->capture_default_str()
      ->check(whole_from(0));
  CLI::Option* regex = cmd->add_option(
      "--group-regex", args->regex,
      "Group pattern searched in each file name (Python re syntax); group 1, or the whole "
      "match, is the key");
  CLI::Option* val_groups = cmd->add_option(
      "--val-groups", args->val_groups, "Group keys that always go to val");

  cmd->callback([args, regex, val_groups, &status] {
    data::SplitOptions options = args->options;
    // Each share is below 1 by its own check, so only a --test given can tip the sum.
    if (!(options.val_frac + options.test_frac < 1.0)) {
      throw CLI::ValidationError(
          "--test", "must be below " + core::format_g(1.0 - options.val_frac, 15) + " with --val " +
                        core::format_g(options.val_frac, 15) + ", got " +
                        core::format_g(options.test_frac, 15));
    }
    if (regex->count() > 0) {
      // Compiled here, as the split compiles it only for images without a stored group.
      try {
        core::Regex{args->regex};
      } catch (const std::exception& e) {
        throw CLI::ValidationError("--group-regex", e.what());
      }
      options.regex = args->regex;
    }
    if (val_groups->count() > 0) options.val_groups = args->val_groups;
    try {
      const std::filesystem::path out_dir = args->out_dir;
      refuse_output_over_input({args->doc},
                               {out_dir / "train.tavrin.json", out_dir / "val.tavrin.json",
                                out_dir / "test.tavrin.json", out_dir / "split.json"});
      const data::TavrinDoc doc = load_doc(args->doc);
      check_categories(doc, args->doc);
      const core::FolderLock lock(out_dir);
      if (options.regex) warn_if_pattern_unused(doc, options.strategy);
      // What the split refuses lies in the document (its info, ids or records).
      std::optional<data::SplitResult> result;
      with_file_context(args->doc, [&] { result.emplace(data::split_doc(doc, options)); });
      const data::SplitResult& split = *result;
      warn_if_blocks_too_large(doc, options, split.manifest);
      const auto paths = data::write_split(args->out_dir, split);
      const core::Json& counts = split.manifest["counts"];
      for (const auto& [name, path] : paths) {
        std::cout << name << ": " << path.string();
        if (counts.contains(name)) {
          const core::Json& c = counts[name];
          std::cout << " (" << c["images"].get<std::int64_t>() << " images, "
                    << c["annotations"].get<std::int64_t>() << " annotations, "
                    << c["groups"].get<std::int64_t>() << " groups)";
        }
        std::cout << "\n";
      }
      status = 0;
    } catch (const std::exception& e) {
      status = report_error(e);
    }
  });
}

const VerbRegistrar registrar{"split", setup_split};

}  // namespace
}  // namespace quoril_tavrin::cli
