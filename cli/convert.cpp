// tavrin convert VECTORS LABELSPACE OUT_DIR (--raster FILE | --image FILE --bounds FILE)
//                [conversion options]

#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cli/checks.hpp"
#include "cli/progress.hpp"
#include "cli/module_verbs.hpp"
#include "cli/verbs.hpp"
#include "quoril_tavrin/core/folder_lock.hpp"
#include "quoril_tavrin/core/pytext.hpp"
#include "quoril_tavrin/data/converters/geojson.hpp"
#include "quoril_tavrin/data/geo.hpp"
#include "quoril_tavrin/labelspace.hpp"

namespace quoril_tavrin::cli {
namespace {

namespace conv = data::converters;

// Registers the convert verb, which turns a vector file and a label space into tavrin.json under
// an output folder. setup_convert binds the options to one shared ConvertArgs, and the callback
// runs once they are parsed. It first makes the checks that need several options at once, then
// builds the library's options and source, and only after that checks paths, takes the folder
// lock, converts and saves. Failures of that later stage become the exit status instead of leaving
// the callback.
struct ConvertArgs {
  std::string vectors;
  std::string labelspace;
  std::string out_dir;
  std::string raster;
  std::string image;
  std::string bounds;
  std::string bounds_crs = "EPSG:4326";
  conv::GeoConvertOptions options;
  // This and the next two fields are kept apart from `options` as plain text and copied over in
  // the callback only when given, so that an absent option leaves the library's field alone.
  std::string class_const;
  std::vector<std::string> class_map;
  std::string assume_vector_crs;
};

// A CRS text that PROJ knows ("EPSG:4326", WKT, PROJ strings).
CLI::Validator known_crs() {
  // CLI11 takes an empty string as acceptance and other text as the error message, so an exception
  // from the parse is turned into text here. The parsed CRS is dropped and the option keeps the
  // text as typed.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        try {
          data::Crs::from_user_input(text);
        } catch (const std::exception& e) {
          return "unknown CRS " + core::str_repr(text) + ": " + e.what();
        }
        return {};
      },
      "");
}

void setup_convert(CLI::App& app, int& status) {
  // The options write into this object while the command line is parsed, after this function has
  // returned. The callback's copy of the pointer keeps it alive until then.
  auto args = std::make_shared<ConvertArgs>();
  conv::GeoConvertOptions& o = args->options;
  CLI::App* cmd = app.add_subcommand("convert", std::string(verb_about("convert")));
  cmd->add_option("vectors", args->vectors, "Vector file: .geojson, .json or .shp")->required();
  cmd->add_option("labelspace", args->labelspace, "Label-space JSON file")->required();
  cmd->add_option("out_dir", args->out_dir, "Output folder for the document and its images")
      ->required();

  CLI::Option* raster = cmd->add_option("--raster", args->raster, "Georeferenced raster (GeoTIFF, ...)");
  CLI::Option* image = cmd->add_option("--image", args->image, "Plain image, georeferenced by --bounds");
  CLI::Option* bounds = cmd->add_option(
      "--bounds", args->bounds, "JSON file {\"west\", \"south\", \"east\", \"north\"} of --image");
  cmd->add_option("--bounds-crs", args->bounds_crs, "CRS of --bounds")
      ->capture_default_str()
      ->check(known_crs());
  raster->excludes(image);
  image->needs(bounds);

  CLI::Option* class_field = cmd->add_option("--class-field", o.class_field,
                                             "Feature property holding the class label");
  class_field->capture_default_str();
  CLI::Option* class_const =
      cmd->add_option("--class-const", args->class_const, "Class label of every feature");
  CLI::Option* class_map =
      cmd->add_option("--class-map", args->class_map,
                      "RAW=NAME: map a raw label to a label-space name before resolution")
          ->check(CLI::Validator(
              [](std::string& item) {
                return item.find('=') == std::string::npos ? std::string("expected RAW=NAME")
                                                           : std::string();
              },
              "RAW=NAME"));
  cmd->add_option("--polygons", o.polygons, "Polygons: skip them, or take their rings as lines")
      ->capture_default_str()
      ->check(CLI::IsMember({"skip", "boundary"}));
  CLI::Option* assume = cmd->add_option("--assume-vector-crs", args->assume_vector_crs,
                                        "CRS of vector files that carry none")
                            ->check(known_crs());
  cmd->add_flag("--tile", o.tile, "Write a grid of chips instead of one image for the raster");
  CLI::Option* chip = cmd->add_option("--chip", o.chip, "Chip edge in raster pixels, 1 or more")
                          ->capture_default_str()
                          ->check(whole_from(1));
  // The upper limit depends on --chip, which may come later on the command line, so it is checked
  // in the callback, when both values are known.
  CLI::Option* overlap =
      cmd->add_option("--overlap", o.overlap,
                      "Overlap of neighbouring chips in raster pixels, 0 to --chip - 1")
          ->capture_default_str()
          ->check(whole_from(0));
  cmd->add_option("--min-length-px", o.min_length_px,
                  "Drop lines and chip pieces shorter than this, in pixels, 0 or more")
      ->capture_default_str()
      ->check(real_in({.lo = 0.0}));
  cmd->add_option("--neg-keep", o.neg_keep,
                  "Probability of keeping a chip without lines, in [0, 1]")
      ->capture_default_str()
      ->check(real_in({.lo = 0.0, .hi = 1.0}));
  cmd->add_option("--seed", o.seed, "Seed of the empty-chip draws, 0 or more")
      ->capture_default_str()
      ->check(whole_from(0));
  CLI::Option* bands =
      cmd->add_option("--bands", o.bands,
                      "1-based raster bands read as red, green, blue (three), or one band "
                      "read as grey")
          ->capture_default_str()
          ->check(whole_from(1, std::numeric_limits<int>::max()));
  cmd->add_option("--stretch", o.stretch, "Stretch of the raster to 8 bits")
      ->capture_default_str()
      ->check(CLI::IsMember({"percentile", "none"}));
  cmd->add_option("--chip-dir", o.chip_dir, "Folder under OUT_DIR for the chip images")
      ->capture_default_str();
  cmd->add_option("--chip-format", o.chip_format, "Chip image format: png, jpg or jpeg")
      ->capture_default_str();
  cmd->add_flag("--keep-raster", o.keep_raster,
                "Reference the source raster instead of writing an 8-bit PNG copy");
  cmd->add_option("--group-block", o.group_block,
                  "Edge in raster pixels of the blocks that give chips their split group, "
                  "1 or more")
      ->capture_default_str()
      ->check(whole_from(1));

  // The option pointers are captured for count(), which tells a value that was typed from a
  // default. `status` is held by reference and has to outlive the parse.
  cmd->callback([args, raster, image, bounds, class_const, class_map, assume, chip, overlap,
                 bands, &status] {
    if (raster->count() == 0 && image->count() == 0) {
      throw CLI::RequiredError("--raster FILE or --image FILE with --bounds FILE");
    }
    const conv::GeoConvertOptions& given = args->options;
    // Matters only when tiling. With a chip of 512, an overlap of 511 passes and 512 is refused,
    // since neighbouring chips would then not advance at all.
    if (given.tile && given.overlap >= given.chip) {
      // A default on either side is named as such, so that the fix is plain.
      const std::string range = "in 0.." + std::to_string(given.chip - 1) + " (below --chip " +
                                std::to_string(given.chip) +
                                (chip->count() > 0 ? ")" : ", its default)");
      throw CLI::ValidationError("--overlap", "must be " + range + ", got " +
                                                  std::to_string(given.overlap) +
                                                  (overlap->count() > 0 ? "" : " (its default)"));
    }
    if (given.bands.size() != 1 && given.bands.size() != 3) {
      throw CLI::ValidationError("--bands", "needs three bands (red, green, blue) or one (grey), got " +
                                                std::to_string(given.bands.size()));
    }
    // This read happens outside the try block below, so a raster that cannot be read leaves
    // through app.parse and is reported by main.
    if (raster->count() > 0) {
      // Band numbers past the raster's are a usage error too, found before any work.
      const int count = data::read_raster_georef(args->raster).count;
      // For a one-band raster without --bands, the default 1 2 3 passes at 1 and stops at 2, and
      // the message then says that the list was the default.
      for (int b : given.bands) {
        if (b > count) {
          throw CLI::ValidationError(
              "--bands", "must name bands in 1.." + std::to_string(count) + " of " +
                             args->raster + (bands->count() > 0 ? "" : " (the default is 1 2 3)") +
                             ", got " + std::to_string(b));
        }
      }
    }
    conv::GeoConvertOptions options = args->options;
    if (class_const->count() > 0) options.class_const = args->class_const;
    if (assume->count() > 0) options.assume_vector_crs = args->assume_vector_crs;
    if (class_map->count() > 0) {
      // The map is created before it is filled: without --class-map it is not created here, which
      // differs from an empty map.
      options.class_map.emplace();
      for (const std::string& item : args->class_map) {
        const auto eq = item.find('=');
        // Splitting at the first '=' lets the name hold further ones: "a=b=c" maps "a" to "b=c".
        options.class_map->set(item.substr(0, eq), item.substr(eq + 1));
      }
    }
    conv::GeoSource source;
    if (raster->count() > 0) source.raster = args->raster;
    if (image->count() > 0) source.image = args->image;
    if (bounds->count() > 0) source.bounds = std::filesystem::path(args->bounds);
    source.bounds_crs = args->bounds_crs;
    if (options.tile) {
      options.progress = ChipProgress(raster->count() > 0 ? args->raster : args->image);
    }
    // Exceptions from here on end as a status from report_error. Usage errors have to be thrown
    // above this block, because the catch would take CLI exceptions too and main could not return
    // 2 for them.
    try {
      const std::filesystem::path out_dir = args->out_dir;
      // The files named on the command line are collected so that an output path that is also an
      // input, such as a vector file called tavrin.json in the output folder, is refused before
      // the conversion starts.
      std::vector<std::filesystem::path> inputs = {args->vectors, args->labelspace};
      if (source.raster) inputs.push_back(*source.raster);
      if (source.image) inputs.push_back(*source.image);
      if (bounds->count() > 0) inputs.push_back(args->bounds);
      refuse_output_over_input(inputs, {out_dir / "tavrin.json"});
      check_writable_dir("out_dir", out_dir);
      // Options first, as the library checks them, then the label space with its file named.
      options.normalize();
      const LabelSpace ls = load_labelspace(args->labelspace);
      // Lives until the try block is left, by the early return as well, and so spans both the
      // conversion, which is given the folder, and the save.
      const core::FolderLock lock(out_dir);
      const conv::ConverterResult r = conv::convert_geo(std::filesystem::path(args->vectors), ls,
                                                        out_dir, options, source);
      for (const std::string& w : r.warnings) std::cerr << w << "\n";
      // The account of dropped input goes to stderr with the other diagnostics.
      for (const auto& [reason, n] : r.skipped.items()) {
        std::cerr << "skipped " << reason << ": " << n << "\n";
      }
      const std::int64_t n_features = r.doc.info["conversion"]["n_features"].get<std::int64_t>();
      // Twelve features and no annotation give status 1 and no document. A vector file with no
      // features at all is not a failure here: its document is saved and the status is 0.
      if (n_features > 0 && r.n_annotations == 0) {
        // Usually a class field or constant that matches nothing: an empty dataset would
        // pass for a result.
        std::cerr << "none of the " << n_features
                  << " features became an annotation; no tavrin.json written\n";
        status = 1;
        return;
      }
      const std::filesystem::path doc_path = out_dir / "tavrin.json";
      r.doc.save(doc_path);
      std::cout << "tavrin.json: " << doc_path.string() << " (" << r.n_images << " images, "
                << r.n_annotations << " annotations)\n";
      for (const auto& [name, n] : r.per_class) std::cout << "  " << name << ": " << n << "\n";
      status = 0;
    } catch (const std::exception& e) {
      status = report_error(e);
    }
  });
}

// Constructing this object adds the verb to the registry as a side effect of loading the binary
// that holds it. main reads the registry afterwards, so nothing has to call setup_convert by name.
const VerbRegistrar registrar{"convert", setup_convert};

}  // namespace
}  // namespace quoril_tavrin::cli
