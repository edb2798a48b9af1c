/*
 * Runs the file helpers on real files in a scratch folder and checks both what a call returns and
 * what it leaves on disk. A failed call carries an error text that several tests compare
 * literally. For read_file and read_regular_file a missing file is no error but a successful
 * result holding nothing, so those tests take `.value()` first and compare it with nullopt. The
 * untrusted readers give a plain optional instead, so a missing, empty, special or overlong file
 * looks the same to their caller.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "platform/tests/scratch_dir.h"

namespace tarnwick_platform {
namespace {

namespace fs = std::filesystem;

// Keeps the twelve permission bits, set-id and sticky included, and masks off the file type. stat
// follows links, so a link reports its target's mode.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The result is a view without the terminating zero, so the text must outlive it; the tests pass
// string literals.
std::span<const uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(CreateFolders, MakesEveryMissingFolderWithTheModeAndLeavesOthersAlone) {
  testing_support::ScratchDir dir;
  fs::create_directory(dir / "existing");
  // Set explicitly because the umask affects a new folder's mode. 0755 differs from the 0700 asked
  // for next, so a change to the existing folder would show.
  fs::permissions(dir / "existing", fs::perms(0755));
  ASSERT_TRUE(create_folders(dir / "existing" / "a" / "b", 0700));
  EXPECT_EQ(mode_of(dir / "existing"), 0755u);
  EXPECT_EQ(mode_of(dir / "existing" / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "existing" / "a" / "b"), 0700u);
  // With nothing left to create, the call still counts as a success.
  EXPECT_TRUE(create_folders(dir / "existing" / "a" / "b", 0700));

  // A plain file in the middle of the path cannot hold a folder.
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(create_folders(dir / "file" / "below", 0700).has_value());
}

TEST(ReplaceFileDurably, ReplacesWholeAndLeavesNoTemporaryFile) {
  testing_support::ScratchDir dir;
  fs::path target = dir / "entry";
  ASSERT_TRUE(replace_file_durably(target, dir / "entry.tmp", bytes("first"), 0600));
  ASSERT_TRUE(replace_file_durably(target, dir / "entry.tmp", bytes("second"), 0600));
  EXPECT_EQ(testing_support::file_text(target), "second");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(dir / "entry.tmp"));

  // A folder with something in it cannot give way to a file. The call has to fail, and the child
  // shows that the target was not emptied first.
  fs::create_directory(dir / "taken");
  fs::create_directory(dir / "taken" / "child");
  EXPECT_FALSE(replace_file_durably(dir / "taken", dir / "taken.tmp", bytes("x"), 0600));
  EXPECT_TRUE(fs::is_directory(dir / "taken" / "child"));
}

TEST(CreateFileDurably, CreatesOnlyWhenAbsent) {
  testing_support::ScratchDir dir;
  fs::path target = dir / "unit";
  ASSERT_TRUE(create_file_durably(target, bytes("one"), 0644));
  EXPECT_EQ(create_file_durably(target, bytes("two"), 0644).error(), "File exists");
  EXPECT_EQ(testing_support::file_text(target), "one");
  // One entry after a success and a refusal: neither left a helper file beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
}

TEST(ReadWholeFile, MissingIsNoneOtherFailuresAreErrors) {
  testing_support::ScratchDir dir;
  EXPECT_EQ(read_file(dir / "missing").value(), std::nullopt);
  std::ofstream(dir / "present") << std::string(20000, 'z');
  EXPECT_EQ(read_file(dir / "present").value(), std::string(20000, 'z'));
  // On Linux a folder can be opened for reading and the read is what fails, so this covers an
  // error after the open.
  EXPECT_EQ(read_file(dir.path()).error(), "Is a directory");
}

TEST(ReadRegularFile, RefusesWhatIsNoSmallRegularFile) {
  testing_support::ScratchDir dir;
  EXPECT_EQ(read_regular_file(dir / "missing", 10).value(), std::nullopt);
  std::ofstream(dir / "ten") << "0123456789";
  EXPECT_EQ(read_regular_file(dir / "ten", 10).value(), "0123456789");
  // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9.
  EXPECT_EQ(read_regular_file(dir / "ten", 9).error(), "larger than 9 bytes");
  fs::create_symlink(dir / "ten", dir / "link");
  EXPECT_EQ(read_regular_file(dir / "link", 10).value(), "0123456789");
  // Neither a FIFO without a writer nor an endless device holds the reader.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_regular_file(dir / "fifo", 10).error(), "not a regular file");
  fs::create_symlink("/dev/zero", dir / "zero");
  EXPECT_EQ(read_regular_file(dir / "zero", 10).error(), "not a regular file");
  EXPECT_EQ(read_regular_file(dir.path(), 10).error(), "not a regular file");
}

TEST(ReadUntrustedFile, ReadsOnlyRegularFilesWithinTheLimit) {
  testing_support::ScratchDir dir;
  std::ofstream(dir / "entry") << "[Desktop Entry]\n";
  std::ofstream(dir / "long") << std::string(101, 'x');
  std::ofstream(dir / "empty");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "entry", dir / "link");
  fs::create_symlink("/dev/zero", dir / "zero");
  // Files under /proc call themselves regular and report size 0 although a read gives text; the
  // table expects nothing from this one.
  fs::create_symlink("/proc/self/status", dir / "pseudo");
  fs::create_symlink(dir / "fifo", dir / "fifo_link");

  struct Case {
    const char* name;
    std::optional<std::string> whole;
    std::optional<std::string> prefix;
  };
  const Case cases[] = {
      {"entry", "[Desktop Entry]\n", "[D"},
      {"link", "[Desktop Entry]\n", "[D"},
      {"long", std::nullopt, "xx"},  // over the limit of 100, but its head is there
      {"empty", std::nullopt, std::nullopt},
      {"fifo", std::nullopt, std::nullopt},  // a blocking open would hang here
      {"fifo_link", std::nullopt, std::nullopt},
      {"zero", std::nullopt, std::nullopt},  // a read would never end
      {"pseudo", std::nullopt, std::nullopt},
      {"missing", std::nullopt, std::nullopt},
      {".", std::nullopt, std::nullopt},
  };
  // Both readers see the same file with different limits: "[Desktop Entry]\n" fits in 100 bytes
  // and is returned whole, while a prefix of 2 gives "[D".
  for (const Case& c : cases) {
    EXPECT_EQ(read_untrusted_file(dir / c.name, 100), c.whole) << c.name;
    EXPECT_EQ(read_untrusted_prefix(dir / c.name, 2), c.prefix) << c.name;
  }
  EXPECT_EQ(read_untrusted_file(dir / "long", 101), std::string(101, 'x'));
}

}  // namespace
}  // namespace tarnwick_platform
