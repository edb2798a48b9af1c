#include "core/secrets/secret_hash.h"

#include <argon2.h>

#include <array>
#include <optional>

#include "core/crypto/crypto.h"
#include "core/crypto/secret_bytes.h"

namespace tarnwick_core {
namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

// The text that is hashed: the factor's name binds a secret to its factor,
// so the same digits typed as a PIN and as a password hash apart.
SecretBytes hashed_text(AuthFactor factor, std::string_view secret) {
  const std::string_view name = json::Describe<AuthFactor>::names[static_cast<size_t>(factor)];
  SecretBytes text;
  text.reserve(4 + name.size() + 4 + secret.size());
  for (std::string_view piece : {std::string_view("twk/"), name, std::string_view("/v1:"), secret})
    text.insert(text.end(), piece.begin(), piece.end());
  return text;
}

// The Argon2 variant that a PHC string names; nothing for any other text.
std::optional<argon2_type> named_type(std::string_view phc) {
  for (argon2_type type : {Argon2_id, Argon2_i, Argon2_d}) {
    const std::string prefix = std::string("$") + argon2_type2string(type, 0) + "$";
    if (phc.starts_with(prefix))
      return type;
  }
  return std::nullopt;
}

// Reads the decimal number at the start of `text` and drops it; nothing
// when there is no digit or the number is absurdly long.
std::optional<uint64_t> take_number(std::string_view& text) {
  size_t digits = 0;
  uint64_t value = 0;
  while (digits < text.size() && digits < 12 && text[digits] >= '0' && text[digits] <= '9')
    value = value * 10 + static_cast<uint64_t>(text[digits++] - '0');
  if (digits == 0 || digits == 12)
    return std::nullopt;
  text.remove_prefix(digits);
  return value;
}

bool take(std::string_view& text, std::string_view expected) {
  if (!text.starts_with(expected))
    return false;
  text.remove_prefix(expected.size());
  return true;
}

// The cost a PHC string names ("$m=..,t=..,p=..$"), or nothing.
std::optional<Argon2Cost> named_cost(std::string_view phc) {
  const size_t at = phc.find("$m=");
  if (at == std::string_view::npos)
    return std::nullopt;
  std::string_view rest = phc.substr(at + 3);
  const auto memory = take_number(rest);
  if (!memory || !take(rest, ",t="))
    return std::nullopt;
  const auto iterations = take_number(rest);
  if (!iterations || !take(rest, ",p="))
    return std::nullopt;
  const auto lanes = take_number(rest);
  if (!lanes || *memory > UINT32_MAX || *iterations > UINT32_MAX || *lanes > UINT32_MAX)
    return std::nullopt;
  return Argon2Cost{static_cast<uint32_t>(*memory), static_cast<uint32_t>(*iterations),
                    static_cast<uint32_t>(*lanes)};
}

}  // namespace

bool within_verify_cap(std::string_view phc) {
  const std::optional<Argon2Cost> cost = named_cost(phc);
  return cost && cost->memory_kib <= kMaxVerifyCost.memory_kib &&
         cost->iterations <= kMaxVerifyCost.iterations && cost->lanes <= kMaxVerifyCost.lanes;
}

CoreResult<std::string> hash_secret(AuthFactor factor, std::string_view secret,
                                    const Argon2Cost& cost) {
  const SecretBytes text = hashed_text(factor, secret);
  std::array<uint8_t, kSaltBytes> salt{};
  crypto::random_bytes(salt);
  std::string encoded(argon2_encodedlen(cost.iterations, cost.memory_kib, cost.lanes, kSaltBytes,
                                        kHashBytes, Argon2_id),
                      '\0');
  const int result =
      argon2id_hash_encoded(cost.iterations, cost.memory_kib, cost.lanes, text.data(), text.size(),
                            salt.data(), salt.size(), kHashBytes, encoded.data(), encoded.size());
  if (result != ARGON2_OK)
    return fail(CoreError::crypto(argon2_error_message(result)));
  encoded.resize(encoded.find('\0'));
  return encoded;
}

bool verify_secret(AuthFactor factor, std::string_view secret, std::string_view phc) {
  const std::optional<argon2_type> type = named_type(phc);
  // The library reads a zero-terminated text: an inner zero would cut it.
  if (!type || phc.find('\0') != std::string_view::npos || !within_verify_cap(phc))
    return false;
  const SecretBytes text = hashed_text(factor, secret);
  const std::string encoded(phc);
  return argon2_verify(encoded.c_str(), text.data(), text.size(), *type) == ARGON2_OK;
}

}  // namespace tarnwick_core
