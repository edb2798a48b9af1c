/*
 * Answers who signed a program by way of a cache: signer_display_name stamps the file and looks
 * the stamp up, and only on a miss does verified_signer read the signature, hash the program and
 * check both against the cache's trusted key. Whatever goes wrong on that path ends as an empty
 * name, not as an error.
 */
#include "desktop/agent/signer.h"

#include <cstdlib>

#include "platform/files.h"

#ifndef TWK_PROGRAM_PUBLIC_KEY
#error "the build sets TWK_PROGRAM_PUBLIC_KEY (cmake/signing.cmake)"
#endif

namespace tarnwick_agent {

namespace fs = std::filesystem;
namespace minisign = tarnwick_core::minisign;

namespace {

// Far beyond any signature file minisign writes.
constexpr size_t kMaxSignatureFile = 64 * 1024;

// The signer named by the signature of the file version `stamp`, verified
// with `trusted`.
std::optional<std::string> verified_signer(const fs::path& path,
                                           const tarnwick_platform::FileStamp& stamp,
                                           const minisign::PublicKey& trusted) {
  // Read first, so a program with no signature beside it is never hashed.
  const auto signature =
      tarnwick_platform::read_untrusted_file(signature_path(path), kMaxSignatureFile);
  if (!signature) {
    return std::nullopt;
  }
  minisign::Prehash prehash;
  // The program is hashed piece by piece, so its size does not decide the memory used.
  if (!tarnwick_platform::read_whole_file(
          path, stamp, [&](std::span<const uint8_t> piece) { prehash.update(piece); })) {
    return std::nullopt;
  }
  auto comment = minisign::verify_prehashed(trusted, prehash.digest(), *signature);
  if (!comment || comment->empty()) {
    return std::nullopt;
  }
  return std::move(*comment);
}

}  // namespace

fs::path signature_path(const fs::path& program) {
  fs::path path = program;
  // += appends to the file name without a separator and keeps the extension: "tool.bin" becomes
  // "tool.bin.minisig".
  path += ".minisig";
  return path;
}

minisign::PublicKey pinned_program_key() {
  const auto key = minisign::decode_public_key(TWK_PROGRAM_PUBLIC_KEY);
  if (!key) {
    std::abort();  // the build checks the key it pins
  }
  return *key;
}

std::optional<std::string> signer_display_name(SignerCache& cache, const fs::path& path) {
  const auto stamp = tarnwick_platform::file_stamp(path);
  if (!stamp) {
    return std::nullopt;
  }
  SignerCache::Key key{path.native(), stamp->size, stamp->modified_seconds};
  // Runs before the lookup, as clearing would invalidate a found entry. The map can reach 5001
  // entries; the next call then empties it, even if its answer was cached.
  if (cache.entries_.size() > SignerCache::kMaxEntries) {
    cache.entries_.clear();
  }
  if (auto known = cache.entries_.find(key); known != cache.entries_.end()) {
    return known->second;
  }
  auto name = verified_signer(path, *stamp, cache.trusted_);
  cache.entries_.emplace(std::move(key), name);
  return name;
}

}  // namespace tarnwick_agent
