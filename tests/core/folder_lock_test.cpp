#include "quoril_tavrin/core/folder_lock.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "quoril_tavrin/core/errors.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace quoril_tavrin::core {
namespace {

namespace fs = std::filesystem;

TEST(FolderLock, HoldsTheFolderAgainstASecondHoldAndCleansUpAfterItself) {
  testing::TempDir dir;
  const fs::path out = dir.path() / "new" / "out";
  {
    const FolderLock lock(out);
    EXPECT_TRUE(fs::is_regular_file(out / LOCK_FILE_NAME));
    try {
      const FolderLock second(out);
      ADD_FAILURE() << "a second hold was taken";
    } catch (const OSError& e) {
      EXPECT_EQ(std::string(e.what()), "output folder " + out.string() +
                                           " is in use by another run (its lock file " +
                                           (out / LOCK_FILE_NAME).string() + " is held)");
    }
  }
  // The folders it made, empty again, go with the hold.
  EXPECT_FALSE(fs::exists(dir.path() / "new"));

  // A lock file left by a killed run is taken over; a folder with work in it stays.
  fs::create_directories(out);
  testing::write_file(out / LOCK_FILE_NAME, "");
  std::optional<FolderLock> lock(std::in_place, out);
  testing::write_file(out / "result.json", "{}");
  lock.reset();
  EXPECT_FALSE(fs::exists(out / LOCK_FILE_NAME));
  EXPECT_TRUE(fs::exists(out / "result.json"));

  // A link planted at the lock file's name is not followed.
  testing::write_file(dir.path() / "victim", "precious");
  fs::create_symlink(dir.path() / "victim", out / LOCK_FILE_NAME);
  EXPECT_THROW(FolderLock{out}, OSError);
  EXPECT_EQ(testing::read_file(dir.path() / "victim"), "precious");
  EXPECT_TRUE(fs::is_symlink(out / LOCK_FILE_NAME));
}

}  // namespace
}  // namespace quoril_tavrin::core
