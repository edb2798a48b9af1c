#include "core/json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tarnwick_core::json {

Value::~Value() {
  // Growing to the capacity makes every byte the buffer holds part of the
  // string, so the whole of it is overwritten, not just the current text.
  string.resize(string.capacity());
  // A plain memset just before the memory is freed could be dropped as a dead store;
  // explicit_bzero is not.
  explicit_bzero(string.data(), string.size());
}

std::string Error::text() const {
  if (line == 0)
    return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Reading one value is not enough: finish refuses anything but white space after it, so "1 2"
// fails with trailing characters.
Result<Value> parse(std::string_view text) {
  detail::TextReader reader(text);
  Value value;
  if (detail::Status s = reader.parse_value(value); !s)
    return tl::unexpected(s.error());
  if (detail::Status s = reader.finish(); !s)
    return tl::unexpected(s.error());
  return value;
}

// The brace is opened here and matched by close(). Between the two, each key() must be followed by
// exactly one value appended to the same string.
ObjectWriter::ObjectWriter(std::string& out) : out_(out) {
  out_ += '{';
}

// The comma goes in front of each key but the first, so close() has no trailing comma to remove.
ObjectWriter& ObjectWriter::key(std::string_view key) {
  if (!first_)
    out_ += ',';
  first_ = false;
  detail::write_string(out_, key);
  out_ += ':';
  return *this;
}

void ObjectWriter::close() {
  out_ += '}';
}

}  // namespace tarnwick_core::json

namespace tarnwick_core::json::detail {
namespace {

// Nesting level at which an array or object is refused (the outermost value
// is level 1).
constexpr int kNestingLimit = 128;

// The short escapes: kEscapeLetters[i] after a backslash stands for
// kEscaped[i].
constexpr std::string_view kEscapeLetters = "\"\\/bfnrt";
constexpr std::string_view kEscaped = "\"\\/\b\f\n\r\t";
constexpr char kHex[] = "0123456789abcdef";

// Appends the escape of `c` as the writer writes it: the short form where
// there is one (except for the slash, which is not escaped), else \u00XX.
void append_escape(std::string& out, unsigned char c) {
  // The slash stands in the table for the reader, which accepts it after a backslash. The callers
  // here pass control characters, quotes and backslashes, not slashes.
  size_t letter = c == '/' ? std::string_view::npos : kEscaped.find(static_cast<char>(c));
  out += '\\';
  if (letter != std::string_view::npos) {
    out += kEscapeLetters[letter];
  } else {
    out += "u00";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
}

// A string as a refusal message quotes it: quotes, backslashes, line ends
// and tabs escaped, other control characters as \u{X}, the rest as it stands.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t') {
      append_escape(out, c);
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\u{";
      if (c >= 0x10)
        out += kHex[c >> 4];
      out += kHex[c & 0xF];
      out += '}';
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// A float as refusal messages show it: the shortest digits that read back
// exactly, written out without an exponent, always with a decimal point.
std::string float_text(double value) {
  // NaN is the one value that differs from itself. The steps below need a finite number, as they
  // look for an exponent in its text.
  if (!std::isfinite(value))
    return value != value ? "NaN" : (value < 0 ? "-inf" : "inf");
  char buf[40];
  auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c >= '0' && c <= '9')
      digits += c;
  }
  // Scientific form has one digit before its point, hence the + 1: 150 is 1.5e+02, so digits is
  // "15" and point is 3.
  int point = std::atoi(std::string(sci.substr(e + 1)).c_str()) + 1;  // digits before the point
  std::string text = std::signbit(value) ? "-" : "";
  // Three places for the point. 0.0015 has digits "15" and point -2, giving "0." + "00" + "15";
  // 1500 has point 4, giving "15" + "00" + ".0"; 12.5 has digits "125" and point 2, giving "12" +
  // "." + "5". Zero has the digit "0" and point 1 and becomes 0.0.
  if (point <= 0) {
    text += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    text += digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
  } else {
    text += digits.substr(0, static_cast<size_t>(point)) + "." +
            digits.substr(static_cast<size_t>(point));
  }
  return text;
}

// JSON allows just these four. The library's isspace would also take vertical tab and form feed.
bool is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Expects a code point that is no surrogate and at most U+10FFFF, which parse_escape ensures.
// U+20AC takes the three-byte form: E0 | 2, 80 | 02, 80 | 2C, that is E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence that starts `text` (its first
// byte is not ASCII), or 0 when it is not one: overlong forms, surrogates
// and code points above U+10FFFF are refused.
size_t utf8_sequence(std::string_view text) {
  // Bytes past the end read as 0, which is no continuation byte, so a sequence cut off by the end
  // of the text gives 0 without reading outside it.
  auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
  auto cont = [&](size_t i) { return (byte(i) & 0xC0) == 0x80; };
  unsigned char b0 = byte(0);
  unsigned char b1 = byte(1);
  if (b0 >= 0xC2 && b0 <= 0xDF)
    return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // After E0 a second byte below A0 would be an overlong form, and after ED one from A0 up would
    // encode a surrogate: ED A0 80 is U+D800.
    if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 >= 0xA0))
      return 0;
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // F0 needs 90 or more to avoid an overlong form; F4 needs less than 90 to stay within
    // U+10FFFF.
    if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 >= 0x90))
      return 0;
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Whether a well-formed JSON number that a double cannot hold is too small
// (rather than too large): its first significant digit stands below the
// decimal point once the exponent is applied.
bool below_double_range(std::string_view number) {
  size_t i = number[0] == '-' ? 1 : 0;
  size_t integer_end = std::min(number.find_first_not_of("0123456789", i), number.size());
  int64_t magnitude = 0;  // decimal exponent of the first significant digit
  if (number.substr(i, integer_end - i) != "0") {
    // The first digit of an integer part with n digits stands for 10^(n-1): 123 gives 2. For 0.001
    // the branch below gives -3.
    magnitude = static_cast<int64_t>(integer_end - i) - 1;
  } else if (integer_end < number.size() && number[integer_end] == '.') {
    size_t first = number.find_first_not_of('0', integer_end + 1);
    magnitude = -static_cast<int64_t>(first - integer_end);
  }
  size_t e = number.find_first_of("eE");
  if (e != std::string_view::npos) {
    bool minus = number[e + 1] == '-';
    int64_t exponent = 0;
    for (char c : number.substr(e + 1)) {
      // Digits stop counting once the exponent reaches a billion, so it stays below 10^10 and
      // cannot overflow. Such a size settles the answer for any token shorter than that. 1e-400
      // ends at -400 and counts as too small; 0.001e400 ends at 397 and does not.
      if (c >= '0' && c <= '9' && exponent < 1'000'000'000)
        exponent = exponent * 10 + (c - '0');
    }
    magnitude += minus ? -exponent : exponent;
  }
  return magnitude < 0;
}

Error message_only(std::string message) {
  return Error{std::move(message), 0, 0};
}

}  // namespace

// --- Messages ---------------------------------------------------------------

std::string integer_text(uint64_t value) {
  return "integer `" + std::to_string(value) + "`";
}
std::string integer_text(int64_t value) {
  return "integer `" + std::to_string(value) + "`";
}

// Scalars are shown with their value, arrays and objects by kind alone. That also suits a value
// from parse_scalar, which sets the type of a container without reading its contents.
std::string found_text(const Value& value) {
  switch (value.type) {
    case Value::Type::kNull:
      return "null";
    case Value::Type::kBool:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Type::kUnsigned:
      return integer_text(value.unsigned_number);
    case Value::Type::kNegative:
      return integer_text(value.negative_number);
    case Value::Type::kFloat:
      return "floating point `" + float_text(value.float_number) + "`";
    case Value::Type::kString:
      return "string " + quoted(value.string);
    case Value::Type::kArray:
      return "sequence";
    case Value::Type::kObject:
      return "map";
  }
  return "map";
}

Error invalid_type(const Value& found, std::string_view expected) {
  return message_only("invalid type: " + found_text(found) + ", expected " + std::string(expected));
}

Error invalid_value(std::string_view found, std::string_view expected) {
  return message_only("invalid value: " + std::string(found) + ", expected " +
                      std::string(expected));
}

Error invalid_length(size_t length, std::string_view expected) {
  return message_only("invalid length " + std::to_string(length) + ", expected " +
                      std::string(expected));
}

Error missing_field(std::string_view key) {
  return message_only("missing field `" + std::string(key) + "`");
}

Error duplicate_field(std::string_view key) {
  return message_only("duplicate field `" + std::string(key) + "`");
}

// The wording follows the count: one name stands alone, two are joined by "or", and more are
// listed after "one of". names must point to at least count entries.
Error unknown_variant(std::string_view text, const std::string_view* names, size_t count) {
  std::string message = "unknown variant `" + std::string(text) + "`, expected ";
  auto name = [&](size_t i) { return "`" + std::string(names[i]) + "`"; };
  if (count == 1) {
    message += name(0);
  } else if (count == 2) {
    message += name(0) + " or " + name(1);
  } else {
    message += "one of ";
    for (size_t i = 0; i < count; ++i)
      message += (i > 0 ? ", " : "") + name(i);
  }
  return message_only(std::move(message));
}

std::string elements_in_sequence(size_t count) {
  return std::to_string(count) + " elements in sequence";
}

std::string with_elements(std::string_view prefix, size_t count) {
  return std::string(prefix) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

// Returns count when no name matches, so a caller must compare with count before using the result
// as an index. Among equal names the first wins.
size_t name_index(std::string_view text, const std::string_view* names, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (names[i] == text)
      return i;
  }
  return count;
}

// --- Writing ----------------------------------------------------------------

void write_string(std::string& out, std::string_view text) {
  // Stretches that need no escape are copied in one piece. For a"b the loop copies a and writes
  // the escape, and the append after the loop adds b. Bytes from 0x80 up pass unchecked, so the
  // text must already be valid UTF-8.
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\')
      continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    append_escape(out, c);
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void write_unsigned(std::string& out, uint64_t value) {
  // The longest results, the largest uint64_t and the smallest int64_t with its sign, take 20
  // characters. to_chars writes no terminator, so the end pointer sets the length.
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
}

void write_signed(std::string& out, int64_t value) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
}

// --- The text reader --------------------------------------------------------

Error TextReader::error_at(size_t offset, std::string message) const {
  // Lines are counted from the start of the text only when an error is made, so the reader keeps
  // no line counter. The column is the number of bytes between the line start and offset, not of
  // characters; right after a newline it is 0.
  uint32_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error{std::move(message), line, static_cast<uint32_t>(offset - line_start)};
}

// Points just behind the last byte consumed, which fits an end of text or input already read.
Error TextReader::error_here(std::string message) const {
  return error_at(pos_, std::move(message));
}

// Counts the unread offending byte too, giving its column from 1. In "[1 2]" the reader stops at
// offset 3, before the 2, and reports column 4. At the end of the text the offset is held there.
Error TextReader::error_ahead(std::string message) const {
  return error_at(std::min(pos_ + 1, text_.size()), std::move(message));
}

// An error that already has a line keeps it, so the position closest to the cause survives on the
// way out.
void TextReader::place(Error& error) const {
  if (error.line == 0)
    error = error_here(std::move(error.message));
}

// Moves past white space but leaves the returned byte unread, so repeated calls give the same
// answer. The cast to unsigned keeps byte 0xFF apart from -1, the end of the text.
int TextReader::peek() {
  while (pos_ < text_.size() && is_space(text_[pos_]))
    ++pos_;
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

// Called on the opening bracket, which it steps over. Counting from a depth_ of 0, 127 nested
// openings pass and the next is refused, which bounds the recursion and so the stack.
Status TextReader::enter() {
  if (depth_ + 1 >= kNestingLimit)
    return tl::unexpected(error_ahead("recursion limit exceeded"));
  ++depth_;
  ++pos_;
  return {};
}

Status TextReader::finish() {
  if (peek() != -1)
    return tl::unexpected(error_ahead("trailing characters"));
  return {};
}

Status TextReader::expect_colon() {
  int c = peek();
  if (c == ':') {
    ++pos_;
    return {};
  }
  if (c == -1)
    return tl::unexpected(error_here("EOF while parsing an object"));
  return tl::unexpected(error_ahead("expected `:`"));
}

// Runs after the comma has been consumed, for arrays as well as objects. For an array it refuses
// just the trailing comma; a missing element or the end of the text is left to the value reader.
Status TextReader::expect_key_after_comma(char close) {
  int c = peek();
  if (c == close)
    return tl::unexpected(error_ahead("trailing comma"));
  if (close == '}' && c != '"') {
    if (c == -1)
      return tl::unexpected(error_here("EOF while parsing an object"));
    return tl::unexpected(error_ahead("key must be a string"));
  }
  return {};
}

// Returns true with the position on the opening quote of a key, and false once the closing brace
// is consumed. first must be true right after the opening brace, where a comma is not allowed.
Result<bool> TextReader::next_member(bool first) {
  int c = peek();
  if (c == '}') {
    ++pos_;
    return false;
  }
  if (!first) {
    if (c == ',') {
      ++pos_;
      if (Status s = expect_key_after_comma('}'); !s)
        return tl::unexpected(s.error());
      return true;
    }
    if (c == -1)
      return tl::unexpected(error_here("EOF while parsing an object"));
    return tl::unexpected(error_ahead("expected `,` or `}`"));
  }
  if (c == '"')
    return true;
  if (c == -1)
    return tl::unexpected(error_here("EOF while parsing an object"));
  return tl::unexpected(error_ahead("key must be a string"));
}

// Returns true in front of an element and false behind the closing bracket. In "[1,,2]" the second
// comma passes here and is then refused as "expected value" by parse_scalar.
Result<bool> TextReader::next_element(bool first) {
  int c = peek();
  if (c == ']') {
    ++pos_;
    return false;
  }
  if (c == -1)
    return tl::unexpected(error_here("EOF while parsing a list"));
  if (first)
    return true;
  if (c != ',')
    return tl::unexpected(error_ahead("expected `,` or `]`"));
  ++pos_;
  if (Status s = expect_key_after_comma(']'); !s)
    return tl::unexpected(s.error());
  return true;
}

// Checks the word's letters but not what follows: "nullx" reads as null, and the x is refused by
// the next step, such as finish.
Status TextReader::parse_literal(std::string_view word) {
  for (char expected : word) {
    if (pos_ >= text_.size())
      return tl::unexpected(error_here("EOF while parsing a value"));
    if (text_[pos_] != expected)
      return tl::unexpected(error_ahead("expected ident"));
    ++pos_;
  }
  return {};
}

Status TextReader::parse_number(Value& out) {
  const size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative)
    ++pos_;
  auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
  if (!digit()) {
    if (pos_ >= text_.size())
      return tl::unexpected(error_here("EOF while parsing a value"));
    return tl::unexpected(error_ahead("invalid number"));
  }
  uint64_t magnitude = 0;
  bool overflow = false;
  // A leading zero must stand alone, so 01 is refused while 0, 0.5 and 0e1 go on.
  if (text_[pos_] == '0') {
    ++pos_;
    if (digit())
      return tl::unexpected(error_ahead("invalid number"));
  } else {
    while (digit()) {
      unsigned d = static_cast<unsigned>(text_[pos_] - '0');
      // Tests before multiplying whether the next digit fits. With magnitude 1844674407370955161 a
      // 5 gives exactly UINT64_MAX and passes; for a 6 the bound drops by one and overflow is set.
      // From then on magnitude is meaningless and unused.
      if (magnitude > (UINT64_MAX - d) / 10)
        overflow = true;
      magnitude = magnitude * 10 + d;
      ++pos_;
    }
  }
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (!digit())
      return tl::unexpected(error_ahead("invalid number"));
    while (digit())
      ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-'))
      ++pos_;
    if (!digit())
      return tl::unexpected(error_ahead("invalid number"));
    while (digit())
      ++pos_;
  }
  if (!is_float && !overflow) {
    if (!negative) {
      out.type = Value::Type::kUnsigned;
      out.unsigned_number = magnitude;
      return {};
    }
    // -0 has no negative integer form; like a negative beyond 64 bits it
    // becomes a floating-point number.
    if (magnitude != 0 && magnitude <= uint64_t{1} << 63) {
      out.type = Value::Type::kNegative;
      // Negating as unsigned also handles a magnitude of 2^63, which becomes INT64_MIN; a signed
      // negation would overflow there.
      out.negative_number = static_cast<int64_t>(0 - magnitude);
      return {};
    }
  }
  // Fractions, exponents, -0 and integers beyond 64 bits arrive here. from_chars ignores the
  // locale, so the decimal separator is a point on any system.
  std::string_view token = text_.substr(start, pos_ - start);
  double value = 0;
  auto parsed = std::from_chars(token.data(), token.data() + token.size(), value);
  if (parsed.ec != std::errc() || !std::isfinite(value)) {
    // Beyond a double's range: too large is refused, too small reads as zero.
    if (!below_double_range(token))
      return tl::unexpected(error_here("number out of range"));
    // The sign survives the underflow: -1e-400 reads as -0.0.
    value = negative ? -0.0 : 0.0;
  }
  out.type = Value::Type::kFloat;
  out.float_number = value;
  return {};
}

Status TextReader::parse_escape(std::string& out) {
  // Reads exactly four hex digits from the current position, so further hex digits after them are
  // ordinary text.
  auto read_hex4 = [&]() -> Result<uint32_t> {
    uint32_t cp = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= text_.size())
        return tl::unexpected(error_here("EOF while parsing a string"));
      int d = hex_digit(text_[pos_]);
      if (d < 0)
        return tl::unexpected(error_ahead("invalid escape"));
      cp = cp * 16 + static_cast<uint32_t>(d);
      ++pos_;
    }
    return cp;
  };
  if (pos_ >= text_.size())
    return tl::unexpected(error_here("EOF while parsing a string"));
  char c = text_[pos_++];
  if (c != 'u') {
    size_t i = kEscapeLetters.find(c);
    // The letter has already been consumed, so error_here points at it, where read_hex4 needs
    // error_ahead for its unread digit.
    if (i == std::string_view::npos)
      return tl::unexpected(error_here("invalid escape"));
    out += kEscaped[i];
    return {};
  }
  Result<uint32_t> cp = read_hex4();
  if (!cp)
    return tl::unexpected(cp.error());
  // Text from peers and the store must stay valid UTF-8, so a surrogate
  // escape is accepted only as a well-formed pair.
  if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
    return tl::unexpected(error_here("lone surrogate in hex escape"));
  }
  if (*cp >= 0xD800 && *cp <= 0xDBFF) {
    if (text_.substr(pos_, 2) != "\\u") {
      return tl::unexpected(error_here("lone surrogate in hex escape"));
    }
    pos_ += 2;
    Result<uint32_t> low = read_hex4();
    if (!low)
      return tl::unexpected(low.error());
    if (*low < 0xDC00 || *low > 0xDFFF) {
      return tl::unexpected(error_here("lone surrogate in hex escape"));
    }
    *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
  }
  append_utf8(out, *cp);
  return {};
}

namespace {

// The length of the string's text up to its closing quote (or the end of
// the text), escapes included.
size_t raw_string_length(std::string_view text) {
  // An escape counts as two bytes at first, so an escaped quote does not end the scan: for a\"b"
  // the length is 1 + 2 + 1 = 4. A backslash as the last byte steps one past the end, hence the
  // min.
  size_t at = 0;
  while (at < text.size() && text[at] != '"')
    at += text[at] == '\\' ? 2 : 1;
  return std::min(at, text.size());
}

}  // namespace

Status TextReader::parse_string(std::string& out) {
  out.clear();
  ++pos_;  // the opening quote
  // Decoding never lengthens the text, so with this room the string never
  // moves: a grown buffer would leave a copy of a typed secret behind.
  out.reserve(raw_string_length(text_.substr(std::min(pos_, text_.size()))));
  for (;;) {
    // Plain ASCII is gathered and appended in one piece; the loop stops at bytes that need a
    // decision: a quote, a backslash, a control character or the start of a UTF-8 sequence.
    size_t run = pos_;
    while (pos_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80)
        break;
      ++pos_;
    }
    out.append(text_.data() + run, pos_ - run);
    if (pos_ >= text_.size())
      return tl::unexpected(error_here("EOF while parsing a string"));
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c == '\\') {
      ++pos_;
      if (Status s = parse_escape(out); !s)
        return s;
    } else if (c >= 0x80) {
      // Multi-byte characters are checked and copied unchanged, so a decoded string is valid UTF-8
      // whether its characters came as bytes or as escapes.
      size_t n = utf8_sequence(text_.substr(pos_));
      if (n == 0)
        return tl::unexpected(error_ahead("invalid UTF-8 in string"));
      out.append(text_.data() + pos_, n);
      pos_ += n;
    } else {
      return tl::unexpected(
          error_ahead("control character (\\u0000-\\u001F) found while parsing a string"));
    }
  }
}

// For an array or object just the type is set and the position stays on the bracket, for the
// caller to read or skip the contents. Other fields keep earlier values, so type decides which one
// counts.
Status TextReader::parse_scalar(Value& out) {
  int c = peek();
  switch (c) {
    case -1:
      return tl::unexpected(error_here("EOF while parsing a value"));
    case '[':
      out.type = Value::Type::kArray;
      return {};
    case '{':
      out.type = Value::Type::kObject;
      return {};
    case '"':
      out.type = Value::Type::kString;
      return parse_string(out.string);
    case 'n':
      out.type = Value::Type::kNull;
      return parse_literal("null");
    case 't':
      out.type = Value::Type::kBool;
      out.boolean = true;
      return parse_literal("true");
    case 'f':
      out.type = Value::Type::kBool;
      out.boolean = false;
      return parse_literal("false");
    default:
      if (c == '-' || (c >= '0' && c <= '9'))
        return parse_number(out);
      return tl::unexpected(error_ahead("expected value"));
  }
}

Status TextReader::parse_value(Value& out) {
  if (Status s = parse_scalar(out); !s)
    return s;
  if (out.type == Value::Type::kArray) {
    // The new item is filled in place. Its reference stays valid because the nested call appends
    // to the item's own lists, not to this one.
    return read_array([&](size_t) { return parse_value(out.items.emplace_back()); });
  }
  if (out.type == Value::Type::kObject) {
    return read_object([&](const std::string& key) -> Status {
      // Members are appended in text order and repeated keys are all kept. The colon is still
      // unread when the key arrives, so it is consumed before the value.
      Entry& m = out.members.emplace_back(Entry{key, Value{}});
      if (Status s = expect_colon(); !s)
        return s;
      return parse_value(m.value);
    });
  }
  return {};
}

Status TextReader::skip_value() {
  // The closers of the open arrays and objects; an explicit stack in place
  // of recursion, so that any depth fits.
  std::vector<char> open;
  // Scratch space for each scalar and key: they are fully parsed, so bad numbers, escapes and
  // UTF-8 are refused in skipped parts too.
  Value scalar;
  for (;;) {
    // A value is expected here.
    int c = peek();
    if (c == '[' || c == '{') {
      ++pos_;
      char close = c == '[' ? ']' : '}';
      // An empty container is finished at once and goes to the closing loop below without touching
      // the stack.
      if (peek() == close) {
        ++pos_;
      } else {
        open.push_back(close);
        if (close == ']' && peek() == -1) {
          return tl::unexpected(error_here("EOF while parsing a list"));
        }
        if (close == '}') {
          if (peek() != '"') {
            if (peek() == -1)
              return tl::unexpected(error_here("EOF while parsing an object"));
            return tl::unexpected(error_ahead("key must be a string"));
          }
          if (Status s = parse_string(scalar.string); !s)
            return s;
          if (Status s = expect_colon(); !s)
            return s;
        }
        // Back to the top for the first element, or for the value of the key just read.
        continue;
      }
    } else if (Status s = parse_scalar(scalar); !s) {
      return s;
    }
    // A value ended: close what ends with it, then find the next value.
    for (;;) {
      // An empty stack means the outermost value has ended, with the position right behind it. For
      // [1,{"a":2}] the stack goes from ] to ]} and back, and both closers are popped in this
      // loop.
      if (open.empty())
        return {};
      char close = open.back();
      c = peek();
      if (c == close) {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (c == ',') {
        ++pos_;
        if (Status s = expect_key_after_comma(close); !s)
          return s;
        if (close == '}') {
          if (Status s = parse_string(scalar.string); !s)
            return s;
          if (Status s = expect_colon(); !s)
            return s;
        }
        // Leaves the closing loop with the comma, and in an object the next key and colon,
        // consumed, so the outer loop stands before a value.
        break;
      }
      if (c == -1) {
        return tl::unexpected(
            error_here(close == ']' ? "EOF while parsing a list" : "EOF while parsing an object"));
      }
      return tl::unexpected(
          error_ahead(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`"));
    }
  }
}

}  // namespace tarnwick_core::json::detail
