/*
 * Converts age keys to and from Bech32 text, and seals and opens age files. Encryption wraps a
 * random file key under a key derived from an X25519 exchange, authenticates the header with that
 * file key and seals the payload in chunks. Decryption goes the same way back: it splits the
 * header, tries the X25519 stanzas until one yields the file key, compares the header MAC and only
 * then opens the payload. The parsed header holds views into the input, which must stay alive
 * meanwhile.
 */
#include "core/crypto/age.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <vector>

namespace tarnwick_core::age {
namespace {

using crypto::Bytes;
using crypto::ByteView;

constexpr std::string_view kVersionLine = "age-encryption.org/v1";
constexpr std::string_view kRecipientHrp = "age";
constexpr std::string_view kIdentityHrp = "AGE-SECRET-KEY-";
constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
constexpr size_t kFileKeySize = 16;
constexpr size_t kStanzaColumns = 64;
constexpr size_t kChunkSize = 64 * 1024;
constexpr size_t kPayloadNonceSize = 16;

// --- Bech32 (BIP 173), without the 90-character limit, as age uses it. ---

constexpr std::string_view kBech32Charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Keeps a 30-bit remainder; the five bits pushed out at the top choose which generator words are
// mixed back in. A text with a correct checksum ends at 1, hence the XOR with 1 when encoding.
uint32_t bech32_polymod(const std::vector<uint8_t>& values) {
  constexpr uint32_t kGenerator[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t check = 1;
  for (uint8_t value : values) {
    const uint32_t top = check >> 25;
    check = ((check & 0x1ffffff) << 5) ^ value;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1)
        check ^= kGenerator[i];
    }
  }
  return check;
}

// The checksum input: the lowercase human-readable part expanded, then the data.
std::vector<uint8_t> bech32_checksum_input(std::string_view hrp, const std::vector<uint8_t>& data) {
  // For "age" this gives 3, 3, 3, 0, 1, 7, 5 and then the data. Lowercasing lets an uppercase
  // prefix share the checksum of its lowercase form.
  std::vector<uint8_t> values;
  for (char c : hrp)
    values.push_back(static_cast<uint8_t>(std::tolower(c)) >> 5);
  values.push_back(0);
  for (char c : hrp)
    values.push_back(static_cast<uint8_t>(std::tolower(c)) & 31);
  values.insert(values.end(), data.begin(), data.end());
  return values;
}

// Regroups bits; `pad` adds a last partial group, otherwise leftover bits must
// be fewer than `from` and zero.
std::optional<std::vector<uint8_t>> convert_bits(ByteView in, int from, int to, bool pad) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  const uint32_t max = (1u << to) - 1;
  for (uint8_t value : in) {
    if (value >> from)
      return std::nullopt;
    // Older bits drift off the top of `acc` harmlessly: fewer than `to` bits are still unread
    // here, and the masks cut away the rest.
    acc = (acc << from) | value;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back(static_cast<uint8_t>((acc >> bits) & max));
    }
  }
  // A 32-byte key has 256 bits: 51 groups of five and one bit, which is padded into a 52nd group.
  // Decoding gets 260 bits back, and the four left over must be zero, so one key has just one
  // accepted padding.
  if (pad) {
    if (bits > 0)
      out.push_back(static_cast<uint8_t>((acc << (to - bits)) & max));
  } else if (bits >= from || ((acc << (to - bits)) & max) != 0) {
    return std::nullopt;
  }
  return out;
}

// Writes the text in lowercase, or in uppercase when the prefix is uppercase.
// The characters pass through a zeroing buffer, since identities are secret.
SecretBytes bech32_encode(std::string_view hrp, ByteView bytes) {
  // Dereferenced unchecked because neither failure can occur: a byte never exceeds 8 bits, and
  // padding accepts any remainder.
  const auto data = *convert_bits(bytes, 8, 5, true);
  auto values = bech32_checksum_input(hrp, data);
  // Six zeros hold the checksum's place while it is computed.
  values.resize(values.size() + 6, 0);
  const uint32_t checksum = bech32_polymod(values) ^ 1;
  sodium_memzero(values.data(), values.size());

  const bool upper = std::any_of(
      hrp.begin(), hrp.end(), [](char c) { return std::isupper(static_cast<unsigned char>(c)); });
  SecretBytes text(hrp.begin(), hrp.end());
  auto put = [&](uint8_t value) {
    const char c = kBech32Charset[value];
    text.push_back(static_cast<uint8_t>(upper ? std::toupper(c) : c));
  };
  text.reserve(hrp.size() + 1 + data.size() + 6);
  text.push_back('1');
  for (uint8_t value : data)
    put(value);
  // Writes the 30-bit checksum from its top five bits down, with shifts of 25, 20 and so on to 0.
  for (int i = 0; i < 6; ++i)
    put((checksum >> (5 * (5 - i))) & 31);
  return text;
}

// Reads a Bech32 text whose human-readable part is exactly `hrp` (case
// included) and returns its data bytes.
std::optional<Bytes> bech32_decode(std::string_view text, std::string_view hrp) {
  const bool has_lower = std::any_of(
      text.begin(), text.end(), [](char c) { return std::islower(static_cast<unsigned char>(c)); });
  const bool has_upper = std::any_of(
      text.begin(), text.end(), [](char c) { return std::isupper(static_cast<unsigned char>(c)); });
  if (has_lower && has_upper)
    return std::nullopt;
  // The last '1' is the separator, since the data alphabet has no '1'. At least six characters
  // must follow it, or removing the checksum below would wrap the size.
  const size_t separator = text.rfind('1');
  if (separator == std::string_view::npos || text.substr(0, separator) != hrp ||
      text.size() - separator - 1 < 6) {
    return std::nullopt;
  }
  std::vector<uint8_t> data;
  for (char c : text.substr(separator + 1)) {
    const size_t value = kBech32Charset.find(static_cast<char>(std::tolower(c)));
    if (value == std::string_view::npos)
      return std::nullopt;
    data.push_back(static_cast<uint8_t>(value));
  }
  const bool valid = bech32_polymod(bech32_checksum_input(hrp, data)) == 1;
  data.resize(data.size() - 6);
  auto bytes = valid ? convert_bits(data, 5, 8, false) : std::nullopt;
  sodium_memzero(data.data(), data.size());
  if (!bytes)
    return std::nullopt;
  return Bytes(bytes->begin(), bytes->end());
}

// --- Key derivation of the format ------------------------------------------

SecretKey32 derive_key(ByteView ikm, ByteView salt, std::string_view info) {
  const auto okm = crypto::hkdf_sha256(ikm, salt, crypto::bytes_of(info), 32);
  return SecretKey32(std::span<const uint8_t, 32>(okm.data(), 32));
}

// Ties the wrapping key to both public keys. Sealing and opening must put them in the same order,
// the ephemeral share first, or they derive different keys.
std::array<uint8_t, 64> x25519_salt(const crypto::PublicKey& share, const crypto::PublicKey& to) {
  std::array<uint8_t, 64> salt;
  std::copy(share.begin(), share.end(), salt.begin());
  std::copy(to.begin(), to.end(), salt.begin() + 32);
  return salt;
}

crypto::Digest header_mac(ByteView file_key, std::string_view header) {
  const auto key = derive_key(file_key, {}, "header");
  return crypto::hmac_sha256(key.span(), crypto::bytes_of(header));
}

// Bytes 3 to 10 hold the counter in big-endian order and byte 11 marks the last chunk; counter 258
// puts 1 in byte 9 and 2 in byte 10. Because of the mark, a payload cut at a chunk boundary fails
// to open: its new final chunk was sealed with 0 there.
crypto::AeadNonce chunk_nonce(uint64_t counter, bool last) {
  crypto::AeadNonce nonce{};
  for (int i = 0; i < 8; ++i)
    nonce[10 - i] = static_cast<uint8_t>(counter >> (8 * i));
  nonce[11] = last ? 1 : 0;
  return nonce;
}

// --- Header reading --------------------------------------------------------

struct Stanza {
  // These are views into the file, while the body is decoded into its own storage.
  std::vector<std::string_view> args;
  Bytes body;
};

struct Header {
  std::vector<Stanza> stanzas;
  std::string_view mac_input;  // from the start up to and including "---"
  Bytes mac;
  ByteView payload;
};

CoreError header_error() {
  return CoreError::crypto("malformed age header");
}

// Reads one line ending in '\n' from `rest`, advancing it.
std::optional<std::string_view> next_line(std::string_view& rest) {
  const size_t end = rest.find('\n');
  // A line without its '\n' counts as missing, and `rest` stays as it was.
  if (end == std::string_view::npos)
    return std::nullopt;
  const auto line = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  return line;
}

bool is_valid_argument(std::string_view arg) {
  return !arg.empty() &&
         std::all_of(arg.begin(), arg.end(), [](char c) { return c >= 33 && c <= 126; });
}

std::optional<std::vector<std::string_view>> split_arguments(std::string_view line) {
  std::vector<std::string_view> args;
  while (true) {
    const size_t space = line.find(' ');
    // Leading, trailing or doubled spaces produce an empty argument and are refused. A returned
    // list therefore has at least one entry, which decrypt relies on when it reads args[0].
    args.push_back(line.substr(0, space));
    if (!is_valid_argument(args.back()))
      return std::nullopt;
    if (space == std::string_view::npos)
      return args;
    line.remove_prefix(space + 1);
  }
}

// A stanza body: full lines of 64 columns, ended by one shorter (maybe empty) line.
std::optional<Bytes> read_stanza_body(std::string_view& rest) {
  Bytes body;
  while (true) {
    const auto line = next_line(rest);
    if (!line || line->size() > kStanzaColumns)
      return std::nullopt;
    const auto bytes = crypto::base64_decode(*line, false);
    if (!bytes)
      return std::nullopt;
    body.insert(body.end(), bytes->begin(), bytes->end());
    // A body of 48 bytes fills exactly 64 columns, so an empty line must follow to end it.
    if (line->size() < kStanzaColumns)
      return body;
  }
}

CoreResult<Header> read_header(ByteView file) {
  const std::string_view all(reinterpret_cast<const char*>(file.data()), file.size());
  std::string_view rest = all;
  if (next_line(rest) != kVersionLine)
    return fail(header_error());
  Header header;
  while (true) {
    // Taken before next_line moves on, so that the MAC input can be cut at this line's start.
    const size_t line_start = all.size() - rest.size();
    const auto line = next_line(rest);
    if (!line)
      return fail(header_error());
    if (line->starts_with("-> ")) {
      auto args = split_arguments(line->substr(3));
      auto body = read_stanza_body(rest);
      if (!args || !body)
        return fail(header_error());
      header.stanzas.push_back({std::move(*args), std::move(*body)});
    } else if (line->starts_with("--- ")) {
      auto mac = crypto::base64_decode(line->substr(4), false);
      // The fixed size also keeps the later comparison of 32 bytes within bounds.
      if (!mac || mac->size() != 32)
        return fail(header_error());
      // The three dashes are covered by the MAC, but not the space and the MAC text after them.
      header.mac_input = all.substr(0, line_start + 3);
      header.mac = std::move(*mac);
      header.payload = file.subspan(all.size() - rest.size());
      return header;
    } else {
      return fail(header_error());
    }
  }
}

// The file key from an X25519 stanza, or nothing when the stanza is not for
// this identity. A malformed X25519 stanza fails the whole file.
CoreResult<std::optional<SecretBytes>> unwrap_file_key(const Stanza& stanza,
                                                       const SecretKey32& secret,
                                                       const Recipient& recipient) {
  if (stanza.args.size() != 2)
    return fail(header_error());
  const auto share_bytes = crypto::base64_decode(stanza.args[1], false);
  // The body is the file key plus a 16-byte authentication tag.
  if (!share_bytes || share_bytes->size() != 32 || stanza.body.size() != kFileKeySize + 16) {
    return fail(header_error());
  }
  crypto::PublicKey share;
  std::copy(share_bytes->begin(), share_bytes->end(), share.begin());
  const auto shared = crypto::x25519_shared(secret, share);
  if (!shared)
    return fail(CoreError::crypto("invalid X25519 recipient stanza"));
  const auto wrap_key =
      derive_key(shared->span(), x25519_salt(share, recipient.key()), kX25519Label);
  SecretBytes file_key;
  // The zero nonce is sound because encrypt derives a new wrapping key from a fresh ephemeral key
  // for every file. Failure to open is no error here: the stanza may belong to another recipient.
  if (!crypto::aead_open(wrap_key, crypto::AeadNonce{}, stanza.body, file_key)) {
    return std::optional<SecretBytes>();
  }
  return std::optional<SecretBytes>(std::move(file_key));
}

CoreResult<SecretBytes> decrypt_payload(ByteView file_key, ByteView payload, size_t max_plaintext) {
  if (payload.size() < kPayloadNonceSize)
    return fail(CoreError::crypto("truncated age payload"));
  const auto key = derive_key(file_key, payload.first(kPayloadNonceSize), "payload");
  ByteView rest = payload.subspan(kPayloadNonceSize);
  SecretBytes plaintext;
  for (uint64_t counter = 0;; ++counter) {
    // No length is stored, so the last chunk is recognised by what remains: at most 65,552 bytes,
    // a full chunk with its tag. A wrong guess fails to open because the nonce differs.
    const bool last = rest.size() <= kChunkSize + crypto::kAeadTagSize;
    const auto chunk = rest.first(last ? rest.size() : kChunkSize + crypto::kAeadTagSize);
    const size_t before = plaintext.size();
    if (!crypto::aead_open(key, chunk_nonce(counter, last), chunk, plaintext)) {
      return fail(CoreError::crypto("age payload failed to decrypt"));
    }
    // Only an empty message has an empty chunk.
    if (last && plaintext.size() == before && counter != 0) {
      return fail(CoreError::crypto("age payload failed to decrypt"));
    }
    // The limit is tested after a whole chunk, so a limit of 100 still opens up to 65,536 bytes
    // and cuts the result below. Even a limit of 0 has the first chunk authenticated.
    if (last || plaintext.size() >= max_plaintext)
      break;
    rest = rest.subspan(chunk.size());
  }
  if (plaintext.size() > max_plaintext)
    plaintext.resize(max_plaintext);
  return plaintext;
}

}  // namespace

CoreResult<Recipient> Recipient::parse(std::string_view text) {
  // The prefix is compared with its case and mixed case is refused, so an all-uppercase recipient
  // fails too.
  const auto bytes = bech32_decode(text, kRecipientHrp);
  if (!bytes || bytes->size() != 32)
    return fail(CoreError::crypto("malformed age recipient"));
  crypto::PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return Recipient(key);
}

std::string Recipient::text() const {
  return std::string(as_text(bech32_encode(kRecipientHrp, key_)));
}

Identity::Identity(const SecretKey32& secret)
    : secret_(secret), recipient_(crypto::x25519_public_key(secret)) {}

Identity Identity::generate() {
  return Identity(crypto::random_secret32());
}

CoreResult<Identity> Identity::parse(std::string_view text) {
  auto bytes = bech32_decode(text, kIdentityHrp);
  const bool ok = bytes && bytes->size() == 32;
  SecretKey32 secret;
  if (ok)
    std::copy(bytes->begin(), bytes->end(), secret.data());
  // Wipes the decoded bytes before either return, so a text of the wrong length is covered as
  // well.
  if (bytes)
    sodium_memzero(bytes->data(), bytes->size());
  if (!ok)
    return fail(CoreError::crypto("malformed age identity"));
  return Identity(secret);
}

SecretBytes Identity::text() const {
  return bech32_encode(kIdentityHrp, secret_.span());
}

CoreResult<crypto::Bytes> encrypt(const Recipient& recipient, crypto::ByteView plaintext) {
  const auto ephemeral = crypto::random_secret32();
  const auto share = crypto::x25519_public_key(ephemeral);
  const auto shared = crypto::x25519_shared(ephemeral, recipient.key());
  // Fails when the recipient's key is of small order, which would make the shared secret all
  // zeros.
  if (!shared)
    return fail(CoreError::crypto("invalid X25519 recipient"));
  const auto wrap_key =
      derive_key(shared->span(), x25519_salt(share, recipient.key()), kX25519Label);
  SecretArray<kFileKeySize> file_key;
  crypto::random_bytes(file_key.span());
  Bytes wrapped;
  crypto::aead_seal(wrap_key, crypto::AeadNonce{}, file_key.span(), wrapped);

  // Stops right after the dashes because the MAC is computed over exactly this text. The 32
  // wrapped bytes take 43 characters, so their single line is already the short one that ends the
  // body.
  std::string header = std::string(kVersionLine) + "\n-> X25519 " +
                       crypto::base64_encode(share, false) + "\n" +
                       crypto::base64_encode(wrapped, false) + "\n---";
  const auto mac = header_mac(file_key.span(), header);
  header += " " + crypto::base64_encode(mac, false) + "\n";

  Bytes file(header.begin(), header.end());
  std::array<uint8_t, kPayloadNonceSize> nonce;
  crypto::random_bytes(nonce);
  file.insert(file.end(), nonce.begin(), nonce.end());
  const auto payload_key = derive_key(file_key.span(), nonce, "payload");
  file.reserve(file.size() + plaintext.size() +
               (plaintext.size() / kChunkSize + 1) * crypto::kAeadTagSize);
  uint64_t counter = 0;
  // Runs at least once, so an empty message still gets one authenticated chunk.
  do {
    const auto chunk = plaintext.first(std::min(plaintext.size(), kChunkSize));
    plaintext = plaintext.subspan(chunk.size());
    // The view has already moved past this chunk, so its being empty marks the last one: 65,536
    // bytes make one chunk, 65,537 make two. The output is appended to the header and nonce.
    crypto::aead_seal(payload_key, chunk_nonce(counter++, plaintext.empty()), chunk, file);
  } while (!plaintext.empty());
  return file;
}

CoreResult<SecretBytes> decrypt(const Identity& identity, crypto::ByteView file,
                                size_t max_plaintext) {
  auto header = read_header(file);
  if (!header)
    return fail(header.error());
  for (const auto& stanza : header->stanzas) {
    // Stanzas of other types are skipped, since a file may be addressed to several kinds of
    // recipient.
    if (stanza.args[0] != "X25519")
      continue;
    auto file_key = unwrap_file_key(stanza, identity.secret_, identity.recipient());
    if (!file_key)
      return fail(file_key.error());
    // An error above ends the search, while an empty result moves on to the next stanza.
    if (!*file_key)
      continue;
    const auto mac = header_mac(**file_key, header->mac_input);
    // Compares in constant time and before any payload is opened. A mismatch ends decryption
    // without trying later stanzas, because the file key has already been found.
    if (sodium_memcmp(mac.data(), header->mac.data(), mac.size()) != 0) {
      return fail(CoreError::crypto("age header MAC mismatch"));
    }
    return decrypt_payload(**file_key, header->payload, max_plaintext);
  }
  return fail(CoreError::crypto("no identity matched any of the recipients"));
}

}  // namespace tarnwick_core::age
