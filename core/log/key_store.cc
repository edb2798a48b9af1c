/*
 * Keeps the database key and the device's keys in the secret store and opens the database with
 * them. KeyStore gives each database its own entry names; open_keyed_store loads or creates the
 * database key, opens the store and completes an erase that stopped partway. An erase re-keys the
 * emptied database to "db_key_next", replaces the device keys, writes the new key to "db_key" and
 * removes "db_key_next" last, so that entry marks unfinished work. A key is created only where no
 * existing database or profile is known to depend on the missing one.
 */
#include "core/log/key_store.h"

namespace tarnwick_core {
namespace {

constexpr std::string_view kPlainStem = "core";

// Decodes one UTF-8 character at `at`; its length, or 0 when the bytes are
// not well-formed UTF-8 (overlong forms and surrogates included).
size_t utf8_length(std::string_view text, size_t at) {
  // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and pass the
  // ASCII test.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length;
  uint32_t code;
  if (lead < 0x80)
    return 1;
  // Leads 0xc0 and 0xc1 could only begin overlong forms, so starting at 0xc2 spares two-byte
  // characters the overlong test below.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, code = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, code = lead & 0x07;
  } else {
    return 0;
  }
  // A character cut off by the end of the text is refused before its missing bytes are read.
  if (at + length > text.size())
    return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80)
      return 0;
    code = (code << 6) | (byte(at + i) & 0x3f);
  }
  // The bytes e0 80 af give code 0x2f, below 0x800, so they are overlong; ed a0 80 gives 0xd800, a
  // surrogate. Lead 0xf4 can still pass 0x10ffff, which the last test catches.
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  const bool surrogate = code >= 0xd800 && code <= 0xdfff;
  return overlong || surrogate || code > 0x10ffff ? 0 : length;
}

// The stem with every character other than an ASCII letter or digit turned
// into one underscore; empty when the stem is not UTF-8.
std::string entry_suffix(const std::string& stem) {
  std::string suffix;
  for (size_t at = 0; at < stem.size();) {
    const size_t length = utf8_length(stem, at);
    if (length == 0)
      return "";
    const char c = stem[at];
    const bool keep =
        length == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    // A character of several bytes adds one underscore, not one per byte: the stem "é-1" becomes
    // "__1".
    suffix += keep ? c : '_';
    at += length;
  }
  return suffix;
}

// No value keeps the plain entry names, while a string is appended by stored_name: "home.db" gives
// "home", so "db_key" is stored as "db_key_home".
std::optional<std::string> suffix_for(const std::filesystem::path& database_path) {
  const auto name = database_path.filename();
  // "." and ".." name a folder, not a file: no stem.
  if (name.empty() || name == "." || name == "..")
    return "";
  const std::string stem = name.stem().string();
  if (stem == kPlainStem)
    return std::nullopt;
  return entry_suffix(stem);
}

// Only an absent entry leads to a new key. A failed read or a value of the wrong size is returned
// as an error, so a stored key is not overwritten.
CoreResult<SecretKey32> load_or_create(const KeyStore& keys, std::string_view entry,
                                       std::string_view corrupted_text) {
  auto stored = keys.get(entry);
  if (!stored)
    return fail(stored.error());
  if (*stored) {
    if ((*stored)->size() != SecretKey32::size()) {
      return fail(CoreError::crypto(std::string(corrupted_text)));
    }
    return SecretKey32(std::span<const uint8_t, 32>((*stored)->data(), 32));
  }
  SecretKey32 key = crypto::random_secret32();
  // The key is handed out only once it is stored; otherwise data could be encrypted with a key
  // that the next start cannot find.
  if (auto written = keys.put(entry, key.span()); !written)
    return fail(written.error());
  return key;
}

CoreError corrupted_age_identity() {
  return CoreError::crypto("corrupted age identity");
}

CoreError missing_entry(const KeyStore& keys, std::string_view entry, std::string_view because) {
  return CoreError::secret(keys.location(entry) + " is missing while " + std::string(because) +
                           "; restore it (nothing was created or changed)");
}

// Callers must have checked that there are 32 bytes: a fixed-size span over fewer is undefined
// behaviour.
SecretKey32 key_of(const SecretBytes& bytes) {
  return SecretKey32(std::span<const uint8_t, 32>(bytes.data(), 32));
}

// A missing file and an empty one are what a first start finds.
bool has_content(const std::string& database_path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(database_path, error);
  return !error && size > 0;
}

// "db_key", created on a first start only (see open_keyed_store).
CoreResult<SecretKey32> load_db_key(const KeyStore& keys, const std::string& database_path) {
  auto stored = keys.get(kDbKeyEntry);
  if (!stored)
    return fail(stored.error());
  // Key and database are judged together. With neither, this is a first start and a key is made; a
  // database without its key is refused, since a new key could not open it; a key without a
  // database is accepted only while no signing key is stored.
  const bool database_exists = has_content(database_path);
  if (!*stored) {
    if (database_exists)
      return fail(missing_entry(keys, kDbKeyEntry, "the database " + database_path + " exists"));
    return load_or_create_db_key(keys);
  }
  if ((*stored)->size() != SecretKey32::size())
    return fail(CoreError::crypto("corrupted database key"));
  if (!database_exists) {
    // The device keys are written only after the database was first made.
    auto signing = keys.get(kDeviceSigningEntry);
    if (!signing)
      return fail(signing.error());
    // Testing the signing entry alone is enough, because it is the first device key written. A
    // first start that stopped before writing it passes and goes on with the stored database key.
    if (*signing) {
      return fail(CoreError::storage("the database " + database_path +
                                     " is missing or empty while the key store holds this "
                                     "device's keys; restore it (nothing was created or changed)"));
    }
  }
  return key_of(**stored);
}

// After "db_key" opened the store: settles an erase that stopped before its
// re-key (see open_keyed_store).
CoreResult<std::optional<DeviceKeys>> settle_stopped_erase(const KeyStore& keys, Store& store,
                                                           const SecretKey32& db_key) {
  auto next = keys.get(kDbKeyNextEntry);
  if (!next)
    return fail(next.error());
  if (!*next)
    return std::optional<DeviceKeys>();
  // The store opened with "db_key", so a different next key means that the re-key has not
  // happened. The erase is carried on only if the store is already empty; a store with content
  // keeps its key.
  if ((*next)->size() == SecretKey32::size() && key_of(**next) != db_key) {
    auto empty = store.is_empty();
    if (!empty)
      return fail(empty.error());
    if (*empty) {
      const SecretKey32 next_key = key_of(**next);
      // The re-key comes before any key entry changes. If the process stops right after it,
      // "db_key" no longer opens the database, and open_keyed_store finishes with the next key.
      if (auto done = store.erase_and_rekey(next_key); !done)
        return fail(done.error());
      auto made = finish_erase_keys(keys, next_key);
      if (!made)
        return fail(made.error());
      return std::optional<DeviceKeys>(std::move(*made));
    }
  }
  // Reached when the next key has the wrong size, when the store has content, or when it equals
  // "db_key" because only this removal was still to be done.
  if (auto removed = keys.remove(kDbKeyNextEntry); !removed)
    return fail(removed.error());
  return std::optional<DeviceKeys>();
}

}  // namespace

KeyStore::KeyStore(std::shared_ptr<SecretStore> secrets, const std::filesystem::path& database_path)
    : secrets_(std::move(secrets)), suffix_(suffix_for(database_path)) {}

std::string KeyStore::stored_name(std::string_view entry) const {
  if (!suffix_)
    return std::string(entry);
  return std::string(entry) + "_" + *suffix_;
}

CoreResult<std::optional<SecretBytes>> KeyStore::get(std::string_view entry) const {
  if (!suffix_)
    return secrets_->get(entry);
  // The name for this database wins. Failing that, a plain entry is adopted by copying it under
  // the suffixed name, and the plain one stays where it is.
  const std::string name = stored_name(entry);
  auto suffixed = secrets_->get(name);
  if (!suffixed || *suffixed)
    return suffixed;
  auto plain = secrets_->get(entry);
  if (!plain || !*plain)
    return plain;
  // A failed copy fails the read, so a caller does not go on with a key that is not stored under
  // this database's name.
  if (auto copied = secrets_->put(name, **plain); !copied)
    return fail(copied.error());
  return plain;
}

CoreResult<void> KeyStore::put(std::string_view entry, crypto::ByteView value) const {
  return secrets_->put(stored_name(entry), value);
}

CoreResult<void> KeyStore::remove(std::string_view entry) const {
  return secrets_->remove(stored_name(entry));
}

std::string KeyStore::location(std::string_view entry) const {
  return secrets_->location(stored_name(entry));
}

CoreResult<SecretKey32> load_or_create_key(const KeyStore& keys, std::string_view entry) {
  return load_or_create(keys, entry, "corrupted key");
}

CoreResult<SecretKey32> load_or_create_db_key(const KeyStore& keys) {
  return load_or_create(keys, kDbKeyEntry, "corrupted database key");
}

// The node id is not stored but derived as the hex public key of net_secret, so replacing that key
// changes the node id too.
DeviceKeys::DeviceKeys(const SecretKey32& signing_seed, age::Identity age,
                       const SecretKey32& net_secret)
    : signer_(signing_seed),
      age_(std::move(age)),
      net_secret_(net_secret),
      node_id_(crypto::hex_encode(crypto::Ed25519Signer(net_secret).public_key())) {}

// Overwrites any identity already stored. The signing key goes first because load_db_key takes its
// presence as the sign that a database was made.
CoreResult<DeviceKeys> create_device_keys(const KeyStore& keys) {
  const SecretKey32 signing = crypto::random_secret32();
  const SecretKey32 net = crypto::random_secret32();
  age::Identity age = age::Identity::generate();
  if (auto done = keys.put(kDeviceSigningEntry, signing.span()); !done)
    return fail(done.error());
  if (auto done = keys.put(kDeviceNetEntry, net.span()); !done)
    return fail(done.error());
  if (auto done = keys.put(kDeviceAgeEntry, age.text()); !done)
    return fail(done.error());
  return DeviceKeys(signing, std::move(age), net);
}

CoreResult<DeviceKeys> load_or_create_device_keys(const KeyStore& keys, MissingDeviceKeys missing) {
  // All three entries are checked before anything is written; otherwise the calls below would fill
  // a gap with a new key that does not belong to the stored profile.
  if (missing == MissingDeviceKeys::kRefuse) {
    for (const auto entry : {kDeviceSigningEntry, kDeviceAgeEntry, kDeviceNetEntry}) {
      auto stored = keys.get(entry);
      if (!stored)
        return fail(stored.error());
      if (!*stored)
        return fail(missing_entry(keys, entry, "the store holds this device's profile"));
    }
  }
  auto signing = load_or_create_key(keys, kDeviceSigningEntry);
  if (!signing)
    return fail(signing.error());

  // This entry holds the identity's text, not 32 raw bytes, so load_or_create_key cannot serve it.
  auto stored_age = keys.get(kDeviceAgeEntry);
  if (!stored_age)
    return fail(stored_age.error());
  std::optional<age::Identity> age;
  if (*stored_age) {
    // The text is ASCII when valid, so a failed parse also covers bytes that
    // are not UTF-8.
    auto parsed = age::Identity::parse(as_text(**stored_age));
    if (!parsed)
      return fail(corrupted_age_identity());
    age = std::move(*parsed);
  } else {
    age = age::Identity::generate();
    if (auto done = keys.put(kDeviceAgeEntry, age->text()); !done)
      return fail(done.error());
  }

  auto net = load_or_create_key(keys, kDeviceNetEntry);
  if (!net)
    return fail(net.error());
  return DeviceKeys(*signing, std::move(*age), *net);
}

// The database must already be re-keyed to next_key. Until "db_key" is written, "db_key_next"
// holds the only stored copy of the key that opens it, so it is removed last; a stop before that
// is taken up at the next open.
CoreResult<DeviceKeys> finish_erase_keys(const KeyStore& keys, const SecretKey32& next_key) {
  // The erased database holds no event that depends on an identity an
  // earlier attempt made, so a newer one replaces it.
  auto device_keys = create_device_keys(keys);
  if (!device_keys)
    return fail(device_keys.error());
  if (auto done = keys.put(kDbKeyEntry, next_key.span()); !done)
    return fail(done.error());
  if (auto done = keys.remove(kDbKeyNextEntry); !done)
    return fail(done.error());
  return device_keys;
}

CoreResult<KeyedStore> open_keyed_store(const KeyStore& keys, const std::string& database_path) {
  std::optional<SecretKey32> db_key;
  {
    auto loaded = load_db_key(keys, database_path);
    if (!loaded)
      return fail(loaded.error());
    db_key = *loaded;
  }
  auto first = Store::open(database_path, *db_key);
  if (first) {
    auto settled = settle_stopped_erase(keys, *first, *db_key);
    if (!settled)
      return fail(settled.error());
    // Device keys are present in the result only when an erase was completed here.
    return KeyedStore{std::move(*first), std::move(*settled)};
  }

  // The erase re-keyed the database to "db_key_next" and stopped before it
  // wrote that key to "db_key": finish it.
  auto next = keys.get(kDbKeyNextEntry);
  if (!next)
    return fail(next.error());
  // Without a usable second key, the error of the first open is the one to report; the next two
  // failures do the same.
  if (!*next || (*next)->size() != SecretKey32::size())
    return fail(first.error());
  const SecretKey32 next_key = key_of(**next);
  // The same key would only fail again.
  if (next_key == *db_key)
    return fail(first.error());
  db_key.reset();

  auto store = Store::open(database_path, next_key);
  if (!store)
    return fail(first.error());
  auto device_keys = finish_erase_keys(keys, next_key);
  if (!device_keys)
    return fail(device_keys.error());
  return KeyedStore{std::move(*store), std::move(*device_keys)};
}

}  // namespace tarnwick_core
