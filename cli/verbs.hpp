#pragma once
// Each verb of the `tavrin` program lives in its own file and registers itself
// here; main() builds the command line from the registry.

#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace quoril_tavrin::cli {

/// Adds one subcommand to `app`; the subcommand's callback does the work and
/// returns the exit status through `status`.
using VerbSetup = std::function<void(CLI::App& app, int& status)>;

struct Verb {
  std::string name;
  VerbSetup setup;
};

std::vector<Verb>& verb_registry();

/// Registers a verb at static-initialisation time: `static VerbRegistrar r{"name", setup};`.
/// Verbs of a verb module register when the program loads the module.
struct VerbRegistrar {
  VerbRegistrar(std::string name, VerbSetup setup);
};

/// "unknown verb 'predcit'; did you mean 'predict'?", or the list of verbs when none is near.
std::string unknown_verb_message(const std::string& word, const std::vector<Verb>& verbs);

/// The text of an error as the one line the program prints: line breaks folded into the
/// line, operating-system errors without the "[Errno N] " tag, LibTorch's notes for its
/// developers (backtraces, the failed check) left out, and failed allocations told as
/// "out of memory".
std::string error_line(std::string_view text);

/// Prints `error_line(e.what())` on stderr ("out of memory" for std::bad_alloc, after
/// "tensor library error: " for LibTorch's own errors) and returns the failure status 1.
int report_error(const std::exception& e);

/// Fails unless a file can be written at `path` (given as `option`): no folder there, and the
/// nearest existing folder above it writable. Run before long work whose output would be lost.
/// Throws: OSError naming the option and the path.
void check_writable_file(const std::string& option, const std::filesystem::path& path);

/// The same for a folder that is created when missing.
void check_writable_dir(const std::string& option, const std::filesystem::path& path);

/// Loads the verb module `module` ("model": the verbs that need LibTorch; "raster": those
/// that need GDAL or OpenCV) once: libtavrin_<module>_verbs.so next to the program, else in
/// ../lib/tavrin/ from the program's folder. Returns its handle, or null with the reason in
/// `error` (empty when this build has no such module).
void* load_verb_module(const std::string& module, std::string& error);

}  // namespace quoril_tavrin::cli
