// The `tavrin` program: one verb per entry point of the library.
//
// Exit status: 0 on success, 1 on failure or problems found, 2 on a usage error.
// Errors are printed as one line on stderr.

#include <algorithm>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli/verbs.hpp"
#include "quoril_tavrin/data/tavrin_json.hpp"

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

namespace {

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
  app.set_version_flag("-V,--version", "tavrin " + quoril_tavrin::data::package_version());
  // The program's options take no values, so the first other word names the verb.
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word.empty() || word[0] == '-') continue;
    if (std::none_of(verbs.begin(), verbs.end(), [&](const Verb& v) { return v.name == word; })) {
      std::cerr << unknown_verb_message(word, verbs) << "\n";
      return 2;
    }
    break;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version print and succeed; any other is a usage error, told in one line.
    if (e.get_exit_code() == 0) return app.exit(e);
    std::cerr << error_line(e.what()) << "\n";
    return 2;
  } catch (const std::exception& e) {
    return report_error(e);
  }
  return status;
}
