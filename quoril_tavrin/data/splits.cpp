/*
 * Divides an annotated image document into train, val and optionally test parts, keeping images
 * with the same group key together, then writes the parts and later checks files against what was
 * written. A key comes from the image id, its tile position, its stated group or its file name.
 * The splitter places whole groups, largest first, wherever the share of classes and images lags
 * furthest behind its target, and records every choice in a manifest. The writer adds a digest of
 * each document to that manifest, and the member check recomputes the digest to detect a folder
 * holding mixed runs.
 */
#include "quoril_tavrin/data/splits.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "quoril_tavrin/core/convert.hpp"
#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/pytext.hpp"
#include "quoril_tavrin/core/random.hpp"
#include "quoril_tavrin/core/regex.hpp"
#include "quoril_tavrin/core/sha256.hpp"
#include "quoril_tavrin/core/test_hooks.hpp"
#include "quoril_tavrin/core/warnings.hpp"

namespace quoril_tavrin::data {

namespace fs = std::filesystem;
using core::Json;

namespace {

// ---------------------------------------------------------------------------
// Group keys

const core::Regex& roboflow_re() {
  // The export service names an export of IMG_2307_JPG like "IMG_2307_JPG.rf.<hash>.jpg".
  static const core::Regex re("^(.*?)\\.rf\\.");
  return re;
}

// Matches the digit layout alone, without checking the calendar, so "2024-99-99" counts as a date
// too.
const core::Regex& date_re() {
  static const core::Regex re("\\d{4}-\\d{2}-\\d{2}");
  return re;
}

[[noreturn]] void throw_bad_strategy(std::string_view strategy) {
  std::string names;
  for (std::string_view s : STRATEGIES) {
    if (!names.empty()) names += ", ";
    names += core::str_repr(s);
  }
  throw core::ValueError("strategy must be one of (" + names + "), got " +
                         core::str_repr(strategy));
}

bool known_strategy(std::string_view strategy) {
  return std::find(STRATEGIES.begin(), STRATEGIES.end(), strategy) != STRATEGIES.end();
}

// Whether the key of `img` comes from its file name, so that the user pattern is needed.
bool needs_heuristic(const TavrinImage& img, std::string_view strategy) {
  // An unknown strategy answers false so that the pattern is not compiled first: the caller then
  // gets the strategy error from `detail::group_key_for_image`, not a pattern error. These tests
  // mirror the branches of that function, and the two must change together, or a needed pattern
  // would arrive there as null.
  if (!known_strategy(strategy) || strategy == "random") return false;
  if (strategy == "spatial" && core::truth(img.parent)) return false;
  const auto group = img.group_text();
  return !(group && !group->empty());
}

// Last component that is neither empty nor ".": "a/b/./" gives "b" and an empty path gives an
// empty view. Only '/' separates, and the result points into the caller's text.
std::string_view base_name(std::string_view path) {
  std::string_view last;
  std::size_t start = 0;
  // The bound includes path.size() so that a final empty component ends the loop normally: `find`
  // returns npos there and `start` moves past the end.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  return last;
}

// Drops the last extension: "a.tar.gz" becomes "a.tar". Names whose last dot is the first or last
// character, such as ".hidden" or "name.", come back whole, so a non-empty name never gives an
// empty key.
std::string_view stem(std::string_view base) {
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == base.size()) return base;
  return base.substr(0, dot);
}

// Compiles the call's user pattern at its first use, so that a pattern no image needs
// never fails the call.
class LazyPattern {
 public:
  explicit LazyPattern(const std::optional<std::string>& pattern) : pattern_(pattern) {}
  // Null for an absent or empty pattern, which leaves the built-in file name rules in charge. The
  // pointer refers into this object and must not outlive it.
  const core::Regex* get() {
    if (!pattern_ || pattern_->empty()) return nullptr;
    if (!compiled_) compiled_.emplace(*pattern_);
    return &*compiled_;
  }

 private:
  // A reference, not a copy: the options holding the pattern must outlive this object.
  const std::optional<std::string>& pattern_;
  std::optional<core::Regex> compiled_;
};

// ---------------------------------------------------------------------------
// Splitting

// Statistics of a list of images; category ids are held by their dense index (first
// occurrence over the whole document), per_class in the order ids are first met.
struct GroupStats {
  std::string key;
  // Borrowed from the document, which must stay alive and unmodified while the groups are in use.
  std::vector<const TavrinImage*> images;
  std::int64_t annotations = 0;
  // Pairs of dense category index and annotation count; a category the group lacks has no entry.
  std::vector<std::pair<std::size_t, std::int64_t>> per_class;
};

// What one split has received so far. These totals steer the next placement and end up as the
// manifest's counts.
struct Running {
  std::int64_t images = 0;
  std::int64_t annotations = 0;
  std::int64_t groups = 0;
  std::vector<std::int64_t> per_class;  // by dense category index
};

std::int64_t category_entry_id(const Json& c) {
  if (!c.is_object() || !c.contains("id")) core::throw_key_error("id");
  return core::to_int(c["id"]);
}

}  // namespace

// ---------------------------------------------------------------------------

namespace detail {

// Tries the user pattern, then the export prefix, then a date, then the bare stem; the first that
// yields a key wins. Without a user pattern, "s/IMG_1.rf.ab.jpg" gives "IMG_1" and
// "2024-05-01/a.png" gives "2024-05-01". A user pattern that does not match falls through to the
// built-in rules.
std::string heuristic_key(std::string_view file_name, const core::Regex* regex) {
  if (regex) {
    std::string slashed(file_name);
    // The user pattern sees the whole path with forward slashes, so one pattern serves both path
    // styles.
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    if (auto m = regex->search(slashed)) {
      // A group 1 that took no part in the match leaves no text of its own; the whole
      // match still names what the user's pattern recognised.
      if (regex->group_count() >= 1) {
        // A group 1 that matched empty text still counts: the key is then "", shared by all images
        // that end up with it.
        if (auto g = m->group(1)) return *g;
      }
      return m->group(0).value_or("");
    }
  }
  const std::string_view base = base_name(file_name);
  if (auto m = roboflow_re().match(base)) {
    std::string prefix = m->group(1).value_or("");
    // A name starting with ".rf." has nothing before the marker; an empty key would lump such
    // files together, so the later rules decide.
    if (!prefix.empty()) return prefix;
  }
  // Searches the full path, not just the base name, so a dated folder puts all its otherwise
  // unmatched files into one group.
  if (auto m = date_re().search(file_name)) return m->group(0).value_or("");
  return std::string(stem(base));
}

// Under "spatial", tiles of one source image whose origins fall in the same block share a key.
// With block 1000, x0 = 1500 and y0 = -200 give "<image>/blk_1_-1". Without a usable parent,
// "spatial" behaves like the remaining strategies: a stated group wins over the file name.
std::string group_key_for_image(const TavrinImage& img, std::string_view strategy,
                                std::int64_t block, const core::Regex* regex) {
  if (!known_strategy(strategy)) throw_bad_strategy(strategy);
  if (strategy == "random") return std::to_string(img.id);
  if (strategy == "spatial" && core::truth(img.parent)) {
    const Json& parent = img.parent;
    if (!parent.is_object()) {
      throw core::TypeError("image id " + std::to_string(img.id) + ": parent must be an object");
    }
    const std::int64_t x0 = parent.contains("x0") ? core::to_int(parent["x0"]) : 0;
    const std::int64_t y0 = parent.contains("y0") ? core::to_int(parent["y0"]) : 0;
    // Sizes below 1 become 1, which avoids dividing by zero and gives each distinct origin its own
    // block.
    const std::int64_t b = block > 1 ? block : 1;
    auto fdiv = [b](std::int64_t a) {
      std::int64_t q = a / b;
      // C++ division truncates toward zero, so -200 / 1000 is 0; stepping down gives -1. Otherwise
      // block 0 would span -999 to 999, nearly twice the size of the others.
      if (a % b != 0 && a < 0) --q;
      return q;
    };
    const std::string image = parent.contains("image") ? core::to_text(parent["image"]) : "";
    return image + "/blk_" + std::to_string(fdiv(x0)) + "_" + std::to_string(fdiv(y0));
  }
  if (auto group = img.group_text(); group && !group->empty()) return *group;
  return heuristic_key(img.file_name, regex);
}

// Sums, over the classes that occur and once more for images, the target share minus the share
// already held. With target 0.8, a class at 4 of 10 adds 0.4 and images at 5 of 20 add 0.55,
// giving 0.95. Shares rather than counts let a rare class weigh as much as a common one; an
// overfilled split can go negative.
double deficit(double target, const std::vector<std::int64_t>& running, std::int64_t running_images,
               const std::vector<std::int64_t>& total_per_class, std::int64_t total_images) {
  double d = 0.0;
  for (std::size_t i = 0; i < total_per_class.size(); ++i) {
    const std::int64_t tot = total_per_class[i];
    if (tot > 0) {
      const std::int64_t have = i < running.size() ? running[i] : 0;
      d += target - static_cast<double>(have) / static_cast<double>(tot);
    }
  }
  if (total_images > 0) {
    d += target - static_cast<double>(running_images) / static_cast<double>(total_images);
  }
  return d;
}

// Id of the first category with this name, or -1 when none has it. Entries without a name are
// skipped, but a matching entry without an id throws.
std::int64_t cid(const TavrinDoc& doc, std::string_view name) {
  for (const auto& c : doc.categories) {
    if (!c->is_object() || !c->contains("name")) continue;
    if (core::to_text((*c)["name"]) == name) return category_entry_id(*c);
  }
  return -1;
}

}  // namespace detail

// Key of a single image; the pattern is compiled anew on each call that needs it, whereas
// `split_doc` shares one compiled pattern across its images.
std::string group_key_for_image(const TavrinImage& img, std::string_view strategy,
                                const GroupKeyOptions& options) {
  LazyPattern pattern(options.regex);
  const core::Regex* re = needs_heuristic(img, strategy) ? pattern.get() : nullptr;
  return detail::group_key_for_image(img, strategy, options.block, re);
}

void check_fractions(double val_frac, double test_frac) {
  const double vf = val_frac, tf = test_frac;
  // Stated as the accepted range and then negated, so NaN, which fails every comparison, is
  // refused too. The sum must stay below 1 to leave train a share: 0.5 and 0.5 throw.
  if (!(0.0 <= vf && vf < 1.0 && 0.0 <= tf && tf < 1.0 && vf + tf < 1.0)) {
    throw core::ValueError("invalid fractions val=" + core::float_repr(vf) +
                           " test=" + core::float_repr(tf));
  }
}

// Collects groups, counts classes, places each group greedily, then builds the documents and the
// manifest. Random draws happen in a fixed order, one shuffle and then a choice for each group
// that is not forced; adding, removing or moving a draw changes the result for an existing seed.
SplitResult split_doc(const TavrinDoc& doc, const SplitOptions& o) {
  const double vf = o.val_frac, tf = o.test_frac;
  check_fractions(vf, tf);
  std::vector<std::string> names = {"train", "val"};
  if (tf > 0.0) names.emplace_back("test");
  const std::size_t S = names.size();
  // Parallel to `names`: index 0 is train, 1 is val, 2 is test. Fractions 0.2 and 0.1 give 0.7,
  // 0.2, 0.1; with two splits the third entry goes unread.
  const std::array<double, 3> target = {(1.0 - vf) - tf, vf, tf};

  core::Generator rng = core::default_rng(o.seed);
  std::unordered_set<std::string> forced_val;
  if (o.val_groups) forced_val.insert(o.val_groups->begin(), o.val_groups->end());

  // Groups, keyed in the document order of their first images.
  const auto by_image = doc.anns_by_image();
  LazyPattern pattern(o.regex);
  std::vector<GroupStats> groups;
  std::unordered_map<std::string, std::size_t> group_of_key;
  std::unordered_set<std::int64_t> seen_ids;
  for (const auto& img : doc.images) {
    // subset() selects by id, so two images sharing an id in different groups would put
    // that id (and both images) into two splits: a leak, refused outright.
    if (!seen_ids.insert(img->id).second) {
      throw core::ValueError("duplicate image id " + std::to_string(img->id));
    }
    const core::Regex* re = needs_heuristic(*img, o.strategy) ? pattern.get() : nullptr;
    std::string key = detail::group_key_for_image(*img, o.strategy, o.block, re);
    // The map takes a copy of `key`, which is why the original can still be moved into the new
    // group on the next line.
    auto [it, fresh] = group_of_key.try_emplace(key, groups.size());
    if (fresh) groups.push_back(GroupStats{.key = std::move(key)});
    groups[it->second].images.push_back(img.get());
  }

  // Whole-document statistics fix the dense category index (order of first occurrence).
  std::unordered_map<std::int64_t, std::size_t> dense_of;
  std::vector<std::int64_t> total_per_class;
  for (const auto& img : doc.images) {
    // Walking images rather than annotations leaves out annotations that refer to an image absent
    // from the document, keeping these totals consistent with the per-group ones.
    const auto* anns = by_image.find(img->id);
    if (!anns) continue;
    for (const auto& a : *anns) {
      auto [it, fresh] = dense_of.try_emplace(a->category_id, total_per_class.size());
      if (fresh) total_per_class.push_back(0);
      ++total_per_class[it->second];
    }
  }
  const auto total_images = static_cast<std::int64_t>(doc.images.size());
  const std::size_t C = total_per_class.size();

  // Scratch table from dense category index to position in the current group's `per_class`, -1
  // meaning not yet met. One table serves all groups, so it must be all -1 again before the next
  // group starts.
  std::vector<std::ptrdiff_t> slot(C, -1);
  for (GroupStats& g : groups) {
    for (const TavrinImage* img : g.images) {
      const auto* anns = by_image.find(img->id);
      if (!anns) continue;
      for (const auto& a : *anns) {
        const std::size_t d = dense_of.at(a->category_id);
        if (slot[d] < 0) {
          slot[d] = static_cast<std::ptrdiff_t>(g.per_class.size());
          g.per_class.emplace_back(d, 0);
        }
        ++g.per_class[static_cast<std::size_t>(slot[d])].second;
        ++g.annotations;
      }
    }
    // Resets just the entries this group touched, so the cost follows the group's own classes and
    // not the full category count.
    for (const auto& [d, n] : g.per_class) slot[d] = -1;
  }

  // Visiting order: shuffled, then largest first (stable, so equal groups keep the shuffle).
  std::vector<std::size_t> order(groups.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  rng.shuffle(order);
  // Large groups go first while there is room to balance them; small ones then fill the remaining
  // gaps. Annotation count decides, and image count separates groups with equal annotations,
  // including those with none.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const GroupStats& ga = groups[a];
    const GroupStats& gb = groups[b];
    if (ga.annotations != gb.annotations) return ga.annotations > gb.annotations;
    return ga.images.size() > gb.images.size();
  });

  std::vector<Running> cur(S);
  for (Running& r : cur) r.per_class.assign(C, 0);
  std::vector<std::size_t> assignment(groups.size(), 0);
  std::vector<double> deficits(S);
  std::vector<std::int64_t> tied;
  tied.reserve(S);
  for (std::size_t gi : order) {
    const GroupStats& g = groups[gi];
    // Index 1 is val. A forced group skips the scoring and the random choice but is still added to
    // the running totals, so later placements take it into account.
    std::size_t chosen = 1;
    if (!forced_val.count(g.key)) {
      for (std::size_t s = 0; s < S; ++s) {
        // With val 0.2, no test and two classes, train starts at 2.4 and val at 0.6. Once train
        // holds three quarters of everything it drops to 0.15, and val takes the next group.
        deficits[s] = detail::deficit(target[s], cur[s].per_class, cur[s].images, total_per_class,
                                      total_images);
      }
      const double best = *std::max_element(deficits.begin(), deficits.end());
      tied.clear();
      for (std::size_t s = 0; s < S; ++s) {
        // Rounding can separate sums that are equal on paper, so near-equal deficits count as tied
        // and the generator picks among them. The maximum itself always qualifies, so the list is
        // not empty.
        if (std::fabs(deficits[s] - best) <= 1e-12) tied.push_back(static_cast<std::int64_t>(s));
      }
      chosen = static_cast<std::size_t>(rng.choice(tied));
    }
    assignment[gi] = chosen;
    Running& r = cur[chosen];
    r.images += static_cast<std::int64_t>(g.images.size());
    r.annotations += g.annotations;
    r.groups += 1;
    // Must happen before the next group is scored, since the deficits are read from these totals.
    for (const auto& [d, n] : g.per_class) r.per_class[d] += n;
  }

  // Documents: image ids in group order, then each group's images in list order.
  std::vector<TavrinDoc> docs;
  docs.reserve(S);
  for (std::size_t s = 0; s < S; ++s) {
    std::vector<std::int64_t> ids;
    ids.reserve(static_cast<std::size_t>(cur[s].images));
    for (std::size_t gi = 0; gi < groups.size(); ++gi) {
      if (assignment[gi] != s) continue;
      for (const TavrinImage* img : groups[gi].images) ids.push_back(img->id);
    }
    TavrinDoc sub = doc.subset(ids);
    // Checked before the split name is stored, because indexing a non-object by key would fail
    // with a less helpful error.
    if (!sub.info.is_object()) throw core::TypeError("info must be an object");
    sub.info["split"] = names[s];
    docs.push_back(std::move(sub));
  }

  // Counts, by the document's category list.
  Json counts = Json::object();
  for (std::size_t s = 0; s < S; ++s) {
    Json per_class = Json::object();
    // Follows the category list, so a category without annotations is reported as 0, while
    // annotations with an unlisted category id influence the balance but do not appear here.
    for (const auto& c : doc.categories) {
      const std::int64_t id = category_entry_id(*c);
      auto it = dense_of.find(id);
      const std::int64_t n = it == dense_of.end() ? 0 : cur[s].per_class[it->second];
      per_class[doc.category_name(id)] = n;
    }
    Json rec = Json::object();
    rec["images"] = cur[s].images;
    rec["annotations"] = cur[s].annotations;
    rec["groups"] = cur[s].groups;
    rec["per_class"] = std::move(per_class);
    counts[names[s]] = std::move(rec);
  }

  std::vector<std::string> warnings;
  for (std::size_t s = 0; s < S; ++s) {
    // A split this small is reported, not refused; the text goes both to the warning channel and
    // into the manifest.
    if (cur[s].groups < 3) {
      warnings.push_back("split " + core::str_repr(names[s]) + " has only " +
                         std::to_string(cur[s].groups) + " group(s)");
    }
  }
  for (const auto& [name, count] : counts.at("val").at("per_class").items()) {
    if (count.get<std::int64_t>() != 0) continue;
    auto it = dense_of.find(detail::cid(doc, name));
    // Only classes that do occur in the document are reported: one with no annotations anywhere
    // could not have reached val.
    if (it != dense_of.end() && total_per_class[it->second] > 0) {
      warnings.push_back("class " + core::str_repr(name) + " has 0 instances in val");
    }
  }
  for (const auto& w : warnings) core::warn("split_doc: " + w);

  // Group keys sorted by code point (byte order of UTF-8). The object is filled through
  // its vector so that 100,000s of unique keys are not each searched for on insert.
  std::vector<std::size_t> by_key(groups.size());
  std::iota(by_key.begin(), by_key.end(), std::size_t{0});
  std::sort(by_key.begin(), by_key.end(),
            [&](std::size_t a, std::size_t b) { return groups[a].key < groups[b].key; });
  Json group_map = Json::object();
  auto& group_obj = group_map.get_ref<Json::object_t&>();
  group_obj.reserve(groups.size());
  // Appending bypasses the object's duplicate check; that holds because `group_of_key` created
  // exactly one group per key.
  for (std::size_t gi : by_key) group_obj.emplace_back(groups[gi].key, Json(names[assignment[gi]]));

  Json manifest = Json::object();
  manifest["strategy"] = o.strategy;
  manifest["seed"] = o.seed;
  manifest["val_frac"] = vf;
  manifest["test_frac"] = tf;
  manifest["block"] = o.block;
  manifest["regex"] = o.regex ? Json(*o.regex) : Json(nullptr);
  manifest["n_groups"] = static_cast<std::int64_t>(groups.size());
  manifest["groups"] = std::move(group_map);
  manifest["counts"] = std::move(counts);
  manifest["warnings"] = warnings;

  // The documents were built in the order of `names`, so positions 0, 1 and 2 are train, val and
  // test; the last exists only for a positive test fraction.
  SplitResult out{.train = std::move(docs[0]), .val = std::move(docs[1]), .test = std::nullopt,
                  .manifest = std::move(manifest)};
  if (S == 3) out.test = std::move(docs[2]);
  return out;
}

// Returns the written paths in the order train, val, test if given, manifest. A failure while
// staging throws before any commit has begun.
core::OrderedMap<std::string, fs::path> write_split(const fs::path& out_dir,
                                                    const TavrinDoc& train_doc,
                                                    const TavrinDoc& val_doc,
                                                    const TavrinDoc* test_doc,
                                                    const Json& manifest) {
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) throw core::OSError(out_dir.string() + ": " + ec.message());

  // The whole set is staged first, each file on its own so that its rename is a step of its
  // own. The manifest, naming every document by its digest, goes in before the documents:
  // from then until the last document is in, the folder holds a document that the manifest
  // does not name, and readers that check refuse it rather than take parts of two splits.
  core::OrderedMap<std::string, fs::path> paths;
  std::vector<std::pair<std::string, std::unique_ptr<core::StagedFiles>>> docs;
  Json digests = Json::object();
  const std::pair<const char*, const TavrinDoc*> parts[] = {
      {"train", &train_doc}, {"val", &val_doc}, {"test", test_doc}};
  for (const auto& [name, d] : parts) {
    if (!d) continue;
    const fs::path path = out_dir / (std::string(name) + ".tavrin.json");
    const std::string text = d->dumps();
    // Hashes the same string that is handed to the staged file, and keys it by bare file name, so
    // the folder can be moved without invalidating the manifest.
    digests[path.filename().string()] = core::sha256_hex(text);
    docs.emplace_back(name, std::make_unique<core::StagedFiles>());
    docs.back().second->write(path, text);
    paths.set(name, path);
    core::kill_point("split:staged-" + std::string(name));
  }
  const fs::path manifest_path = out_dir / "split.json";
  // Works on a copy: the caller's manifest does not gain the digests, and any it already carried
  // are replaced.
  Json written = manifest;
  written[MANIFEST_SHA256] = std::move(digests);
  core::StagedFiles manifest_file;
  manifest_file.write(manifest_path, core::dump_json(written, 2));

  // Must precede the document commits. A stop after this point leaves a new manifest beside an old
  // or absent document, which `check_split_member` can tell by digest; the reverse order would
  // pair new documents with the old manifest.
  manifest_file.commit();
  core::kill_point("split:renamed-manifest");
  for (auto& [name, staged] : docs) {
    staged->commit();
    core::kill_point("split:renamed-" + name);
  }
  if (!test_doc) {
    // A test file of an earlier run would read as this split's test set (the manifest,
    // which does not list it, already makes readers refuse it).
    const fs::path stale = out_dir / "test.tavrin.json";
    // Does not follow links, so a link of this name is itself removed, even if dangling, and its
    // target is left alone. A directory of this name is kept.
    const auto st = fs::symlink_status(stale, ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st)) {
      fs::remove(stale, ec);
      if (ec) throw core::OSError(stale.string() + ": " + ec.message());
    }
  }
  paths.set("manifest", manifest_path);
  return paths;
}

core::OrderedMap<std::string, fs::path> write_split(const fs::path& out_dir,
                                                    const SplitResult& split) {
  return write_split(out_dir, split.train, split.val, split.test ? &*split.test : nullptr,
                     split.manifest);
}

// Throws if a split document disagrees with the manifest in its folder. Returns without a verdict
// when the path cannot be resolved, the real file has another name, there is no manifest, or the
// manifest carries no digests.
void check_split_member(const fs::path& path) {
  std::error_code ec;
  // Resolving links first means a link with some other name is still checked under the real file's
  // name and against the real file's folder.
  const fs::path real = fs::canonical(path, ec);
  if (ec) return;
  const std::string name = real.filename().string();
  if (name != "train.tavrin.json" && name != "val.tavrin.json" && name != "test.tavrin.json") {
    return;
  }
  // The manifest as the caller would name it: beside the path given, unless a link led
  // elsewhere.
  fs::path manifest_path = real.parent_path() / "split.json";
  const fs::path beside = path.parent_path() / "split.json";
  // A bare file name has an empty parent path, which names no directory, so "." stands in for the
  // comparison.
  if (fs::equivalent(beside.parent_path().empty() ? fs::path(".") : beside.parent_path(),
                     real.parent_path(), ec)) {
    manifest_path = beside;
  }
  // Looks at the entry itself without following it, so a dangling manifest link counts as present
  // and goes on to loading instead of passing as no manifest.
  if (!fs::exists(fs::symlink_status(manifest_path, ec))) return;
  const std::string shown = manifest_path.string();
  const Json manifest = core::load_json_file(manifest_path);
  if (!manifest.is_object()) throw core::ValueError(shown + ": a split manifest must be an object");
  const auto digests = manifest.find(MANIFEST_SHA256);
  if (digests == manifest.end()) return;
  if (!digests->is_object()) {
    throw core::ValueError(shown + ": \"" + MANIFEST_SHA256 + "\" must be an object");
  }
  const auto want = digests->find(name);
  // A document the manifest does not list is refused like one with a wrong digest, which covers a
  // test file left from an earlier run. The file is hashed last, after the cheaper tests have
  // passed.
  if (want == digests->end() || !want->is_string() ||
      want->get<std::string>() != core::sha256_file(real)) {
    throw core::ValueError(path.string() + " does not match its split manifest " + shown +
                           ": the folder holds parts of two splits (a run stopped midway, or "
                           "two runs at once); split again");
  }
}

}  // namespace quoril_tavrin::data
