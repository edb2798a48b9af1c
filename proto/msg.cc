/*
 * Turns messages into JSON text and back. Reading feeds the parser's events to a reader that keeps
 * the fields of one variant, then a function for that variant checks the kept values and moves
 * them out; when "t" is not the first key, the body is parsed twice. Wrong or missing fields are
 * reported after the pass, so a syntax error anywhere in the body takes precedence. Writing builds
 * plain event batches directly and leaves every other message to the library's tree.
 */
#include "proto/msg.h"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

namespace tarnwick_proto {

namespace {

using Error = tl::unexpected<std::string>;
using json = nlohmann::json;

enum class Variant { kUnknown, kHello, kEvents, kDone, kJoin };

// The keys some variant knows; every other key is skipped unread.
enum class Field { kSkip, kT, kV, kProfile, kHave, kTime, kBlobs, kToken, kBlob, kCount };

Field field_named(std::string_view key) {
  static constexpr std::pair<std::string_view, Field> kFields[] = {
      {"t", Field::kT},         {"v", Field::kV},       {"profile", Field::kProfile},
      {"have", Field::kHave},   {"time", Field::kTime}, {"blobs", Field::kBlobs},
      {"token", Field::kToken}, {"blob", Field::kBlob},
  };
  for (const auto& [name, field] : kFields) {
    if (name == key)
      return field;
  }
  return Field::kSkip;
}

bool variant_has(Variant variant, Field field) {
  switch (field) {
    // Kept even while the variant is unknown, which is how a first pass finds a "t" that follows
    // other keys.
    case Field::kT:
      return true;
    case Field::kV:
    case Field::kProfile:
    case Field::kHave:
    case Field::kTime:
      return variant == Variant::kHello;
    case Field::kBlobs:
      return variant == Variant::kEvents;
    case Field::kToken:
    case Field::kBlob:
      return variant == Variant::kJoin;
    default:
      return false;
  }
}

Variant variant_named(std::string_view name) {
  if (name == "hello")
    return Variant::kHello;
  if (name == "events")
    return Variant::kEvents;
  if (name == "done")
    return Variant::kDone;
  if (name == "join")
    return Variant::kJoin;
  return Variant::kUnknown;
}

// What is kept of one value: enough to read a scalar and to describe any
// value in an error. Containers keep their kind only.
struct Value {
  enum class Kind { kNull, kBool, kSigned, kUnsigned, kFloat, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t signed_number = 0;
  uint64_t unsigned_number = 0;
  std::string text;
};

Value value_of(Value::Kind kind) {
  Value value;
  value.kind = kind;
  return value;
}

// One key of an object: how often it occurred, and its first value.
struct Slot {
  // Stays 0 for a key the reader's variant does not know, and goes past 1 on repeats, which
  // present() turns into an error after the parse.
  int count = 0;
  Value value;
};

std::string describe(const Value& value) {
  switch (value.kind) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return std::string("boolean `") + (value.boolean ? "true" : "false") + "`";
    case Value::Kind::kSigned:
      return "integer `" + std::to_string(value.signed_number) + "`";
    case Value::Kind::kUnsigned:
      return "integer `" + std::to_string(value.unsigned_number) + "`";
    case Value::Kind::kFloat:
      return "floating point";
    case Value::Kind::kString:
      return "string \"" + value.text + "\"";
    case Value::Kind::kArray:
      return "sequence";
    case Value::Kind::kObject:
      return "map";
  }
  return "value";
}

std::string invalid_type(const Value& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

// The one value of a key: missing and repeated keys are refused.
tl::expected<const Value*, std::string> present(const Slot& slot, std::string_view key) {
  if (slot.count == 0)
    return Error("missing field `" + std::string(key) + "`");
  if (slot.count > 1)
    return Error("duplicate field `" + std::string(key) + "`");
  return &slot.value;
}

tl::expected<std::string, std::string> string_of(Slot& slot, std::string_view key) {
  auto value = present(slot, key);
  if (!value)
    return Error(value.error());
  if ((*value)->kind != Value::Kind::kString)
    return Error(invalid_type(**value, "a string"));
  return std::move(slot.value.text);
}

tl::expected<uint64_t, std::string> unsigned_value(const Value& value, std::string_view width,
                                                   uint64_t max) {
  // The parser calls an integer signed only when it starts with a minus, so this branch refuses
  // negatives: -5 for a u8 gives "invalid value: integer `-5`, expected u8".
  if (value.kind == Value::Kind::kSigned)
    return Error("invalid value: integer `" + std::to_string(value.signed_number) + "`, expected " +
                 std::string(width));
  if (value.kind != Value::Kind::kUnsigned)
    return Error(invalid_type(value, width));
  if (value.unsigned_number > max)
    return Error("invalid value: integer `" + std::to_string(value.unsigned_number) +
                 "`, expected " + std::string(width));
  return value.unsigned_number;
}

// Reads a body's parse events straight into the fields of one variant,
// keeping nothing of the keys that variant does not know. The variant is
// known as soon as "t" comes first, as the writer puts it; when another key
// comes first, this pass keeps only "t" and the caller reads the body again
// for the variant it names.
class MsgReader {
 public:
  MsgReader(Variant variant, std::size_t body_size)
      : variant_(variant), preset_(variant != Variant::kUnknown), body_size_(body_size) {}

  // The variant whose fields this pass kept.
  Variant variant() const { return variant_; }

  // Why the parse stopped, set by parse_error() or by the nesting limit. Wrong types inside `have`
  // and `blobs` go to `have_error` and `blobs_error` instead and let the parse go on.
  std::string error;
  Value root;
  Slot slots[static_cast<int>(Field::kCount)];
  std::map<std::string, uint64_t> have;
  std::optional<std::string> have_error;
  Slot unix_ms;
  Slot sig;
  TextList blobs;
  std::optional<std::string> blobs_error;

  Slot& slot(Field field) { return slots[static_cast<int>(field)]; }

  // The parser's callbacks.
  bool null() { return scalar(Value{}); }
  bool boolean(bool flag) {
    Value value = value_of(Value::Kind::kBool);
    value.boolean = flag;
    return scalar(std::move(value));
  }
  bool number_integer(json::number_integer_t number) {
    Value value = value_of(Value::Kind::kSigned);
    value.signed_number = number;
    return scalar(std::move(value));
  }
  bool number_unsigned(json::number_unsigned_t number) {
    Value value = value_of(Value::Kind::kUnsigned);
    value.unsigned_number = number;
    return scalar(std::move(value));
  }
  bool number_float(json::number_float_t, const json::string_t&) {
    return scalar(value_of(Value::Kind::kFloat));
  }
  bool string(json::string_t& text) {
    // Blobs take a short way past Value and item(). After the first item that is not a string the
    // list is useless, so later texts are dropped.
    if (depth_ == 2 && inner_ == Inner::kBlobs) {
      if (blobs_error)
        return true;
      // Blob texts are pieces of the body, each at least `"",` long, so
      // one reservation from the body's size is all the list will need.
      if (blobs.empty())
        blobs.reserve(body_size_, body_size_ / 3 + 1);
      blobs.push_back(text);
      return true;
    }
    if (!keeps_scalar())
      return true;
    Value value = value_of(Value::Kind::kString);
    value.text = std::move(text);
    return scalar(std::move(value));
  }
  bool binary(json::binary_t&) { return scalar(Value{}); }
  bool start_object(std::size_t) { return open(Value::Kind::kObject); }
  bool start_array(std::size_t) { return open(Value::Kind::kArray); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& name) {
    if (depth_ == 1)
      root_key(name);
    else if (depth_ == 2 && inner_ == Inner::kHave)
      have_key_ = std::move(name);
    else if (depth_ == 2 && inner_ == Inner::kTime)
      time_key(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = ex.what();
    // The library's texts start with "[json.exception.parse_error.101] ".
    if (auto end = error.find("] "); error.starts_with("[json.") && end != std::string::npos)
      error.erase(0, end + 2);
    return false;
  }

 private:
  // The kept container open at depth 2, whose items are read.
  enum class Inner { kNone, kHave, kTime, kBlobs };

  void root_key(std::string_view name) {
    // Counts skipped keys as well, since scalar() must know whether "t" was the very first key.
    ++root_keys_;
    field_ = field_named(name);
    // The order of the tests matters: the count goes up only for a field this variant has, and
    // only the first occurrence is kept. With {"t":"hello","v":1,"v":2} the second "v" brings the
    // count to 2 and clears keep_, so the value 1 stays and present() later reports the duplicate.
    keep_ = field_ != Field::kSkip && variant_has(variant_, field_) && ++slot(field_).count == 1;
  }

  void time_key(std::string_view name) {
    // A null slot makes item() drop the value, both for an unknown key and for a repeat, whose
    // count is still raised.
    time_slot_ = name == "unix_ms" ? &unix_ms : name == "sig" ? &sig : nullptr;
    if (time_slot_ && ++time_slot_->count > 1)
      time_slot_ = nullptr;
  }

  // Whether the scalar at the current position is kept at all.
  bool keeps_scalar() const {
    if (depth_ == 0)
      return true;
    if (depth_ == 1)
      return keep_;
    return depth_ == 2 && inner_ != Inner::kNone;
  }

  bool scalar(Value value) {
    if (depth_ == 0) {
      root = std::move(value);
    } else if (depth_ == 1 && keep_) {
      // The tag may choose the variant only as the first key, because fields before it were
      // already skipped. In {"v":1,"t":"hello"} the "v" goes by while the variant is unknown, so
      // the variant is left alone here, and read_msg() sees the mismatch and parses again. The
      // test reads value.text, so it must precede the move below.
      if (field_ == Field::kT && root_keys_ == 1 && !preset_ && value.kind == Value::Kind::kString)
        variant_ = variant_named(value.text);
      slot(field_).value = std::move(value);
    } else if (depth_ == 2) {
      item(std::move(value));
    }
    return true;
  }

  // A value inside the kept container at depth 2.
  void item(Value value) {
    switch (inner_) {
      case Inner::kHave:
        if (have_error)
          return;
        if (auto number = unsigned_value(value, "u64", UINT64_MAX)) {
          // A repeated author: the later value stands.
          have[std::move(have_key_)] = *number;
        } else {
          have_error = number.error();
        }
        return;
      case Inner::kTime:
        // A nested container arrives here as a bare kind, so "sig":{} is later reported as
        // "invalid type: map, expected a string".
        if (time_slot_)
          time_slot_->value = std::move(value);
        return;
      case Inner::kBlobs:
        if (!blobs_error)
          blobs_error = invalid_type(value, "a string");
        return;
      case Inner::kNone:
        return;
    }
  }

  bool open(Value::Kind kind) {
    // Tested before the increment, so at most kMaxNesting containers are open at once. Returning
    // false ends the parse, and read_pass() reports the text set here.
    if (depth_ >= kMaxNesting) {
      error = "recursion limit exceeded";
      return false;
    }
    if (depth_ == 0) {
      root.kind = kind;
      in_object_ = kind == Value::Kind::kObject;
    } else if (depth_ == 1 && keep_ && in_object_) {
      // The kind is recorded even where a scalar is wanted, so "token":[1] can be reported as a
      // sequence. inner_ then stays kNone and the contents are ignored.
      slot(field_).value.kind = kind;
      inner_ = inner_for(kind);
    } else if (depth_ == 2 && inner_ != Inner::kNone) {
      // A container nested in a kept one counts as a single item: "have":{"a":[1]} gives "invalid
      // type: sequence, expected u64", and the 1 at depth 3 is not looked at.
      item(value_of(kind));
    }
    ++depth_;
    return true;
  }

  Inner inner_for(Value::Kind kind) const {
    if (field_ == Field::kHave && kind == Value::Kind::kObject)
      return Inner::kHave;
    if (field_ == Field::kTime && kind == Value::Kind::kObject)
      return Inner::kTime;
    if (field_ == Field::kBlobs && kind == Value::Kind::kArray)
      return Inner::kBlobs;
    return Inner::kNone;
  }

  bool close() {
    // Back at depth 1 the kept container has ended. Closing a deeper one leaves inner_ as it is,
    // so the remaining items of the outer container are still read.
    if (--depth_ == 1)
      inner_ = Inner::kNone;
    return true;
  }

  Variant variant_;
  const bool preset_;
  const std::size_t body_size_;
  int depth_ = 0;
  bool in_object_ = false;
  int root_keys_ = 0;
  Field field_ = Field::kSkip;
  bool keep_ = false;
  Inner inner_ = Inner::kNone;
  std::string have_key_;
  Slot* time_slot_ = nullptr;
};

tl::expected<SignedTime, std::string> read_signed_time(MsgReader& reader) {
  const Value& time = reader.slot(Field::kTime).value;
  if (time.kind != Value::Kind::kObject)
    return Error(invalid_type(time, "struct SignedTime"));
  auto unix_ms = present(reader.unix_ms, "unix_ms");
  if (!unix_ms)
    return Error(unix_ms.error());
  SignedTime signed_time;
  const Value& ms = **unix_ms;
  // Non-negative integers arrive as unsigned, so both kinds are accepted: -1 takes the first
  // branch, 1000 the second, and 9223372036854775808, one above INT64_MAX, is refused.
  if (ms.kind == Value::Kind::kSigned) {
    signed_time.unix_ms = ms.signed_number;
  } else if (ms.kind == Value::Kind::kUnsigned &&
             ms.unsigned_number <= static_cast<uint64_t>(INT64_MAX)) {
    signed_time.unix_ms = static_cast<int64_t>(ms.unsigned_number);
  } else if (ms.kind == Value::Kind::kUnsigned) {
    return Error("invalid value: integer `" + std::to_string(ms.unsigned_number) +
                 "`, expected i64");
  } else {
    return Error(invalid_type(ms, "i64"));
  }
  auto sig = string_of(reader.sig, "sig");
  if (!sig)
    return Error(sig.error());
  signed_time.sig = std::move(*sig);
  return signed_time;
}

// Checks v, profile, have and time in that order, so a body with several wrong fields reports the
// first of these, wherever it stands in the text. Values are moved out, which leaves the reader
// spent.
tl::expected<Msg, std::string> read_hello(MsgReader& reader) {
  Msg::Hello hello;
  auto v = present(reader.slot(Field::kV), "v");
  if (!v)
    return Error(v.error());
  auto version = unsigned_value(**v, "u8", 255);
  if (!version)
    return Error(version.error());
  hello.v = static_cast<uint8_t>(*version);
  auto profile = string_of(reader.slot(Field::kProfile), "profile");
  if (!profile)
    return Error(profile.error());
  hello.profile = std::move(*profile);
  auto have = present(reader.slot(Field::kHave), "have");
  if (!have)
    return Error(have.error());
  if ((*have)->kind != Value::Kind::kObject)
    return Error(invalid_type(**have, "a map"));
  // Comes after the checks for presence and kind, so a repeated "have" is reported as a duplicate
  // even when its entries are wrong as well.
  if (reader.have_error)
    return Error(*reader.have_error);
  hello.have = std::move(reader.have);
  auto time = present(reader.slot(Field::kTime), "time");
  if (!time)
    return Error(time.error());
  auto signed_time = read_signed_time(reader);
  if (!signed_time)
    return Error(signed_time.error());
  hello.time = std::move(*signed_time);
  return Msg{std::move(hello)};
}

tl::expected<Msg, std::string> read_events(MsgReader& reader) {
  auto blobs = present(reader.slot(Field::kBlobs), "blobs");
  if (!blobs)
    return Error(blobs.error());
  if ((*blobs)->kind != Value::Kind::kArray)
    return Error(invalid_type(**blobs, "a sequence"));
  if (reader.blobs_error)
    return Error(*reader.blobs_error);
  return Msg{Msg::Events{std::move(reader.blobs)}};
}

tl::expected<Msg, std::string> read_join(MsgReader& reader) {
  auto token = string_of(reader.slot(Field::kToken), "token");
  if (!token)
    return Error(token.error());
  auto blob = string_of(reader.slot(Field::kBlob), "blob");
  if (!blob)
    return Error(blob.error());
  return Msg{Msg::Join{std::move(*token), std::move(*blob)}};
}

// One pass over the body: the parse failure, the tag's failure, or the
// variant that "t" names. The reader has kept that variant's fields when
// its variant() is the same.
tl::expected<Variant, std::string> read_pass(std::span<const std::uint8_t> body,
                                             MsgReader& reader) {
  // The library's default is strict, so bytes after the JSON value fail here too.
  if (!json::sax_parse(body.begin(), body.end(), &reader))
    return Error(reader.error.empty() ? "invalid JSON" : reader.error);
  if (reader.root.kind != Value::Kind::kObject)
    return Error(invalid_type(reader.root, "internally tagged enum Msg"));
  auto tag = present(reader.slot(Field::kT), "t");
  if (!tag)
    return Error(tag.error());
  if ((*tag)->kind != Value::Kind::kString)
    return Error(invalid_type(**tag, "variant identifier"));
  const Variant variant = variant_named((*tag)->text);
  if (variant == Variant::kUnknown)
    return Error("unknown variant `" + (*tag)->text +
                 "`, expected one of `hello`, `events`, `done`, `join`");
  return variant;
}

// Whether `text` stands in a JSON string as it is: ASCII without control
// characters, quote or backslash, as every base64 text is.
bool plain_json_text(std::string_view text) {
  // A byte of 0x80 or above sends the text to the library, which checks that it is valid UTF-8;
  // the direct path makes no such check.
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
  });
}

// The text of an `events` message whose blobs are all plain, the same as
// the general writer's. Written directly, since the general writer copies
// every blob into a tree and escapes it byte by byte, which dominated the
// cost of sending a large batch.
std::optional<std::string> plain_events_json(const Msg::Events& events) {
  constexpr std::string_view kHead = R"({"t":"events","blobs":[)";
  constexpr std::string_view kTail = "]}";
  size_t size = kHead.size() + kTail.size();
  for (std::string_view blob : events.blobs) {
    if (!plain_json_text(blob))
      return std::nullopt;
    // Two quotes and a comma for each blob, one comma more than needed. For "QQ==" and "Ug==" that
    // is 23 + 2 + 7 + 7 = 39 bytes reserved for a text of 38.
    size += blob.size() + 3;
  }
  std::string text;
  text.reserve(size);
  text += kHead;
  for (std::string_view blob : events.blobs) {
    // Longer than the head means a blob has been written, even an empty one, since its quotes
    // count.
    if (text.size() > kHead.size())
      text += ',';
    text += '"';
    text += blob;
    text += '"';
  }
  text += kTail;
  return text;
}

}  // namespace

std::vector<std::uint8_t> time_message(int64_t unix_ms) {
  constexpr std::string_view kDomain = "tarnwick/time/v2";
  std::vector<std::uint8_t> message(kDomain.begin(), kDomain.end());
  // The zero byte ends the domain text, and the time follows as eight bytes, highest first, 25
  // bytes in all.
  message.push_back(0);
  // Unsigned, so the shifts yield the two's complement bytes of a negative time: -1 gives eight
  // 0xFF bytes, while 258 gives six zeros, then 1 and 2.
  const auto bits = static_cast<uint64_t>(unix_ms);
  for (int shift = 56; shift >= 0; shift -= 8)
    message.push_back(static_cast<std::uint8_t>(bits >> shift));
  return message;
}

tl::expected<std::string, std::string> write_msg_json(const Msg& msg) {
  if (const auto* events = std::get_if<Msg::Events>(&msg.value)) {
    if (auto text = plain_events_json(*events))
      return std::move(*text);
  }
  using ordered = nlohmann::ordered_json;
  // Keeps keys in insertion order, so "t" comes out first and the receiver needs a single pass.
  // The default json type would sort them and put "have" before "t".
  ordered object;
  std::visit(
      [&object](const auto& variant) {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<T, Msg::Hello>) {
          object["t"] = "hello";
          object["v"] = variant.v;
          object["profile"] = variant.profile;
          // Set before the loop so that an empty map is written as {}; otherwise the key would be
          // absent and read_hello() would refuse the message.
          object["have"] = ordered::object();
          for (const auto& [author, seq] : variant.have)
            object["have"][author] = seq;
          object["time"] = ordered{{"unix_ms", variant.time.unix_ms}, {"sig", variant.time.sig}};
        } else if constexpr (std::is_same_v<T, Msg::Events>) {
          object["t"] = "events";
          object["blobs"] = ordered::array();
          for (std::string_view blob : variant.blobs)
            object["blobs"].push_back(std::string(blob));
        } else if constexpr (std::is_same_v<T, Msg::Done>) {
          object["t"] = "done";
        } else {
          object["t"] = "join";
          object["token"] = variant.token;
          object["blob"] = variant.blob;
        }
      },
      msg.value);
  // dump() throws on a string that is not valid UTF-8, such as a profile holding a lone 0x80 byte;
  // the caller gets that as an error value.
  try {
    return object.dump();
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

tl::expected<Msg, std::string> read_msg(std::span<const std::uint8_t> body) {
  auto reader = std::make_unique<MsgReader>(Variant::kUnknown, body.size());
  auto variant = read_pass(body, *reader);
  if (!variant)
    return Error(variant.error());
  if (reader->variant() != *variant) {
    // "t" was not the first key: read again, now keeping its variant's fields.
    reader = std::make_unique<MsgReader>(*variant, body.size());
    // The new reader starts with its counts at 0; reusing the old one would count "t" twice and
    // report a duplicate. The body is the same, so the tag is too, and just a failure is looked
    // at.
    if (auto again = read_pass(body, *reader); !again)
      return Error(again.error());
  }
  switch (*variant) {
    case Variant::kHello:
      return read_hello(*reader);
    case Variant::kEvents:
      return read_events(*reader);
    case Variant::kJoin:
      return read_join(*reader);
    // Only kDone arrives here, since read_pass() has refused kUnknown; it has no fields to check.
    default:
      return Msg{Msg::Done{}};
  }
}

}  // namespace tarnwick_proto
