// Feeds arbitrary bytes to the domain normal form and the domain rules (as
// DNS queries and site requests reach them), and to the strength rules of
// typed secrets, and checks what the normal form promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/records/domain.h"
#include "core/secrets/local_secrets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick_core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string domain = normalize_domain(text);
  if (domain.size() > text.size() || domain.ends_with('.') ||
      domain.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos) {
    std::abort();
  }
  if (is_valid_domain(domain) &&
      (domain.size() > 253 ||
       domain.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string::npos)) {
    std::abort();
  }
  for (AuthFactor factor : {AuthFactor::kPin, AuthFactor::kPassword, AuthFactor::kPattern})
    (void)secret_strength(factor, text);
  return 0;
}
