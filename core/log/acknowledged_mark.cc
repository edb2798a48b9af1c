#include "core/log/acknowledged_mark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <utility>

#include "core/crypto/crypto.h"

namespace tarnwick_core {
namespace {

// Room for a device id, a sequence number and the check, with space to spare.
constexpr size_t kSlotSize = 256;
constexpr size_t kSlots = 2;
constexpr size_t kCheckBytes = 8;

std::string check_of(std::string_view author_and_seq) {
  const crypto::Digest digest = crypto::sha256(crypto::bytes_of(author_and_seq));
  return crypto::hex_encode(crypto::ByteView(digest.data(), kCheckBytes));
}

// "<author> <seq> <write number> <check>": the write number tells which of
// the two slots was written last.
std::string record_of(const AcknowledgedMark& mark, uint64_t write_number) {
  const std::string body =
      mark.author + " " + std::to_string(mark.seq) + " " + std::to_string(write_number);
  return body + " " + check_of(body) + "\n";
}

// One slot's bytes: the record, then line ends to the slot's size.
std::string slot_of(std::string record) {
  record.resize(kSlotSize, '\n');
  return record;
}

std::optional<uint64_t> digits_value(std::string_view text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// "<author> <seq>" with nothing around it.
std::optional<AcknowledgedMark> author_and_seq(std::string_view text) {
  const size_t space = text.find(' ');
  if (space == 0 || space == std::string_view::npos)
    return std::nullopt;
  const auto seq = digits_value(text.substr(space + 1));
  if (!seq)
    return std::nullopt;
  return AcknowledgedMark{std::string(text.substr(0, space)), *seq};
}

struct Slot {
  AcknowledgedMark mark;
  uint64_t write_number = 0;
};

// The mark in one slot, none when the slot is blank or spoilt.
std::optional<Slot> read_slot(std::string_view slot) {
  const std::string_view line = slot.substr(0, slot.find('\n'));
  const size_t check = line.rfind(' ');
  if (check == std::string_view::npos)
    return std::nullopt;
  const std::string_view body = line.substr(0, check);
  const size_t number = body.rfind(' ');
  if (number == std::string_view::npos || line.substr(check + 1) != check_of(body))
    return std::nullopt;
  auto mark = author_and_seq(body.substr(0, number));
  const auto write_number = digits_value(body.substr(number + 1));
  if (!mark || !write_number)
    return std::nullopt;
  return Slot{std::move(*mark), *write_number};
}

// Reads at most `limit` bytes of a regular file; none when it cannot.
std::optional<std::string> read_small_file(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0)
    return std::nullopt;
  struct stat info {};
  std::string text(limit, '\0');
  ssize_t length = -1;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
    length = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (length < 0)
    return std::nullopt;
  text.resize(static_cast<size_t>(length));
  return text;
}

}  // namespace

AcknowledgedMarkFile::AcknowledgedMarkFile(AcknowledgedMarkFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), writes_(other.writes_) {}

AcknowledgedMarkFile& AcknowledgedMarkFile::operator=(AcknowledgedMarkFile&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    writes_ = other.writes_;
  }
  return *this;
}

AcknowledgedMarkFile::~AcknowledgedMarkFile() {
  close();
}

void AcknowledgedMarkFile::close() {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
}

void AcknowledgedMarkFile::write(const AcknowledgedMark& mark) {
  // A file removed or replaced since it was opened no longer speaks for
  // the database: lay out a new one.
  struct stat info {};
  if (fd_ >= 0 && (::fstat(fd_, &info) != 0 || info.st_nlink == 0))
    close();
  if (fd_ < 0) {
    lay_out(mark);
    return;
  }
  const std::string record = record_of(mark, writes_ + 1);
  if (record.size() > kSlotSize)
    return;
  const std::string slot = slot_of(record);
  const auto offset = static_cast<off_t>(((writes_ + 1) % kSlots) * kSlotSize);
  if (::pwrite(fd_, slot.data(), slot.size(), offset) != static_cast<ssize_t>(slot.size())) {
    close();
    return;
  }
  ++writes_;
}

void AcknowledgedMarkFile::lay_out(const AcknowledgedMark& mark) {
  const std::string record = record_of(mark, 0);
  if (record.size() > kSlotSize)
    return;
  std::string layout = slot_of(record);
  layout.resize(kSlots * kSlotSize, '\n');
  const std::string temp = path_ + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return;
  // Renamed whole, so a reader never sees half a layout.
  if (::write(fd, layout.data(), layout.size()) != static_cast<ssize_t>(layout.size()) ||
      std::rename(temp.c_str(), path_.c_str()) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  writes_ = 0;
}

std::optional<AcknowledgedMark> AcknowledgedMarkFile::read(const std::string& path) {
  const auto text = read_small_file(path, kSlots * kSlotSize + 1);
  if (!text)
    return std::nullopt;
  if (text->size() != kSlots * kSlotSize) {
    // The single line of earlier versions, always renamed into place whole.
    if (!text->ends_with('\n'))
      return std::nullopt;
    return author_and_seq(std::string_view(*text).substr(0, text->size() - 1));
  }
  std::optional<Slot> latest;
  for (size_t slot = 0; slot < kSlots; ++slot) {
    auto read = read_slot(std::string_view(*text).substr(slot * kSlotSize, kSlotSize));
    if (read && (!latest || read->write_number > latest->write_number))
      latest = std::move(read);
  }
  if (!latest)
    return std::nullopt;
  return std::move(latest->mark);
}

}  // namespace tarnwick_core
