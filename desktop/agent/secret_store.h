#pragma once

// The core's SecretStore on the agent's sealed secret files: each entry one
// file in the secrets folder, sealed under the machine's host key (see
// platform/sealed_secrets.h). Failures are the core's Secret errors with the
// store's text.

#include <memory>

#include "core/log/secret_store.h"
#include "platform/sealed_secrets.h"

namespace tarnwick_agent {

class SealedSecretStore final : public tarnwick_core::SecretStore {
 public:
  explicit SealedSecretStore(std::shared_ptr<tarnwick_platform::SealedSecretFiles> files)
      : files_(std::move(files)) {}

  tarnwick_core::CoreResult<std::optional<tarnwick_core::SecretBytes>> get(
      std::string_view name) override;
  tarnwick_core::CoreResult<void> put(std::string_view name,
                                      tarnwick_core::crypto::ByteView value) override;
  tarnwick_core::CoreResult<void> remove(std::string_view name) override;
  // The entry's file.
  std::string location(std::string_view name) const override;

 private:
  std::shared_ptr<tarnwick_platform::SealedSecretFiles> files_;
};

}  // namespace tarnwick_agent
