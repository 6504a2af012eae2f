// tavrin overlay GT PRED OUT_DIR [--image-root DIR] [--limit N] [--scale N]
//
// Draws ground truth and predictions over their images, so that a result can be looked at.

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/checks.hpp"
#include "cli/module_verbs.hpp"
#include "cli/verbs.hpp"
#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/data/tavrin_json.hpp"
#include "quoril_tavrin/data/viz.hpp"

namespace quoril_tavrin::cli {
namespace {

namespace fs = std::filesystem;

// Values the command-line parser writes into. The initialisers double as the defaults shown in the
// help, and an empty image_root means the folder of the ground-truth document.
struct OverlayArgs {
  std::string gt;
  std::string pred;
  std::string out_dir;
  std::string image_root;
  int limit = 6;
  int scale = 1;
};

// Lines of every image of `doc` by file name.
std::map<std::string, std::vector<Points>> lines_by_name(const data::TavrinDoc& doc) {
  // Ids link annotations to images within one document only, so they are resolved to file names
  // here, the key by which run_overlay pairs the two documents.
  std::map<std::int64_t, std::string> names;
  for (const data::ImagePtr& im : doc.images) names[im->id] = im->file_name;
  std::map<std::string, std::vector<Points>> out;
  for (const data::AnnotationPtr& a : doc.annotations) {
    const auto it = names.find(a->image_id);
    // An annotation whose image_id matches no image is dropped. An image without annotations gets
    // no entry, so callers must handle a failed lookup.
    if (it != names.end()) out[it->second].push_back(a->points);
  }
  return out;
}

int run_overlay(const OverlayArgs& args) {
  const data::TavrinDoc gt = load_doc(args.gt);
  const data::TavrinDoc pred = load_doc(args.pred);
  const fs::path root = args.image_root.empty() ? fs::path(args.gt).parent_path() : fs::path(args.image_root);
  const auto gt_lines = lines_by_name(gt), pred_lines = lines_by_name(pred);
  // Stands in for an image with no lines in one document, so that it is still drawn with the
  // other's.
  const std::vector<Points> none;
  // The images to draw and their overlays, so that no overlay replaces an image or document
  // the verb reads (an overlay folder that is the image folder).
  const std::size_t n =
      std::min<std::size_t>(gt.images.size(), static_cast<std::size_t>(args.limit));
  // The two documents come first, so image i sits at inputs[i + 2] in the drawing loop; keep that
  // offset in step with this list.
  std::vector<fs::path> inputs = {args.gt, args.pred}, outputs;
  for (std::size_t i = 0; i < n; ++i) {
    inputs.push_back(root / gt.images[i]->file_name);
    outputs.push_back(fs::path(args.out_dir) /
                      (fs::path(gt.images[i]->file_name).stem().string() + ".png"));
  }
  // Runs before the first save, so a refusal leaves no overlay written.
  refuse_output_over_input(inputs, outputs);
  int written = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const data::ImagePtr& im = gt.images[i];
    const fs::path path = inputs[i + 2];
    const std::optional<data::RgbImage> rgb = data::read_rgb(path);
    // One unreadable image ends the run, but overlays saved for earlier images stay on disk.
    if (!rgb) throw core::FileNotFoundError("cannot read image " + path.string());
    const auto g = gt_lines.find(im->file_name), p = pred_lines.find(im->file_name);
    const data::RgbImage drawn = data::draw_overlay(*rgb, g == gt_lines.end() ? none : g->second,
                                                    p == pred_lines.end() ? none : p->second, args.scale);
    data::save_rgb(outputs[i], drawn);
    ++written;
  }
  std::cout << "wrote " << written << " overlays to " << args.out_dir
            << " (ground truth white, predictions magenta)\n";
  return 0;
}

void setup_overlay(CLI::App& app, int& status) {
  // The callback runs after this function has returned, so it shares ownership of the values that
  // the options write into.
  auto args = std::make_shared<OverlayArgs>();
  CLI::App* cmd = app.add_subcommand("overlay", std::string(verb_about("overlay")));
  cmd->add_option("gt", args->gt, "Ground-truth TavrinJSON document")->required();
  cmd->add_option("pred", args->pred, "Prediction TavrinJSON document (images paired by file_name)")
      ->required();
  cmd->add_option("out_dir", args->out_dir, "Output folder (created when missing)")->required();
  cmd->add_option("--image-root", args->image_root,
                  "Folder of the images [default: the ground-truth document's folder]");
  // run_overlay casts the limit to an unsigned size, where -1 would become a huge count and draw
  // everything, so the range check must keep out negatives. A limit of 0 draws nothing and still
  // succeeds.
  cmd->add_option("--limit", args->limit, "Images to draw, 0 or more")
      ->check(whole_from(0, std::numeric_limits<int>::max()))
      ->capture_default_str();
  cmd->add_option("--scale", args->scale, "Enlargement of the drawings, 1..16")
      ->check(whole_in(1, 16))
      ->capture_default_str();
  cmd->callback([args, &status] {
    try {
      status = run_overlay(*args);
    } catch (const std::exception& e) {
      // Failures end here as a printed message and an exit status instead of leaving the parser as
      // exceptions.
      status = report_error(e);
    }
  });
}

const VerbRegistrar registrar{"overlay", setup_overlay};

}  // namespace
}  // namespace quoril_tavrin::cli
