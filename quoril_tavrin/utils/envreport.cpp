/*
 * Builds a flat JSON record of the toolchain, platform, CPU, source revision and library versions.
 * `collect_env` fills it in sequence: local facts first, then the revision from `git_sha`, then
 * the answers of the process-wide tensor probe, then five library versions. `git_sha` runs git
 * through `run_captured`, which enforces one deadline over reading and exit. A program with a
 * tensor probe must install it through `set_tensor_probe` before the snapshot is taken. Failures
 * in git, the probe or a library query become values in the record, while a failed `uname` throws.
 */
#include "quoril_tavrin/utils/envreport.hpp"

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/pytext.hpp"

#include <Eigen/Core>
#include <gdal.h>
#include <geos_c.h>
#include <opencv2/core/utility.hpp>
#include <proj.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <gnu/libc-version.h>
#endif

// Handed to `posix_spawnp`, so the child runs with this process's environment.
extern char** environ;

namespace quoril_tavrin::utils {

namespace fs = std::filesystem;
using core::Json;

#ifndef QT_VERSION_STRING
#define QT_VERSION_STRING "0.0.0"
#endif

namespace {

// Covers the whole git run, both reading its output and waiting for its exit.
constexpr auto GIT_TIMEOUT = std::chrono::seconds(5);

// Holds the one probe shared by `set_tensor_probe` and `probe_tensor_library`. It starts with
// empty functions, and an empty `version` is reported as LibTorch not being linked.
TensorProbe& installed_probe() {
  static TensorProbe probe;
  return probe;
}

// Owns one file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Setting -1 after the close makes a second reset, or the destructor after a reset, do nothing.
  // Otherwise it could close a number the system has since given to another file.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Owns a spawn file-actions object.
class FileActions {
 public:
  FileActions() {
    // A throw here leaves the destructor unrun, so an object that was never initialised is not
    // destroyed.
    if (posix_spawn_file_actions_init(&fa_) != 0) throw std::runtime_error("posix_spawn init");
  }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

// SIGKILL cannot be caught, so the blocking wait ends once the child dies. The wait collects its
// status, without which a zombie would remain, and is repeated when a signal interrupts it.
void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Reads the sequence length from the lead byte, then gathers six bits from each continuation byte.
// E2 82 AC starts with 0x02, becomes 0x82 and ends as 0x20AC, which is accepted. Empty text is
// valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    char32_t cp = 0;
    // Smallest code point that needs this many bytes. C0 80 decodes to 0, below 0x80, and is
    // refused as an overlong form.
    char32_t min = 0;
    if (b0 < 0x80) {
      ++i;
      continue;
    } else if ((b0 & 0xE0) == 0xC0) {
      n = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      n = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      n = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // Refuses a sequence cut off by the end of the text before the loop below would read past it.
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Surrogates D800 to DFFF and values above 10FFFF are not legal UTF-8 even when the byte
    // pattern fits.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// Strips what Python's str.strip() strips among the ASCII characters.
std::string strip(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r\x1c\x1d\x1e\x1f";
  const std::size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  const std::size_t b = s.find_last_not_of(ws);
  return std::string(s.substr(a, b - a + 1));
}

std::string compiler_text() {
#if defined(__clang__)
  return strip("clang " __clang_version__);
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "unknown";
#endif
}

std::string platform_text() {
  struct utsname u {};
  if (::uname(&u) != 0) throw core::OSError(std::string("uname: ") + std::strerror(errno));
  std::string out = std::string(u.sysname) + "-" + u.release + "-" + u.machine;
#ifdef __GLIBC__
  out += std::string("-with-glibc") + gnu_get_libc_version();
#endif
  return out;
}

// Takes the first non-blank "model name" entry, so further cores are not read. When the file
// cannot be opened the loop never runs and the result is null.
Json cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) != 0) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = strip(std::string_view(line).substr(colon + 1));
    if (!name.empty()) return name;
  }
  return nullptr;
}

// Calls one query of the probe; a query the probe does not offer counts as a failure.
template <class F>
auto ask(const F& query, const char* what) {
  if (!query) throw std::runtime_error(std::string("the tensor probe cannot report ") + what);
  return query();
}

void probe_tensor_library(Json& env) {
  // Works on a copy, so replacing the installed probe during the queries does not change the
  // functions being called.
  const TensorProbe probe = installed_probe();
  try {
    if (!probe.version) throw std::runtime_error("LibTorch is not linked into this program");
    env["torch"] = probe.version();
    const std::optional<std::string> cuda = ask(probe.cuda_version, "the CUDA version");
    env["cuda"] = cuda ? Json(*cuda) : Json(nullptr);
    const std::optional<std::int64_t> cudnn = ask(probe.cudnn_version, "the cuDNN version");
    env["cudnn"] = cudnn ? Json(*cudnn) : Json(nullptr);
    if (ask(probe.cuda_available, "CUDA availability")) {
      env["gpu"] = ask(probe.device_name, "the device name");
      const auto [major, minor] = ask(probe.device_capability, "the compute capability");
      env["capability"] = std::to_string(major) + "." + std::to_string(minor);
      const std::uint64_t bytes = ask(probe.device_total_memory, "the device memory");
      // Divides by 2^30: 25000000000 bytes give 23.283 and are stored as 23.28.
      env["vram_gb"] = core::round_half_even(static_cast<double>(bytes) / 1073741824.0, 2);
    }
  } catch (const std::exception& e) {
    // Keys set before the failure keep their values; "torch" keeps its place.
    env["torch"] = std::string("unavailable: ") + e.what();
  }
}

// An empty version and a failed query stay distinguishable: the first is stored as "?", the second
// as null.
template <class F>
void library_version(Json& env, const char* key, const F& query) {
  try {
    const std::string version = query();
    env[key] = version.empty() ? std::string("?") : version;
  } catch (const std::exception&) {
    env[key] = nullptr;
  }
}

// Building a `std::string` from a null pointer is undefined, so null becomes empty text, which
// `library_version` then shows as "?".
std::string text_or_empty(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace

namespace detail {

std::optional<std::string> run_captured(const std::vector<std::string>& argv,
                                        std::chrono::milliseconds timeout) {
  if (argv.empty()) return std::nullopt;
  // A steady clock keeps the deadline unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);

  FileActions actions;
  // dup2 clears close-on-exec on the child's stdout; every other descriptor of ours
  // is close-on-exec and so stays out of the child.
  if (posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), 1) != 0 ||
      posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0) != 0) {
    return std::nullopt;
  }
  // The spawn call wants writable `char*` entries ending in a null pointer. They point into this
  // copy, which must stay unchanged and alive until the call returns.
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (std::string& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  pid_t pid = -1;
  if (posix_spawnp(&pid, cargs[0], actions.get(), nullptr, cargs.data(), environ) != 0) {
    return std::nullopt;
  }
  // The parent's write end must go before reading: while it is open the pipe never reports end of
  // file, and the loop would run until the deadline.
  write_end.reset();

  // Rounds down to whole milliseconds, so less than 1 ms left counts as expired. It never returns
  // a negative number, which `poll` would take as an endless wait.
  auto remaining_ms = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  };

  std::string out;
  char buf[4096];
  for (;;) {
    const int wait_ms = remaining_ms();
    if (wait_ms == 0) {
      kill_and_reap(pid);
      return std::nullopt;
    }
    pollfd pfd{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      kill_and_reap(pid);
      return std::nullopt;
    }
    if (ready == 0) continue;  // the deadline check above ends the wait
    const ssize_t got = ::read(read_end.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      kill_and_reap(pid);
      return std::nullopt;
    }
    // Zero bytes means that every copy of the write end is closed, so the output is complete.
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }

  // The child may close its output and still run; it gets the rest of the time.
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return out;
    // An error other than an interruption means there is no child left to wait for, so the output
    // already read is returned.
    if (done < 0 && errno != EINTR) return out;
    if (remaining_ms() == 0) {
      kill_and_reap(pid);
      return std::nullopt;
    }
    // Polls with short sleeps because a blocking `waitpid` has no timeout and could outlast the
    // deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

fs::path default_root() {
#ifdef QT_SOURCE_ROOT
  // The tree this library was built from, as the build named it (absolute, whatever the
  // compiler was told about the source file's own path).
  return fs::weakly_canonical(fs::path(QT_SOURCE_ROOT));
#else
  // The source file's place: <root>/quoril_tavrin/utils/envreport.cpp.
  const fs::path file = fs::weakly_canonical(fs::absolute(fs::path(__FILE__)));
  // Three steps up: /a/quoril_tavrin/utils/envreport.cpp goes to utils, then quoril_tavrin, then
  // /a.
  return file.parent_path().parent_path().parent_path();
#endif
}

}  // namespace detail

// Returns the old probe so that a caller can put it back later.
TensorProbe set_tensor_probe(TensorProbe probe) {
  TensorProbe previous = std::move(installed_probe());
  installed_probe() = std::move(probe);
  return previous;
}

std::optional<std::string> git_sha(const fs::path& root) {
  try {
    const fs::path folder = root.empty() ? detail::default_root() : root;
    const std::optional<std::string> out = detail::run_captured(
        {"git", "-C", folder.string(), "rev-parse", "--short", "HEAD"},
        std::chrono::duration_cast<std::chrono::milliseconds>(GIT_TIMEOUT));
    // Checked before the text can reach the JSON record. A git that fails with nothing on standard
    // output passes here, since empty text is valid, and is caught by the empty check after
    // stripping.
    if (!out || !valid_utf8(*out)) return std::nullopt;
    std::string sha = strip(*out);
    if (sha.empty()) return std::nullopt;
    return sha;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The sequence of assignments sets the key order that the header promises, so a new entry belongs
// at its documented place.
Json collect_env() {
  Json env = Json::object();
  env["quoril_tavrin"] = QT_VERSION_STRING;
  env["compiler"] = compiler_text();
  env["platform"] = platform_text();
  env["cpu"] = cpu_model();
  const std::optional<std::string> sha = git_sha();
  env["git"] = sha ? Json(*sha) : Json(nullptr);
  probe_tensor_library(env);
  library_version(env, "eigen", [] {
    return std::to_string(EIGEN_WORLD_VERSION) + "." + std::to_string(EIGEN_MAJOR_VERSION) +
           "." + std::to_string(EIGEN_MINOR_VERSION);
  });
  library_version(env, "opencv", [] { return cv::getVersionString(); });
  library_version(env, "geos", [] { return text_or_empty(GEOSversion()); });
  library_version(env, "gdal", [] { return text_or_empty(GDALVersionInfo("RELEASE_NAME")); });
  library_version(env, "proj", [] { return text_or_empty(proj_info().version); });
  return env;
}

}  // namespace quoril_tavrin::utils
