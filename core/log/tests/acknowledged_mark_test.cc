/*
 * Drives AcknowledgedMarkFile against a real file in a temporary directory. Each test writes marks
 * through a writer object and reads them back through the static read(), which needs no open
 * writer, so what is checked is the state on disk. In between, some tests tear a slot, remove the
 * file or put other content at the path, to pin down which mark survives.
 */
#include "core/log/acknowledged_mark.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/tests/test_support.h"

namespace tarnwick_core {
namespace {

class AcknowledgedMarkTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("core.db-acked").string(); }

  std::optional<uint64_t> read_seq() const {
    const auto mark = AcknowledgedMarkFile::read(path());
    return mark ? std::optional(mark->seq) : std::nullopt;
  }

  // Spoils a few bytes in the middle of the record at `offset`, as a write
  // torn by a crash would.
  void spoil(std::streamoff offset) const {
    // Opening with both in and out keeps the existing content, where out alone would truncate the
    // file and lose the other slot.
    std::fstream file(path(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(offset + 1);
    file.write("99", 2);
  }

  testing::TempDir dir_;
};

TEST_F(AcknowledgedMarkTest, TheLastMarkIsReadBackAcrossWritersAndOnlyTheOwnerMayReadIt) {
  EXPECT_FALSE(read_seq());
  {
    AcknowledgedMarkFile file(path());
    for (uint64_t seq = 1; seq <= 5; ++seq) {
      file.write({"abc", seq});
      EXPECT_EQ(read_seq(), seq);
    }
  }
  // A second writer takes over a file that already holds marks 1 to 5, and its mark must win.
  AcknowledgedMarkFile next(path());
  next.write({"def", 6});
  const auto mark = AcknowledgedMarkFile::read(path());
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->author, "def");
  EXPECT_EQ(mark->seq, 6u);
  EXPECT_EQ(std::filesystem::status(path()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(std::filesystem::exists(path() + ".tmp"));
}

// Marks 7 (slot 0, from the layout), 8 (slot 1) and 9 (slot 0 again).
TEST_F(AcknowledgedMarkTest, AWriteTornByACrashLeavesTheMarkBeforeIt) {
  struct Case {
    const char* name;
    std::vector<std::streamoff> spoilt;
    std::optional<uint64_t> seq;
  };
  // Spoiling offset 0 destroys 9 and leaves 8 at offset 256; spoiling 256 destroys 8, so 9 still
  // stands.
  const Case cases[] = {
      {"newest slot torn", {0}, 8},
      {"older slot torn", {256}, 9},
      {"both torn", {0, 256}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The path is shared by all cases, so from the second on this writer starts on a file with
      // torn slots.
      AcknowledgedMarkFile file(path());
      for (uint64_t seq : {7, 8, 9})
        file.write({"abc", seq});
    }
    ASSERT_EQ(read_seq(), 9u);
    for (std::streamoff offset : c.spoilt)
      spoil(offset);
    EXPECT_EQ(read_seq(), c.seq);
  }
}

TEST_F(AcknowledgedMarkTest, TheSingleLineOfEarlierVersionsIsRead) {
  struct Case {
    const char* text;
    std::optional<uint64_t> seq;
  };
  // Without its newline a line counts as incomplete, so "abc 12" gives no mark.
  const Case cases[] = {
      {"abc 12\n", 12}, {"abc 12", std::nullopt}, {"abc 1x\n", std::nullopt}, {"", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(path(), std::ios::trunc) << c.text;
    EXPECT_EQ(read_seq(), c.seq);
  }
  // The next writer replaces it with its own form.
  AcknowledgedMarkFile file(path());
  file.write({"abc", 13});
  EXPECT_EQ(read_seq(), 13u);
}

TEST_F(AcknowledgedMarkTest, AFileRemovedWhileOpenIsLaidOutAgain) {
  AcknowledgedMarkFile file(path());
  file.write({"abc", 1});
  // A writer that kept using its open handle would write 2 into the unlinked file, and nothing
  // would be found at the path.
  std::filesystem::remove(path());
  file.write({"abc", 2});
  EXPECT_EQ(read_seq(), 2u);
}

TEST_F(AcknowledgedMarkTest, AMarkFileThatIsNotARegularFileIsNotRead) {
  // /dev/zero never ends, so reading through the link to the end would not return.
  std::filesystem::create_symlink("/dev/zero", path());
  EXPECT_FALSE(read_seq());
}

}  // namespace
}  // namespace tarnwick_core
