/*
 * Adapts the sealed secret files to the core's secret store interface, passing calls through and
 * turning file errors into the core's secret errors. Reading also moves the plain bytes into the
 * core's own buffer type and wipes the source.
 */
#include "desktop/agent/secret_store.h"

#include <sodium.h>

namespace tarnwick_agent {

using tarnwick_core::CoreError;
using tarnwick_core::CoreResult;
using tarnwick_core::SecretBytes;

CoreResult<std::optional<SecretBytes>> SealedSecretStore::get(std::string_view name) {
  auto value = files_->get(name);
  if (!value) {
    return tarnwick_core::fail(CoreError::secret(value.error()));
  }
  // The outer result tells failure and the inner optional absence, so a missing entry is an empty
  // success, not an error.
  if (!*value) {
    return std::nullopt;
  }
  // The files' plain buffer does not wipe itself; the core's does.
  auto& plain = **value;
  // Copy first, then wipe: `plain` is a reference, so the wipe clears the original buffer.
  SecretBytes secret = tarnwick_core::secret_copy(plain);
  sodium_memzero(plain.data(), plain.size());
  return secret;
}

CoreResult<void> SealedSecretStore::put(std::string_view name,
                                        tarnwick_core::crypto::ByteView value) {
  if (auto stored = files_->put(name, value); !stored) {
    return tarnwick_core::fail(CoreError::secret(stored.error()));
  }
  return {};
}

CoreResult<void> SealedSecretStore::remove(std::string_view name) {
  if (auto removed = files_->remove(name); !removed) {
    return tarnwick_core::fail(CoreError::secret(removed.error()));
  }
  return {};
}

std::string SealedSecretStore::location(std::string_view name) const {
  auto path = tarnwick_platform::secret_file_path(files_->folder(), name);
  // Falls back to the bare name when no path can be formed.
  return path ? path->string() : std::string(name);
}

}  // namespace tarnwick_agent
