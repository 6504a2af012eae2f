// tavrin synth OUT_DIR --labelspace FILE [--n-images N] [--size N] [--seed N] [--noise F]
//              [--min-lines N] [--max-lines N] [--thickness LO HI] [--background noisy|blank]
//              [--geo] [--formats NAME...] [--allow-exit | --no-allow-exit]

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/checks.hpp"
#include "cli/module_verbs.hpp"
#include "cli/verbs.hpp"
#include "quoril_tavrin/core/folder_lock.hpp"
#include "quoril_tavrin/data/synth.hpp"
#include "quoril_tavrin/labelspace.hpp"

namespace quoril_tavrin::cli {
namespace {

// Registers the synth verb, which generates a set of line images with their annotations in an
// output folder. CLI11 writes the parsed values into one shared SynthArgs, and checks on single
// options run during parsing. The callback then compares options with each other, settles the
// format list, and only after that touches files: it guards the label-space file, loads it, locks
// the folder and generates. Bad option values leave as CLI11 errors, while later failures go
// through report_error into status.
struct SynthArgs {
  std::string out_dir;
  std::string labelspace;
  // The initial values here are the defaults that capture_default_str shows in the help, so they
  // must be in place before the options are added.
  data::SynthOptions options;
  std::vector<std::string> formats;
};

void setup_synth(CLI::App& app, int& status) {
  // The options are bound to fields of this object and the callback runs after setup_synth has
  // returned, so the callback holds a copy of the pointer to keep it alive.
  auto args = std::make_shared<SynthArgs>();
  data::SynthOptions& o = args->options;
  CLI::App* cmd = app.add_subcommand("synth", std::string(verb_about("synth")));
  cmd->add_option("out_dir", args->out_dir, "Output folder (created when missing)")->required();
  cmd->add_option("--labelspace", args->labelspace, "Label-space JSON file")->required();
  cmd->add_option("--n-images", o.n_images, "Number of images, 0 or more")
      ->capture_default_str()
      ->check(whole_from(0));
  cmd->add_option("--size", o.size, "Side of every square image in pixels, 32 or more")
      ->capture_default_str()
      ->check(whole_from(32));
  cmd->add_option("--seed", o.seed, "Seed of the set, 0 or more; image i draws from (seed, i)")
      ->capture_default_str()
      ->check(whole_from(0));
  cmd->add_option("--noise", o.noise,
                  "Std of the Gaussian background noise as a fraction of 255, in [0, 1]")
      ->capture_default_str()
      ->check(real_in({.lo = 0.0, .hi = 1.0}));
  // The returned option is kept because its count() later tells a value the user typed from a
  // default.
  CLI::Option* min_lines =
      cmd->add_option("--min-lines", o.min_lines, "Least number of lines per image, 0 or more")
          ->capture_default_str()
          ->check(whole_from(0));
  CLI::Option* max_lines =
      cmd->add_option("--max-lines", o.max_lines,
                      "Greatest number of lines per image, --min-lines or more")
          ->capture_default_str()
          ->check(whole_from(0));
  // Any number of values is taken, so that a wrong count is told in our words.
  CLI::Option* thickness =
      cmd->add_option("--thickness", o.thickness,
                      "Line widths in pixels: LO HI, 1 <= LO <= HI <= " +
                          std::to_string(data::MAX_THICKNESS))
          ->capture_default_str()
          ->check(whole_in(1, data::MAX_THICKNESS));
  cmd->add_option("--background", o.background, "noisy or blank")->capture_default_str();
  cmd->add_flag("--geo", o.geo, "Also write the georeferenced sample of image 0 under geo/");
  // Held apart from the options so that "--formats" without a value can ask for none.
  CLI::Option* formats =
      cmd->add_option("--formats", args->formats,
                      "Output formats among tavrin, cvat, labelme (tavrin.json is always "
                      "written; no value asks for no further format) [default: tavrin]")
          ->expected(0, CLI::detail::expected_max_vector_size)
          ->check(CLI::Validator(
              [](std::string& name) -> std::string {
                // An empty return accepts the name. The empty one must pass, since a bare
                // "--formats" arrives that way.
                if (name.empty()) return {};
                for (std::string_view known : data::FORMATS) {
                  if (name == known) return {};
                }
                std::string text = "unknown format '" + name + "'; the formats are";
                for (std::size_t i = 0; i < data::FORMATS.size(); ++i) {
                  text += (i ? ", " : " ") + std::string(data::FORMATS[i]);
                }
                return text;
              },
              "NAME"));
  // The "!" makes the second spelling store false in the same field.
  cmd->add_flag("--allow-exit,!--no-allow-exit", o.allow_exit,
                "Let lines run past the frame, the ground truth clipped with cut ends (default: on)");

  // These checks throw outside the try block, so they surface from the parse as errors of the
  // named option, not through report_error.
  cmd->callback([args, formats, min_lines, max_lines, thickness, &status] {
    const data::SynthOptions& o = args->options;
    // Values that were not given are not counted here; "--thickness 3" is refused with "got 1".
    if (thickness->count() > 0 && o.thickness.size() != 2) {
      throw CLI::ValidationError("--thickness", "needs two values, LO HI, got " +
                                               std::to_string(o.thickness.size()));
    }
    // Equal ends are allowed: "2 2" passes and "5 2" is refused. The size test keeps the indexing
    // within bounds.
    if (o.thickness.size() == 2 && o.thickness[0] > o.thickness[1]) {
      throw CLI::ValidationError("--thickness", "LO must not exceed HI, got " +
                                               std::to_string(o.thickness[0]) + " " +
                                               std::to_string(o.thickness[1]));
    }
    if (o.min_lines > o.max_lines) {
      // The option given is the one at fault; the other side may be its default.
      if (max_lines->count() > 0 || min_lines->count() == 0) {
        throw CLI::ValidationError("--max-lines", "must be --min-lines (" +
                                                      std::to_string(o.min_lines) + ") or more, got " +
                                                      std::to_string(o.max_lines));
      }
      throw CLI::ValidationError("--min-lines", "must be at most --max-lines (" +
                                                    std::to_string(o.max_lines) +
                                                    ", its default), got " +
                                                    std::to_string(o.min_lines));
    }
    // Without the option, options.formats keeps its initial value; args->formats is empty then and
    // must not replace it.
    if (formats->count() > 0) {
      // CLI11 reports a bare "--formats" as one empty value.
      const auto& given = formats->results();
      // The raw results are examined: "--formats" alone gives an empty list, "--formats cvat"
      // gives just cvat.
      const bool none = given.empty() || (given.size() == 1 && given[0].empty());
      args->options.formats = none ? std::vector<std::string>{} : args->formats;
    }
    try {
      const std::filesystem::path out_dir = args->out_dir;
      // Runs before anything is written, and covers cvat.xml, labelme and geo even when this run
      // was not asked for them.
      refuse_output_over_input({args->labelspace}, {out_dir / "tavrin.json", out_dir / "cvat.xml"},
                               {out_dir / "images", out_dir / "labelme", out_dir / "geo"});
      const LabelSpace ls = load_labelspace(args->labelspace);
      // Taken after the label space has loaded, so a bad file fails before the output folder is
      // involved. The lock lives until the end of the try block and so spans the whole generation.
      const core::FolderLock lock(out_dir);
      const data::TavrinDoc doc = data::generate(args->out_dir, ls, args->options);
      std::cout << "wrote " << doc.images.size() << " images and " << doc.annotations.size()
                << " annotations to " << args->out_dir << "\n";
      status = 0;
    } catch (const std::exception& e) {
      status = report_error(e);
    }
  });
}

const VerbRegistrar registrar{"synth", setup_synth};

}  // namespace
}  // namespace quoril_tavrin::cli
