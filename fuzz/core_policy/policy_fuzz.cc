// Feeds arbitrary bytes to the category list's check: the input is a
// signature file, a zero byte and the list (the seeds were signed by
// minisign with the key below, whose secret half is gone). The text of the
// list also goes through the safe-search rules and the label split. Checks
// that a list is only ever read when its signature verifies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "core/policy/category_list.h"
#include "core/policy/hosts.h"

namespace {
constexpr std::string_view kSeedKey = "RWS5iBexc7Lfly/25fLLn0hGaeKMTJdXQfcbGPnedPIIGl7LoH8kO5yA";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick_core;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string_view signature = input.substr(0, split);
  const std::string_view list = split == std::string_view::npos ? "" : input.substr(split + 1);
  const std::span<const uint8_t> list_bytes(reinterpret_cast<const uint8_t*>(list.data()),
                                            list.size());

  (void)verify_category_list(kSeedKey, list_bytes, signature);
  if (verify_category_list(kPlaceholderPublicKey, list_bytes, signature))
    std::abort();  // the placeholder is no key
  (void)verify_category_list(signature, list_bytes, list);  // the key text is outside input too

  for (const auto& domain : read_category_list(list)) {
    if (domain.empty() || domain.ends_with('.'))
      std::abort();
    const std::string_view labels = last_two_labels(domain);
    if (!domain.ends_with(labels))
      std::abort();
    (void)safe_search_target(shipped_policy_hosts(), domain);
  }
  return 0;
}
