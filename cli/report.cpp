// Error reporting and output checks shared by the verbs.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <new>
#include <system_error>
#include <typeinfo>

#include "cli/verbs.hpp"
#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/pytext.hpp"

namespace quoril_tavrin::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOutOfMemory = "out of memory";

// What LibTorch adds to its messages for its own developers.
constexpr std::string_view kBacktraces[] = {"\nException raised from ", "\nframe #0: "};
constexpr std::string_view kImproveNote = "(Could this error message be improved?";
constexpr std::string_view kEnforce = "[enforce fail at ";
constexpr std::string_view kAllocator = "DefaultCPUAllocator: ";
constexpr std::string_view kAllocated = "you tried to allocate ";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `text` in this program's words: without the notes LibTorch adds for its own developers
// (the backtrace, the request to improve the message, the place of a failed check), and an
// allocation that LibTorch or the C++ library could not make told as running out of memory.
std::string translated(std::string_view text) {
  std::string out(text);
  for (const std::string_view mark : kBacktraces) {
    if (const auto at = out.find(mark); at != std::string::npos) out.resize(at);
  }
  if (const auto at = out.find(kAllocator); at != std::string::npos) {
    // The allocator's sentence (and the failed check before it) ends the message.
    std::string amount;
    if (const auto n = out.find(kAllocated, at); n != std::string::npos) {
      std::size_t end = n + kAllocated.size();
      while (end < out.size() && is_digit(out[end])) ++end;
      amount = out.substr(n + kAllocated.size(), end - n - kAllocated.size());
    }
    const auto enforce = out.rfind(kEnforce, at);
    out.resize(enforce == std::string::npos ? at : enforce);
    out += std::string(kOutOfMemory) + (amount.empty() ? "" : " (" + amount + " bytes asked for)");
    return out;
  }
  if (const auto at = out.find(kEnforce); at != std::string::npos) {
    // "[enforce fail at file.cc:12] condition. message"
    const auto close = out.find("] ", at);
    const auto stop = close == std::string::npos ? std::string::npos : out.find(". ", close);
    if (stop != std::string::npos) out.erase(at, stop + 2 - at);
  }
  if (const auto at = out.find(kImproveNote); at != std::string::npos) {
    std::size_t from = at;
    while (from > 0 && out[from - 1] == ' ') --from;
    const auto close = out.find(')', at);
    out.erase(from, close == std::string::npos ? std::string::npos : close + 1 - from);
  }
  constexpr std::string_view kBadAlloc = "std::bad_alloc";
  if (std::string_view(out).ends_with(kBadAlloc)) {
    out.replace(out.size() - kBadAlloc.size(), kBadAlloc.size(), kOutOfMemory);
  }
  return out;
}

// LibTorch's own errors (c10::Error and its kinds), known without linking LibTorch.
bool from_tensor_library(const std::exception& e) {
  return std::string_view(typeid(e).name()).starts_with("N3c10");
}

}  // namespace

std::string error_line(std::string_view raw) {
  const std::string translation = translated(raw);
  const std::string_view text = translation;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // "[Errno 2] " is the system's error number, which the text after it already says.
    if (text.compare(i, 7, "[Errno ") == 0) {
      std::size_t j = i + 7;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
      if (j > i + 7 && text.compare(j, 2, "] ") == 0) {
        i = j + 2;
        continue;
      }
    }
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      // A line break and the indent after it become one blank.
      while (i < text.size() && (text[i] == '\n' || text[i] == '\r' || text[i] == '\t' ||
                                 text[i] == ' ')) {
        ++i;
      }
      while (!out.empty() && out.back() == ' ') out.pop_back();
      if (!out.empty() && i < text.size()) out += ' ';
      continue;
    }
    out += c;
    ++i;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

int report_error(const std::exception& e) {
  std::string text = dynamic_cast<const std::bad_alloc*>(&e) != nullptr ? std::string(kOutOfMemory)
                                                                        : error_line(e.what());
  if (from_tensor_library(e) && !text.starts_with(kOutOfMemory)) {
    text = "tensor library error: " + text;
  }
  std::cerr << text << "\n";
  return 1;
}

namespace {

[[noreturn]] void refuse(const std::string& option, const fs::path& path, const std::string& why) {
  throw core::OSError(option + ": cannot write " + core::str_repr(path.string()) + ": " + why);
}

// The nearest existing folder at or above `dir` must be a writable folder.
void check_folder_above(const std::string& option, const fs::path& target, fs::path dir) {
  std::error_code ec;
  if (dir.empty()) dir = ".";
  while (!fs::exists(fs::symlink_status(dir, ec)) && dir.has_parent_path() &&
         dir.parent_path() != dir) {
    dir = dir.parent_path();
  }
  if (!fs::exists(dir, ec)) dir = ".";
  if (!fs::is_directory(dir, ec)) refuse(option, target, core::str_repr(dir.string()) + " is not a folder");
  if (::access(dir.c_str(), W_OK | X_OK) != 0) refuse(option, target, std::strerror(errno));
}

}  // namespace

void check_writable_file(const std::string& option, const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) refuse(option, path, "it is a folder");
  check_folder_above(option, path, path.parent_path());
}

void check_writable_dir(const std::string& option, const fs::path& path) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    if (!fs::is_directory(path, ec)) refuse(option, path, "it is not a folder");
    if (::access(path.c_str(), W_OK | X_OK) != 0) refuse(option, path, std::strerror(errno));
    return;
  }
  check_folder_above(option, path, path.parent_path());
}

}  // namespace quoril_tavrin::cli
