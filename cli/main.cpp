// The `tavrin` program: one verb per entry point of the library.
//
// Exit status: 0 on success, 1 on failure or problems found, 2 on a usage error.
// Errors are printed as one line on stderr.

#include <algorithm>
#include <exception>
#include <iostream>

#include "cli/verbs.hpp"

#ifdef QT_WITH_TORCH
#include "quoril_tavrin/models/common.hpp"
#endif

namespace quoril_tavrin::cli {

std::vector<Verb>& verb_registry() {
  static std::vector<Verb> registry;
  return registry;
}

VerbRegistrar::VerbRegistrar(std::string name, VerbSetup setup) {
  verb_registry().push_back({std::move(name), std::move(setup)});
}

}  // namespace quoril_tavrin::cli

int main(int argc, char** argv) {
  using namespace quoril_tavrin::cli;
#ifdef QT_WITH_TORCH
  quoril_tavrin::models::default_cpu_threads();
#endif
  CLI::App app{"tavrin: open-polyline detection, from annotations to metrics"};
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "Show the help of every verb");
  int status = 0;
  auto& verbs = verb_registry();
  std::sort(verbs.begin(), verbs.end(),
            [](const Verb& a, const Verb& b) { return a.name < b.name; });
  for (auto& verb : verbs) verb.setup(app, status);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return status;
}
