/*
 * Pins the JSON text of each kind of message and the reader's verdict on good and bad bodies. The
 * cases are tables: the writer's cases are compared byte for byte and read back, the reader's pair
 * a body with the message it stands for or with a part of the error it must give. Two further
 * tests fix the nesting limit and the bytes that are signed for a time. Nothing here needs a
 * network or any state shared between tests.
 */
#include "proto/msg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnwick_proto {
namespace {

using ::testing::HasSubstr;

// Hands the text's own bytes to read_msg() without a copy. The size is passed along, so bytes that
// are not UTF-8, such as 0xff, reach the reader as they stand.
tl::expected<Msg, std::string> read(std::string_view text) {
  return read_msg({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// The Hello most cases share: version 2, profile "p" and signature "ab" are fixed, so that a case
// shows only the sequence numbers and the time it is about.
Msg hello(std::map<std::string, uint64_t> have, int64_t unix_ms = 5) {
  return Msg{Msg::Hello{2, "p", std::move(have), {unix_ms, "ab"}}};
}

// Each text is checked twice: against the expected bytes, which fixes field order and escaping,
// and by reading it back, which shows that the reader undoes what the writer did. A change to the
// writer's format has to be made in these strings as well.
TEST(MsgWriter, WritesCompactTextWithTheTagFirst) {
  const struct {
    Msg msg;
    std::string text;
  } cases[] = {
      {Msg{Msg::Done{}}, R"({"t":"done"})"},
      {Msg{Msg::Events{}}, R"({"t":"events","blobs":[]})"},
      {Msg{Msg::Events{{"QUJD", "eA==", ""}}}, R"({"t":"events","blobs":["QUJD","eA==",""]})"},
      // One blob that needs escaping is escaped among plain ones.
      {Msg{Msg::Events{{"QUJD", "a\"b\x01", "\x7f"}}},
       R"({"t":"events","blobs":["QUJD","a\"b\u0001",")"
       "\x7f"
       R"("]})"},
      {Msg{Msg::Join{"tok", "b"}}, R"({"t":"join","token":"tok","blob":"b"})"},
      {hello({}), R"({"t":"hello","v":2,"profile":"p","have":{},"time":{"unix_ms":5,"sig":"ab"}})"},
      // Authors come out in byte order whatever order they were added in.
      {hello({{"b", 2}, {"B", 1}, {"a", 18'446'744'073'709'551'615u}}, -7),
       R"({"t":"hello","v":2,"profile":"p","have":{"B":1,"a":18446744073709551615,"b":2},)"
       R"("time":{"unix_ms":-7,"sig":"ab"}})"},
      // Quote, backslash and control characters are escaped; other text is
      // written as its UTF-8 bytes.
      {Msg{Msg::Join{"\"\\\b\t\n\f\r\x01\x1f", "é\x7f"}},
       R"({"t":"join","token":"\"\\\b\t\n\f\r\u0001\u001f","blob":"é)"
       "\x7f"
       R"("})"},
  };
  for (const auto& c : cases) {
    auto text = write_msg_json(c.msg);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, c.text);
    auto back = read(*text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.msg) << c.text;
  }
}

// The byte 0xff cannot occur anywhere in UTF-8. The writer has to report this through its result
// and not emit text that no peer could read.
TEST(MsgWriter, RefusesTextThatIsNotUtf8) {
  EXPECT_FALSE(write_msg_json(Msg{Msg::Join{"\xff", ""}}));
}

// Covers what the reader tolerates. A repeated author inside "have" is not a repeated field: the
// later number wins, so 3 followed by 4 gives 4. The extreme numbers 255, 18446744073709551615 and
// -9223372036854775808 are the ends of the ranges of `v`, a sequence number and the time, and have
// to survive unchanged.
TEST(MsgReader, AcceptsKeysInAnyOrderAndSkipsUnknownOnes) {
  const struct {
    std::string text;
    Msg msg;
  } cases[] = {
      {" \t\r\n{ \"t\" : \"done\" } \n", Msg{Msg::Done{}}},
      {R"({"x":[1,{"y":null}],"t":"done","blobs":7})", Msg{Msg::Done{}}},
      {R"({"blob":"b","token":"k","t":"join"})", Msg{Msg::Join{"k", "b"}}},
      {R"({"blobs":["a",""],"t":"events"})", Msg{Msg::Events{{"a", ""}}}},
      {R"({"time":{"sig":"ab","unix_ms":5,"extra":1},"have":{"a":3,"a":4},"profile":"p",)"
       R"("v":2,"more":{},"t":"hello"})",
       hello({{"a", 4}})},
      {R"({"t":"hello","v":255,"profile":"p","have":{"a":18446744073709551615},)"
       R"("time":{"unix_ms":-9223372036854775808,"sig":""}})",
       Msg{Msg::Hello{255, "p", {{"a", 18'446'744'073'709'551'615u}}, {INT64_MIN, ""}}}},
      // Another variant's fields are ignored whatever their form, before
      // and after the tag, repeated or not.
      {R"({"blobs":[1],"v":"x","blobs":{},"t":"done","token":[],"token":2})", Msg{Msg::Done{}}},
      {R"({"t":"events","have":{"a":-1},"time":7,"blobs":["x"],"token":{"t":"join"}})",
       Msg{Msg::Events{{"x"}}}},
      {R"({"token":"k","t":"join","blobs":"no","blob":"b","v":-1,"profile":[]})",
       Msg{Msg::Join{"k", "b"}}},
      // Nested keys named like fields are not fields; nor are the items
      // of an ignored array.
      {R"({"x":{"t":"hello","blobs":[]},"y":["t","blobs"],"t":"events","blobs":[]})",
       Msg{Msg::Events{}}},
      {R"({"t":"hello","v":2,"profile":"p","have":{"a":2},)"
       R"("time":{"unix_ms":5,"sig":"ab","x":{"sig":1,"unix_ms":[]}}})",
       hello({{"a", 2}})},
  };
  for (const auto& c : cases) {
    auto msg = read(c.text);
    ASSERT_TRUE(msg) << c.text << ": " << msg.error();
    EXPECT_EQ(*msg, c.msg) << c.text;
  }
}

// Each case has to be refused with the right reason. The tag may come before or after the fields,
// and the verdict has to be the same, so several faults appear in both orders. When a body has
// more than one fault, the table also fixes which of them is named.
TEST(MsgReader, RefusesWhatIsNoMessage) {
  // A well-formed time for the cases whose fault lies in another field, so that a missing time
  // cannot be what the reader complains about.
  const std::string valid_time = R"("time":{"unix_ms":1,"sig":""})";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", ""},
      {"[]", "expected internally tagged enum Msg"},
      {R"("done")", "expected internally tagged enum Msg"},
      {R"({"t":"done"} x)", ""},
      {R"({"t":"done"}{})", ""},
      {R"({})", "missing field `t`"},
      {R"({"t":"done","t":"done"})", "duplicate field `t`"},
      {R"({"t":"Done"})",
       "unknown variant `Done`, expected one of `hello`, `events`, `done`, `join`"},
      {R"({"t":1})", "expected variant identifier"},
      {R"({"t":"events"})", "missing field `blobs`"},
      {R"({"t":"events","blobs":[1]})", "expected a string"},
      {R"({"t":"events","blobs":"a"})", "expected a sequence"},
      {R"({"t":"events","blobs":[],"blobs":[]})", "duplicate field `blobs`"},
      {R"({"t":"join","token":"k"})", "missing field `blob`"},
      {R"({"t":"hello","v":256,"profile":"p","have":{},)" + valid_time + "}", "expected u8"},
      {R"({"t":"hello","v":-1,"profile":"p","have":{},)" + valid_time + "}", "expected u8"},
      {R"({"t":"hello","v":2.5,"profile":"p","have":{},)" + valid_time + "}", "expected u8"},
      {R"({"t":"hello","v":"2","profile":"p","have":{},)" + valid_time + "}", "expected u8"},
      {R"({"t":"hello","v":2,"profile":"p","have":{"a":-1},)" + valid_time + "}", "expected u64"},
      {R"({"t":"hello","v":2,"profile":"p","have":[],)" + valid_time + "}", "expected a map"},
      {R"({"t":"hello","v":2,"profile":"p","have":{}})", "missing field `time`"},
      {R"({"t":"hello","v":2,"profile":"p","have":{},"time":[]})", "expected struct SignedTime"},
      {R"({"t":"hello","v":2,"profile":"p","have":{},"time":{"unix_ms":1}})",
       "missing field `sig`"},
      {R"({"t":"hello","v":2,"profile":"p","have":{},"time":{"unix_ms":1,"unix_ms":2,"sig":""}})",
       "duplicate field `unix_ms`"},
      {R"({"t":"hello","v":2,"profile":"p","have":{},"time":{"unix_ms":9223372036854775808,"sig":""}})",
       "expected i64"},
      {"{\"t\":\"join\",\"token\":\"\xff\",\"blob\":\"\"}", ""},
      // The tag after the fields: the same verdicts as before them.
      {R"({"blobs":[1],"t":"events"})", "invalid type: integer `1`, expected a string"},
      {R"({"blobs":["a",[]],"t":"events"})", "invalid type: sequence, expected a string"},
      {R"({"blobs":{},"t":"events"})", "invalid type: map, expected a sequence"},
      {R"({"token":"k","blob":null,"t":"join"})", "invalid type: null, expected a string"},
      {R"({"token":"k","token":"k","blob":"b","t":"join"})", "duplicate field `token`"},
      {R"({"v":"2","profile":"p","have":{},"t":"hello",)" + valid_time + "}",
       "invalid type: string \"2\", expected u8"},
      // The first fault in field order wins, wherever it stands.
      {R"({"t":"hello","time":[],"have":1,"profile":true,"v":2})",
       "invalid type: boolean `true`, expected a string"},
      {R"({"t":"hello","v":2,"profile":"p","have":{"a":1,"b":"x","c":-1},)" + valid_time + "}",
       "invalid type: string \"x\", expected u64"},
      {R"({"t":"hello","v":2,"profile":"p","have":{"a":[]},)" + valid_time + "}",
       "invalid type: sequence, expected u64"},
      {R"({"t":"hello","v":2,"profile":"p","have":{},"time":{"sig":"","unix_ms":{}}})",
       "invalid type: map, expected i64"},
      {R"({"t":"hello","v":2,"profile":"p","have":{},"time":{"unix_ms":1,"sig":1,"sig":""}})",
       "duplicate field `sig`"},
      {R"({"t":"hello","v":2,"profile":"p","have":{},"have":[],)" + valid_time + "}",
       "duplicate field `have`"},
      // A parse failure anywhere outranks every field fault before it.
      {R"({"t":"events","blobs":[1],"x":[}})", "syntax error"},
      {R"({"t":"nope","x":tru})", "syntax error"},
      {R"(7)", "invalid type: integer `7`, expected internally tagged enum Msg"},
      {R"({"t":[],"t":"done"})", "duplicate field `t`"},
      {R"({"x":1,"t":{"t":"done"}})", "invalid type: map, expected variant identifier"},
  };
  // Only a part of the error is compared: "expected u8" also matches the longer `invalid type:
  // string "2", expected u8`. The body is printed with each failure, as the table gives its cases
  // no names.
  for (const auto& c : cases) {
    auto msg = read(c.text);
    ASSERT_FALSE(msg) << c.text;
    EXPECT_THAT(msg.error(), HasSubstr(c.error)) << c.text;
  }
}

// The object itself is the first level and the arrays under "x" are the others: nested(3) gives
// {"t":"done","x":[[]]}, one object and two arrays.
TEST(MsgReader, RefusesNestingDeeperThanTheLimit) {
  auto nested = [](int depth) {
    return R"({"t":"done","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // Checks both sides of the limit. The deep value stands under a key the reader does not know, so
  // the limit has to hold for values that are skipped as well.
  EXPECT_TRUE(read(nested(kMaxNesting)));
  auto deep = read(nested(kMaxNesting + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded");
}

// Signatures are made over these bytes, so a change in the domain, the separator or the byte order
// would make devices reject each other's times.
TEST(TimeMessage, IsTheDomainAZeroByteAndBigEndianMilliseconds) {
  const std::string domain = "tarnwick/time/v2";
  std::vector<std::uint8_t> one(domain.begin(), domain.end());
  // Nine bytes: the first zero ends the domain, the other eight are the number 1 with its highest
  // byte first.
  one.insert(one.end(), {0, 0, 0, 0, 0, 0, 0, 0, 1});
  EXPECT_EQ(time_message(1), one);
  // In two's complement -1 is eight bytes of 0xff. Only the tail is compared, since the front was
  // checked above.
  auto minus_one = time_message(-1);
  EXPECT_EQ(std::vector<std::uint8_t>(minus_one.end() - 8, minus_one.end()),
            std::vector<std::uint8_t>(8, 0xff));
}

}  // namespace
}  // namespace tarnwick_proto
