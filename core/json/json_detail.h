// The machinery behind core/json.h: the text reader and the templates that
// turn a `Describe` specialization into a writer and a reader. Include
// core/json.h, not this file.

#pragma once

#include <array>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwick_core::json::detail {

using Status = tl::expected<void, Error>;

// --- Message forms shared by every reader --------------------------------

// "null", "boolean `true`", "integer `5`", "string \"x\"", "sequence", ...
std::string found_text(const Value& value);
std::string integer_text(uint64_t value);
std::string integer_text(int64_t value);
Error invalid_type(const Value& found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_length(size_t length, std::string_view expected);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error unknown_variant(std::string_view text, const std::string_view* names, size_t count);
// "<k> elements in sequence"
std::string elements_in_sequence(size_t count);
// "<prefix> with <k> elements" ("1 element" for one)
std::string with_elements(std::string_view prefix, size_t count);
// Index of `text` in `names`, or `count` when it names none.
size_t name_index(std::string_view text, const std::string_view* names, size_t count);

// --- Writing primitives ---------------------------------------------------

void write_string(std::string& out, std::string_view text);
void write_unsigned(std::string& out, uint64_t value);
void write_signed(std::string& out, int64_t value);

// --- The text reader ------------------------------------------------------

// Reads JSON text token by token, tracking the nesting depth. Positions are
// computed only when an error is made.
class TextReader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}

  // Skips white space and returns the next byte without consuming it, or -1
  // at the end of the text.
  int peek();
  // An error placed just after the last consumed byte.
  Error error_here(std::string message) const;
  // An error placed at the next byte.
  Error error_ahead(std::string message) const;
  // Gives an error without a position the current one.
  void place(Error& error) const;

  // Consumes the '[' or '{' at the current byte, counting one level.
  Status enter();
  void leave() { --depth_; }

  // Reads one whole value into `out` (nesting limited).
  Status parse_value(Value& out);
  // Reads one value that is not an array or object; at '[' or '{' it
  // consumes nothing and sets `out` to an empty array or object, so that
  // the caller can report what it found.
  Status parse_scalar(Value& out);
  // Reads the string at the current byte (which must be '"').
  Status parse_string(std::string& out);
  // After a key: consumes ':'.
  Status expect_colon();
  // Inside an object: true when a key follows (not consumed), false after
  // the closing '}' has been consumed.
  Result<bool> next_member(bool first);
  // Inside an array: true when an element follows, false after ']'.
  Result<bool> next_element(bool first);
  // Reads the object at the current byte ('{'), calling `on_key(key)` after
  // each key; the callback must read the colon and the value.
  template <class F>
  Status read_object(F&& on_key);
  // Reads the array at the current byte ('['), calling `on_element(index)`
  // for each element; the callback must read the element.
  template <class F>
  Status read_array(F&& on_element);
  // Skips one value at any depth without recursion.
  Status skip_value();
  // Only white space may remain.
  Status finish();

 private:
  Status parse_number(Value& out);
  Status parse_literal(std::string_view word);
  Status parse_escape(std::string& out);
  Status expect_key_after_comma(char close);
  Error error_at(size_t offset, std::string message) const;

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
};

template <class F>
Status TextReader::read_object(F&& on_key) {
  if (Status s = enter(); !s)
    return s;
  std::string key;
  for (bool first = true;; first = false) {
    Result<bool> more = next_member(first);
    if (!more)
      return tl::unexpected(std::move(more.error()));
    if (!*more)
      break;
    if (Status s = parse_string(key); !s)
      return s;
    if (Status s = on_key(key); !s)
      return s;
  }
  leave();
  return {};
}

template <class F>
Status TextReader::read_array(F&& on_element) {
  if (Status s = enter(); !s)
    return s;
  for (size_t i = 0;; ++i) {
    Result<bool> more = next_element(i == 0);
    if (!more)
      return tl::unexpected(std::move(more.error()));
    if (!*more)
      break;
    if (Status s = on_element(i); !s)
      return s;
  }
  leave();
  return {};
}

// --- Type categories ------------------------------------------------------

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
concept UnitEnum = std::is_enum_v<T> && requires {
  Describe<T>::names;
};
template <class T>
concept Record = requires {
  Describe<T>::fields;
};
template <class T>
concept VariantRecord = Record<T> && requires {
  Describe<T>::tag;
};
template <class T>
concept TaggedEnum = requires(T t) {
  Describe<T>::tag_key;
  t.value.index();
};

template <class T>
struct IsString : std::false_type {};
template <class A>
struct IsString<std::basic_string<char, std::char_traits<char>, A>> : std::true_type {};

template <class T>
inline constexpr bool kScalar = std::is_arithmetic_v<T> || IsString<T>::value;
template <class T>
inline constexpr bool kScalar<std::optional<T>> = kScalar<T>;

template <class T>
constexpr std::string_view width_name() {
  if constexpr (std::is_same_v<T, uint8_t>)
    return "u8";
  if constexpr (std::is_same_v<T, uint16_t>)
    return "u16";
  if constexpr (std::is_same_v<T, uint32_t>)
    return "u32";
  if constexpr (std::is_same_v<T, uint64_t>)
    return "u64";
  if constexpr (std::is_same_v<T, int64_t>)
    return "i64";
}

template <Record T>
inline constexpr size_t kFieldCount =
    std::tuple_size_v<std::remove_cvref_t<decltype(Describe<T>::fields)>>;

template <Record T>
inline constexpr auto kKeys = std::apply(
    [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
    Describe<T>::fields);

template <class... A>
constexpr std::array<std::string_view, sizeof...(A)> variant_tags(const std::variant<A...>*) {
  return {Describe<A>::tag...};
}
template <TaggedEnum T>
inline constexpr auto kTags = variant_tags(static_cast<const decltype(T::value)*>(nullptr));

// "struct Goal" or "struct variant EventKind::Decision".
template <Record T>
std::string record_expectation() {
  std::string text = VariantRecord<T> ? "struct variant " : "struct ";
  text += Describe<T>::name;
  return text;
}

// --- Writing --------------------------------------------------------------

template <class T>
void write_value(std::string& out, const T& value);

template <class R, class M>
void write_field(std::string& out, const R& record, const Field<R, M>& field, bool& first) {
  const M& value = record.*field.member;
  if (field.presence == Presence::kDefault && value == M{})
    return;
  if constexpr (IsOptional<M>::value) {
    if (field.presence == Presence::kNullableDefault && !value)
      return;
  }
  if (!first)
    out += ',';
  first = false;
  write_string(out, field.key);
  out += ':';
  write_value(out, value);
}

template <Record T>
void write_members(std::string& out, const T& record, bool first) {
  std::apply([&](const auto&... f) { (write_field(out, record, f, first), ...); },
             Describe<T>::fields);
}

template <class T>
void write_value(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    write_signed(out, value);
  } else if constexpr (std::is_integral_v<T>) {
    write_unsigned(out, value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    write_string(out, value);
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      write_value(out, *value);
    } else {
      out += "null";
    }
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    for (size_t i = 0; i < value.size(); ++i) {
      if (i > 0)
        out += ',';
      write_value(out, value[i]);
    }
    out += ']';
  } else if constexpr (UnitEnum<T>) {
    size_t index = static_cast<size_t>(value);
    // An enum value without a name is a broken invariant, not a text to write.
    if (index >= Describe<T>::names.size())
      std::abort();
    write_string(out, Describe<T>::names[index]);
  } else if constexpr (TaggedEnum<T>) {
    std::visit(
        [&](const auto& variant) {
          using A = std::remove_cvref_t<decltype(variant)>;
          out += '{';
          write_string(out, Describe<T>::tag_key);
          out += ':';
          write_string(out, Describe<A>::tag);
          write_members(out, variant, false);
          out += '}';
        },
        value.value);
  } else if constexpr (Record<T>) {
    out += '{';
    write_members(out, value, true);
    out += '}';
  } else {
    static_assert(kAlwaysFalse<T>, "this type has no JSON form");
  }
}

// --- Reading from a buffered value ----------------------------------------

template <class T>
Result<T> read_value(const Value& value);

// Calls `f(field)` for the field at runtime index `i` of record `T`.
template <Record T, class F, size_t... I>
Status with_field(size_t i, F&& f, std::index_sequence<I...>) {
  Status result;
  ((i == I ? (void)(result = f(std::get<I>(Describe<T>::fields))) : void()), ...);
  return result;
}
template <Record T, class F>
Status with_field(size_t i, F&& f) {
  return with_field<T>(i, f, std::make_index_sequence<kFieldCount<T>>{});
}

template <Record T>
size_t field_index(std::string_view key) {
  return name_index(key, kKeys<T>.data(), kKeys<T>.size());
}

// Whether a key may be left out of the array form (its element missing).
constexpr bool may_be_left_out(Presence p) {
  return p == Presence::kDefault || p == Presence::kNullableDefault;
}

// After the object's last key: defaults for the keys not met, or the
// missing-field refusal naming the first required one in declaration order.
template <Record T>
Status fill_missing(T& out, const std::array<bool, kFieldCount<T>>& seen) {
  Status result;
  size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto fill = [&](const auto& field) {
          if (result && !seen[i]) {
            using M = typename std::remove_cvref_t<decltype(field)>::Type;
            if (field.presence == Presence::kRequired) {
              result = tl::unexpected(missing_field(field.key));
            } else {
              out.*field.member = M{};
            }
          }
          ++i;
        };
        (fill(f), ...);
      },
      Describe<T>::fields);
  return result;
}

template <class M, class R, class Slot>
Status store(Result<M>&& read, R& out, Slot member) {
  if (!read)
    return tl::unexpected(std::move(read.error()));
  out.*member = std::move(*read);
  return {};
}

// The object form; `skip_key` (a tag already read) is passed over.
template <Record T>
Result<T> read_record_members(const std::vector<Entry>& members, const std::string_view* skip_key) {
  T out{};
  std::array<bool, kFieldCount<T>> seen{};
  for (const Entry& m : members) {
    if (skip_key != nullptr && m.key == *skip_key)
      continue;
    size_t i = field_index<T>(m.key);
    if (i == kFieldCount<T>)
      continue;
    if (seen[i])
      return tl::unexpected(duplicate_field(m.key));
    seen[i] = true;
    Status s = with_field<T>(i, [&](const auto& field) {
      using M = typename std::remove_cvref_t<decltype(field)>::Type;
      return store(read_value<M>(m.value), out, field.member);
    });
    if (!s)
      return tl::unexpected(std::move(s.error()));
  }
  if (Status s = fill_missing(out, seen); !s)
    return tl::unexpected(std::move(s.error()));
  return out;
}

// After the array form's last element: defaults for the keys from `count`
// on, or the invalid-length refusal at the first key that needs its element.
template <Record T>
Status fill_left_out(T& out, size_t count) {
  Status result;
  size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto fill = [&](const auto& field) {
          if (result && i >= count) {
            using M = typename std::remove_cvref_t<decltype(field)>::Type;
            if (may_be_left_out(field.presence)) {
              out.*field.member = M{};
            } else {
              result = tl::unexpected(
                  invalid_length(i, with_elements(record_expectation<T>(), kFieldCount<T>)));
            }
          }
          ++i;
        };
        (fill(f), ...);
      },
      Describe<T>::fields);
  return result;
}

// The array form: elements from `offset` are the keys' values in order.
template <Record T>
Result<T> read_record_items(const std::vector<Value>& items, size_t offset) {
  const size_t count = items.size() - offset;
  T out{};
  for (size_t i = 0; i < count && i < kFieldCount<T>; ++i) {
    Status s = with_field<T>(i, [&](const auto& field) {
      using M = typename std::remove_cvref_t<decltype(field)>::Type;
      return store(read_value<M>(items[offset + i]), out, field.member);
    });
    if (!s)
      return tl::unexpected(std::move(s.error()));
  }
  if (Status s = fill_left_out(out, count); !s)
    return tl::unexpected(std::move(s.error()));
  if (count > kFieldCount<T>) {
    return tl::unexpected(invalid_length(count, elements_in_sequence(kFieldCount<T>)));
  }
  return out;
}

template <Record T>
Result<T> read_record(const Value& value) {
  if (value.type == Value::Type::kObject)
    return read_record_members<T>(value.members, nullptr);
  if (value.type == Value::Type::kArray)
    return read_record_items<T>(value.items, 0);
  return tl::unexpected(invalid_type(value, record_expectation<T>()));
}

template <TaggedEnum T, size_t I, class F>
Result<T> read_alternative(F& read) {
  using A = std::variant_alternative_t<I, decltype(T::value)>;
  Result<A> variant = read(std::type_identity<A>{});
  if (!variant)
    return tl::unexpected(std::move(variant.error()));
  T out;
  out.value.template emplace<I>(std::move(*variant));
  return out;
}

// Reads the variant with index `index` through `read(std::type_identity<A>)`.
template <TaggedEnum T, class F, size_t... I>
Result<T> read_variant(size_t index, F& read, std::index_sequence<I...>) {
  Result<T> result;
  ((index == I ? (void)(result = read_alternative<T, I>(read)) : void()), ...);
  return result;
}
template <TaggedEnum T, class F>
Result<T> read_variant(size_t index, F&& read) {
  return read_variant<T>(index, read, std::make_index_sequence<kTags<T>.size()>{});
}

// A tag in a buffered value: the variant's name or its index number.
template <TaggedEnum T>
Result<size_t> variant_index(const Value& tag) {
  constexpr auto& tags = kTags<T>;
  if (tag.type == Value::Type::kString) {
    size_t i = name_index(tag.string, tags.data(), tags.size());
    if (i == tags.size()) {
      return tl::unexpected(unknown_variant(tag.string, tags.data(), tags.size()));
    }
    return i;
  }
  if (tag.type == Value::Type::kUnsigned) {
    if (tag.unsigned_number < tags.size())
      return static_cast<size_t>(tag.unsigned_number);
    return tl::unexpected(invalid_value(integer_text(tag.unsigned_number),
                                        "variant index 0 <= i < " + std::to_string(tags.size())));
  }
  return tl::unexpected(invalid_type(tag, "variant identifier"));
}

template <TaggedEnum T>
Result<T> read_tagged(const Value& value) {
  static constexpr std::string_view tag_key = Describe<T>::tag_key;
  if (value.type == Value::Type::kObject) {
    const Value* tag = nullptr;
    for (const Entry& m : value.members) {
      if (m.key != tag_key)
        continue;
      if (tag != nullptr)
        return tl::unexpected(duplicate_field(tag_key));
      tag = &m.value;
    }
    if (tag == nullptr)
      return tl::unexpected(missing_field(tag_key));
    Result<size_t> index = variant_index<T>(*tag);
    if (!index)
      return tl::unexpected(std::move(index.error()));
    return read_variant<T>(*index, [&](auto type) {
      return read_record_members<typename decltype(type)::type>(value.members, &tag_key);
    });
  }
  if (value.type == Value::Type::kArray) {
    if (value.items.empty())
      return tl::unexpected(missing_field(tag_key));
    Result<size_t> index = variant_index<T>(value.items[0]);
    if (!index)
      return tl::unexpected(std::move(index.error()));
    return read_variant<T>(*index, [&](auto type) {
      return read_record_items<typename decltype(type)::type>(value.items, 1);
    });
  }
  return tl::unexpected(
      invalid_type(value, std::string("internally tagged enum ") + std::string(Describe<T>::name)));
}

template <UnitEnum T>
Result<T> read_unit(const Value& value) {
  constexpr auto& names = Describe<T>::names;
  const std::string* name = nullptr;
  if (value.type == Value::Type::kString) {
    name = &value.string;
  } else if (value.type == Value::Type::kObject) {
    if (value.members.size() != 1) {
      return tl::unexpected(invalid_value("map", "map with a single key"));
    }
    name = &value.members[0].key;
  } else {
    return tl::unexpected(invalid_type(value, "string or map"));
  }
  size_t i = name_index(*name, names.data(), names.size());
  if (i == names.size())
    return tl::unexpected(unknown_variant(*name, names.data(), names.size()));
  if (value.type == Value::Type::kObject) {
    const Value& unit = value.members[0].value;
    bool empty_map = unit.type == Value::Type::kObject && unit.members.empty();
    if (unit.type != Value::Type::kNull && !empty_map) {
      return tl::unexpected(invalid_type(unit, "unit"));
    }
  }
  return static_cast<T>(i);
}

template <class T>
Result<T> read_integer(const Value& value) {
  constexpr std::string_view width = width_name<T>();
  if (value.type == Value::Type::kUnsigned) {
    if (value.unsigned_number <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return static_cast<T>(value.unsigned_number);
    }
    return tl::unexpected(invalid_value(integer_text(value.unsigned_number), width));
  }
  if (value.type == Value::Type::kNegative) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<T>(value.negative_number);
    } else {
      return tl::unexpected(invalid_value(integer_text(value.negative_number), width));
    }
  }
  return tl::unexpected(invalid_type(value, width));
}

template <class T>
Result<T> read_value(const Value& value) {
  if constexpr (std::is_same_v<T, bool>) {
    if (value.type == Value::Type::kBool)
      return value.boolean;
    return tl::unexpected(invalid_type(value, "a boolean"));
  } else if constexpr (std::is_integral_v<T>) {
    return read_integer<T>(value);
  } else if constexpr (IsString<T>::value) {
    if (value.type == Value::Type::kString)
      return T(value.string.begin(), value.string.end());
    return tl::unexpected(invalid_type(value, "a string"));
  } else if constexpr (IsOptional<T>::value) {
    if (value.type == Value::Type::kNull)
      return T{};
    auto inner = read_value<typename T::value_type>(value);
    if (!inner)
      return tl::unexpected(std::move(inner.error()));
    return T{std::move(*inner)};
  } else if constexpr (IsVector<T>::value) {
    if (value.type != Value::Type::kArray) {
      return tl::unexpected(invalid_type(value, "a sequence"));
    }
    T out;
    out.reserve(value.items.size());
    for (const Value& item : value.items) {
      auto element = read_value<typename T::value_type>(item);
      if (!element)
        return tl::unexpected(std::move(element.error()));
      out.push_back(std::move(*element));
    }
    return out;
  } else if constexpr (UnitEnum<T>) {
    return read_unit<T>(value);
  } else if constexpr (TaggedEnum<T>) {
    return read_tagged<T>(value);
  } else if constexpr (Record<T>) {
    return read_record<T>(value);
  } else {
    static_assert(kAlwaysFalse<T>, "this type has no JSON form");
  }
}

// --- Reading straight from text -------------------------------------------

template <class T>
Result<T> read_text_value(TextReader& reader);

// A position-less error gets the reader's current position.
template <class T>
Result<T> placed(TextReader& reader, Result<T>&& result) {
  if (!result)
    reader.place(result.error());
  return std::move(result);
}

template <Record T>
Result<T> read_record_object_text(TextReader& reader) {
  T out{};
  std::array<bool, kFieldCount<T>> seen{};
  Status s = reader.read_object([&](const std::string& key) -> Status {
    size_t i = field_index<T>(key);
    if (i < kFieldCount<T> && seen[i]) {
      return tl::unexpected(reader.error_here(duplicate_field(key).message));
    }
    if (Status s = reader.expect_colon(); !s)
      return s;
    // An unknown key's value is skipped without a depth limit, so the
    // skipping must not recurse.
    if (i == kFieldCount<T>)
      return reader.skip_value();
    seen[i] = true;
    return with_field<T>(i, [&](const auto& field) {
      using M = typename std::remove_cvref_t<decltype(field)>::Type;
      return store(read_text_value<M>(reader), out, field.member);
    });
  });
  if (s)
    s = fill_missing(out, seen);
  if (!s) {
    reader.place(s.error());
    return tl::unexpected(std::move(s.error()));
  }
  return out;
}

template <Record T>
Result<T> read_record_array_text(TextReader& reader) {
  T out{};
  size_t count = 0;
  Status s = reader.read_array([&](size_t i) -> Status {
    // Elements beyond the last key are refused as soon as they are met.
    if (i >= kFieldCount<T>)
      return tl::unexpected(reader.error_ahead("trailing characters"));
    count = i + 1;
    return with_field<T>(i, [&](const auto& field) {
      using M = typename std::remove_cvref_t<decltype(field)>::Type;
      return store(read_text_value<M>(reader), out, field.member);
    });
  });
  if (s)
    s = fill_left_out(out, count);
  if (!s) {
    reader.place(s.error());
    return tl::unexpected(std::move(s.error()));
  }
  return out;
}

template <Record T>
Result<T> read_record_text(TextReader& reader) {
  int c = reader.peek();
  if (c == '{')
    return read_record_object_text<T>(reader);
  if (c == '[')
    return read_record_array_text<T>(reader);
  Value found;
  if (Status s = reader.parse_scalar(found); !s)
    return tl::unexpected(std::move(s.error()));
  return tl::unexpected(reader.error_here(invalid_type(found, record_expectation<T>()).message));
}

// A tag read from text must be a variant's name.
template <TaggedEnum T>
Result<size_t> variant_index_text(TextReader& reader) {
  constexpr auto& tags = kTags<T>;
  Value found;
  if (reader.peek() == '"') {
    if (Status s = reader.parse_string(found.string); !s) {
      return tl::unexpected(std::move(s.error()));
    }
    size_t i = name_index(found.string, tags.data(), tags.size());
    if (i < tags.size())
      return i;
    return tl::unexpected(
        reader.error_here(unknown_variant(found.string, tags.data(), tags.size()).message));
  }
  if (Status s = reader.parse_scalar(found); !s)
    return tl::unexpected(std::move(s.error()));
  return tl::unexpected(reader.error_here(invalid_type(found, "variant identifier").message));
}

template <TaggedEnum T>
Result<T> read_tagged_text(TextReader& reader) {
  static constexpr std::string_view tag_key = Describe<T>::tag_key;
  std::optional<size_t> index;
  auto read_tag = [&]() -> Status {
    Result<size_t> i = variant_index_text<T>(reader);
    if (!i)
      return tl::unexpected(std::move(i.error()));
    index = *i;
    return {};
  };
  Value rest;
  Status s;
  int c = reader.peek();
  if (c == '{') {
    rest.type = Value::Type::kObject;
    s = reader.read_object([&](const std::string& key) -> Status {
      if (key == tag_key && index) {
        return tl::unexpected(reader.error_here(duplicate_field(tag_key).message));
      }
      if (Status s = reader.expect_colon(); !s)
        return s;
      if (key == tag_key)
        return read_tag();
      return reader.parse_value(rest.members.emplace_back(Entry{key, Value{}}).value);
    });
  } else if (c == '[') {
    rest.type = Value::Type::kArray;
    s = reader.read_array([&](size_t i) -> Status {
      if (i == 0)
        return read_tag();
      return reader.parse_value(rest.items.emplace_back());
    });
  } else {
    Value found;
    s = reader.parse_scalar(found);
    if (s) {
      s = tl::unexpected(invalid_type(
          found, std::string("internally tagged enum ") + std::string(Describe<T>::name)));
    }
  }
  if (s && !index)
    s = tl::unexpected(missing_field(tag_key));
  if (!s) {
    reader.place(s.error());
    return tl::unexpected(std::move(s.error()));
  }
  return placed(reader,
                read_variant<T>(*index, [&](auto type) -> Result<typename decltype(type)::type> {
                  using A = typename decltype(type)::type;
                  if (rest.type == Value::Type::kObject)
                    return read_record_members<A>(rest.members, nullptr);
                  return read_record_items<A>(rest.items, 0);
                }));
}

template <class T>
Result<T> read_text_value(TextReader& reader) {
  if constexpr (TaggedEnum<T>) {
    return read_tagged_text<T>(reader);
  } else if constexpr (Record<T>) {
    return read_record_text<T>(reader);
  } else {
    // Scalars are checked as soon as their token is read; anything else is
    // buffered whole and read like a buffered value.
    Value value;
    Status s = kScalar<T> ? reader.parse_scalar(value) : reader.parse_value(value);
    if (!s)
      return tl::unexpected(std::move(s.error()));
    return placed(reader, read_value<T>(value));
  }
}

}  // namespace tarnwick_core::json::detail

namespace tarnwick_core::json {

template <class T>
void write(std::string& out, const T& value) {
  detail::write_value(out, value);
}

template <class T>
Result<T> read_text(std::string_view text) {
  detail::TextReader reader(text);
  Result<T> result = detail::read_text_value<T>(reader);
  if (!result)
    return result;
  if (detail::Status s = reader.finish(); !s)
    return tl::unexpected(std::move(s.error()));
  return result;
}

template <class T>
Result<T> from_value(const Value& value) {
  return detail::read_value<T>(value);
}

template <class T>
ObjectWriter& ObjectWriter::field(std::string_view key, const T& value) {
  this->key(key);
  detail::write_value(out_, value);
  return *this;
}

}  // namespace tarnwick_core::json
