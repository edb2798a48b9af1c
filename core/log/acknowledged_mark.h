// The mark of the highest sequence number of this device's own events that
// a caller was told are stored, kept in a small file beside the database and
// outside its write-ahead log, so that an opening can tell when a damaged log
// lost acknowledged events (the library drops a damaged tail without a word).
//
// The mark is rewritten after every own event, so it is written in place: the
// first write of an `AcknowledgedMarkFile` lays the file out whole under a
// temporary name and renames it over the old one; later writes overwrite one
// of its two slots in turn, each slot carrying its own check, so that a write
// torn by a crash spoils only that slot and the other still holds the mark
// before it. Writing never fails the caller: the mark only serves that check.
// Used under the store's own serialisation; not safe from several threads.
#ifndef TARNWICK_CORE_LOG_ACKNOWLEDGED_MARK_H_
#define TARNWICK_CORE_LOG_ACKNOWLEDGED_MARK_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick_core {

struct AcknowledgedMark {
  std::string author;
  uint64_t seq = 0;
};

class AcknowledgedMarkFile {
 public:
  explicit AcknowledgedMarkFile(std::string path) : path_(std::move(path)) {}
  AcknowledgedMarkFile(AcknowledgedMarkFile&& other) noexcept;
  AcknowledgedMarkFile& operator=(AcknowledgedMarkFile&& other) noexcept;
  ~AcknowledgedMarkFile();

  void write(const AcknowledgedMark& mark);

  // The last mark whose slot is whole in the file at `path`, by this form or by the single line
  // "<author> <seq>" that earlier versions wrote; none when absent or
  // unreadable.
  static std::optional<AcknowledgedMark> read(const std::string& path);

 private:
  // Writes the whole layout under a temporary name, renames it into place
  // and keeps it open for the next writes.
  void lay_out(const AcknowledgedMark& mark);
  void close();

  std::string path_;
  int fd_ = -1;
  // Writes since the layout; the next write goes to slot (writes_ + 1) % 2.
  uint64_t writes_ = 0;
};

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_LOG_ACKNOWLEDGED_MARK_H_
