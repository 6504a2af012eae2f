// The `tavrin` program: one verb per entry point of the library.
//
// Exit status: 0 on success, 1 on failure or problems found, 2 on a usage error.
// Errors are printed as one line on stderr.

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/checks.hpp"
#include "cli/module_verbs.hpp"
#include "cli/verbs.hpp"
#include "quoril_tavrin/data/tavrin_json.hpp"

namespace quoril_tavrin::cli {

std::vector<Verb>& verb_registry() {
  static std::vector<Verb> registry;
  return registry;
}

VerbRegistrar::VerbRegistrar(std::string name, VerbSetup setup) {
  verb_registry().push_back({std::move(name), std::move(setup)});
}

void* load_verb_module(const std::string& module, std::string& error) {
  struct Loaded {
    void* handle = nullptr;
    std::string failure;
  };
  static std::map<std::string, Loaded> loaded;
  error.clear();
  if (std::find(std::begin(VERB_MODULES), std::end(VERB_MODULES), module) ==
      std::end(VERB_MODULES) || module.empty()) {
    return nullptr;
  }
  if (auto it = loaded.find(module); it != loaded.end()) {
    error = it->second.failure;
    return it->second.handle;
  }
  namespace fs = std::filesystem;
  Loaded& l = loaded[module];
  const std::string file = "libtavrin_" + module + "_verbs.so";
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    l.failure = "cannot load " + file + ": cannot find the program's folder: " + ec.message();
  } else {
    const fs::path dir = exe.parent_path();
    const fs::path installed = dir / ".." / "lib" / "tavrin";
    for (const fs::path& p : {dir / file, installed / file}) {
      if (!fs::exists(p, ec)) continue;
      l.handle = dlopen(p.c_str(), RTLD_NOW | RTLD_GLOBAL);
      if (l.handle == nullptr) l.failure = std::string("cannot load ") + dlerror();
      break;
    }
    if (l.handle == nullptr && l.failure.empty()) {
      l.failure = "cannot load " + file + ": it is neither in " + dir.string() + " nor in " +
                  installed.lexically_normal().string();
    }
  }
  error = l.failure;
  return l.handle;
}

namespace {

// The verb a command line asks for: its first non-empty word that is no option (the
// program's own options take no values).
std::string_view chosen_verb(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-' && argv[i][0] != '\0') return argv[i];
  }
  return {};
}

// Stands for a module verb in the help while its module is not loaded; should it run, the
// module could not be loaded.
VerbSetup module_verb_stub(std::string name, std::string reason) {
  return [name, reason](CLI::App& app, int& status) {
    CLI::App* cmd = app.add_subcommand(name, std::string(verb_about(name)));
    cmd->allow_extras();
    cmd->callback([reason, &status] {
      std::cerr << reason << "\n";
      status = 1;
    });
  };
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) from `a` to `b`.
std::size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                          d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string unknown_verb_message(const std::string& word, const std::vector<Verb>& verbs) {
  std::string message = "unknown verb '" + word + "'";
  const Verb* nearest = nullptr;
  std::size_t best = 0;
  for (const Verb& v : verbs) {
    const std::size_t d = edit_distance(word, v.name);
    if (nearest == nullptr || d < best) {
      nearest = &v;
      best = d;
    }
  }
  // A guess that shares less than half the word helps nobody: list the verbs instead.
  if (nearest != nullptr && 2 * best <= std::max(word.size(), nearest->name.size())) {
    return message + "; did you mean '" + nearest->name + "'?";
  }
  message += "; the verbs are";
  for (std::size_t i = 0; i < verbs.size(); ++i) message += (i ? ", " : " ") + verbs[i].name;
  return message;
}

}  // namespace quoril_tavrin::cli

int main(int argc, char** argv) {
  using namespace quoril_tavrin::cli;
  // A verb module is loaded only for a verb it holds, and every module for the help of
  // every verb.
  bool help_all = false;
  for (int i = 1; i < argc; ++i) help_all = help_all || std::strcmp(argv[i], "--help-all") == 0;
  const std::string_view chosen = chosen_verb(argc, argv);
  std::map<std::string, std::string> load_errors;
  for (const std::string_view module : VERB_MODULES) {
    if (module.empty() || !(help_all || module_verb(chosen).module == module)) continue;
    load_verb_module(std::string(module), load_errors[std::string(module)]);
  }
  auto& verbs = verb_registry();
  for (const ModuleVerb& mv : MODULE_VERBS) {
    if (mv.name.empty()) continue;
    const bool present = std::any_of(verbs.begin(), verbs.end(),
                                     [&](const Verb& v) { return v.name == mv.name; });
    if (present) continue;
    const std::string& reason = load_errors[std::string(mv.module)];
    verbs.push_back({std::string(mv.name),
                     module_verb_stub(std::string(mv.name),
                                      reason.empty() ? "cannot load the verb's module" : reason)});
  }

  CLI::App app{"tavrin: open-polyline detection, from annotations to metrics"};
  // Set before the verbs are added, which take it over.
  auto formatter = std::make_shared<HelpFormatter>();
  formatter->label("SUBCOMMAND", "VERB");
  app.formatter(formatter);
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "Show the help of every verb");
  int status = 0;
  std::sort(verbs.begin(), verbs.end(),
            [](const Verb& a, const Verb& b) { return a.name < b.name; });
  for (auto& verb : verbs) verb.setup(app, status);
  for (CLI::App* sub : app.get_subcommands({})) sub->group("Verbs");
  app.set_version_flag("-V,--version", "tavrin " + quoril_tavrin::data::package_version());
  if (!chosen.empty() &&
      std::none_of(verbs.begin(), verbs.end(), [&](const Verb& v) { return v.name == chosen; })) {
    std::cerr << unknown_verb_message(std::string(chosen), verbs) << "\n";
    return 2;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version print and succeed; any other is a usage error, told in one line.
    if (e.get_exit_code() == 0) return app.exit(e);
    if (chosen.empty() && app.get_subcommands().empty() &&
        dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
      // No verb at all: show what there is to choose from.
      std::cout << app.help();
      return 2;
    }
    std::cerr << error_line(e.what()) << "\n";
    return 2;
  } catch (const std::exception& e) {
    return report_error(e);
  }
  return status;
}
