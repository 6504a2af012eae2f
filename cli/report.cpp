// Error reporting and output checks shared by the verbs.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>

#include "cli/verbs.hpp"
#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/pytext.hpp"

namespace quoril_tavrin::cli {

namespace fs = std::filesystem;

std::string error_line(std::string_view text) {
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
  std::cerr << error_line(e.what()) << "\n";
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
