/*
 * Turns a document's images and annotations into framed, optionally flipped samples with targets,
 * and hands them out in batches. Settings are checked while they are parsed, and the document
 * while the dataset is built, so later steps index without repeating those checks. After
 * construction the dataset is only read through const methods, which lets several loader threads
 * share it. Workers claim positions in the visiting order, load them without holding the lock and
 * park each result in the slot of its position. The consumer empties the slots in order, and each
 * batch it takes opens room for further loading.
 */
#include "quoril_tavrin/data/dataset.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <opencv2/core.hpp>

#include "quoril_tavrin/config.hpp"
#include "quoril_tavrin/core/convert.hpp"
#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/pytext.hpp"
#include "quoril_tavrin/core/random.hpp"
#include "quoril_tavrin/data/tiling.hpp"
#include "quoril_tavrin/data/viz.hpp"

namespace quoril_tavrin::data {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Names the missing key in a KeyError; the required sections and settings are looked up this way,
// while optional ones use `value` with a default.
const Json& at(const Json& section, const char* key) {
  const auto it = section.find(key);
  if (it == section.end()) core::throw_key_error(key);
  return *it;
}

// `started` counts the threads already running, so the one that failed is reported as the next:
// with 2 running of 8 wanted, the message says thread 3 of 8.
[[noreturn]] void throw_thread_error(std::size_t started, int wanted, const std::system_error& e) {
  throw core::OSError("cannot start data-loading thread " + std::to_string(started + 1) + " of " +
                      std::to_string(wanted) + ": " + e.code().message());
}

std::string size_text(std::int64_t w, std::int64_t h) {
  return std::to_string(w) + "x" + std::to_string(h);
}

// Mirrors the image and its lines in place: x -> w - x (and y -> h - y) in continuous
// pixels, so that a line on a pixel's left edge lands on the mirrored pixel's right edge.
// Vertex order is kept, so an annotated direction keeps its meaning.
void flip_sample(ByteImage& image, std::vector<LineInst>& lines, Affine& m_src, bool horizontal) {
  const auto h = image.shape()[0], w = image.shape()[1];
  // The matrix wraps the image's own buffer without copying, so the flip writes straight into
  // `image`. The source is cloned because input and output would otherwise share memory.
  cv::Mat view(static_cast<int>(h), static_cast<int>(w), CV_8UC3, image.data());
  cv::flip(view.clone(), view, horizontal ? 1 : 0);
  const int axis = horizontal ? 0 : 1;
  const double extent = static_cast<double>(horizontal ? w : h);
  for (LineInst& ln : lines) ln.points.col(axis) = (extent - ln.points.col(axis).array()).matrix();
  // `f` maps a flipped pixel back to its position before the flip. With a width of 100, x = 30
  // becomes 70, and 100 - 70 gives 30 again. It is multiplied on the right because a later flip
  // has to be undone first on the way back to image pixels.
  Affine f = Affine::Identity();
  f(axis, axis) = -1.0;
  f(axis, 2) = extent;
  m_src = m_src * f;
}

// The document's category table must say what the label space says: a category of another
// name under the same id would train one class under the other's name.
void check_categories(const TavrinDoc& doc, const std::string& doc_name, const LabelSpace& labelspace) {
  const std::string space =
      labelspace.name().empty() ? "the label space" : "label space " + core::str_repr(labelspace.name());
  for (const CategoryPtr& cat : doc.categories) {
    // Entries without an id cannot be compared with the label space and are passed over.
    if (!cat || !cat->is_object() || !cat->contains("id")) continue;
    std::int64_t id = 0;
    try {
      id = core::to_int(cat->at("id"));
    } catch (const std::exception&) {
      throw core::ValueError(doc_name + ": category id " + core::repr(cat->at("id")) + " is not an integer");
    }
    const std::string name = cat->contains("name") ? core::to_text(cat->at("name")) : std::string();
    // Ids start at 1 and run up to the number of classes; this check has to precede the `spec(id)`
    // lookup below.
    if (id < 1 || id > labelspace.num_classes()) {
      throw core::ValueError(doc_name + ": category " + std::to_string(id) + " (" + core::str_repr(name) +
                             ") is not in " + space);
    }
    const std::string& expected = labelspace.spec(id).name;
    // The name is resolved rather than compared as text, so another name that the label space
    // resolves to the same id is accepted. An entry without a name is checked by its id alone.
    if (cat->contains("name") && labelspace.resolve(name) != id) {
      throw core::ValueError(doc_name + ": category " + std::to_string(id) + " is " +
                             core::str_repr(name) + " in the document but " +
                             core::str_repr(expected) + " in " + space);
    }
  }
}

}  // namespace

DatasetOptions DatasetOptions::from_cfg(const Json& cfg, bool augment) {
  const Json& data = at(cfg, "data");
  const Json& model = at(cfg, "model");
  DatasetOptions o;
  const Json& mode = at(data, "mode");
  // A mode that is not a string becomes empty text and fails the check below, where the message
  // still shows the configured value.
  o.mode = mode.is_string() ? mode.get<std::string>() : std::string();
  if (o.mode != "whole" && o.mode != "tiled") {
    throw core::ValueError("data.mode must be 'whole' or 'tiled', got " + core::repr(mode));
  }
  auto positive = [](const Json& v, const char* key) {
    const std::int64_t n = config::integer_setting(v, key);
    if (n < 1) throw core::ValueError(std::string(key) + " must be at least 1, got " + std::to_string(n));
    return n;
  };
  const Json& whole = at(data, "whole");
  const Json& size = at(whole, "size");
  if (!size.is_array() || size.size() != 2) {
    throw core::ValueError("data.whole.size must be [H, W], got " + size.dump());
  }
  o.size_hw = {positive(size[0], "data.whole.size"), positive(size[1], "data.whole.size")};
  o.pad_value = static_cast<int>(config::integer_setting(whole.value("pad_value", Json(114)),
                                                         "data.whole.pad_value"));
  if (o.pad_value < 0 || o.pad_value > 255) {
    throw core::ValueError("data.whole.pad_value must be in 0..255, got " + std::to_string(o.pad_value));
  }
  o.chip = positive(at(at(data, "tiled"), "chip"), "data.tiled.chip");
  o.target.heatmap_stride = positive(at(data, "heatmap_stride"), "data.heatmap_stride");
  o.target.resample_all_to_pmax = config::bool_setting(
      data.value("resample_all_to_pmax", Json(false)), "data.resample_all_to_pmax");
  o.target.heatmap_sigma = config::number_setting(model.value("heatmap_sigma", Json(2.0)),
                                                  "model.heatmap_sigma");
  const std::string name = core::to_text(model.value("name", Json("tavrin_detr")));
  // Both conditions are needed: the flag has no effect for a model of another name.
  o.target.with_heatmap = name == "tavrin_detr" && core::truth(model.value("aux_heatmap", Json(false)));
  // Without augmentation both flips keep their default of false, and `get` then creates no random
  // generator at all.
  if (augment) {
    const Json train = cfg.value("train", Json::object());
    o.hflip = config::bool_setting(train.value("hflip", Json(true)), "train.hflip");
    o.vflip = config::bool_setting(train.value("vflip", Json(true)), "train.vflip");
    o.seed = config::integer_setting(train.value("seed", Json(0)), "train.seed");
  }
  return o;
}

LineDataset::LineDataset(const TavrinDoc& doc, std::string doc_name, LabelSpace labelspace,
                         fs::path image_root, DatasetOptions options)
    : doc_name_(std::move(doc_name)),
      labelspace_(std::move(labelspace)),
      image_root_(std::move(image_root)),
      options_(std::move(options)) {
  if (doc.images.empty()) throw core::ValueError(doc_name_ + ": no images");
  check_categories(doc, doc_name_, labelspace_);
  std::unordered_map<std::int64_t, std::size_t> index;
  for (const ImagePtr& image : doc.images) {
    // Maps an image id to its position in `items_`. `items_` and `images_` are filled together, so
    // one index addresses the same image in both.
    index.emplace(image->id, items_.size());
    items_.push_back({image, {}});
    images_.push_back(image);
  }
  for (const AnnotationPtr& ann : doc.annotations) {
    const auto it = index.find(ann->image_id);
    if (it == index.end()) {
      throw core::ValueError(doc_name_ + ": annotation " + std::to_string(ann->id) +
                             " lies on unknown image " + std::to_string(ann->image_id));
    }
    // Checked for each annotation as well, because a valid category table does not stop an
    // annotation from carrying an id that the table lacks.
    if (ann->category_id < 1 || ann->category_id > labelspace_.num_classes()) {
      throw core::ValueError(doc_name_ + ": annotation " + std::to_string(ann->id) +
                             " has category " + std::to_string(ann->category_id) +
                             ", which the label space does not know");
    }
    items_[it->second].annotations.push_back(ann);
  }
  if (options_.mode == "tiled") {
    std::int64_t largest = 0;
    std::optional<std::int64_t> first_too_large;
    // The scan goes on after the first oversized image so that `largest` covers the whole document
    // and the suggested chip fits every image, not just the one reported.
    for (std::int64_t i = 0; i < size(); ++i) {
      const TavrinImage& im = *images_[static_cast<std::size_t>(i)];
      largest = std::max({largest, im.width, im.height});
      if (!first_too_large && (im.width > options_.chip || im.height > options_.chip)) first_too_large = i;
    }
    if (first_too_large) {
      // Images that are chips already (tavrin convert --tile) want a chip that holds them all;
      // a side of a multiple of 32 suits every stride of the models.
      const TavrinImage& im = *images_[static_cast<std::size_t>(*first_too_large)];
      // Rounds up to the next multiple of 32: for 600, (600 + 31) / 32 is 19 in integer division,
      // giving 608; 608 itself stays 608.
      const std::int64_t fit = (largest + 31) / 32 * 32;
      const std::string chip = std::to_string(options_.chip);
      throw core::ValueError(image_path(*first_too_large).string() + ": image " +
                             size_text(im.width, im.height) + " is larger than the " + chip +
                             " px training chip (data.tiled.chip); train with a chip that holds "
                             "every image (--set data.tiled.chip=" + std::to_string(fit) +
                             "), cut the images into chips of at most " + chip +
                             " px (tavrin convert --tile --chip " + chip +
                             ") or train with data.mode \"whole\"");
    }
  }
  // Fail on bad settings now rather than in the first worker.
  if (options_.mode == "whole") Letterbox(options_.size_hw, options_.pad_value);
}

fs::path LineDataset::image_path(std::int64_t index) const {
  // `at` throws for an index outside the document; a negative one turns into a huge unsigned value
  // and is rejected too.
  return image_root_ / images_.at(static_cast<std::size_t>(index))->file_name;
}

namespace {

ByteImage read_checked(const fs::path& path, const TavrinImage& im) {
  std::optional<ByteImage> rgb = read_rgb(path);
  if (!rgb) throw core::FileNotFoundError("cannot read image " + path.string());
  const auto h = rgb->shape()[0], w = rgb->shape()[1];
  // Annotations are in pixels of the size the document states, so an image of another size would
  // put its lines in the wrong place.
  if (w != im.width || h != im.height) {
    throw core::ValueError(path.string() + ": image is " + size_text(w, h) +
                           " but the document says " + size_text(im.width, im.height));
  }
  return std::move(*rgb);
}

}  // namespace

// Threads draw indices from a shared atomic counter, so each image is decoded once and a slow one
// does not hold up the rest. Each error goes into its image's own slot, which needs no lock, and
// the slots are read only after the joins. Scanning them in order makes the reported error
// independent of thread timing.
void LineDataset::check_images(int workers) const {
  const std::int64_t n = size();
  std::vector<std::exception_ptr> errors(static_cast<std::size_t>(n));
  std::atomic<std::int64_t> next{0};
  auto run = [&] {
    for (std::int64_t i = next++; i < n; i = next++) {
      try {
        read_checked(image_path(i), *images_[static_cast<std::size_t>(i)]);
      } catch (...) {
        errors[static_cast<std::size_t>(i)] = std::current_exception();
      }
    }
  };
  std::vector<std::thread> pool;
  try {
    for (int t = 0; t < workers; ++t) pool.emplace_back(run);
  } catch (const std::system_error& e) {
    // The threads that did start stop after their current image and are joined: a
    // joinable thread left behind would end the program.
    next = n;
    for (std::thread& t : pool) t.join();
    throw_thread_error(pool.size(), workers, e);
  }
  // With no workers the pool is empty and the same loop runs here; the join below then has nothing
  // to do.
  if (workers <= 0) run();
  for (std::thread& t : pool) t.join();
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

FrameSample LineDataset::get(std::int64_t index, std::int64_t epoch) const {
  const Item& item = items_.at(static_cast<std::size_t>(index));
  const TavrinImage& im = *item.image;
  auto image = std::make_shared<ByteImage>(read_checked(image_path(index), im));

  FrameSample out;
  out.image_id = im.id;
  std::vector<LineInst> lines;
  for (const AnnotationPtr& ann : item.annotations) {
    lines.push_back(LineInst{.points = ann->points,
                             .category_id = ann->category_id,
                             .iscrowd = ann->iscrowd != 0,
                             .cut_ends = ann->cut_ends});
  }
  // Copied before any flip or framing, so `gt` stays in the image's own pixels while `lines`
  // follows the model frame.
  out.gt = lines;

  Affine m_src = Affine::Identity();
  if (options_.hflip || options_.vflip) {
    // Seeding with (seed, epoch, index) makes the flips independent of which thread loads the
    // sample and in what order, while they can still differ between epochs.
    core::Generator rng = core::default_rng({options_.seed, epoch, index});
    // Both numbers are drawn even if just one flip is enabled, so switching the horizontal flip on
    // or off does not change the vertical outcome.
    const bool h = rng.random() < 0.5;
    const bool v = rng.random() < 0.5;
    if (options_.hflip && h) flip_sample(*image, lines, m_src, true);
    if (options_.vflip && v) flip_sample(*image, lines, m_src, false);
  }

  if (options_.mode == "whole") {
    Sample sample{.image = image, .lines = std::move(lines), .M_src = m_src};
    Sample boxed = Letterbox(options_.size_hw, options_.pad_value)(sample);
    out.image = std::move(boxed.image);
    out.to_image_px = boxed.M_src;
    lines = std::move(boxed.lines);
  } else {
    // The image at the top-left of the chip, padded right and below as the tiled predictor
    // reads a chip that reaches past the image.
    out.image = std::make_shared<const ByteImage>(
        extract_chip(*image, 0, 0, options_.chip, options_.chip, options_.pad_value));
    // Padding goes only to the right and below, so the origin stays at the top-left and the flips
    // alone make up the transform.
    out.to_image_px = m_src;
  }
  // The image shape is (H, W, channels) while the frame is stored as (W, H), hence the swapped
  // indices.
  out.frame_wh = {static_cast<double>(out.image->shape()[1]),
                  static_cast<double>(out.image->shape()[0])};
  // The target is built from the lines after flipping and framing, so they match the pixels of
  // `out.image`.
  out.target = build_target(lines, labelspace_, out.frame_wh, options_.target);
  return out;
}

std::vector<std::int64_t> epoch_order(std::int64_t n, std::int64_t seed, std::int64_t epoch,
                                      bool shuffle) {
  std::vector<std::int64_t> order(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
  for (std::int64_t i = 0; i < n; ++i) order[static_cast<std::size_t>(i)] = i;
  // The order depends only on n, seed and epoch, so a resumed epoch can rebuild it and skip the
  // batches already done.
  if (shuffle) core::default_rng({seed, epoch}).shuffle(order);
  return order;
}

// ---------------------------------------------------------------------------
// Loader

BatchLoader::BatchLoader(const LineDataset& dataset, std::vector<std::int64_t> order,
                         std::int64_t batch_size, std::int64_t epoch,
                         const LoaderOptions& options, std::int64_t first_batch)
    : dataset_(dataset),
      order_(std::move(order)),
      batch_size_(batch_size),
      epoch_(epoch),
      prefetch_(std::max(1, options.prefetch)) {
  if (batch_size < 1) {
    throw core::ValueError("batch_size must be at least 1, got " + std::to_string(batch_size));
  }
  const auto n = static_cast<std::int64_t>(order_.size());
  // Rounds up so that a short last batch counts: 10 samples in batches of 4 make 3 batches, the
  // last holding 2.
  num_batches_ = (n + batch_size - 1) / batch_size;
  // Clamping lets a `first_batch` past the end give a loader with nothing left. Otherwise workers
  // start at the first sample of that batch: batch 2 of size 4 begins at position 8.
  next_batch_ = std::clamp<std::int64_t>(first_batch, 0, num_batches_);
  next_position_ = std::min(n, next_batch_ * batch_size);
  // Sized once before any thread starts and never resized, so a position always refers to the same
  // slot.
  slots_.resize(order_.size());
  errors_.resize(order_.size());
  try {
    for (int t = 0; t < options.workers; ++t) workers_.emplace_back([this] { work(); });
  } catch (const std::system_error& e) {
    // A constructor that throws does not run its own destructor, so the threads already started
    // must be stopped and joined here.
    stop_workers();
    throw_thread_error(workers_.size(), options.workers, e);
  }
}

BatchLoader::~BatchLoader() { stop_workers(); }

void BatchLoader::stop_workers() {
  {
    // Setting the flag under the mutex keeps a worker from missing the wake-up between testing its
    // condition and going to sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  room_.notify_all();
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
}

FrameSample BatchLoader::load(std::int64_t position) const {
  return dataset_.get(order_[static_cast<std::size_t>(position)], epoch_);
}

// The lock is held except while a sample loads, so claiming positions and storing results are
// serialised but decoding runs in parallel.
void BatchLoader::work() {
  const auto n = static_cast<std::int64_t>(order_.size());
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    // Stay within `prefetch` batches after the one the consumer waits for.
    room_.wait(lock, [&] {
      // The bound is exclusive and includes the batch due next: with `next_batch_` 3, `prefetch_`
      // 2 and batches of 4, positions below 20 may be taken. `prefetch_` is at least 1, otherwise
      // the batch the consumer waits for could never be loaded.
      return stopping_ || next_position_ >= n ||
             next_position_ < (next_batch_ + prefetch_) * batch_size_;
    });
    if (stopping_ || next_position_ >= n) return;
    const std::int64_t position = next_position_++;
    lock.unlock();
    std::optional<FrameSample> sample;
    std::exception_ptr error;
    // An exception leaving a thread function would end the program, so it is stored for `next` to
    // rethrow on the consumer's thread.
    try {
      sample = load(position);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    slots_[static_cast<std::size_t>(position)] = std::move(sample);
    errors_[static_cast<std::size_t>(position)] = error;
    ready_.notify_all();
  }
}

std::optional<std::vector<FrameSample>> BatchLoader::next() {
  if (next_batch_ >= num_batches_) return std::nullopt;
  const auto n = static_cast<std::int64_t>(order_.size());
  const std::int64_t begin = next_batch_ * batch_size_;
  const std::int64_t end = std::min(n, begin + batch_size_);
  std::vector<FrameSample> batch;
  batch.reserve(static_cast<std::size_t>(end - begin));
  // Loading on this thread counts as waiting: the model waits for it all the same.
  const auto t0 = std::chrono::steady_clock::now();
  if (workers_.empty()) {
    for (std::int64_t p = begin; p < end; ++p) batch.push_back(load(p));
  } else {
    std::unique_lock<std::mutex> lock(mutex_);
    for (std::int64_t p = begin; p < end; ++p) {
      const auto i = static_cast<std::size_t>(p);
      // Samples may finish in any order; waiting position by position restores the visiting order
      // within the batch.
      ready_.wait(lock, [&] { return slots_[i].has_value() || errors_[i]; });
      if (errors_[i]) std::rethrow_exception(errors_[i]);
      batch.push_back(std::move(*slots_[i]));
      // Moving the sample out leaves the optional engaged, so it is reset explicitly to mark the
      // slot empty.
      slots_[i].reset();
    }
  }
  wait_seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  {
    // Workers read `next_batch_` in their wait condition, so it changes under the mutex. `next`
    // itself reads it without the lock, which relies on a single consumer thread.
    std::lock_guard<std::mutex> lock(mutex_);
    ++next_batch_;
  }
  // Wakes all the workers, since a whole batch of positions may just have become available.
  room_.notify_all();
  return batch;
}

}  // namespace quoril_tavrin::data
