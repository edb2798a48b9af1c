/*
 * Checks the DNS message codec against hand-assembled bytes: what it reads, what it refuses, and
 * whether a message survives writing and reading again. message_bytes() puts a header before a
 * body joined by concat(), and the result goes to read_message(). Offsets inside the bodies are
 * absolute positions in the whole message, so changing the length of an earlier part moves the
 * targets of later compression pointers. The last two tests cover conversion between wire names
 * and text.
 */
#include "netfilter/dns_message.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace tarnwick_netfilter {
namespace {

// A header with the given counts followed by `body`.
Bytes message_bytes(std::initializer_list<std::uint16_t> counts, Bytes body) {
  // Id 0x1234, then flags 0x8180: QR, RD and RA set, response code 0. With four counts of two
  // bytes each the header is 12 bytes long, so the body starts at offset 12, the target of most
  // pointers below.
  Bytes out = {0x12, 0x34, 0x81, 0x80};
  for (auto count : counts) {
    // Network byte order, high byte first: a count of 1 becomes 0, 1.
    out.push_back(count >> 8);
    out.push_back(count & 0xff);
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// 13 bytes with both length bytes and the closing root byte. With type and class it fills offsets
// 12 to 28, so whatever follows it starts at 29.
const Bytes kExampleOrg = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'o', 'r', 'g', 0};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

const Bytes kTypeAClassIn = {0, 1, 0, 1};

TEST(DnsMessage, ReadsCompressedNamesAndRecordFields) {
  // Question example.org A IN at offset 12; the answer's owner is
  // "www" + pointer to 12, its data an address.
  auto bytes = message_bytes({1, 1, 0, 0}, concat({kExampleOrg,
                                                   kTypeAClassIn,
                                                   {3, 'w', 'w', 'w', 0xc0, 12},
                                                   kTypeAClassIn,
                                                   {0, 0, 0x0e, 0x10},
                                                   {0, 4, 192, 0, 2, 1}}));
  auto message = read_message(bytes);
  ASSERT_TRUE(message) << message.error().text;
  EXPECT_EQ(message->header.id, 0x1234);
  EXPECT_TRUE(message->header.has(DnsHeader::kQr));
  EXPECT_EQ(message->questions.at(0).name.to_text(), "example.org.");
  const auto& record = message->answers.at(0);
  EXPECT_EQ(record.name.to_text(), "www.example.org.");
  EXPECT_EQ(record.ttl, 3600u);
  EXPECT_EQ(record.data, (Bytes{192, 0, 2, 1}));
  // ttl_offset is a position in the received message, so a TTL can be found in the raw bytes. The
  // TTL is 0, 0, 0x0e, 0x10, that is 3600, and its third byte is 0x0e.
  EXPECT_EQ(bytes[record.ttl_offset + 2], 0x0e);
}

TEST(DnsMessage, RefusesHostileNames) {
  // A length byte of 64 followed by 64 letters and the root byte. 64 is 0x40, so its top two bits
  // are no longer 00, the mark of an ordinary label.
  Bytes long_label(1, 64);
  long_label.resize(65, 'a');
  long_label.push_back(0);
  // 5 labels of 63 bytes: 320 bytes on the wire.
  Bytes long_name;
  for (int i = 0; i < 5; ++i) {
    // Each label is at the permitted maximum of 63, so only the total length of the name can be
    // the reason for refusal.
    long_name.push_back(63);
    long_name.resize(long_name.size() + 63, 'a');
  }
  long_name.push_back(0);
  // Each name is placed at offset 12. The forward pointer leads to 14, where a valid root byte
  // waits, so it must be refused for its direction and not for what it finds. The label of 9 has
  // just 5 bytes after its length byte: the 'a' and the four of type and class.
  struct Case {
    const char* what;
    Bytes question_name;
  } cases[] = {
      {"pointer to itself", {0xc0, 12}},
      // Before the pointer, but where the same name began: would loop.
      {"pointer to its own name", {1, 'b', 0xc0, 12}},
      {"pointer forward", {0xc0, 14, 0}},
      {"pointer into the header", {0xc0, 2}},
      {"label type 0x40", {0x41, 'a', 0}},
      {"label past the end", {9, 'a'}},
      {"label over 63", long_label},
      {"name over 255", long_name},
  };
  for (const auto& c : cases) {
    auto bytes = message_bytes({1, 0, 0, 0}, concat({c.question_name, kTypeAClassIn}));
    EXPECT_FALSE(read_message(bytes)) << c.what;
  }
}

TEST(DnsMessage, FollowsAChainOfBackwardPointers) {
  // example.org at 12 (17 bytes with type and class), www + pointer at 29,
  // then a + pointer to 29: two jumps, each further back.
  auto bytes = message_bytes({3, 0, 0, 0}, concat({kExampleOrg,
                                                   kTypeAClassIn,
                                                   {3, 'w', 'w', 'w', 0xc0, 12},
                                                   kTypeAClassIn,
                                                   {1, 'a', 0xc0, 29},
                                                   kTypeAClassIn}));
  // The third question starts at 39. Its name reads "a", jumps from 41 to 29 for "www", then from
  // 33 to 12 for "example.org".
  auto message = read_message(bytes);
  ASSERT_TRUE(message) << message.error().text;
  EXPECT_EQ(message->questions.at(2).name.to_text(), "a.www.example.org.");
  EXPECT_EQ(message->questions.at(2).type, 1);
}

TEST(DnsMessage, RefusesCountsAndLengthsBeyondTheData) {
  auto question = concat({kExampleOrg, kTypeAClassIn});
  auto record = concat({{0xc0, 12}, kTypeAClassIn, {0, 0, 0, 60}, {0, 4, 1, 2, 3, 4}});
  // 11 bytes is one short of a header. The type 16 record announces 9 bytes of data and has 1. In
  // the last case the length 5 agrees with the data sent, so the refusal must come from an A
  // record having to hold exactly 4 bytes.
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"11 bytes", Bytes(11, 0)},
      {"65535 answers announced", message_bytes({1, 0xffff, 0, 0}, concat({question, record}))},
      {"one record more than sent", message_bytes({1, 2, 0, 0}, concat({question, record}))},
      {"data length past the end",
       message_bytes({1, 1, 0, 0},
                     concat({question, {0xc0, 12, 0, 16, 0, 1, 0, 0, 0, 60, 0, 9, 1}}))},
      {"A record of 5 bytes",
       message_bytes({1, 1, 0, 0},
                     concat({question, {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 5, 1, 2, 3, 4, 5}}))},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(read_message(c.bytes)) << c.what;
}

TEST(DnsMessage, KeepsTheOptRecordApart) {
  // Root owner, type 41, class 0x1000 (a payload size of 4096), TTL field 0x00008000 (the DNSSEC
  // OK flag) and no data.
  auto opt = concat({{0}, {0, 41, 0x10, 0x00, 0x00, 0x00, 0x80, 0x00, 0, 0}});
  auto cookie = concat({kExampleOrg, {0, 16, 0, 1, 0, 0, 0, 5, 0, 2, 1, 'x'}});
  // Both records are announced as additional, but just the type 16 one may remain in that list;
  // the OPT record moves to its own field.
  auto message = read_message(message_bytes({0, 0, 0, 2}, concat({cookie, opt})));
  ASSERT_TRUE(message) << message.error().text;
  ASSERT_TRUE(message->opt);
  EXPECT_EQ(message->opt->rclass, 4096);
  EXPECT_EQ(message->opt->ttl, 0x8000u);
  ASSERT_EQ(message->additional.size(), 1u);
  EXPECT_EQ(message->additional[0].type, 16);

  EXPECT_FALSE(read_message(message_bytes({0, 0, 0, 2}, concat({opt, opt})))) << "two OPT";
  EXPECT_FALSE(read_message(message_bytes({0, 1, 0, 0}, opt))) << "OPT among answers";
  // The same layout as a valid OPT record except for the owner, which must be the root.
  auto owned_opt = concat({kExampleOrg, {0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0}});
  EXPECT_FALSE(read_message(message_bytes({0, 0, 0, 1}, owned_opt))) << "OPT not at root";
}

TEST(DnsMessage, WritesWhatItReads) {
  // One record in each section: an A record, an NS record whose data is itself a pointer to offset
  // 12, and an OPT record with class 0x04d0, that is 1232.
  auto bytes = message_bytes({1, 1, 1, 1}, concat({kExampleOrg,
                                                   kTypeAClassIn,
                                                   {0xc0, 12},
                                                   kTypeAClassIn,
                                                   {0, 0, 1, 0, 0, 4, 1, 2, 3, 4},
                                                   {0xc0, 12},
                                                   {0, 2, 0, 1, 0, 0, 1, 0, 0, 2, 0xc0, 12},
                                                   {0},
                                                   {0, 41, 0x04, 0xd0, 0, 0, 0, 0, 0, 0}}));
  auto message = read_message(bytes);
  ASSERT_TRUE(message) << message.error().text;
  auto written = write_message(*message);
  ASSERT_TRUE(written);
  auto again = read_message(*written);
  ASSERT_TRUE(again);
  // Parsed messages are compared, not bytes, so the writer may encode names differently as long as
  // the meaning stays the same.
  EXPECT_EQ(*again, *message);
  EXPECT_EQ(again->opt->rclass, 1232);
}

// A dot or backslash inside a label gets a backslash before it; a space or unprintable byte
// becomes a backslash and three decimal digits, so 0xff gives \255. Letter case is kept. The
// expected strings double each backslash for C++.
TEST(DnsName, PresentationFormEscapesWhatIsNoPlainLabelText) {
  struct Case {
    Bytes wire;
    const char* text;
  } cases[] = {
      {{0}, "."},
      {{3, 'W', 'w', 'W', 0}, "WwW."},
      {{3, 'a', '.', 'b', 3, 'o', 'r', 'g', 0}, "a\\.b.org."},
      {{2, '\\', 0x07, 0}, "\\\\\\007."},
      {{1, ' ', 0}, "\\032."},
      {{1, 0xff, 0}, "\\255."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DnsName::from_checked_wire(c.wire).to_text(), c.text);
}

TEST(DnsName, DottedTextMustMakeAName) {
  // The final root dot is optional in text and makes no difference on the wire.
  EXPECT_EQ(DnsName::from_dotted("safe.example")->wire(),
            DnsName::from_dotted("safe.example.")->wire());
  EXPECT_EQ(DnsName::from_dotted(".")->wire(), Bytes{0});
  std::string label63(63, 'a');
  EXPECT_TRUE(DnsName::from_dotted(label63 + ".org"));
  // The 64-letter label is one over the limit that label63 just meets. In the last name each label
  // is allowed, but the wire form needs 4 * 64 + 4 + 1 = 261 bytes, over the 255 a name may have.
  for (std::string bad :
       {std::string(""), std::string("a..b"), std::string(".a"), std::string(64, 'a') + ".org",
        label63 + "." + label63 + "." + label63 + "." + label63 + ".org"})
    EXPECT_FALSE(DnsName::from_dotted(bad)) << bad;
}

}  // namespace
}  // namespace tarnwick_netfilter
