// JSON text of the records that the agent, the app and the peers exchange.
//
// The written text is byte-exact: event ids, signatures and configuration
// hashes are computed over it. The reader is the gate for everything that
// arrives from storage, from peers and from the app; its refusals are values
// (never exceptions) with fixed message forms and a position in the text.
//
// A record type is made readable and writable by describing it once with a
// specialization of `Describe`; that one description drives both directions:
//
//   // A plain record: keys in writer order, with their presence rules.
//   template <>
//   struct json::Describe<Goal> {
//     static constexpr std::string_view name = "Goal";
//     static constexpr auto fields = std::tuple{
//         json::required("id", &Goal::id),
//         json::defaulted("apps", &Goal::apps)};
//   };
//
//   // A unit enum (an `enum class` with values 0..n-1): written as its name.
//   template <>
//   struct json::Describe<GoalKind> {
//     static constexpr std::array<std::string_view, 2> names{"key", "habit"};
//   };
//
//   // An internally tagged enum: a struct whose member `value` is a
//   // std::variant of variant records; each variant record is described like
//   // a plain record plus its `tag` text, and its `name` is "Enum::Variant".
//   template <>
//   struct json::Describe<OfflineAsk> {
//     static constexpr std::string_view name = "OfflineAsk";
//     static constexpr std::string_view tag_key = "ask";
//   };
//   template <>
//   struct json::Describe<OfflineAsk::ExtraPermit> {
//     static constexpr std::string_view name = "OfflineAsk::ExtraPermit";
//     static constexpr std::string_view tag = "extra_permit";
//     static constexpr auto fields =
//         std::tuple{json::required("minutes", &OfflineAsk::ExtraPermit::minutes)};
//   };
//
// Field types may be bool, std::string (or a std::basic_string of char with
// another allocator, such as one that wipes), uint8_t, uint16_t, uint32_t,
// uint64_t, int64_t, std::vector<T>, std::optional<T> (for nullable keys)
// and any described type. Variant records nested in their enum's struct must
// not have default member initializers (std::variant could not default-
// construct them while the enclosing struct is incomplete); value-initialize
// them instead.
//
// Reading follows one set of rules for every record: keys in any order,
// unknown keys skipped, a repeated known key refused, missing keys taking
// their defaults, the array form (the keys' values in declaration order)
// accepted but never written, integers limited to their field's width. A
// tagged enum's tag may stand anywhere among the keys; inside a buffered
// value it may also be the variant's index number. Text must be UTF-8;
// invalid sequences and lone surrogate escapes are refused.
//
// Writers and readers keep no state; any thread may call them at any time.

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <tuple>
#include <vector>

namespace tarnwick_core::json {

// A refusal of the reader. `line` (from 1) and `column` (bytes within the
// line) say where the reader stood in the text; line 0 means no position, as
// for a refusal found inside an already buffered value read on its own.
struct Error {
  std::string message;
  uint32_t line = 0;
  uint32_t column = 0;

  // The message, followed by " at line <l> column <c>" when it has a position.
  std::string text() const;

  bool operator==(const Error&) const = default;
};

template <class T>
using Result = tl::expected<T, Error>;

struct Entry;

// A JSON value held in memory (the buffered form of a tagged enum while its
// tag is looked for). Objects keep their members in text order, repeated
// keys included. A number without fraction and exponent is `kUnsigned` when
// it is not negative and fits in 64 bits, `kNegative` when it is negative and
// fits in 64 signed bits, and `kFloat` otherwise.
struct Value {
  Value() = default;
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Request lines carry typed secrets, and this is where the reader keeps
  // what it buffers: the string's bytes, and any a move left behind, are
  // overwritten before its memory goes back.
  ~Value();

  enum class Type : uint8_t {
    kNull,
    kBool,
    kUnsigned,
    kNegative,
    kFloat,
    kString,
    kArray,
    kObject
  };

  Type type = Type::kNull;
  bool boolean = false;
  uint64_t unsigned_number = 0;
  int64_t negative_number = 0;
  double float_number = 0;
  std::string string;
  std::vector<Value> items;    // kArray
  std::vector<Entry> members;  // kObject
};

// One member of an object value.
struct Entry {
  std::string key;
  Value value;
};

// How a key of a record is written and read.
enum class Presence : uint8_t {
  kRequired,  // always written; refused when missing
  // Left out when equal to the type's default value (T{}); a missing key (or a
  // missing trailing element of the array form) reads as that default. null
  // is refused like any other wrong type.
  kDefault,
  // A std::optional written as null when absent; missing or null read as
  // absent; in the array form its element must be there.
  kNullable,
  // A std::optional left out when absent; missing or null read as absent;
  // in the array form a trailing element may be left out.
  kNullableDefault,
};

// One key of a record: its name, the member it maps to, its presence rule.
template <class R, class M>
struct Field {
  using Record = R;
  using Type = M;
  std::string_view key;
  M R::*member;
  Presence presence;
};

template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*member) {
  return {key, member, Presence::kRequired};
}
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member) {
  return {key, member, Presence::kDefault};
}
template <class R, class M>
constexpr Field<R, std::optional<M>> nullable(std::string_view key, std::optional<M> R::*member) {
  return {key, member, Presence::kNullable};
}
template <class R, class M>
constexpr Field<R, std::optional<M>> nullable_defaulted(std::string_view key,
                                                        std::optional<M> R::*member) {
  return {key, member, Presence::kNullableDefault};
}

// Specialized once per record, unit enum and tagged enum (see the top of
// this file). The primary template describes nothing.
template <class T>
struct Describe {};

// Appends the compact JSON text of `value` to `out`. Cannot fail.
template <class T>
void write(std::string& out, const T& value);

// Reads a whole text as one `T`: white space may stand around the value,
// anything else after it is refused with "trailing characters". Records are
// read straight from the text (an unknown key's value is skipped at any
// depth); tagged enums are buffered first.
template <class T>
Result<T> read_text(std::string_view text);

// Reads a `T` from an already buffered value. Errors carry no position.
template <class T>
Result<T> from_value(const Value& value);

// Reads a whole text as one buffered value (nesting limited to 127 levels).
Result<Value> parse(std::string_view text);

// Writes the members of one JSON object, for replies and messages that are
// put together by hand from described parts:
//
//   json::ObjectWriter obj(out);
//   obj.field("type", std::string_view("goals")).field("goals", goals);
//   obj.close();
class ObjectWriter {
 public:
  // Appends "{"; `out` must stay alive while this writer is in use.
  explicit ObjectWriter(std::string& out);
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Appends the key and its value, with a comma when needed.
  template <class T>
  ObjectWriter& field(std::string_view key, const T& value);
  // Appends the key and leaves the value to the caller, who must write
  // exactly one value next.
  ObjectWriter& key(std::string_view key);
  // Appends "}".
  void close();

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace tarnwick_core::json

#include "core/json/json_detail.h"  // IWYU pragma: export
