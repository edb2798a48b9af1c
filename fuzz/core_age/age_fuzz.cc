// Feeds arbitrary bytes to the age reader (as peers' event blobs and pairing
// requests reach it) and to the key text readers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/crypto/age.h"

namespace {

// The identity the seed files of the corpus are encrypted to.
constexpr std::string_view kIdentity =
    "AGE-SECRET-KEY-1ZGGH698UTD06PP8EL4HPGNRWXMCYKQT0ZPSTYF6NE7X087J8ZQGSPD8J77";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick_core;
  static const age::Identity identity = *age::Identity::parse(kIdentity);
  const crypto::ByteView input(data, size);
  if (auto plaintext = age::decrypt(identity, input, 65'537);
      plaintext && plaintext->size() > 65'537) {
    std::abort();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto recipient = age::Recipient::parse(text); recipient && recipient->text() != text) {
    std::abort();
  }
  if (auto parsed = age::Identity::parse(text); parsed && as_text(parsed->text()) != text) {
    std::abort();
  }
  return 0;
}
