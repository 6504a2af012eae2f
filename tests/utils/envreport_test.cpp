/*
 * Tests the environment report: the git revision, the child-process runner beneath it, and the
 * JSON snapshot with its tensor library entries. Two process-wide settings, PATH and the tensor
 * probe, are replaced through scope objects that put the old value back, so one test's changes do
 * not reach the next. The git tests put a shell script named git in a temporary folder and make
 * that folder the whole search path. The snapshot tests install a probe made of lambdas, call
 * collect_env and compare keys and values.
 */
#include "quoril_tavrin/utils/envreport.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "quoril_tavrin/core/json.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace quoril_tavrin::utils {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Puts `dir` alone on the search path for the life of the object.
class SearchPath {
 public:
  explicit SearchPath(const fs::path& dir) {
    // The value is copied before setenv runs, since setenv may invalidate the pointer that getenv
    // returned. An unset PATH leaves old_ empty, and the destructor then unsets it again instead
    // of leaving an empty string.
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", dir.c_str(), 1);
  }
  ~SearchPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

// A stand-in `git` that runs `body` as a shell script.
void fake_git(const fs::path& dir, const std::string& body) {
  // While SearchPath is active, PATH holds only the test folder, so `body` has to get by with
  // commands built into the shell. The interpreter is found regardless, because the script names
  // it by absolute path.
  const fs::path script = dir / "git";
  testing::write_file(script, "#!/bin/sh\n" + body + "\n");
  ::chmod(script.c_str(), 0755);
}

// Restores the tensor probe a test replaces.
class ProbeScope {
 public:
  // set_tensor_probe hands back the probe it replaces, which is kept here for the destructor to
  // reinstall, even when a test leaves early.
  explicit ProbeScope(TensorProbe probe) : previous_(set_tensor_probe(std::move(probe))) {}
  ~ProbeScope() { set_tensor_probe(std::move(previous_)); }

 private:
  TensorProbe previous_;
};

struct ShaCase {
  const char* name;
  const char* script;
  std::optional<std::string> want;
};

TEST(EnvReport, GitShaIsTheStrippedOutputOrNone) {
  testing::TempDir dir;
  const SearchPath path(dir.path());
  // The two failing scripts show that output alone decides: exit 128 with nothing on standard
  // output gives no revision, while exit 1 after abc1234 still gives abc1234. The last script
  // prints the byte 0xFF, which cannot occur in UTF-8.
  const ShaCase cases[] = {
      {"revision_and_line_break", "printf 'abc1234\\n'", "abc1234"},
      {"only_white_space", "printf '  \\n\\t'", std::nullopt},
      {"failure_without_output", "echo 'fatal: not a git repository' >&2; exit 128", std::nullopt},
      {"exit_status_not_consulted", "echo abc1234; exit 1", "abc1234"},
      {"undecodable_output", "printf 'ab\\377'", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_git(dir.path(), c.script);
    EXPECT_EQ(git_sha(dir.path()), c.want);
  }
}

TEST(EnvReport, GitShaAsksAboutTheRootOrTheSourceTree) {
  testing::TempDir dir;
  const SearchPath path(dir.path());
  // This git echoes its own arguments, so the returned text reveals the exact command line that
  // git_sha built.
  fake_git(dir.path(), "echo \"$@\"");
  EXPECT_EQ(git_sha(dir.path()), "-C " + dir.path().string() + " rev-parse --short HEAD");

  // The default folder is the one that holds the source folder quoril_tavrin/.
  const fs::path source_root = fs::canonical(fs::path(QT_FIXTURES) / ".." / "..");
  EXPECT_EQ(detail::default_root(), source_root);
  const std::string want = "-C " + source_root.string() + " rev-parse --short HEAD";
  EXPECT_EQ(git_sha(), want);
  // An empty path is treated like an omitted one and falls back to the default root.
  EXPECT_EQ(git_sha(""), want);
}

TEST(EnvReport, GitShaIsNoneWithoutGitOrOutsideARepository) {
  testing::TempDir dir;
  // This call must come before SearchPath is created, while the ordinary PATH still applies. It
  // relies on the temporary folder not lying inside a repository.
  EXPECT_EQ(git_sha(dir.path()), std::nullopt);  // the real git, if any
  const SearchPath path(dir.path());
  EXPECT_EQ(git_sha(dir.path()), std::nullopt);  // no git at all
}

TEST(EnvReport, RunCapturedKillsAChildThatOutlivesItsTimeOut) {
  using std::chrono::milliseconds;
  EXPECT_EQ(detail::run_captured({"printf", "a b"}, milliseconds(5000)), "a b");
  EXPECT_EQ(detail::run_captured({"sleep", "30"}, milliseconds(100)), std::nullopt);
  // The shell closes its standard output and then sleeps, so the reader meets end of file at once.
  // The result must still be none, which means the time limit also covers waiting for the child to
  // exit.
  EXPECT_EQ(detail::run_captured({"sh", "-c", "exec >&-; sleep 30"}, milliseconds(100)),
            std::nullopt);
  EXPECT_EQ(detail::run_captured({"no-such-program-here"}, milliseconds(5000)), std::nullopt);
}

std::vector<std::string> keys_of(const Json& env) {
  std::vector<std::string> keys;
  for (const auto& item : env.items()) keys.push_back(item.key());
  return keys;
}

// The entries from "torch" up to the first library entry, as JSON text.
std::string tensor_part(const Json& env) {
  // Collection starts at "torch" and stops before "eigen", so the optional GPU entries between
  // them are included whenever they are present.
  Json part = Json::object();
  bool inside = false;
  for (const auto& item : env.items()) {
    if (item.key() == "torch") inside = true;
    if (item.key() == "eigen") break;
    if (inside) part[item.key()] = item.value();
  }
  return core::dump_json(part);
}

TEST(EnvReport, SnapshotKeysWithoutTensorLibrary) {
  // A probe with all its functions empty stands for a program without the tensor library; "torch"
  // then carries the reason and no CUDA keys appear.
  const ProbeScope scope{TensorProbe{}};
  const Json env = collect_env();
  EXPECT_EQ(keys_of(env),
            (std::vector<std::string>{"quoril_tavrin", "compiler", "platform", "cpu", "git", "torch",
                                      "eigen", "opencv", "geos", "gdal", "proj"}));
  EXPECT_EQ(env["quoril_tavrin"], QT_VERSION_STRING);
  EXPECT_EQ(env["torch"], "unavailable: LibTorch is not linked into this program");
  EXPECT_EQ(env["platform"].get<std::string>().find('\n'), std::string::npos);
  for (const char* lib : {"eigen", "opencv", "geos", "gdal", "proj"}) {
    SCOPED_TRACE(lib);
    ASSERT_TRUE(env[lib].is_string());
    EXPECT_NE(env[lib], "?");
  }
}

// Builds a probe whose cuDNN version is present exactly when `cuda` is. The lambdas capture by
// value because they outlive this call.
TensorProbe probe(std::optional<std::string> cuda, bool available, std::uint64_t memory) {
  TensorProbe p;
  p.version = [] { return std::string("1.13.0"); };
  p.cuda_version = [cuda] { return cuda; };
  p.cudnn_version = [cuda]() -> std::optional<std::int64_t> {
    if (cuda) return 8500;
    return std::nullopt;
  };
  p.cuda_available = [available] { return available; };
  p.device_name = [] { return std::string("Test GPU"); };
  p.device_capability = [] { return std::pair<int, int>{8, 6}; };
  p.device_total_memory = [memory] { return memory; };
  return p;
}

struct ProbeCase {
  const char* name;
  TensorProbe probe;
  const char* want;
};

TEST(EnvReport, TensorEntriesFollowWhatTheProbeReports) {
  // Each of these three probes throws at a different query, which shows how much of the report
  // survives. A cuDNN failure comes after "cuda" was stored, so that key stays while the text
  // under "torch" is replaced by the error.
  TensorProbe cudnn_fails = probe("11.7", true, 0);
  cudnn_fails.cudnn_version = []() -> std::optional<std::int64_t> {
    throw std::runtime_error("cuDNN query failed");
  };
  TensorProbe silent_failure = probe(std::nullopt, false, 0);
  silent_failure.cuda_available = []() -> bool { throw std::runtime_error(""); };
  TensorProbe version_fails = probe(std::nullopt, false, 0);
  version_fails.version = []() -> std::string { throw std::runtime_error("broken install"); };

  // Memory is reported in units of 2^30 bytes, rounded to two decimals: 8 << 30 gives 8.0, and
  // 12000000000 / 1073741824 = 11.176 gives 11.18. The capability pair {8, 6} becomes "8.6".
  // Without an available device the GPU keys are left out rather than set to null.
  const ProbeCase cases[] = {
      {"cpu_build", probe(std::nullopt, false, 0),
       R"({"torch": "1.13.0", "cuda": null, "cudnn": null})"},
      {"cuda_without_device", probe("11.7", false, 0),
       R"({"torch": "1.13.0", "cuda": "11.7", "cudnn": 8500})"},
      {"device_of_8_gib", probe("11.7", true, 8ull << 30),
       R"({"torch": "1.13.0", "cuda": "11.7", "cudnn": 8500, "gpu": "Test GPU", )"
       R"("capability": "8.6", "vram_gb": 8.0})"},
      {"device_of_12e9_bytes", probe("11.7", true, 12000000000ull),
       R"({"torch": "1.13.0", "cuda": "11.7", "cudnn": 8500, "gpu": "Test GPU", )"
       R"("capability": "8.6", "vram_gb": 11.18})"},
      {"failure_keeps_earlier_keys", std::move(cudnn_fails),
       R"({"torch": "unavailable: cuDNN query failed", "cuda": "11.7"})"},
      {"empty_message", std::move(silent_failure),
       R"({"torch": "unavailable: ", "cuda": null, "cudnn": null})"},
      {"version_fails", std::move(version_fails), R"({"torch": "unavailable: broken install"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The probe is copied because the cases are const, and it is swapped out again at the end of
    // each pass.
    const ProbeScope scope{c.probe};
    const Json env = collect_env();
    // Position 5 follows the five general entries, so "torch" must keep its place even when its
    // value turns into an error text.
    EXPECT_EQ(keys_of(env).at(5), "torch");
    EXPECT_EQ(tensor_part(env), c.want);
  }
}

}  // namespace
}  // namespace quoril_tavrin::utils
