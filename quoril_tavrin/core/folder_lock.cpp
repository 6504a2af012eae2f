#include "quoril_tavrin/core/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "quoril_tavrin/core/errors.hpp"

namespace quoril_tavrin::core {

namespace fs = std::filesystem;

FolderLock::FolderLock(const fs::path& folder) {
  const fs::path dir = folder.empty() ? fs::path(".") : folder;
  const auto cannot = [&](const std::string& why) {
    return OSError("cannot write to output folder " + dir.string() + ": " + why);
  };
  std::error_code ec;
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty() && !fs::exists(fs::symlink_status(p, ec));
       p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  fs::create_directories(dir, ec);
  if (ec) throw cannot(ec.message());
  made_ = std::move(missing);
  file_ = dir / LOCK_FILE_NAME;
  const auto give_up = [&](const OSError& e) {
    release();
    throw e;
  };
  for (int attempt = 0;; ++attempt) {
    // Non-blocking, so that a FIFO planted under the name cannot hold the run up.
    fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd_ < 0) give_up(cannot(file_.string() + ": " + std::strerror(errno)));
    struct stat held {};
    if (::fstat(fd_, &held) != 0 || !S_ISREG(held.st_mode)) {
      give_up(cannot(file_.string() + " is not a regular file"));
    }
    int rc = 0;
    do {
      rc = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int err = errno;
      ::close(fd_);
      fd_ = -1;
      if (err == EWOULDBLOCK) {
        give_up(OSError("output folder " + dir.string() + " is in use by another run (its lock "
                        "file " + file_.string() + " is held)"));
      }
      give_up(cannot(file_.string() + ": " + std::strerror(err)));
    }
    // The run before may have removed the file between our open and our lock: the hold
    // counts only on the file that is still at the name.
    struct stat at {};
    if (::lstat(file_.c_str(), &at) == 0 && at.st_dev == held.st_dev && at.st_ino == held.st_ino) {
      held_ = true;
      return;
    }
    ::close(fd_);
    fd_ = -1;
    if (attempt >= 100) give_up(cannot(file_.string() + " keeps being replaced"));
  }
}

FolderLock::~FolderLock() { release(); }

void FolderLock::release() {
  // Removed while still held, so that no other run locks the file on its way out.
  if (held_) ::unlink(file_.c_str());
  held_ = false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::error_code ec;
  for (const fs::path& p : made_) fs::remove(p, ec);  // only empty folders go
  made_.clear();
}

}  // namespace quoril_tavrin::core
