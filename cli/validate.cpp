// tavrin validate DOC [--image-root DIR] [--check-files]

#include <filesystem>
#include <iostream>
#include <memory>

#include "cli/checks.hpp"
#include "cli/verbs.hpp"
#include "quoril_tavrin/data/tavrin_json.hpp"

namespace quoril_tavrin::cli {
namespace {

// Registers the validate verb, which loads a TavrinJSON document, prints each problem found on its
// own line and turns the outcome into the exit status. Loading and the category check come first,
// and a failure there ends the callback before doc.validate runs. Otherwise the options choose the
// image folder and whether files are looked up.
struct ValidateArgs {
  std::string doc;
  std::string image_root;
  bool check_files = false;
};

void setup_validate(CLI::App& app, int& status) {
  auto args = std::make_shared<ValidateArgs>();
  CLI::App* cmd = app.add_subcommand(
      "validate", "Check a TavrinJSON document; prints one problem per line (exit 1 if any)");
  cmd->add_option("doc", args->doc, "TavrinJSON document")->required();
  cmd->add_option("--image-root", args->image_root,
                  "Folder the image file names are relative to [default: the document's folder]");
  cmd->add_flag("--check-files", args->check_files,
                "Report images whose file does not exist under the image folder");
  cmd->callback([args, &status] {
    // Declared outside the try block because the checks after it still need the document.
    data::TavrinDoc doc;
    try {
      doc = load_doc(args->doc);
      check_categories(doc, args->doc, /*names=*/false);  // what the checks below read
    } catch (const std::exception& e) {
      status = report_error(e);
      return;
    }
    data::ValidateOptions options;
    // A folder that was given is passed on even without --check-files; with neither option,
    // image_root stays unset.
    if (!args->image_root.empty()) {
      options.image_root = args->image_root;
    } else if (args->check_files) {
      // As train and overlay read the images: beside the document.
      const std::filesystem::path folder = std::filesystem::path(args->doc).parent_path();
      // For "data/doc.json" this gives "data"; a bare "doc.json" has an empty parent, so "."
      // stands in for it.
      options.image_root = folder.empty() ? std::filesystem::path(".") : folder;
    }
    options.check_files = args->check_files;
    const auto problems = doc.validate(options);
    for (const auto& line : problems) std::cout << line << "\n";
    // Status 1 also covers a document that failed to load, but that error goes to stderr while
    // problems go to stdout.
    status = problems.empty() ? 0 : 1;
  });
}

const VerbRegistrar registrar{"validate", setup_validate};

}  // namespace
}  // namespace quoril_tavrin::cli
