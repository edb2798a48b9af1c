#pragma once

// Named secrets kept as one sealed file each, readable only on this machine.
//
// Every entry N is the file "<secrets folder>/N.bin": a random 24-byte nonce
// followed by the entry's bytes sealed with XChaCha20-Poly1305 under the
// machine's 32-byte host key. The host key lives outside the data folder in a
// root-only file (mode 0400 in a 0700 folder); it is created by the first put
// and loaded once per store. A get never creates it: a sealed file without
// its host key is reported as such. A copy of the data folder is therefore useless
// without the host key. Entries are replaced atomically and durably.
//
// get and put may be called from any thread; two calls on the same name must
// not overlap (the caller sees to it). The secrets folder must exist.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace tarnwick_platform {

inline constexpr char kInvalidSecretName[] = "invalid secret name";

// The file of entry `name` in `folder`, or kInvalidSecretName unless the name
// is one or more ASCII letters, digits and underscores.
tl::expected<std::filesystem::path, std::string> secret_file_path(
    const std::filesystem::path& folder, std::string_view name);

class SealedSecretFiles {
 public:
  using Bytes = std::vector<uint8_t>;

  SealedSecretFiles(std::filesystem::path secrets_folder, std::filesystem::path host_key_path);
  ~SealedSecretFiles();
  SealedSecretFiles(const SealedSecretFiles&) = delete;
  SealedSecretFiles& operator=(const SealedSecretFiles&) = delete;

  // The entry's bytes; nothing when it was never written; an error text when
  // the name is invalid, the file cannot be read or does not open with this
  // machine's host key.
  tl::expected<std::optional<Bytes>, std::string> get(std::string_view name) const;

  // Stores `bytes` as entry `name`, replacing an earlier value.
  tl::expected<void, std::string> put(std::string_view name, std::span<const uint8_t> bytes) const;

  // Deletes entry `name`, durably; an entry never written is no error.
  tl::expected<void, std::string> remove(std::string_view name) const;

  const std::filesystem::path& folder() const { return secrets_folder_; }

 private:
  struct HostKey;
  enum class Missing { kCreate, kFail };
  tl::expected<const HostKey*, std::string> host_key(Missing missing) const;

  std::filesystem::path secrets_folder_;
  std::filesystem::path host_key_path_;
  mutable std::mutex key_mutex_;
  mutable std::unique_ptr<HostKey> key_;
};

}  // namespace tarnwick_platform
