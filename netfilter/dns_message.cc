/*
 * Reads DNS messages from bytes into DnsMessage and writes them back, and converts names between
 * dotted text and wire form. read_message runs one Reader over the whole message, so its positions
 * are offsets from the first header byte, which compression pointers and ttl_offset depend on.
 * Names are expanded while reading and written out in full, so a rewritten message can be longer
 * than the one it came from. The OPT record is held apart from the additional section and is
 * counted and written with it again.
 */
#include "netfilter/dns_message.h"

#include <cstdio>
#include <limits>
#include <tuple>

namespace tarnwick_netfilter {
namespace {

constexpr std::size_t kQuestionMin = 1 + 4;            // root name, type, class
constexpr std::size_t kRecordMin = 1 + 2 + 2 + 4 + 2;  // + ttl, data length
constexpr std::uint8_t kPointerBits = 0xc0;

tl::unexpected<DnsError> fail(std::string text) {
  return tl::unexpected(DnsError{std::move(text)});
}

// Reads big-endian fields and names from one message, never past its end.
class Reader {
 public:
  explicit Reader(ByteView bytes) : bytes_(bytes) {}

  std::size_t position() const { return position_; }
  std::size_t remaining() const { return bytes_.size() - position_; }

  // A failed read leaves the position where it was, so once fewer than two bytes remain, every
  // later u16 fails too. read_message relies on this when it checks its header.
  std::optional<std::uint16_t> u16() {
    if (remaining() < 2)
      return std::nullopt;
    std::uint16_t value = (bytes_[position_] << 8) | bytes_[position_ + 1];
    position_ += 2;
    return value;
  }

  // With only two or three bytes left, the first half is consumed before the second fails. Callers
  // give up on the whole message then, so the moved position does not matter.
  std::optional<std::uint32_t> u32() {
    auto high = u16();
    auto low = u16();
    if (!high || !low)
      return std::nullopt;
    return (std::uint32_t{*high} << 16) | *low;
  }

  std::optional<Bytes> take(std::size_t count) {
    if (remaining() < count)
      return std::nullopt;
    Bytes out(bytes_.begin() + position_, bytes_.begin() + position_ + count);
    position_ += count;
    return out;
  }

  // Follows compression pointers only backwards: every jump must land before
  // the point where the previous stretch of labels began, so the walk keeps
  // moving towards the header and ends.
  tl::expected<DnsName, DnsError> name() {
    Bytes wire;
    std::size_t at = position_;
    // Start of the run of labels being walked, which is the bound for the next jump. A name at
    // offset 12 made of a label and then the pointer c0 0c has target 12, not below its start of
    // 12, so it is refused and cannot loop.
    std::size_t stretch_start = position_;
    bool jumped = false;
    while (true) {
      if (at >= bytes_.size())
        return fail("name runs past the end");
      std::uint8_t length = bytes_[at];
      if ((length & kPointerBits) == kPointerBits) {
        if (at + 1 >= bytes_.size())
          return fail("name runs past the end");
        // The low six bits of the first byte and all of the second form the offset: c0 0c gives
        // 12, the first byte after the header.
        std::size_t target = ((length & 0x3f) << 8) | bytes_[at + 1];
        if (target >= stretch_start || target < kHeaderSize)
          return fail("compression pointer does not point back");
        // Only the first pointer sets where reading resumes, just behind its two bytes. Later
        // jumps happen elsewhere in the message and must not move the reader.
        if (!jumped)
          position_ = at + 2;
        jumped = true;
        at = stretch_start = target;
        continue;
      }
      // Only 0x40 or 0x80 alone can get here. Refusing both leaves a plain length of at most 63
      // for the code below.
      if ((length & kPointerBits) != 0)
        return fail("unknown label type");
      if (at + 1 + length > bytes_.size())
        return fail("name runs past the end");
      if (wire.size() + 1 + length + 1 > kMaxNameWire)
        return fail("name longer than 255 bytes");
      // Copies the length byte with its label. The closing zero byte is copied the same way before
      // the loop ends, and to_text needs it to find the end of the name.
      wire.insert(wire.end(), bytes_.begin() + at, bytes_.begin() + at + 1 + length);
      at += 1 + length;
      if (length == 0)
        break;
    }
    if (!jumped)
      position_ = at;
    return DnsName::from_checked_wire(std::move(wire));
  }

 private:
  ByteView bytes_;
  std::size_t position_ = 0;
};

tl::expected<DnsQuestion, DnsError> read_question(Reader& reader) {
  auto name = reader.name();
  if (!name)
    return tl::unexpected(name.error());
  auto type = reader.u16();
  auto qclass = reader.u16();
  if (!type || !qclass)
    return fail("question runs past the end");
  return DnsQuestion{std::move(*name), *type, *qclass};
}

// The fixed lengths of the address records are checked, since callers copy
// their data as addresses.
bool data_fits_type(std::uint16_t type, std::size_t length) {
  constexpr std::uint16_t kA = 1, kAAAA = 28;
  if (type == kA)
    return length == 4;
  if (type == kAAAA)
    return length == 16;
  return true;
}

tl::expected<DnsRecord, DnsError> read_record(Reader& reader) {
  auto name = reader.name();
  if (!name)
    return tl::unexpected(name.error());
  DnsRecord record;
  record.name = std::move(*name);
  auto type = reader.u16();
  auto rclass = reader.u16();
  // Must be taken between the class and the TTL. capped_copy overwrites four bytes at this offset,
  // so any other place would damage a neighbouring field.
  std::size_t ttl_offset = reader.position();
  auto ttl = reader.u32();
  auto length = reader.u16();
  if (!type || !rclass || !ttl || !length)
    return fail("record runs past the end");
  auto data = reader.take(*length);
  if (!data)
    return fail("record data runs past the end");
  if (!data_fits_type(*type, data->size()))
    return fail("address record of the wrong length");
  record.type = *type;
  record.rclass = *rclass;
  record.ttl = *ttl;
  record.ttl_offset = ttl_offset;
  record.data = std::move(*data);
  return record;
}

tl::expected<void, DnsError> read_section(Reader& reader, std::size_t count,
                                          std::vector<DnsRecord>& section,
                                          std::optional<DnsRecord>* opt) {
  // The count comes from the message, and this reservation is bounded only because read_message
  // has already checked the counts against the bytes left.
  section.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto record = read_record(reader);
    if (!record)
      return tl::unexpected(record.error());
    if (record->type != kTypeOPT) {
      section.push_back(std::move(*record));
      continue;
    }
    // EDNS allows one OPT record, owned by the root, in the additional
    // section only.
    if (!opt || opt->has_value() || record->name != DnsName())
      return fail("misplaced OPT record");
    *opt = std::move(*record);
  }
  return {};
}

void put_u16(Bytes& out, std::uint16_t value) {
  out.push_back(value >> 8);
  out.push_back(value & 0xff);
}

void put_u32(Bytes& out, std::uint32_t value) {
  put_u16(out, value >> 16);
  put_u16(out, value & 0xffff);
}

tl::expected<void, DnsError> put_record(Bytes& out, const DnsRecord& record) {
  // Checked before the length is narrowed to 16 bits below; 65536 bytes would otherwise be
  // announced as 0.
  if (record.data.size() > std::numeric_limits<std::uint16_t>::max())
    return fail("record data over 65535 bytes");
  out.insert(out.end(), record.name.wire().begin(), record.name.wire().end());
  put_u16(out, record.type);
  put_u16(out, record.rclass);
  put_u32(out, record.ttl);
  put_u16(out, static_cast<std::uint16_t>(record.data.size()));
  // The data goes out exactly as held. A name compressed inside it is not expanded, so its pointer
  // still refers to offsets in the message it was read from.
  out.insert(out.end(), record.data.begin(), record.data.end());
  return {};
}

bool fits_count(std::size_t count) {
  return count <= std::numeric_limits<std::uint16_t>::max();
}

}  // namespace

// Encodes "ab.c" or "ab.c." as 02 61 62 01 63 00. Empty text and empty labels, as in "a..b", give
// nothing. A backslash is an ordinary byte here, so the escapes made by to_text are not undone.
std::optional<DnsName> DnsName::from_dotted(std::string_view text) {
  if (text == ".")
    return DnsName();
  if (!text.empty() && text.back() == '.')
    text.remove_suffix(1);
  if (text.empty())
    return std::nullopt;
  Bytes wire;
  while (true) {
    auto dot = text.find('.');
    auto label = text.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabel)
      return std::nullopt;
    wire.push_back(static_cast<std::uint8_t>(label.size()));
    wire.insert(wire.end(), label.begin(), label.end());
    if (dot == std::string_view::npos)
      break;
    text.remove_prefix(dot + 1);
  }
  wire.push_back(0);
  if (wire.size() > kMaxNameWire)
    return std::nullopt;
  return DnsName(std::move(wire));
}

// The result ends in a dot, also for the root. A dot inside a label is escaped, so it cannot be
// taken for a separator, and bytes outside 0x21 to 0x7e become three decimal digits: a space
// prints as \032.
std::string DnsName::to_text() const {
  if (wire_.size() == 1)
    return ".";
  std::string text;
  for (std::size_t at = 0; wire_[at] != 0; at += 1 + wire_[at]) {
    for (std::size_t i = at + 1; i <= at + wire_[at]; ++i) {
      char c = static_cast<char>(wire_[i]);
      if (c == '.' || c == '\\') {
        text += '\\';
        text += c;
      } else if (wire_[i] < 0x21 || wire_[i] > 0x7e) {
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\%03u", wire_[i]);
        text += escaped;
      } else {
        text += c;
      }
    }
    text += '.';
  }
  return text;
}

tl::expected<DnsMessage, DnsError> read_message(ByteView bytes) {
  Reader reader(bytes);
  DnsMessage message;
  auto id = reader.u16();
  auto flags = reader.u16();
  auto questions = reader.u16();
  auto answers = reader.u16();
  auto authority = reader.u16();
  auto additional = reader.u16();
  // Testing the last field is enough, because if any earlier read had failed this one would have
  // failed as well.
  if (!additional)
    return fail("shorter than a header");
  message.header = {*id, *flags};
  // The counts must fit the data before anything is reserved for them.
  std::size_t records = std::size_t{*answers} + *authority + *additional;
  // One question and one answer need at least 5 + 11 = 16 bytes after the header, so a short
  // datagram claiming 65535 records is refused before any memory is reserved.
  if (*questions * kQuestionMin + records * kRecordMin > reader.remaining())
    return fail("section counts exceed the data");

  message.questions.reserve(*questions);
  for (std::size_t i = 0; i < *questions; ++i) {
    auto question = read_question(reader);
    if (!question)
      return tl::unexpected(question.error());
    message.questions.push_back(std::move(*question));
  }
  // Sections are read in wire order. The null pointer makes read_section refuse an OPT record
  // among the answers or authority records.
  for (auto [count, section, opt] :
       {std::tuple{*answers, &message.answers, static_cast<std::optional<DnsRecord>*>(nullptr)},
        std::tuple{*authority, &message.authority, static_cast<std::optional<DnsRecord>*>(nullptr)},
        std::tuple{*additional, &message.additional, &message.opt}}) {
    auto read = read_section(reader, count, *section, opt);
    if (!read)
      return tl::unexpected(read.error());
  }
  // Bytes left after the last record are accepted but not kept, so write_message does not
  // reproduce them.
  return message;
}

tl::expected<Bytes, DnsError> write_message(const DnsMessage& message) {
  // read_section took the OPT record out of the list, so it has to be added back to the header's
  // count.
  std::size_t additional = message.additional.size() + (message.opt ? 1 : 0);
  if (!fits_count(message.questions.size()) || !fits_count(message.answers.size()) ||
      !fits_count(message.authority.size()) || !fits_count(additional))
    return fail("section with more than 65535 entries");
  Bytes out;
  put_u16(out, message.header.id);
  put_u16(out, message.header.flags);
  put_u16(out, static_cast<std::uint16_t>(message.questions.size()));
  put_u16(out, static_cast<std::uint16_t>(message.answers.size()));
  put_u16(out, static_cast<std::uint16_t>(message.authority.size()));
  put_u16(out, static_cast<std::uint16_t>(additional));
  for (const auto& question : message.questions) {
    out.insert(out.end(), question.name.wire().begin(), question.name.wire().end());
    put_u16(out, question.type);
    put_u16(out, question.qclass);
  }
  for (const auto* section : {&message.answers, &message.authority, &message.additional}) {
    for (const auto& record : *section) {
      if (auto put = put_record(out, record); !put)
        return tl::unexpected(put.error());
    }
  }
  // Written last, wherever it stood among the additional records when read.
  if (message.opt) {
    if (auto put = put_record(out, *message.opt); !put)
      return tl::unexpected(put.error());
  }
  // Each part can be within its own limit while the sum is not, so the total is checked once
  // everything is written.
  if (out.size() > std::numeric_limits<std::uint16_t>::max())
    return fail("message over 65535 bytes");
  return out;
}

}  // namespace tarnwick_netfilter
