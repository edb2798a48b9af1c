/*
 * Turns the text of a domain list into a set for look-ups, and does so for signed input only after
 * the signature holds. The key is decoded first, then the raw bytes are checked, and those same
 * bytes go to the line reader, so a failure at either step gives an error and no domains.
 */
#include "core/policy/category_list.h"

#include "core/policy/minisign.h"
#include "core/records/domain.h"

#ifndef TWK_CATEGORY_LIST_PUBLIC_KEY
#error "the build sets TWK_CATEGORY_LIST_PUBLIC_KEY (core/CMakeLists.txt)"
#endif

namespace tarnwick_core {

std::string_view category_list_public_key() {
  return TWK_CATEGORY_LIST_PUBLIC_KEY;
}

CategorySet read_category_list(std::string_view text) {
  CategorySet domains;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string domain = normalize_domain(text.substr(0, end));
    if (!domain.empty() && !domain.starts_with('#'))
      domains.insert(domain);
    // On a last line without a line feed, npos + 1 would wrap to 0 and read that line for ever.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return domains;
}

CoreResult<CategorySet> verify_category_list(std::string_view public_key,
                                             std::span<const uint8_t> list,
                                             std::string_view signature_file) {
  const auto key = minisign::decode_public_key(public_key);
  if (!key)
    return fail(CoreError::crypto(key.error()));
  if (auto verified = minisign::verify(*key, list, signature_file); !verified)
    return fail(CoreError::crypto(verified.error()));
  return read_category_list(
      std::string_view(reinterpret_cast<const char*>(list.data()), list.size()));
}

}  // namespace tarnwick_core
