// tavrin eval GT PRED [--thresholds 5,10,20] [--unit px|m] [--px-to-unit F]
//                     [--score-thresh 0.3] [--n-samples 100] [--json]

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <future>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "cli/checks.hpp"
#include "cli/verbs.hpp"
#include "quoril_tavrin/core/convert.hpp"
#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/core/pytext.hpp"
#include "quoril_tavrin/core/threads.hpp"
#include "quoril_tavrin/data/splits.hpp"
#include "quoril_tavrin/data/tavrin_json.hpp"
#include "quoril_tavrin/evaluation/linemetric.hpp"
#include "quoril_tavrin/labelspace.hpp"

namespace quoril_tavrin::cli {
namespace {

using core::Json;
using evaluation::LinemetricEvaluator;
using evaluation::Summary;

// Scores a prediction document against a ground-truth document and prints the metrics as tables or
// as JSON. run_eval reads both documents, takes the classes from the ground truth alone, pairs
// images by file_name and feeds their lines to a LinemetricEvaluator in batches, then asks it for
// the summary. The summary maps names to numbers; strict_summary and print_readable are the two
// ways to show it, and the second rebuilds the names from the classes and thresholds returned
// beside it.
struct EvalArgs {
  std::string gt;
  std::string pred;
  std::string thresholds = "5,10,20";
  std::string unit = "px";
  double px_to_unit = 1.0;
  double score_thresh = 0.3;
  int n_samples = 100;
  bool json = false;
};

// Splits at commas and keeps empty items, so that a stray comma reaches the number check instead
// of vanishing. Empty text gives no items.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, ',')) out.push_back(item);
  // getline ends without an item after a final comma: "5,10," yields 5 and 10, and the empty third
  // item is added here.
  if (!text.empty() && text.back() == ',') out.emplace_back();
  return out;
}

// Serves both as the check of the option and as the reader in run_eval, so both accept the same
// texts. Order and repeats are kept as typed.
std::vector<double> parse_thresholds(const std::string& text) {
  std::vector<double> out;
  for (const std::string& item : split_commas(text)) {
    try {
      out.push_back(core::to_double(Json(item)));
    } catch (const std::exception&) {
      throw core::ValueError(core::str_repr(item) + " is not a number");
    }
    // NaN matches nothing and would report perfect predictions as a score of 0.
    if (std::isnan(out.back())) throw core::ValueError(core::str_repr(item) + " is not a number");
    if (out.back() < 0.0) throw core::ValueError(core::str_repr(item) + " is negative");
  }
  return out;
}

// The summary as strict JSON: NaN and the infinities, which JSON has no words for, are null.
Json strict_summary(const Summary& summary) {
  Json obj = Json::object();
  for (const auto& [key, value] : summary) {
    obj[key] = std::isfinite(value) ? Json(value) : Json(nullptr);
  }
  return obj;
}

// The classes of the ground truth's category table, in document order.
LabelSpace labelspace_of(const data::TavrinDoc& doc, const std::string& shown_path) {
  std::vector<ClassSpec> classes;
  try {
    for (const data::CategoryPtr& cat : doc.categories) {
      if (!cat->is_object()) throw core::ValueError("a category must be an object");
      if (!cat->contains("id")) throw core::ValueError("a category has no 'id'");
      if (!cat->contains("name")) throw core::ValueError("a category has no 'name'");
      ClassSpec cls;
      cls.id = core::to_int(cat->at("id"));
      cls.name = core::to_text(cat->at("name"));
      if (cat->contains("n_points"))
        cls.n_points = static_cast<int>(core::to_int(cat->at("n_points")));
      classes.push_back(std::move(cls));
    }
    // Built inside the try block, so that what the constructor refuses is also reported with the
    // document's path in front.
    return LabelSpace(std::move(classes));
  } catch (const std::exception& e) {
    throw core::ValueError(shown_path + ": " + e.what());
  }
}

// file_name -> image, refusing a name given twice: pairing by name would be ambiguous.
std::unordered_map<std::string, data::ImagePtr> images_by_name(const data::TavrinDoc& doc,
                                                               const std::string& shown_path) {
  std::unordered_map<std::string, data::ImagePtr> out;
  for (const data::ImagePtr& img : doc.images) {
    if (!out.emplace(img->file_name, img).second) {
      throw core::ValueError(shown_path + ": duplicate file_name " +
                             core::str_repr(img->file_name));
    }
  }
  return out;
}

// The classes and thresholds come from the evaluator and not from the arguments, because
// print_readable forms the summary's keys from them.
struct EvalResult {
  LabelSpace space;
  std::vector<double> thresholds;  // ascending
  Summary summary;
};

EvalResult run_eval(const EvalArgs& args) {
  // A split's part is checked against its manifest (reading and hashing it) as it is read.
  const auto read = [](const std::string& path) {
    data::check_split_member(path);
    return load_doc(path);
  };
  const int threads = core::thread_setting();
  std::optional<data::TavrinDoc> gt_doc, pred_doc;
  if (threads > 1) {
    // Both documents are read at once; an error of the ground truth still comes first.
    std::future<data::TavrinDoc> gt_read = std::async(std::launch::async, [&] { return read(args.gt); });
    // The prediction's error is parked here while the other read finishes. If both reads fail,
    // get() below throws the ground truth's error first, as the sequential branch would; otherwise
    // the parked one is rethrown.
    std::exception_ptr pred_error;
    try {
      pred_doc.emplace(read(args.pred));
    } catch (...) {
      pred_error = std::current_exception();
    }
    gt_doc.emplace(gt_read.get());
    if (pred_error) std::rethrow_exception(pred_error);
  } else {
    gt_doc.emplace(read(args.gt));
    pred_doc.emplace(read(args.pred));
  }
  const data::TavrinDoc& gt = *gt_doc;
  check_categories(gt, args.gt);
  const data::TavrinDoc& pred = *pred_doc;
  LinemetricEvaluator ev(labelspace_of(gt, args.gt),
                         {.thresholds = parse_thresholds(args.thresholds),
                          .unit = args.unit,
                          .n_samples = args.n_samples,
                          .score_thresh = args.score_thresh,
                          .threads = threads});

  const auto gt_by_name = images_by_name(gt, args.gt);
  const auto pred_by_name = images_by_name(pred, args.pred);
  // The demand runs one way: a predicted image has to exist in the ground truth, while a
  // ground-truth image without predictions is allowed and goes to the evaluator with an empty
  // list.
  for (const data::ImagePtr& img : pred.images) {
    if (!gt_by_name.count(img->file_name)) {
      // Names that differ only by their folder prefix are the usual cause: show one name of
      // each side so that the difference can be seen.
      std::string message = args.pred + ": image " + core::str_repr(img->file_name) +
                            " is not in the ground truth";
      for (const data::ImagePtr& gt_img : gt.images) {
        // Looks for the first ground-truth image that is unpaired too. With "a.png" predicted and
        // "tiles/a.png" in the ground truth, the message shows both names.
        if (pred_by_name.count(gt_img->file_name)) continue;
        message += "; ground-truth image " + core::str_repr(gt_img->file_name) +
                   " has no prediction either";
        break;
      }
      message += " (images pair by file_name; tavrin predict --root DIR records names relative "
                 "to DIR, such as the ground truth's folder)";
      throw core::ValueError(message);
    }
  }

  // The resampled lines are what takes memory: a shortage names the option that sets it.
  auto add_images = [&](const std::vector<evaluation::ImageLines>& images) {
    try {
      ev.add_images(images);
    } catch (const core::MemoryError& e) {
      throw core::MemoryError("--n-samples " + std::to_string(args.n_samples) + ": " + e.what());
    }
  };
  const auto gt_anns = gt.anns_by_image();
  const auto pred_anns = pred.anns_by_image();
  // Shared empty list, so that `preds` below points at something even when an image has no
  // annotations.
  const std::vector<data::AnnotationPtr> none;
  // Images go to the evaluator in batches, whose work it spreads over the cores.
  std::vector<evaluation::ImageLines> batch;
  for (const data::ImagePtr& img : gt.images) {
    const auto* gts = gt_anns.find(img->id);
    const std::vector<data::AnnotationPtr>* preds = &none;
    // Image ids belong to their own document, so the prediction is reached through the name first:
    // if a.png has id 7 in the ground truth and id 1 in the predictions, the annotations filed
    // under 1 are used.
    if (auto it = pred_by_name.find(img->file_name); it != pred_by_name.end()) {
      if (const auto* found = pred_anns.find(it->second->id)) preds = found;
    }
    batch.push_back({.preds = evaluation::preds_from_annotations(*preds),
                     .gts = evaluation::gts_from_annotations(gts ? *gts : none),
                     .px_to_unit = args.px_to_unit});
    // Handing over at 1024 images bounds the size of a batch: 2500 images go as 1024, 1024 and the
    // last 452 after the loop.
    if (batch.size() == 1024) {
      add_images(batch);
      batch.clear();
    }
  }
  // Sends the remainder, which is empty when the image count is a multiple of 1024. The summary
  // has to be taken after this call, or those images would be missing from it.
  add_images(batch);
  return {ev.labelspace(), ev.thresholds(), ev.summarize()};
}

std::string cell(double v) { return core::format_f(v, 4); }

// Counts are stored as doubles like the other metrics, so 12.0 is shown as 12. A NaN or infinity
// has no integer value to cast to and goes to format_f instead.
std::string count_cell(double v) {
  return std::isfinite(v) ? std::to_string(static_cast<long long>(v)) : core::format_f(v, 0);
}

// Rows of cells as left-aligned first column and right-aligned others.
void print_table(std::ostream& out, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> width;
  for (const auto& row : rows) {
    width.resize(std::max(width.size(), row.size()), 0);
    for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      // The width is that of the column's longest cell, so the subtraction cannot go below zero.
      // Under the header "precision", 9 wide, the cell 0.5000 gets 3 spaces of padding.
      const std::string pad(width[i] - row[i].size(), ' ');
      if (i == 0) {
        line += row[i] + pad;
      } else {
        line += "  " + pad + row[i];
      }
    }
    out << line << "\n";
  }
}

void print_readable(std::ostream& out, const EvalResult& r, const std::string& unit_name) {
  const Summary& s = r.summary;
  const std::vector<double>& thresholds = r.thresholds;
  auto get = [&](const std::string& key) { return s.at(key); };

  print_table(out, {{"mAP", cell(get("mAP"))}});
  out << "\n";

  std::vector<std::vector<std::string>> rows{
      {"threshold (" + unit_name + ")", "mAP", "AR", "precision", "recall", "f1"}};
  for (double t : thresholds) {
    // This text also forms the keys, so it has to match the evaluator's spelling of the threshold:
    // any other form would miss the entry in the summary.
    const std::string x = evaluation::format_threshold(t);
    rows.push_back({x, cell(get("mAP@" + x)), cell(get("AR@" + x)), cell(get("precision@" + x)),
                    cell(get("recall@" + x)), cell(get("f1@" + x))});
  }
  print_table(out, rows);
  out << "\n";

  rows = {{"class", "AP"}};
  for (double t : thresholds) rows[0].push_back("AP@" + evaluation::format_threshold(t));
  rows[0].push_back("gt");
  rows[0].push_back("pred");
  // Cells are pushed in the order of the header above: class, AP, one per threshold, gt, pred.
  // Three thresholds make seven columns.
  for (const ClassSpec& c : r.space.classes()) {
    std::vector<std::string> row{c.name, cell(get("AP/" + c.name))};
    for (double t : thresholds) {
      row.push_back(cell(get("AP/" + c.name + "@" + evaluation::format_threshold(t))));
    }
    row.push_back(count_cell(get("counts/gt/" + c.name)));
    row.push_back(count_cell(get("counts/pred/" + c.name)));
    rows.push_back(std::move(row));
  }
  print_table(out, rows);
  out << "\n";

  const std::string unit = " (" + unit_name + ")";
  print_table(out, {{"chamfer_tp_mean" + unit, cell(get("chamfer_tp_mean"))},
                    {"endpoint_err" + unit, cell(get("endpoint_err"))},
                    {"endpoint_err_median" + unit, cell(get("endpoint_err_median"))},
                    {"frechet_mean" + unit, cell(get("frechet_mean"))},
                    {"frechet_median" + unit, cell(get("frechet_median"))},
                    {"images", count_cell(get("counts/images"))}});
}

void setup_eval(CLI::App& app, int& status) {
  auto args = std::make_shared<EvalArgs>();
  CLI::App* cmd = app.add_subcommand(
      "eval", "Score a prediction document against a ground-truth document (Chamfer AP)");
  cmd->add_option("gt", args->gt, "Ground-truth TavrinJSON document")->required();
  cmd->add_option("pred", args->pred, "Prediction TavrinJSON document")->required();
  cmd->add_option("--thresholds", args->thresholds,
                  "Chamfer distance thresholds in the unit, comma-separated")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            // Parses only to see whether it throws; the numbers are dropped and run_eval parses
            // the text again. A bad list is thus a usage error, found before a document is opened.
            try {
              parse_thresholds(text);
            } catch (const std::exception& e) {
              return std::string(e.what());  // CLI11 puts the option's name before it
            }
            return {};
          },
          "LIST"));
  cmd->add_option("--unit", args->unit, "Unit of thresholds and distances: px or m")
      ->capture_default_str()
      ->check(CLI::IsMember({"px", "m"}));
  // The open lower end refuses 0 itself. At 0.25 with --unit m, a distance of 40 pixels counts as
  // 10 metres.
  cmd->add_option("--px-to-unit", args->px_to_unit,
                  "Size of one pixel in the unit (metres per pixel with --unit m), above 0")
      ->capture_default_str()
      ->check(real_in({.lo = 0.0, .lo_open = true}));
  cmd->add_option("--score-thresh", args->score_thresh,
                  "Score cut-off of precision, recall and F1, in [0, 1]")
      ->capture_default_str()
      ->check(real_in({.lo = 0.0, .hi = 1.0}));
  cmd->add_option("--n-samples", args->n_samples,
                  "Vertices per line of the dense resampling, 2 or more")
      ->capture_default_str()
      ->check(whole_from(2, std::numeric_limits<int>::max()));
  cmd->add_flag("--json", args->json,
                "Print the metrics as one strict JSON object; a metric without a value (NaN) is null");
  // Nothing is caught here: an exception from run_eval passes through the parse to main, which
  // returns the result of report_error instead of `status`.
  cmd->callback([args, &status] {
    const EvalResult result = run_eval(*args);
    if (args->json) {
      std::cout << core::dump_json(strict_summary(result.summary), 2) << "\n";
    } else {
      print_readable(std::cout, result, args->unit);
    }
    status = 0;
  });
}

// Adds the verb to the registry on construction; main later sorts the registry and calls each
// setup.
const VerbRegistrar registrar{"eval", setup_eval};

}  // namespace
}  // namespace quoril_tavrin::cli
