// The store of named secrets that the core is given: the database key and
// the device's keys live there, outside the database. The agent provides the
// real one (files protected by the host); MemorySecretStore serves tests.
#ifndef TARNWICK_CORE_LOG_SECRET_STORE_H_
#define TARNWICK_CORE_LOG_SECRET_STORE_H_

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/base/error.h"
#include "core/crypto/secret_bytes.h"

namespace tarnwick_core {

// Entry names hold only ASCII letters, digits and '_' and are not empty.
// Both operations may be called from any thread at the same time.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The entry's value; nothing when the entry does not exist; Secret on any
  // other failure (an invalid name included).
  virtual CoreResult<std::optional<SecretBytes>> get(std::string_view name) = 0;
  // Stores the value, replacing an earlier one; Secret on failure.
  virtual CoreResult<void> put(std::string_view name, crypto::ByteView value) = 0;
  // Deletes the entry; an entry that does not exist is no failure. Only the
  // marker of an unfinished erase is ever deleted, so that a finished one
  // leaves nothing that a later start could mistake for it.
  virtual CoreResult<void> remove(std::string_view name) = 0;
  // Where the entry is kept, as a message names it to whoever must restore
  // it.
  virtual std::string location(std::string_view name) const {
    return "the key store entry " + std::string(name);
  }
};

bool is_valid_secret_name(std::string_view name);
// Secret "invalid secret name".
CoreError invalid_secret_name();

// A SecretStore in memory. It records the names written, in order, and can
// be told to fail reads or writes of chosen entries.
class MemorySecretStore : public SecretStore {
 public:
  CoreResult<std::optional<SecretBytes>> get(std::string_view name) override;
  CoreResult<void> put(std::string_view name, crypto::ByteView value) override;
  CoreResult<void> remove(std::string_view name) override;

  // Every later get, or put and remove, of `name` fails with Secret
  // `message`.
  void fail_get(std::string_view name, std::string message);
  void fail_put(std::string_view name, std::string message);

  // The names of successful puts, in order, repeats included.
  std::vector<std::string> writes() const;
  std::vector<std::string> names() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SecretBytes, std::less<>> entries_;
  std::map<std::string, std::string, std::less<>> get_failures_;
  std::map<std::string, std::string, std::less<>> put_failures_;
  std::vector<std::string> writes_;
};

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_LOG_SECRET_STORE_H_
