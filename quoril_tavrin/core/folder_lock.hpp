#pragma once
// An exclusive hold on an output folder, so that two runs writing one folder never mix
// their files: the second is refused while the first works.

#include <filesystem>
#include <vector>

namespace quoril_tavrin::core {

/// The name of the lock file a `FolderLock` keeps in its folder while it holds it.
inline constexpr const char* LOCK_FILE_NAME = ".tavrin.lock";

/// Holds an exclusive `flock` on `LOCK_FILE_NAME` in a folder while it lives. The folder
/// (with missing parents) and the lock file are created when missing. When the hold ends
/// the lock file is removed, and so are the folders it created if they are still empty;
/// a killed process leaves the file behind, unheld, and the next hold takes it over.
class FolderLock {
 public:
  /// Takes the hold without waiting.
  /// Throws: OSError "output folder FOLDER is in use by another run (its lock file FILE is
  /// held)" when another process (or another `FolderLock`) holds it; OSError "cannot write
  /// to output folder FOLDER: ..." when the folder or the file cannot be made or opened (a
  /// link at the lock file's name is refused, not followed).
  explicit FolderLock(const std::filesystem::path& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  // Removes the lock file (when held) and the empty folders the hold created, then lets go.
  void release();

  std::filesystem::path file_;
  std::vector<std::filesystem::path> made_;  // folders this hold created, deepest first
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace quoril_tavrin::core
