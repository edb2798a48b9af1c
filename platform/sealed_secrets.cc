/*
 * Seals, opens and deletes named secrets with libsodium. get and put turn the name into a path
 * with secret_file_path and ask host_key for the key, which is loaded under key_mutex_ at first
 * need and then served from memory. put lets host_key create a missing key, while get treats a
 * missing one as an error. remove works on the file alone and needs no key. Failures come back as
 * error texts.
 */
#include "platform/sealed_secrets.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/files.h"
#include "platform/system_error.h"

namespace tarnwick_platform {

namespace fs = std::filesystem;

// Wipes the key on destruction, with sodium_memzero because the compiler may drop a plain memset
// of dying memory. The destructor of SealedSecretFiles is defined in this file because unique_ptr
// needs this type complete there.
struct SealedSecretFiles::HostKey {
  std::array<uint8_t, crypto_aead_xchacha20poly1305_ietf_KEYBYTES> bytes{};
  ~HostKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

namespace {

constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr char kUnsealFailed[] =
    "sealed secret: the file does not open with this machine's host key (damaged or from "
    "another machine)";

bool valid_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

tl::unexpected<std::string> host_key_failure(const fs::path& path, const std::string& why) {
  return tl::make_unexpected("host key " + path.string() + ": " + why);
}

// Makes the last folder level if needed, so the folder above it must exist; a folder that is
// already there is accepted as it stands.
tl::expected<void, std::string> create_host_key(const fs::path& path) {
  fs::path folder = path.parent_path();
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return host_key_failure(folder, system_error_text(errno));
  }
  std::array<uint8_t, crypto_aead_xchacha20poly1305_ietf_KEYBYTES> key{};
  crypto_aead_xchacha20poly1305_ietf_keygen(key.data());
  auto created = create_file_durably(path, key, 0400);
  // Wiped before the result is checked, so that the failure return leaves no key bytes in this
  // array either.
  sodium_memzero(key.data(), key.size());
  if (!created) {
    return host_key_failure(path, created.error());
  }
  return {};
}

}  // namespace

tl::expected<fs::path, std::string> secret_file_path(const fs::path& folder,
                                                     std::string_view name) {
  if (name.empty()) {
    return tl::make_unexpected(kInvalidSecretName);
  }
  // Neither a dot nor a slash passes, so the path stays directly inside the folder: "wifi_1" gives
  // wifi_1.bin, "../x" is refused.
  for (char c : name) {
    if (!valid_name_char(c)) {
      return tl::make_unexpected(kInvalidSecretName);
    }
  }
  return folder / (std::string(name) + ".bin");
}

SealedSecretFiles::SealedSecretFiles(fs::path secrets_folder, fs::path host_key_path)
    : secrets_folder_(std::move(secrets_folder)), host_key_path_(std::move(host_key_path)) {
  // libsodium must be initialised before its other functions are used. It returns 1 when that was
  // already done, so just a negative result is a failure.
  if (sodium_init() < 0) {
    std::abort();
  }
}

SealedSecretFiles::~SealedSecretFiles() = default;

tl::expected<const SealedSecretFiles::HostKey*, std::string> SealedSecretFiles::host_key(
    Missing missing) const {
  // Held across reading and creating, so threads sharing this store load the key once. The
  // returned pointer outlives the lock because key_ is not replaced once set.
  std::lock_guard lock(key_mutex_);
  if (key_) {
    return key_.get();
  }
  // Three outcomes: an error when reading failed, an empty optional when there is no file,
  // otherwise the file's bytes.
  auto content = read_file(host_key_path_);
  if (content && !*content && missing == Missing::kFail) {
    // A new key would open none of the files sealed under the lost one.
    return tl::make_unexpected("sealed secret: the host key " + host_key_path_.string() +
                               " is missing, so the secrets sealed under it cannot be opened");
  }
  if (content && !*content) {
    // Another process may create the key at the same moment; whichever
    // key was linked first is the one both use.
    auto created = create_host_key(host_key_path_);
    // Read again whether or not creation worked: a process that lost the race fails to create, yet
    // finds the winner's key here. The creation error matters only if the file is still absent.
    content = read_file(host_key_path_);
    if (content && !*content) {
      return tl::make_unexpected(created ? "host key vanished" : created.error());
    }
  }
  if (!content) {
    return host_key_failure(host_key_path_, content.error());
  }
  auto key = std::make_unique<HostKey>();
  // Checked before the copy, which would otherwise overrun the fixed array or leave part of it
  // zero.
  bool right_size = *content && (*content)->size() == key->bytes.size();
  if (right_size) {
    std::copy((*content)->begin(), (*content)->end(), key->bytes.begin());
  }
  if (*content) {
    sodium_memzero((*content)->data(), (*content)->size());
  }
  if (!right_size) {
    return host_key_failure(host_key_path_, "not a 32-byte key");
  }
  // Reached only with a key of the right size, so a failed load is not remembered and the next
  // call tries again.
  key_ = std::move(key);
  return key_.get();
}

tl::expected<std::optional<SealedSecretFiles::Bytes>, std::string> SealedSecretFiles::get(
    std::string_view name) const {
  auto path = secret_file_path(secrets_folder_, name);
  if (!path) {
    return tl::make_unexpected(path.error());
  }
  auto sealed = read_file(*path);
  if (!sealed) {
    return tl::make_unexpected(sealed.error());
  }
  if (!*sealed) {
    return std::optional<Bytes>{};
  }
  // Asked for after the file was found, so reading an entry that was never written succeeds even
  // before a host key exists.
  auto key = host_key(Missing::kFail);
  if (!key) {
    return tl::make_unexpected(key.error());
  }
  const std::string& file = **sealed;
  // The shortest valid file is 24 + 16 = 40 bytes, an empty secret. Without this check the
  // unsigned subtraction below would wrap around to a huge size.
  if (file.size() < kNonceBytes + kTagBytes) {
    return tl::make_unexpected(kUnsealFailed);
  }
  const auto* nonce = reinterpret_cast<const uint8_t*>(file.data());
  Bytes plain(file.size() - kNonceBytes - kTagBytes);
  unsigned long long plain_size = 0;
  // The tag is verified along with the decryption; a changed file or a different key gives a
  // non-zero result.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_size, nullptr,
                                                 nonce + kNonceBytes, file.size() - kNonceBytes,
                                                 nullptr, 0, nonce, (*key)->bytes.data()) != 0) {
    return tl::make_unexpected(kUnsealFailed);
  }
  return std::optional<Bytes>(std::move(plain));
}

tl::expected<void, std::string> SealedSecretFiles::put(std::string_view name,
                                                       std::span<const uint8_t> bytes) const {
  auto key = host_key(Missing::kCreate);
  if (!key) {
    return tl::make_unexpected(key.error());
  }
  auto path = secret_file_path(secrets_folder_, name);
  if (!path) {
    return tl::make_unexpected(path.error());
  }
  // Nonce, ciphertext and tag in a row: a 10-byte secret takes 24 + 10 + 16 = 50 bytes.
  Bytes sealed(kNonceBytes + bytes.size() + kTagBytes);
  // Fresh for each put, since all entries share one key and a nonce must not repeat under it. 24
  // random bytes make a repeat negligible without keeping a counter.
  randombytes_buf(sealed.data(), kNonceBytes);
  unsigned long long sealed_size = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + kNonceBytes, &sealed_size,
                                             bytes.data(), bytes.size(), nullptr, 0, nullptr,
                                             sealed.data(), (*key)->bytes.data());
  // Lies beside the target and depends on the entry's name alone, so overlapping puts of one name
  // would share it.
  fs::path temp = *path;
  temp.replace_extension(".tmp");
  return replace_file_durably(*path, temp, sealed, 0600);
}

tl::expected<void, std::string> SealedSecretFiles::remove(std::string_view name) const {
  auto path = secret_file_path(secrets_folder_, name);
  if (!path) {
    return tl::make_unexpected(path.error());
  }
  if (unlink(path->c_str()) != 0) {
    if (errno == ENOENT) {
      return {};
    }
    return tl::make_unexpected(system_error_text(errno));
  }
  // Syncs the folder because unlink changes the folder's entry list, which a crash could otherwise
  // bring back.
  return sync_folder(secrets_folder_);
}

}  // namespace tarnwick_platform
