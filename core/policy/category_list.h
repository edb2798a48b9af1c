// The category list: the domains that a minor's device does not resolve
// while the day is open. It ships beside the agent with a minisign signature
// and is trusted only when that signature verifies with the public key the
// build carries.
//
// The list is text, one domain per line; blank lines and lines starting with
// "#" are skipped, and each entry is kept in the normal form of a queried
// name (normalize_domain), repeats once. Pure functions, safe from any thread.
#ifndef TARNWICK_CORE_POLICY_CATEGORY_LIST_H_
#define TARNWICK_CORE_POLICY_CATEGORY_LIST_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/base/error.h"

namespace tarnwick_core {

// What a build without a real key carries in place of one. It is no key, so
// such a build rejects every list.
inline constexpr std::string_view kPlaceholderPublicKey = "REEMPLAZAR_CON_CLAVE_PUBLICA_MINISIGN";

// The minisign public key (the key line of its public key file) that this
// build trusts; the build setting TWK_CATEGORY_LIST_PUBLIC_KEY.
std::string_view category_list_public_key();

// Hashes text so that the set is searched with string_views, without copies.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using CategorySet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// The domains of a list's text.
CategorySet read_category_list(std::string_view text);

// Checks `list` against its signature file with `public_key` and reads its
// domains. A key that does not decode, a malformed signature file, another
// key or a signature that does not verify: Crypto with the verifier's message
// (core/policy/minisign.h).
CoreResult<CategorySet> verify_category_list(std::string_view public_key,
                                             std::span<const uint8_t> list,
                                             std::string_view signature_file);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_POLICY_CATEGORY_LIST_H_
