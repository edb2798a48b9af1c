/*
 * Checks the two pure steps around forwarding, working on DNS messages in wire form. The first
 * group of tests gives dns_answer_inspect a client's query, an upstream answer and a flag saying
 * whether the query had been rewritten, and reads back the reply meant for the client. The second
 * group gives dns_verdict a client's query and a table-driven policy, and checks whether the query
 * is dropped, answered locally or forwarded. Messages are mostly built as structures and encoded,
 * while malformed ones are spelled out byte by byte. The policy records what it was asked, which
 * lets a test prove that it was never consulted.
 */
#include "netfilter/answers.h"

#include <gtest/gtest.h>

#include "netfilter/tests/dns_fixtures.h"

namespace tarnwick_netfilter {
namespace {

using namespace testing;

// Parses bytes that the test expects to be well formed. A failure is recorded but does not end the
// test, since a fatal assertion cannot be used in a function that returns a value; the caller then
// goes on with an empty message. The error text is read only on failure, when there is an error to
// read.
DnsMessage read_ok(const Bytes& bytes) {
  auto message = read_message(bytes);
  EXPECT_TRUE(message) << message.error().text;
  return message ? *message : DnsMessage{};
}

TEST(AnswerInspect, CapsEveryTtlInEverySectionAndLeavesOptAlone) {
  auto asked = query(7, "example.org", kTypeA, true);
  auto answer = response_to(asked);
  // Each section gets one time to live below the cap of 60, one equal to it and one above, so 30,
  // 60 and 3600 must come back as 30, 60 and 60.
  for (auto* section : {&answer.answers, &answer.authority, &answer.additional}) {
    for (std::uint32_t ttl : {30u, 60u, 3600u})
      section->push_back(a_record("example.org", ttl, 1));
  }
  // Extended rcode, version and the DO bit live where a TTL would.
  answer.opt = DnsRecord{DnsName(), kTypeOPT, 1232, 0x01008000, {}, 0};
  auto sent = bytes_of(answer);

  auto reply = dns_answer_inspect(bytes_of(asked), sent, false);
  ASSERT_TRUE(reply);
  auto got = read_ok(*reply);
  for (const auto* section : {&got.answers, &got.authority, &got.additional}) {
    ASSERT_EQ(section->size(), 3u);
    EXPECT_EQ((*section)[0].ttl, 30u);
    EXPECT_EQ((*section)[1].ttl, 60u);
    EXPECT_EQ((*section)[2].ttl, 60u);
  }
  ASSERT_TRUE(got.opt);
  // A plain minimum over every record would turn 0x01008000 into 60 and so wipe out the extended
  // rcode and the DO bit.
  EXPECT_EQ(got.opt->ttl, 0x01008000u);
  EXPECT_EQ(got.header, answer.header);
}

// Compares the reply with the input byte for byte, which a comparison of parsed messages could not
// replace: names re-encoded in another form would still parse as equal.
TEST(AnswerInspect, PatchesTtlsWithoutTouchingCompressedNames) {
  // A CNAME whose owner and target are pointers into the question: writing
  // the message anew would have to re-encode them; the reply keeps every
  // byte but the TTLs.
  Bytes sent = {0, 9,    0x81, 0x80, 0,   1,   0,   1,   0, 0,   0,   0,   3, 'w',  'w', 'w',
                7, 'e',  'x',  'a',  'm', 'p', 'l', 'e', 3, 'o', 'r', 'g', 0, 0,    5,   0,
                1, 0xc0, 12,   0,    5,   0,   1,   0,   1, 0,   0,   0,   2, 0xc0, 16};
  auto asked = query(9, "www.example.org", kTypeCNAME);
  auto reply = dns_answer_inspect(bytes_of(asked), sent, false);
  ASSERT_TRUE(reply);
  Bytes expected = sent;
  // The header takes bytes 0 to 11 and the question 12 to 32. The record starts at 33 with a
  // two-byte pointer, two bytes of type and two of class, so its time to live fills 39 to 42.
  // There 0, 1, 0, 0 means 65536 seconds, and the cap makes it 0, 0, 0, 60.
  expected[39] = 0, expected[40] = 0, expected[41] = 0, expected[42] = 60;
  EXPECT_EQ(*reply, expected);
  EXPECT_EQ(read_ok(*reply).answers.at(0).ttl, 60u);
}

TEST(AnswerInspect, PassesTruncationOn) {
  auto asked = query(11, "big.example", kTypeA);
  auto truncated = response_to(asked);
  // The TC bit tells the client that the answer is incomplete. It has to survive the capping, and
  // the records that did fit are still capped.
  truncated.header.set(DnsHeader::kTc, true);
  truncated.answers.push_back(a_record("big.example", 300, 1));
  auto reply = dns_answer_inspect(bytes_of(asked), bytes_of(truncated), false);
  ASSERT_TRUE(reply);
  auto got = read_ok(*reply);
  EXPECT_TRUE(got.header.has(DnsHeader::kTc));
  EXPECT_EQ(got.answers.at(0).ttl, 60u);

  // The header announces one answer record, but a single stray byte follows. For a rewritten query
  // this yields no reply at all, whereas the same bytes for an unrewritten query yield SERVFAIL,
  // as the next test shows.
  Bytes unreadable = {0, 11, 0x81, 0x80, 0, 0, 0, 1, 0, 0, 0, 0, 0xff};
  EXPECT_FALSE(dns_answer_inspect(bytes_of(asked), unreadable, true));
}

TEST(AnswerInspect, AnAnswerThatDoesNotReadBecomesServfail) {
  // Its times to live cannot be found, or its capped copy would not read:
  // it must not reach the client.
  auto asked = query(11, "big.example", kTypeA, true);
  auto readable = response_to(asked);
  readable.answers.push_back(a_record("big.example", 3600, 1));
  Bytes cut = bytes_of(readable);
  cut.pop_back();  // the last byte of the address
  // The second record's owner points at the last byte of the first's TTL
  // (3600: a 16-byte label that ends where the second's data length
  // starts). Capped to 60 the label would run past the end.
  Bytes name_in_a_ttl = {0, 11, 0x81, 0x80, 0, 1, 0, 2, 0, 0, 0, 0,
                         3, 'b', 'i', 'g', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1,
                         0xc0, 12, 0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4, 192, 0, 2, 1,
                         0xc0, 38, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 192, 0, 2, 2};
  // Proves that the message reads before capping, so the SERVFAIL expected below can come only
  // from what capping does to it: 3600 ends in the byte 16, a label length that fits, while 60 is
  // one that does not.
  ASSERT_TRUE(read_message(name_in_a_ttl));
  struct Case {
    const char* what;
    Bytes answer;
  } cases[] = {
      {"announces a record it does not carry", {0, 11, 0x81, 0x80, 0, 0, 0, 1, 0, 0, 0, 0, 0xff}},
      {"record cut short", cut},
      {"a name that its capped copy would cut", name_in_a_ttl},
  };
  // In each case the client still gets a reply it can match to its query, with the same id and
  // question, but none of the records that came from upstream.
  for (const auto& c : cases) {
    auto reply = dns_answer_inspect(bytes_of(asked), c.answer, false);
    ASSERT_TRUE(reply) << c.what;
    auto got = read_ok(*reply);
    EXPECT_EQ(got.header.id, 11) << c.what;
    EXPECT_EQ(got.header.rcode(), kRcodeServFail) << c.what;
    EXPECT_EQ(got.questions, asked.questions) << c.what;
    EXPECT_TRUE(got.answers.empty() && got.authority.empty() && got.additional.empty());
  }
}

// These cases give no reply, not even SERVFAIL, whichever way the rewritten flag is set. A DNS
// header is 12 bytes and starts with the two-byte id, so an 11-byte answer lacks a full header and
// a 1-byte query lacks a full id to compare.
TEST(AnswerInspect, RefusesShortAnswersAndOtherIds) {
  auto asked = bytes_of(query(0x0102, "example.org", kTypeA));
  auto good = bytes_of(response_to(read_ok(asked)));
  Bytes other_id = good;
  // Ids are stored high byte first, so this turns 0x0102 into 0x0103. The two ids differ in the
  // low byte alone, which catches a comparison of just the first byte.
  other_id[1] = 0x03;
  struct Case {
    const char* what;
    Bytes query, answer;
  } cases[] = {
      {"11-byte answer", asked, Bytes(good.begin(), good.begin() + 11)},
      {"other id", asked, other_id},
      {"1-byte query", Bytes{0x01}, good},
  };
  for (const auto& c : cases) {
    for (bool rewritten : {false, true})
      EXPECT_FALSE(dns_answer_inspect(c.query, c.answer, rewritten)) << c.what << rewritten;
  }
  // The boundary case: 12 bytes are a whole header with the right id, and that is enough to get
  // some reply.
  EXPECT_TRUE(dns_answer_inspect(asked, Bytes(good.begin(), good.begin() + 12), false));
}

// The upstream server was asked about the safe host, so its records carry names the client never
// asked for. The reply must repeat the client's own question and put the address records under
// that name.
TEST(AnswerInspect, RewrittenAnswerComesBackUnderTheClientsName) {
  struct Case {
    std::uint16_t type;
    std::uint8_t rcode;
    std::size_t addresses;
  } cases[] = {
      {kTypeA, kRcodeNoError, 2},
      {kTypeAAAA, kRcodeNoError, 1},
      {16 /* TXT */, kRcodeNoError, 0},
      {kTypeA, kRcodeServFail, 0},
  };
  for (const auto& c : cases) {
    auto asked = query(21, "WWW.Video.Example", c.type, true);
    auto upstream_query = query(21, "restrict.video.example", c.type);
    auto answer = response_to(upstream_query, c.rcode);
    // The alias leads from the safe host to an edge host that owns the addresses. The failing case
    // stays without records, to show that the upstream rcode is passed on.
    if (c.rcode == kRcodeNoError) {
      answer.answers.push_back(cname_record("restrict.video.example", 300, "edge.video.example"));
      answer.answers.push_back(a_record("edge.video.example", 300, 1));
      answer.answers.push_back(a_record("edge.video.example", 30, 2));
      answer.answers.push_back(aaaa_record("edge.video.example", 300));
      answer.authority.push_back(a_record("ns.video.example", 300, 3));
      answer.additional.push_back(a_record("ns.video.example", 300, 4));
    }
    auto reply = dns_answer_inspect(bytes_of(asked), bytes_of(answer), true);
    ASSERT_TRUE(reply);
    auto got = read_ok(*reply);
    EXPECT_EQ(got.header.rcode(), c.rcode);
    EXPECT_EQ(got.questions, asked.questions);
    EXPECT_FALSE(got.opt);
    EXPECT_TRUE(got.authority.empty());
    EXPECT_TRUE(got.additional.empty());
    std::size_t matching = 0;
    for (const auto& record : got.answers) {
      EXPECT_NE(record.type, kTypeCNAME);
      EXPECT_EQ(record.name, asked.questions[0].name);
      EXPECT_LE(record.ttl, 60u);
      // Counts only records of the type asked for. The TXT case expects zero of those, without
      // claiming that the answer section is empty.
      matching += record.type == c.type;
    }
    if (c.type == kTypeA && c.addresses) {
      // Of the four answer records only the CNAME is gone. The order is kept, so the second A
      // record is still the one with 30 seconds and the address ending in 2.
      ASSERT_EQ(got.answers.size(), 3u);  // both A records and the AAAA
      EXPECT_EQ(got.answers[0].ttl, 60u);
      EXPECT_EQ(got.answers[1].ttl, 30u);
      EXPECT_EQ(got.answers[1].data, (Bytes{192, 0, 2, 2}));
    }
    EXPECT_EQ(matching, c.addresses);
  }
}

TEST(DnsVerdict, ScreensBeforeAskingThePolicy) {
  auto good = query(1, "example.org", kTypeA);
  auto response = response_to(good);
  auto status = good;
  status.header.set_opcode(2);
  auto no_question = good;
  no_question.questions.clear();
  auto padded = good;
  // The plain query is 29 bytes: 12 of header, 13 of name, 4 of type and class. This record adds
  // 13 of name, 10 of fixed fields and 461 of data, which makes 513, one more than the 512 bytes
  // of classic DNS over UDP.
  padded.additional.push_back({name("pad.example"), 16, kClassIN, 0, Bytes(461, 0), 0});
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"response", bytes_of(response)},
      {"op code STATUS", bytes_of(status)},
      {"no question", bytes_of(no_question)},
      {"513 bytes", bytes_of(padded)},
      {"not DNS", Bytes{1, 2, 3}},
  };
  ASSERT_EQ(bytes_of(padded).size(), 513u);
  TablePolicy policy;
  for (const auto& c : cases) {
    EXPECT_EQ(dns_verdict(c.bytes, policy).kind, DnsVerdict::Kind::kDrop) << c.what;
  }
  // An empty record shows that all five messages were dropped by the screening itself and not by a
  // decision of the policy.
  EXPECT_TRUE(policy.asked().empty());
}

TEST(DnsVerdict, AQueryWithSeveralQuestionsGetsFormerrWithoutAskingThePolicy) {
  // A second question for a blocked name must not ride along with an
  // allowed first one.
  auto two = query(0x2222, "allowed.example", kTypeA, true);
  two.questions.push_back({name("blocked.example"), kTypeA, kClassIN});
  auto three = two;
  three.header.id = 0x2223;
  three.questions.push_back({name("other.example"), kTypeAAAA, kClassIN});
  // The policy would answer NXDOMAIN for the second name, so a FORMERR together with an empty
  // record of questions proves that the count of questions alone decided.
  TablePolicy policy({{"blocked.example", QueryDecision::nxdomain()}});
  for (const auto& asked : {two, three}) {
    auto verdict = dns_verdict(bytes_of(asked), policy);
    ASSERT_EQ(verdict.kind, DnsVerdict::Kind::kAnswer) << asked.questions.size();
    auto got = read_ok(verdict.bytes);
    EXPECT_EQ(got.header.id, asked.header.id);
    EXPECT_EQ(got.header.rcode(), kRcodeFormErr);
    EXPECT_TRUE(got.header.has(DnsHeader::kQr));
    EXPECT_TRUE(got.answers.empty());
    EXPECT_FALSE(got.opt);
  }
  EXPECT_TRUE(policy.asked().empty());
}

TEST(DnsVerdict, ActsOnEachDecision) {
  TablePolicy policy({{"dropped.example", QueryDecision::drop()},
                      {"broken.example", QueryDecision::safe_search("a..b")}});
  // A forwarded query must leave exactly as it came in. The policy likewise sees the name with the
  // client's capitals and final dot, so matching regardless of case is up to the policy.
  auto forward = bytes_of(query(3, "Allowed.Example.", 16, true));
  auto verdict = dns_verdict(forward, policy);
  EXPECT_EQ(verdict.kind, DnsVerdict::Kind::kForward);
  EXPECT_EQ(verdict.bytes, forward);
  EXPECT_FALSE(verdict.rewritten);
  EXPECT_EQ(policy.asked().at(0).name, "Allowed.Example.");
  EXPECT_EQ(policy.asked().at(0).type, 16);

  EXPECT_EQ(dns_verdict(bytes_of(query(4, "dropped.example", kTypeA)), policy).kind,
            DnsVerdict::Kind::kDrop);
  // The replacement host "a..b" has an empty label in the middle and cannot be encoded as a DNS
  // name. The query is dropped and not forwarded under its original name.
  EXPECT_EQ(dns_verdict(bytes_of(query(4, "broken.example", kTypeA)), policy).kind,
            DnsVerdict::Kind::kDrop);
}

TEST(DnsVerdict, OwnAnswersCarryTheQuestionAndNoEdns) {
  TablePolicy policy({{"blocked.example", QueryDecision::nxdomain()},
                      {"https.example", QueryDecision::empty_answer()}});
  struct Case {
    const char* qname;
    std::uint16_t type;
    bool rd;
    std::uint8_t rcode;
  } cases[] = {
      {"blocked.example", kTypeA, true, kRcodeNxDomain},
      {"blocked.example", kTypeA, false, kRcodeNxDomain},
      {"https.example", kTypeHTTPS, true, kRcodeNoError},
  };
  for (const auto& c : cases) {
    auto asked = query(0xbeef, c.qname, c.type, true);
    // RD is tried both ways because the answer must echo it. AD and CD are set in every query to
    // show that they are not copied back.
    asked.header.set(DnsHeader::kRd, c.rd);
    asked.header.set(DnsHeader::kAd, true);
    asked.header.set(DnsHeader::kCd, true);
    auto verdict = dns_verdict(bytes_of(asked), policy);
    ASSERT_EQ(verdict.kind, DnsVerdict::Kind::kAnswer);
    auto got = read_ok(verdict.bytes);
    EXPECT_EQ(got.header.id, 0xbeef);
    EXPECT_EQ(got.header.rcode(), c.rcode);
    EXPECT_TRUE(got.header.has(DnsHeader::kQr));
    EXPECT_TRUE(got.header.has(DnsHeader::kRa));
    EXPECT_EQ(got.header.has(DnsHeader::kRd), c.rd);
    for (auto clear : {DnsHeader::kAa, DnsHeader::kTc, DnsHeader::kAd, DnsHeader::kCd})
      EXPECT_FALSE(got.header.has(clear));
    EXPECT_EQ(got.questions, asked.questions);
    EXPECT_TRUE(got.answers.empty() && got.authority.empty() && got.additional.empty());
    EXPECT_FALSE(got.opt);
  }
}

// The rewritten query is built afresh: it keeps the client's id and record type, but takes the
// safe host's name, class IN and no EDNS record.
TEST(DnsVerdict, SafeSearchAsksForTheSafeHostUnderTheClientsId) {
  TablePolicy policy(
      {{"www.video.example", QueryDecision::safe_search("restrict.video.example.")}});
  auto asked = query(0x4242, "www.video.example", kTypeAAAA, true);
  asked.questions[0].qclass = 3;  // CHAOS: the safe host is asked in IN all the same
  asked.header.set(DnsHeader::kCd, true);
  auto verdict = dns_verdict(bytes_of(asked), policy);
  ASSERT_EQ(verdict.kind, DnsVerdict::Kind::kForward);
  EXPECT_TRUE(verdict.rewritten);
  auto sent = read_ok(verdict.bytes);
  EXPECT_EQ(sent.header.id, 0x4242);
  // Compares the whole flags field, so the CD bit set above, or any other stray bit, would make
  // this fail.
  EXPECT_EQ(sent.header.flags, DnsHeader::kRd);
  ASSERT_EQ(sent.questions.size(), 1u);
  EXPECT_EQ(sent.questions[0], (DnsQuestion{name("restrict.video.example"), kTypeAAAA, kClassIN}));
  EXPECT_FALSE(sent.opt);
}

}  // namespace
}  // namespace tarnwick_netfilter
