/*
 * Checks secret names and keeps named secrets in memory. Reads, writes and removals take the same
 * path: the name is checked before the lock is taken, then a planted failure is looked up, and
 * only then are the entries touched, so a refused call changes nothing. One mutex guards the
 * entries, the planted failures and the write record.
 */
#include "core/log/secret_store.h"

#include <algorithm>

namespace tarnwick_core {

// The empty test is needed because all_of is true for an empty range; "db_key" passes, "db-key"
// fails at '-'.
bool is_valid_secret_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

CoreError invalid_secret_name() {
  return CoreError::secret("invalid secret name");
}

CoreResult<std::optional<SecretBytes>> MemorySecretStore::get(std::string_view name) {
  if (!is_valid_secret_name(name))
    return fail(invalid_secret_name());
  std::lock_guard lock(mutex_);
  if (auto failure = get_failures_.find(name); failure != get_failures_.end()) {
    return fail(CoreError::secret(failure->second));
  }
  const auto entry = entries_.find(name);
  if (entry == entries_.end())
    return std::nullopt;
  // Copied while the lock is still held, so a later put or remove cannot change what the caller
  // has.
  return entry->second;
}

CoreResult<void> MemorySecretStore::put(std::string_view name, crypto::ByteView value) {
  if (!is_valid_secret_name(name))
    return fail(invalid_secret_name());
  std::lock_guard lock(mutex_);
  if (auto failure = put_failures_.find(name); failure != put_failures_.end()) {
    return fail(CoreError::secret(failure->second));
  }
  entries_.insert_or_assign(std::string(name), secret_copy(value));
  // Follows the storing under the same lock, so the record keeps the order in which values took
  // effect.
  writes_.emplace_back(name);
  return {};
}

CoreResult<void> MemorySecretStore::remove(std::string_view name) {
  if (!is_valid_secret_name(name))
    return fail(invalid_secret_name());
  std::lock_guard lock(mutex_);
  // Checked before the lookup, so a planted failure also fails the removal of an absent entry.
  if (auto failure = put_failures_.find(name); failure != put_failures_.end()) {
    return fail(CoreError::secret(failure->second));
  }
  if (const auto entry = entries_.find(name); entry != entries_.end())
    entries_.erase(entry);
  return {};
}

void MemorySecretStore::fail_get(std::string_view name, std::string message) {
  std::lock_guard lock(mutex_);
  get_failures_.insert_or_assign(std::string(name), std::move(message));
}

void MemorySecretStore::fail_put(std::string_view name, std::string message) {
  std::lock_guard lock(mutex_);
  put_failures_.insert_or_assign(std::string(name), std::move(message));
}

std::vector<std::string> MemorySecretStore::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

// Sorted by name, not by time: after puts of "b", "a", "b" this gives "a", "b", while writes()
// gives all three.
std::vector<std::string> MemorySecretStore::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [name, value] : entries_)
    names.push_back(name);
  return names;
}

}  // namespace tarnwick_core
