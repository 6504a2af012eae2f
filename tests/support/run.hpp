#pragma once
// Runs the built `tavrin` program for command-line tests.

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quoril_tavrin::testing {

struct RunResult {
  int status = -1;      ///< Exit status.
  std::string out;      ///< Standard output.
  std::string err;      ///< Standard error.
};

/// Runs QT_TAVRIN_EXE with `args` (each quoted for the shell), capturing both streams;
/// in the folder `cwd` when given, else in the test's own working folder.
inline RunResult run_tavrin(const std::vector<std::string>& args,
                            const std::filesystem::path& scratch,
                            const std::optional<std::filesystem::path>& cwd = std::nullopt) {
  auto quote = [](const std::string& s) {
    std::string q = "'";
    for (char c : s) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  const auto out_path = scratch / "stdout.txt";
  const auto err_path = scratch / "stderr.txt";
  std::string cmd;
  if (cwd) {
    cmd += "cd ";
    cmd += quote(cwd->string());
    cmd += " && ";
  }
  cmd += quote(QT_TAVRIN_EXE);
  for (const auto& a : args) {
    cmd += ' ';
    cmd += quote(a);
  }
  cmd += " >";
  cmd += quote(out_path.string());
  cmd += " 2>";
  cmd += quote(err_path.string());
  cmd += " </dev/null";
  RunResult r;
  const int raw = std::system(cmd.c_str());
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  return r;
}

/// Makes `scratch`/set with the program itself: 12 synthetic 48 px images of `labelspace`
/// with at most two lines each, split with a quarter for validation ("set/tavrin.json",
/// "set/train.tavrin.json", "set/val.tavrin.json"). Returns "" or the failing verb's stderr.
inline std::string make_small_split(const std::filesystem::path& scratch, const std::string& labelspace) {
  const std::string set = (scratch / "set").string();
  const RunResult synth = run_tavrin({"synth", set, "--labelspace", labelspace, "--n-images", "12",
                                      "--size", "48", "--max-lines", "2"},
                                     scratch);
  if (synth.status != 0) return "synth: " + synth.err;
  const RunResult split = run_tavrin({"split", set + "/tavrin.json", set, "--val", "0.25"}, scratch);
  if (split.status != 0) return "split: " + split.err;
  return "";
}

}  // namespace quoril_tavrin::testing
