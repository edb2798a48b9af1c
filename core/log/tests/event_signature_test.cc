/*
 * Checks event ids and Ed25519 signatures on raw text, without parsing an event. Fixture lines are
 * cut into body, author, signature and id by fixed offsets, and the pieces are passed to the
 * verifier either as they are or damaged in one place. Results are compared as text, so a case
 * fixes which check speaks first as well as whether the event is refused.
 */
#include "core/log/event_signature.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/tests/test_support.h"

namespace tarnwick_core {
namespace {

// One signed event of the fixture, cut into its parts by position: the
// fixture's texts are compact and hold no escapes.
struct Vector {
  std::string body;
  std::string author;
  std::string sig;
  std::string id;
};

std::vector<Vector> load_vectors() {
  std::istringstream lines(testing::read_test_data("event_vectors.txt"));
  std::vector<Vector> vectors;
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    const std::string event = line.substr(0, tab);
    const size_t sig_at = event.rfind(",\"sig\":\"");
    Vector v;
    // The text {"body":" without its last quote is 8 characters, so the body starts at 8. Inside
    // it {"author":" takes 11, followed by 64 hex digits of key; ,"sig":" takes 8, followed by 128
    // digits of signature.
    v.body = event.substr(8, sig_at - 8);
    v.author = v.body.substr(11, 64);
    v.sig = event.substr(sig_at + 8, 128);
    v.id = line.substr(tab + 1);
    vectors.push_back(v);
  }
  return vectors;
}

std::string upper(std::string text) {
  for (auto& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Turns the outcome into one comparable string: "ok", or the message with its category prefix,
// such as "protocol: ".
std::string error_of(std::string_view author, std::string_view sig, std::string_view body) {
  auto result = verify_event_signature(author, sig, signing_message_of(body));
  return result ? "ok" : result.error().message();
}

TEST(EventSignatureTest, IdsAndSignaturesMatchAnIndependentImplementation) {
  const auto vectors = load_vectors();
  ASSERT_EQ(vectors.size(), 4u);
  for (const auto& v : vectors) {
    EXPECT_EQ(event_id_of(signing_message_of(v.body)), v.id);
    EXPECT_EQ(error_of(v.author, v.sig, v.body), "ok");
  }
  // Ed25519 is deterministic, so our signer gives the fixture's signature.
  const crypto::Ed25519Signer signer(SecretKey32(
      std::span<const uint8_t, 32>(crypto::sha256(crypto::bytes_of("event fixture author")))));
  EXPECT_EQ(sign_message(signer, signing_message_of(vectors[0].body)), vectors[0].sig);
}

TEST(EventSignatureTest, ChecksAuthorThenSignatureThenVerification) {
  const auto v = load_vectors()[1];
  std::string changed_body = v.body;
  // Changes the last digit and keeps the length, so the body stays well formed and nothing but the
  // signature can reveal the change.
  changed_body.replace(changed_body.find("1700000000000"), 13, "1700000000001");
  std::string small_order(64, '0');
  small_order[1] = '1';  // the neutral point: decodes, but has small order
  std::string off_curve(64, '0');
  off_curve[1] = '2';

  struct Case {
    const char* name;
    std::string author, sig, body, result;
  };
  // Author errors come first, then the signature's length, then the cryptographic check. With both
  // fields empty the author is reported; the small-order key passes the author check because it
  // decodes, and fails at verification.
  const Case cases[] = {
      {"upper-case hex", upper(v.author), upper(v.sig), v.body, "ok"},
      {"62 digits", v.author.substr(0, 62), v.sig, v.body, "protocol: invalid author"},
      {"not hex", "zz" + v.author.substr(2), v.sig, v.body, "protocol: invalid author"},
      {"off the curve", off_curve, v.sig, v.body, "protocol: invalid author"},
      {"author before signature", "", "", v.body, "protocol: invalid author"},
      {"126-digit signature", v.author, v.sig.substr(0, 126), v.body,
       "protocol: malformed signature"},
      {"odd signature", v.author, v.sig + "0", v.body, "protocol: malformed signature"},
      {"changed at_ms", v.author, v.sig, changed_body, "protocol: invalid event signature"},
      {"small-order key", small_order, v.sig, v.body, "protocol: invalid event signature"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(c.author, c.sig, c.body), c.result) << c.name;
}

}  // namespace
}  // namespace tarnwick_core
