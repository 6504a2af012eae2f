#pragma once
// Each verb of the `tavrin` program lives in its own file and registers itself
// here; main() builds the command line from the registry.

#include <functional>
#include <string>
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
struct VerbRegistrar {
  VerbRegistrar(std::string name, VerbSetup setup);
};

}  // namespace quoril_tavrin::cli
