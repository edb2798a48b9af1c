// The device's keys and the database key, kept in the SecretStore the core
// is given, and the opening of the encrypted store with its key (including
// the finishing of a re-key that an erase left half done).
//
// Entries are named after the database: for "core.db" the plain names are
// used; for any other file the names carry the file's stem as a suffix, so
// several databases can share one SecretStore (tests, tools).
#ifndef TARNWICK_CORE_LOG_KEY_STORE_H_
#define TARNWICK_CORE_LOG_KEY_STORE_H_

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/age.h"
#include "core/crypto/crypto.h"
#include "core/base/error.h"
#include "core/crypto/secret_bytes.h"
#include "core/log/secret_store.h"
#include "core/log/store.h"

namespace tarnwick_core {

inline constexpr std::string_view kDbKeyEntry = "db_key";
inline constexpr std::string_view kDbKeyNextEntry = "db_key_next";
inline constexpr std::string_view kDeviceSigningEntry = "device_ed25519";
inline constexpr std::string_view kDeviceAgeEntry = "device_age";
inline constexpr std::string_view kDeviceNetEntry = "device_net";

// A SecretStore seen through the naming rule of one database file. Safe to
// use from any thread, as the SecretStore is.
class KeyStore {
 public:
  KeyStore(std::shared_ptr<SecretStore> secrets, const std::filesystem::path& database_path);

  // The entry's value. Under a suffix, an entry found only under its plain
  // name is copied to the suffixed name (so keys written before the suffix
  // was used carry over).
  CoreResult<std::optional<SecretBytes>> get(std::string_view entry) const;
  CoreResult<void> put(std::string_view entry, crypto::ByteView value) const;
  CoreResult<void> remove(std::string_view entry) const;
  // Where the entry is kept, for messages (its file, for the agent's store).
  std::string location(std::string_view entry) const;

  // The name an entry is stored under.
  std::string stored_name(std::string_view entry) const;

 private:
  std::shared_ptr<SecretStore> secrets_;
  std::optional<std::string> suffix_;  // none: plain names
};

// The entry's 32-byte value, or 32 new random bytes written to it first when
// it is absent. Crypto "corrupted key" when it holds another length.
CoreResult<SecretKey32> load_or_create_key(const KeyStore& keys, std::string_view entry);
// The same for "db_key", with the text "corrupted database key".
CoreResult<SecretKey32> load_or_create_db_key(const KeyStore& keys);

// The device's identity: its signing key (whose public key in hex is the
// device id), its age identity and its peer endpoint key (whose Ed25519
// public key in hex is the node id). Secrets are wiped when it goes.
class DeviceKeys {
 public:
  DeviceKeys(const SecretKey32& signing_seed, age::Identity age, const SecretKey32& net_secret);

  const crypto::Ed25519Signer& signer() const { return signer_; }
  const age::Identity& age_identity() const { return age_; }
  const SecretKey32& net_secret() const { return net_secret_; }

  std::string device_id() const { return crypto::hex_encode(signer_.public_key()); }
  std::string age_recipient() const { return age_.recipient().text(); }
  std::string node_id() const { return node_id_; }

 private:
  crypto::Ed25519Signer signer_;
  age::Identity age_;
  SecretKey32 net_secret_;
  std::string node_id_;
};

// Draws three new secrets and writes "device_ed25519", "device_net" and
// "device_age", in that order; entries written before a failing write stay.
CoreResult<DeviceKeys> create_device_keys(const KeyStore& keys);

// Whether absent device keys may be made. Not while the store holds a
// profile: its members and events name the keys it had, so a new key would
// silently cut the device off from its own profile.
enum class MissingDeviceKeys { kCreate, kRefuse };

// Loads the device keys, creating each absent one, in the order
// "device_ed25519", "device_age", "device_net". Crypto "corrupted key" or
// "corrupted age identity" for an entry that holds something else; with
// kRefuse, Secret naming the entry's location for an absent one (nothing is
// written then).
CoreResult<DeviceKeys> load_or_create_device_keys(
    const KeyStore& keys, MissingDeviceKeys missing = MissingDeviceKeys::kCreate);

// The last steps of an erase once the database is re-keyed to `next_key`:
// new device keys, "db_key" = `next_key`, then "db_key_next" deleted, in
// that order. An erase writes "db_key_next" before it touches the database,
// so the entry marks an erase under way, and a stop at any point is settled
// by the next opening.
CoreResult<DeviceKeys> finish_erase_keys(const KeyStore& keys, const SecretKey32& next_key);

// The store opened with its key, with the end of an erase that stopped:
// - "db_key" does not open the database but "db_key_next" does (the stop came
//   after the re-key): the erase is finished with finish_erase_keys;
// - "db_key" opens it and "db_key_next" holds another key (the stop came
//   before the re-key): when the rows were already deleted the erase is
//   finished the same way, otherwise the old state is whole and kept;
// `new_device_keys` holds the keys an erase finished here made, and
// "db_key_next" is gone in every case that opens.
//
// "db_key" is created only on a first start. A database with content but no
// key, and a missing or empty database file while the key store holds this
// device's keys, are losses to report: the result names the file and
// nothing is created or changed.
struct KeyedStore {
  Store store;
  std::optional<DeviceKeys> new_device_keys;
};
CoreResult<KeyedStore> open_keyed_store(const KeyStore& keys, const std::string& database_path);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_LOG_KEY_STORE_H_
