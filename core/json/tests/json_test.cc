// The shared reader and writer, exercised through small records of their own
// so that every form (plain record, tagged enum, unit enum, nullable and
// defaulted keys) is covered apart from the system's records.
#include "core/json/json.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/tests/json_outcome.h"

namespace tarnwick_core {
namespace {

// The enumerator values 0, 1 and 2 index the names array in Describe<Color>, so a reordered or
// added enumerator needs the same change there.
enum class Color : uint8_t { kRed, kGreen, kBlue };

struct Inner {
  uint8_t small = 0;
  std::optional<std::string> note;
  bool operator==(const Inner&) const = default;
};

// A record whose form depends on its tag. The order of the alternatives matters: Dot is 0 and Line
// is 1, and the buffered reader accepts those numbers as tags. Dot also comes first as the
// default, so an empty initializer gives a dot.
struct Shape {
  struct Dot {
    bool operator==(const Dot&) const = default;
  };
  struct Line {
    uint16_t length = 0;
    std::optional<std::string> label;
    bool operator==(const Line&) const = default;
  };
  std::variant<Dot, Line> value;
  bool operator==(const Shape&) const = default;
};

// Holds one field of each presence kind the text reader has to treat differently. The tests build
// it with positional braces, so moving a member breaks them.
struct Outer {
  std::string name;
  uint64_t count = 0;
  int64_t at = 0;
  std::optional<std::string> prev;
  Shape shape;
  Color color = Color::kRed;
  std::vector<Inner> inners;
  std::vector<std::string> tags;
  bool operator==(const Outer&) const = default;
};

}  // namespace

// The unnamed namespace is closed here because a specialization has to be declared in a namespace
// that encloses json, and the unnamed one does not. They also have to come before the tests that
// make the reader and writer use them.
template <>
struct json::Describe<Color> {
  static constexpr std::array<std::string_view, 3> names{"red", "green", "blue"};
};
template <>
struct json::Describe<Inner> {
  static constexpr std::string_view name = "Inner";
  // A null note is left out on writing, and on reading it may be absent, null or a missing last
  // array element. A missing small is an error in both forms.
  static constexpr auto fields =
      std::tuple{required("small", &Inner::small), nullable_defaulted("note", &Inner::note)};
};
template <>
struct json::Describe<Shape::Dot> {
  static constexpr std::string_view name = "Shape::Dot";
  static constexpr std::string_view tag = "dot";
  // With no fields, a dot accepts and skips other keys in object form, but in array form an
  // element after the tag is refused.
  static constexpr auto fields = std::tuple{};
};
template <>
struct json::Describe<Shape::Line> {
  static constexpr std::string_view name = "Shape::Line";
  static constexpr std::string_view tag = "line";
  // Unlike Inner's note, an empty label is written as null. In object form a missing label reads
  // as null, but the array form still needs its place filled: ["line",3,null] is accepted and
  // ["line",3] is not.
  static constexpr auto fields =
      std::tuple{required("length", &Shape::Line::length), nullable("label", &Shape::Line::label)};
};
template <>
struct json::Describe<Shape> {
  static constexpr std::string_view name = "Shape";
  // The key that holds the tag. It happens to match the key under which Outer stores a Shape,
  // which is why the tests show "shape":{"shape":"dot"}.
  static constexpr std::string_view tag_key = "shape";
};
template <>
struct json::Describe<Outer> {
  static constexpr std::string_view name = "Outer";
  // The order here sets both the order of written keys and the positions in the array form. Only
  // the two defaulted fields at the end may be dropped from an array; stopping before color gives
  // "invalid length 5", and stopping before the nullable prev gives "invalid length 3".
  static constexpr auto fields =
      std::tuple{required("name", &Outer::name),      required("count", &Outer::count),
                 required("at", &Outer::at),          nullable("prev", &Outer::prev),
                 required("shape", &Outer::shape),    required("color", &Outer::color),
                 defaulted("inners", &Outer::inners), defaulted("tags", &Outer::tags)};
};

namespace {

// Exactly what the writer produces for such a record, as the empty inners and tags are left out.
// It can therefore serve as input and as expected output. It is 80 characters long, which puts the
// x in the " x" case below at column 82.
constexpr std::string_view kBase =
    R"({"name":"n","count":1,"at":-5,"prev":null,"shape":{"shape":"dot"},"color":"red"})";

TEST(JsonWriter, EscapesOnlyWhatMustBeEscaped) {
  EXPECT_EQ(written(std::string("a\n\"\\\x01\xc3\xa9/\x7f\b\f\r\t\x1f")),
            "\"a\\n\\\"\\\\\\u0001\xc3\xa9/\x7f\\b\\f\\r\\t\\u001f\"");
}

TEST(JsonWriter, WritesIntegersInPlainDecimal) {
  // The extremes of both integer types, which would lose digits if they went through a double. The
  // empty braces for shape select its first alternative, a dot.
  Outer outer{"n", UINT64_MAX, INT64_MIN, std::nullopt, {}, Color::kBlue, {}, {}};
  EXPECT_EQ(written(outer), R"({"name":"n","count":18446744073709551615,"at":-9223372036854775808,)"
                            R"("prev":null,"shape":{"shape":"dot"},"color":"blue"})");
}

TEST(JsonWriter, FollowsPresenceRulesAndPutsTagFirst) {
  // Sets a null label beside a null note to show the two rules: label appears as null, while the
  // first Inner is written as {"small":1} with no note key.
  Outer outer{"n",
              1,
              2,
              "p",
              Shape{Shape::Line{7, std::nullopt}},
              Color::kGreen,
              {Inner{1, std::nullopt}, Inner{2, "x"}},
              {"t"}};
  EXPECT_EQ(written(outer),
            R"({"name":"n","count":1,"at":2,"prev":"p","shape":{"shape":"line","length":7,)"
            R"("label":null},"color":"green","inners":[{"small":1},{"small":2,"note":"x"}],)"
            R"("tags":["t"]})");
}

TEST(JsonWriter, ObjectWriterJoinsMembers) {
  std::string out;
  json::ObjectWriter object(out);
  object.field("type", std::string_view("ok")).field("n", uint16_t{3});
  // key() writes the separator and the name but no value, so the caller must append exactly one
  // JSON value to the same string before the next member or close().
  object.key("raw");
  out += "[]";
  object.close();
  EXPECT_EQ(out, R"({"type":"ok","n":3,"raw":[]})");
}

TEST(JsonReader, ReadsTextRecords) {
  // A successful read is shown as "ok " followed by the record written out again, so differing
  // inputs for the same record share one expected text.
  const std::string ok = "ok " + std::string(kBase);
  // Columns count from 1 within a line, and a newline restarts them. A duplicate key is reported
  // at the end of its second name, before its value is read; a missing field only at the closing
  // brace, naming the first one absent in field order. An integer form decides the kind of error:
  // 2^63 is still an integer and merely out of range for i64, while 2^64 no longer fits u64 and is
  // reported as a floating point number. 1.0 and 1e2 are refused for integers even though their
  // values are whole.
  const std::vector<OutcomeCase> cases = {
      {std::string(kBase), ok},
      {" \t\r\n" + std::string(kBase) + " \n", ok},
      // Unknown keys are skipped whatever they hold.
      {R"({"x":{"a":[1,{"b":null}],"c":"\u00e9"},"name":"n","count":1,"at":-5,"prev":null,)"
       R"("shape":{"shape":"dot"},"color":"red","y":-1.5e3})",
       ok},
      // A missing nullable key reads as null.
      {R"({"name":"n","count":1,"at":-5,"shape":{"shape":"dot"},"color":"red"})", ok},
      // The array form, with the defaulted trailing keys left out.
      {R"(["n",1,-5,null,{"shape":"dot"},"red"])", ok},
      {R"(["n",1,-5,null,["dot"],"red",[[3,"z"]],[]])",
       R"(ok {"name":"n","count":1,"at":-5,"prev":null,"shape":{"shape":"dot"},"color":"red",)"
       R"("inners":[{"small":3,"note":"z"}]})"},
      {R"(["n",1,-5,null,{"shape":"dot"}])",
       "invalid length 5, expected struct Outer with 8 elements at line 1 column 31"},
      {R"(["n",1,-5])",
       "invalid length 3, expected struct Outer with 8 elements at line 1 column 10"},
      {R"(["n",1,-5,null,["dot"],"red",[],[],1])", "trailing characters at line 1 column 36"},
      {std::string(kBase) + " x", "trailing characters at line 1 column 82"},
      {std::string(kBase) + "\n{}", "trailing characters at line 2 column 1"},
      {R"({"name":"n","name":"m"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"n"})", "missing field `count` at line 1 column 12"},
      {R"({"name":"n","count":1.0})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 23"},
      {R"({"name":"n","count":1e2})",
       "invalid type: floating point `100.0`, expected u64 at line 1 column 23"},
      {R"({"name":"n","count":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 22"},
      {R"({"name":"n","count":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 40"},
      {R"({"name":"n","count":"1"})",
       "invalid type: string \"1\", expected u64 at line 1 column 23"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":["x"]})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"name":"n","count":1,"at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 46"},
      {R"({"name":"n","count":1,"at":0,"prev":5})",
       "invalid type: integer `5`, expected a string at line 1 column 37"},
      {R"("n")", "invalid type: string \"n\", expected struct Outer at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected struct Outer at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"name":"n",})", "trailing comma at line 1 column 13"},
      {R"({"name" "n"})", "expected `:` at line 1 column 9"},
      {R"({"name":"n" "count":1})", "expected `,` or `}` at line 1 column 13"},
      {R"({name:1})", "key must be a string at line 1 column 2"},
      {R"({"name":"n)", "EOF while parsing a string at line 1 column 10"},
      {R"({"name":"\q"})", "invalid escape at line 1 column 11"},
      {R"({"name":"a)"
       "\x01"
       R"("})",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {R"({"name":01})", "invalid number at line 1 column 10"},
      {R"({"name":tru})", "expected ident at line 1 column 12"},
  };
  for (const OutcomeCase& c : cases)
    EXPECT_EQ(text_outcome<Outer>(c.text), c.expected) << c.text;
}

TEST(JsonReader, ReadsTaggedEnumsFromText) {
  // The tag may follow the fields it governs, so these have to be kept until it is known. Errors
  // in them therefore surface at the end of the object: the repeated length is reported at column
  // 38, the closing brace, while a repeated tag is reported at once, at column 22. Array lengths
  // do not count the tag, so ["line",3] has length 1. Repeated unknown keys are accepted, but
  // their numbers must still fit a double.
  const std::vector<OutcomeCase> cases = {
      {R"({"shape":"line","length":3,"label":"a"})",
       R"(ok {"shape":"line","length":3,"label":"a"})"},
      {R"({"label":null,"length":3,"shape":"line"})",
       R"(ok {"shape":"line","length":3,"label":null})"},
      {R"({"length":3,"shape":"line"})", R"(ok {"shape":"line","length":3,"label":null})"},
      {R"({"shape":"dot","x":1,"x":2})", R"(ok {"shape":"dot"})"},
      // Numbers below a double's range read as zero, above it are refused.
      {R"({"shape":"dot","x":1e-400,"y":-0.0000e-999999999999})", R"(ok {"shape":"dot"})"},
      {R"({"shape":"dot","x":0.)" + std::string(400, '0') + R"(1})", R"(ok {"shape":"dot"})"},
      {R"({"shape":"dot","x":1e400})", "number out of range at line 1 column 24"},
      {R"({"shape":"dot","x":)" + std::string(400, '9') + "}",
       "number out of range at line 1 column 419"},
      {R"(["line",3,null])", R"(ok {"shape":"line","length":3,"label":null})"},
      {R"(["line",3])",
       "invalid length 1, expected struct variant Shape::Line with 2 elements at line 1 column 10"},
      {R"(["dot"])", R"(ok {"shape":"dot"})"},
      {R"(["dot",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 9"},
      {R"(["line",3,null,4])",
       "invalid length 3, expected 2 elements in sequence at line 1 column 17"},
      {R"(["line"])",
       "invalid length 0, expected struct variant Shape::Line with 2 elements at line 1 column 8"},
      {"[]", "missing field `shape` at line 1 column 2"},
      {R"({"length":3})", "missing field `shape` at line 1 column 12"},
      {R"({"shape":1})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 10"},
      {R"({"shape":"Line"})",
       "unknown variant `Line`, expected `dot` or `line` at line 1 column 15"},
      {R"({"shape":"dot","shape":"dot"})", "duplicate field `shape` at line 1 column 22"},
      {R"({"shape":"line","length":1,"length":1})", "duplicate field `length` at line 1 column 38"},
      {R"({"shape":"line","length":70000})",
       "invalid value: integer `70000`, expected u16 at line 1 column 31"},
      {R"({"shape":"line","length":1,"z":{"label":5}} )",
       R"(ok {"shape":"line","length":1,"label":null})"},
      {R"("dot")",
       "invalid type: string \"dot\", expected internally tagged enum Shape at line 1 "
       "column 5"},
  };
  for (const OutcomeCase& c : cases)
    EXPECT_EQ(text_outcome<Shape>(c.text), c.expected) << c.text;
}

TEST(JsonReader, ReadsBufferedValues) {
  // Messages carry no line or column here, unlike those for text. The numeric tag is also
  // particular to this path: {"shape":1} selects Line here but is refused when read from text, and
  // 2 is one past the last index.
  const std::vector<OutcomeCase> cases = {
      // Inside a buffered value a tag may also be the variant's index.
      {R"({"shape":1,"length":2})", R"(ok {"shape":"line","length":2,"label":null})"},
      {R"({"shape":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"shape":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"shape":"line","length":3,"label":null,"length":4})", "duplicate field `length`"},
      {R"(["line",3,null,4])", "invalid length 3, expected 2 elements in sequence"},
      {"[]", "missing field `shape`"},
      {"7", "invalid type: integer `7`, expected internally tagged enum Shape"},
  };
  for (const OutcomeCase& c : cases)
    EXPECT_EQ(value_outcome<Shape>(c.text), c.expected) << c.text;
}

TEST(JsonReader, ReadsUnitEnums) {
  // A unit variant is either its bare name or a map with that name as its single key and null or
  // {} as the value. Maps with no key or two keys get the same error, and names are
  // case-sensitive.
  const std::vector<OutcomeCase> cases = {
      {R"("green")", R"(ok "green")"},
      {R"({"blue":null})", R"(ok "blue")"},
      {R"({"blue":{}})", R"(ok "blue")"},
      {R"({"blue":1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"red":null,"blue":null})", "invalid value: map, expected map with a single key"},
      {R"("Red")", "unknown variant `Red`, expected one of `red`, `green`, `blue`"},
      {R"({"Red":null})", "unknown variant `Red`, expected one of `red`, `green`, `blue`"},
      {"1", "invalid type: integer `1`, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
  };
  for (const OutcomeCase& c : cases)
    EXPECT_EQ(value_outcome<Color>(c.text), c.expected) << c.text;
}

TEST(JsonReader, RecordsReadFromBufferedValues) {
  // 255 and 256 straddle the top of uint8_t. A -0 counts as floating point, since an integer
  // cannot keep its sign, and so it is refused for small.
  const std::vector<OutcomeCase> cases = {
      {R"({"small":255})", R"(ok {"small":255})"},
      {R"({"small":255,"note":null})", R"(ok {"small":255})"},
      {"[1]", R"(ok {"small":1})"},
      {"[1,\"a\"]", R"(ok {"small":1,"note":"a"})"},
      {"[1,null,2]", "invalid length 3, expected 2 elements in sequence"},
      {"[]", "invalid length 0, expected struct Inner with 2 elements"},
      {R"({"small":256})", "invalid value: integer `256`, expected u8"},
      {R"({"small":true})", "invalid type: boolean `true`, expected u8"},
      {R"({"small":-0})", "invalid type: floating point `-0.0`, expected u8"},
      {R"({"small":1,"small":1})", "duplicate field `small`"},
      {R"({})", "missing field `small`"},
      {"null", "invalid type: null, expected struct Inner"},
  };
  for (const OutcomeCase& c : cases)
    EXPECT_EQ(value_outcome<Inner>(c.text), c.expected) << c.text;
  // Null does not stand for an empty list, nor does 1 stand for true: there is no conversion
  // between kinds.
  EXPECT_EQ(value_outcome<std::vector<Inner>>("null"), "invalid type: null, expected a sequence");
  EXPECT_EQ(value_outcome<bool>("1"), "invalid type: integer `1`, expected a boolean");
}

// Wraps inner in the given number of arrays, so nested(2, "x") gives [[x]]. Its n-th opening
// bracket is at column n, which the expected columns below rely on.
std::string nested(int levels, std::string_view inner = "") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

TEST(JsonReader, LimitsNestingTo127Levels) {
  EXPECT_TRUE(json::parse(nested(127)).has_value());
  auto refused = json::parse(nested(128));
  // Stops the test here on failure, because error() may only be asked of a result that holds one.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "recursion limit exceeded at line 1 column 128");
  // Inside a record read from text the record's own object is a level.
  std::string payload = R"({"shape":"dot","x":)";
  // The record's object is level 1, so 126 arrays reach exactly 127. One more fails at its last
  // opening bracket: the payload takes 19 columns, and 19 + 127 = 146.
  EXPECT_TRUE(json::read_text<Shape>(payload + nested(126) + "}").has_value());
  EXPECT_EQ(text_outcome<Shape>(payload + nested(127) + "}"),
            "recursion limit exceeded at line 1 column 146");
}

TEST(JsonReader, SkipsUnknownValuesAtAnyDepthWithoutRecursion) {
  // About a million levels, far past the 127 allowed elsewhere. An unknown key of a plain record
  // read from text is skipped without that limit, whereas in a tagged enum the limit applies to
  // unknown keys too. The substr(1) drops the opening brace of kBase so that its members follow
  // the skipped one.
  std::string deep = nested(1 << 20, R"({"a":[1,"x",{}]})");
  EXPECT_EQ(text_outcome<Outer>(R"({"skip":)" + deep + "," + std::string(kBase.substr(1))),
            "ok " + std::string(kBase));
  // The skipped text must still be well-formed.
  EXPECT_EQ(text_outcome<Outer>(R"({"skip":)" + std::string(1 << 20, '[')),
            "EOF while parsing a list at line 1 column 1048584");
  // Skipping still checks commas, colons and brackets, and reports the same messages and positions
  // as reading would. The prefix {"skip": takes 8 columns, so the stray bracket is at column 12.
  EXPECT_EQ(text_outcome<Outer>(R"({"skip":[1,]})"), "trailing comma at line 1 column 12");
  EXPECT_EQ(text_outcome<Outer>(R"({"skip":{"a" 1}})"), "expected `:` at line 1 column 14");
  EXPECT_EQ(text_outcome<Outer>(R"({"skip":[1 2]})"), "expected `,` or `]` at line 1 column 12");
}

TEST(JsonReader, RefusesInvalidUtf8AndLoneSurrogates) {
  const std::vector<OutcomeCase> cases = {
      {"\"\\ud83d\\ude00 \xc3\xa9\"", "ok \"\xf0\x9f\x98\x80 \xc3\xa9\""},
      {"\"\\u00e9\\u0000\"", std::string("ok \"\xc3\xa9\\u0000\"")},
      {"\"\xff\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xf4\x90\x80\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xe2\x82\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\\ud800\"", "lone surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone surrogate in hex escape at line 1 column 7"},
  };
  for (const OutcomeCase& c : cases)
    EXPECT_EQ(text_outcome<std::string>(c.text), c.expected) << c.text;
  // Also where the value is only skipped.
  EXPECT_EQ(text_outcome<Outer>("{\"skip\":\"\xff\"}"),
            "invalid UTF-8 in string at line 1 column 10");
}

TEST(JsonReader, ErrorWithoutPositionIsItsMessage) {
  // A line and column of 0 mean that no position is known, so no "at line" suffix is added. The
  // extra parentheses keep the macro from splitting its argument at the commas inside the braces.
  EXPECT_EQ((json::Error{"missing field `a`", 0, 0}.text()), "missing field `a`");
}

}  // namespace
}  // namespace tarnwick_core
