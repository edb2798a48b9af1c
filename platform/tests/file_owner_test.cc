/*
 * Checks when a program file counts as changeable by root alone, by building files and folders
 * with real owners and modes. The fixture therefore needs root and a build folder that itself
 * passes the check; otherwise its tests are skipped. Each test makes its files through file() and
 * then spoils one property at a time.
 */
#include "platform/file_owner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "platform/tests/scratch_dir.h"

namespace tarnwick_platform {
namespace {

namespace fs = std::filesystem;

// Stands for any owner other than root; no account with this id has to exist.
constexpr uid_t kNobody = 65534;

// A folder whose every parent only root can change: beside the test program,
// which the build put in such a place when it runs as root.
class FileOwnerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || !fs::exists(root_) ||
        !only_root_can_change(fs::read_symlink("/proc/self/exe"))) {
      GTEST_SKIP() << "needs root and a build folder only root can change";
    }
    // Created only once the checks above pass, so a skipped test leaves no folder behind. The mode
    // is then set explicitly, because a group or world-writable parent would make every file below
    // it fail.
    dir_.emplace(root_);
    chmod(dir_->path().c_str(), 0755);
  }

  fs::path file(const fs::path& relative, mode_t mode = 0755) {
    fs::path path = dir_->path() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    // A newly created file's mode is narrowed by the umask, so the exact mode is set afterwards.
    chmod(path.c_str(), mode);
    return path;
  }

  // Set when the fixture is built, before SetUp reads it.
  fs::path root_ = fs::read_symlink("/proc/self/exe").parent_path();
  std::optional<testing_support::ScratchDir> dir_;
};

TEST_F(FileOwnerTest, RootOwnedFileInRootOwnedFoldersPasses) {
  EXPECT_TRUE(only_root_can_change(file("bin/tarnwick-app")));
  EXPECT_TRUE(only_root_can_change(file("bin/read-only", 0400)));
  EXPECT_TRUE(only_root_can_change("/bin/sh"));
}

// Each case works under its own folder letter, so opening up one path cannot make another case
// fail for the wrong reason. The makers run inside the loop, just before their check.
TEST_F(FileOwnerTest, AnyoneElseWhoCouldWriteFails) {
  struct Case {
    const char* what;
    std::function<fs::path()> make;
  };
  std::vector<Case> cases = {
      {"file owned by another user",
       [&] {
         fs::path p = file("a/app");
         EXPECT_EQ(chown(p.c_str(), kNobody, 0), 0);
         return p;
       }},
      {"file writable by its group", [&] { return file("b/app", 0775); }},
      {"file writable by others", [&] { return file("c/app", 0757); }},
      {"folder writable by its group",
       [&] {
         fs::path p = file("d/app");
         chmod(p.parent_path().c_str(), 0775);
         return p;
       }},
      {"folder owned by another user",
       [&] {
         // The file and its direct folder stay root's; only the folder above changes hands. Its
         // owner could swap "inner" for another, so the check has to climb all the way up.
         fs::path p = file("e/inner/app");
         EXPECT_EQ(chown((dir_->path() / "e").c_str(), kNobody, 0), 0);
         return p;
       }},
      {"sticky world-writable folder",
       [&] {
         fs::path p = file("f/app");
         // The sticky bit only stops users from removing each other's files; anyone can still
         // create some there, so the folder must fail.
         chmod(p.parent_path().c_str(), 01777);
         return p;
       }},
      {"link to a file in an open folder",
       [&] {
         // The link itself sits in a folder only root can write; it is the target's open folder
         // that must be noticed.
         fs::path target = file("g/open/app");
         chmod(target.parent_path().c_str(), 0777);
         fs::path link = dir_->path() / "g" / "link";
         fs::create_symlink(target, link);
         return link;
       }},
      {"a folder", [&] { return dir_->path(); }},
      {"a missing file", [&] { return dir_->path() / "missing"; }},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(only_root_can_change(c.make())) << c.what;
  }
}

// The reverse of the link case above: the link lies in a folder open to all, but its target does
// not, and the target decides.
TEST_F(FileOwnerTest, ALinkCountsForWhatItPointsTo) {
  fs::path target = file("h/app");
  fs::path open = dir_->path() / "open";
  fs::create_directory(open);
  chmod(open.c_str(), 0777);
  fs::create_symlink(target, open / "link");
  EXPECT_TRUE(only_root_can_change(open / "link"));
}

// Uses no fixture, so it also runs without root, where the file's owner is already enough to fail
// it.
TEST(FileOwner, FilesInTheTemporaryFolderNeverPass) {
  testing_support::ScratchDir dir;
  fs::path path = dir / "app";
  std::ofstream(path) << "x";
  EXPECT_FALSE(only_root_can_change(path));
}

}  // namespace
}  // namespace tarnwick_platform
