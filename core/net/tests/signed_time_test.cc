/*
 * Signs one time with a fixed key, derives damaged copies of it, and checks that
 * verify_signed_time gives the verdict of each row for its pairing of time and device id.
 */
#include "core/net/signed_time.h"

#include <gtest/gtest.h>

#include <cctype>

#include "core/tests/test_support.h"

namespace tarnwick_core {
namespace {

// Takes its own copy, so the caller's text stays as it was. The cast to unsigned char is needed
// because toupper is undefined for most negative char values.
std::string upper(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(SignedTime, OnlyAPositiveTimeSignedByTheMemberIsAccepted) {
  const crypto::Ed25519Signer signer(SecretKey32(std::array<uint8_t, 32>{1}));
  const crypto::Ed25519Signer other(SecretKey32(std::array<uint8_t, 32>{2}));
  const std::string id = crypto::hex_encode(signer.public_key());
  const SignedTime good = sign_time(signer, 1'750'000'000'000);
  SignedTime shifted = good;
  shifted.unix_ms += 1;
  // 'g' is the first letter past the hex digits, and the signature keeps its length, so this row
  // cannot fail for its size.
  SignedTime non_hex = good;
  non_hex.sig[5] = 'g';
  // A small-order point: the identity element.
  const std::string small_order = "01" + std::string(62, '0');

  // The zero and negative rows are signed by the member itself, so it is the value of the time
  // that must get them refused.
  const struct {
    const char* what;
    SignedTime time;
    std::string device_id;
    bool accepted;
  } cases[] = {
      {"signed by the member", good, id, true},
      {"upper-case hex", {good.unix_ms, upper(good.sig)}, upper(id), true},
      {"time changed by 1", shifted, id, false},
      {"another member's key", sign_time(other, good.unix_ms), id, false},
      {"zero", sign_time(signer, 0), id, false},
      {"negative", sign_time(signer, -5), id, false},
      {"126 hex digits", {good.unix_ms, good.sig.substr(2)}, id, false},
      {"130 hex digits", {good.unix_ms, good.sig + "00"}, id, false},
      {"a non-hex digit", non_hex, id, false},
      {"id not hex", good, "zz" + id.substr(2), false},
      {"id of 31 bytes", good, id.substr(2), false},
      {"id of small order", good, small_order, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verify_signed_time(c.time, c.device_id), c.accepted) << c.what;
}

}  // namespace
}  // namespace tarnwick_core
