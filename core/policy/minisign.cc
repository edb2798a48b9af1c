/*
 * Decodes a key line and a signature file, then makes two Ed25519 checks with the one key: the
 * first over the digest of the data, the second over the first signature followed by the trusted
 * comment. verify hashes its data in one piece and passes the digest on to verify_prehashed, which
 * callers that hash piece by piece can use directly. Parsing ends before either check begins, and
 * the comment is handed out only after both signatures hold.
 */
#include "core/policy/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "core/crypto/crypto.h"

namespace tarnwick_core::minisign {

namespace {

// A key line and a legacy signature carry the same two letters; a prehashed signature differs from
// them only in the case of the second, so these comparisons must stay case-sensitive.
constexpr std::string_view kKeyAlgorithm = "Ed";
constexpr std::string_view kPrehashedAlgorithm = "ED";
constexpr std::string_view kLegacyAlgorithm = "Ed";
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr size_t kAlgorithmSize = 2;
constexpr size_t kKeyIdSize = 8;
// 2 + 8 + 32 = 42 decoded bytes for a key line, and 2 + 8 + 64 = 74 for a signature line.
constexpr size_t kKeyLineSize = kAlgorithmSize + kKeyIdSize + 32;
constexpr size_t kSignatureLineSize = kAlgorithmSize + kKeyIdSize + 64;
constexpr size_t kLineCount = 4;

tl::unexpected<std::string> failure(std::string_view message) {
  return tl::unexpected<std::string>(std::string(message));
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos)
    return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The lines of the file without their line ends; trailing blank lines are
// dropped, so a final line feed (or several) is accepted.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    // Blank lines between others are kept, so they count towards the four lines and make the file
    // invalid.
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  while (!lines.empty() && trim(lines.back()).empty())
    lines.pop_back();
  return lines;
}

// The decoded size must match exactly, because the callers copy from fixed offsets without
// checking the length again.
std::optional<crypto::Bytes> decode_sized(std::string_view text, size_t size) {
  auto bytes = crypto::base64_decode(trim(text), true);
  if (!bytes || bytes->size() != size)
    return std::nullopt;
  return bytes;
}

struct SignatureFile {
  std::string algorithm;
  std::array<uint8_t, kKeyIdSize> key_id{};
  crypto::Signature signature{};
  // A view into the text given to parse_signature_file, which must outlive this struct;
  // verify_prehashed copies the comment before it returns it.
  std::string_view trusted_comment;
  crypto::Signature global_signature{};
};

tl::expected<SignatureFile, std::string> parse_signature_file(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != kLineCount || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix))
    return failure(kInvalidEncoding);
  const auto signature_line = decode_sized(lines[1], kSignatureLineSize);
  const auto global_line = decode_sized(lines[3], crypto::Signature{}.size());
  if (!signature_line || !global_line)
    return failure(kInvalidEncoding);
  SignatureFile file;
  // Of the 74 bytes, 0 to 1 are the algorithm, 2 to 9 the key id and 10 to 73 the signature.
  const auto* at = signature_line->data();
  file.algorithm.assign(at, at + kAlgorithmSize);
  std::copy_n(at + kAlgorithmSize, kKeyIdSize, file.key_id.begin());
  std::copy_n(at + kAlgorithmSize + kKeyIdSize, file.signature.size(), file.signature.begin());
  // Kept as written, inner and trailing spaces included, because the global signature covers these
  // exact bytes.
  file.trusted_comment = lines[2].substr(kTrustedPrefix.size());
  std::copy(global_line->begin(), global_line->end(), file.global_signature.begin());
  return file;
}

}  // namespace

tl::expected<PublicKey, std::string> decode_public_key(std::string_view text) {
  const auto bytes = decode_sized(text, kKeyLineSize);
  if (!bytes)
    return failure(kInvalidEncoding);
  if (std::string_view(reinterpret_cast<const char*>(bytes->data()), kAlgorithmSize) !=
      kKeyAlgorithm)
    return failure(kUnexpectedAlgorithm);
  PublicKey key;
  std::copy_n(bytes->begin() + kAlgorithmSize, kKeyIdSize, key.key_id.begin());
  std::copy_n(bytes->begin() + kAlgorithmSize + kKeyIdSize, key.key.size(), key.key.begin());
  return key;
}

Prehash::Prehash() {
  // A null key of length 0 asks for the plain, unkeyed hash. The output length is part of the
  // hash's parameters, so it must be the same here and in digest().
  crypto_generichash_init(&state_, nullptr, 0, Digest{}.size());
}

void Prehash::update(std::span<const uint8_t> data) {
  crypto_generichash_update(&state_, data.data(), data.size());
}

Prehash::Digest Prehash::digest() {
  Digest digest{};
  // Finalizing ends the state, so digest() is called once, after the last update().
  crypto_generichash_final(&state_, digest.data(), digest.size());
  return digest;
}

tl::expected<void, std::string> verify(const PublicKey& key, std::span<const uint8_t> data,
                                       std::string_view signature_file) {
  Prehash prehash;
  prehash.update(data);
  return verify_prehashed(key, prehash.digest(), signature_file).map([](const std::string&) {});
}

tl::expected<std::string, std::string> verify_prehashed(const PublicKey& key,
                                                        const Prehash::Digest& digest,
                                                        std::string_view signature_file) {
  auto file = parse_signature_file(signature_file);
  if (!file)
    return tl::unexpected(std::move(file.error()));
  // Tested before the general mismatch so that the older form gets a message of its own.
  if (file->algorithm == kLegacyAlgorithm)
    return failure(kUnsupportedAlgorithm);
  if (file->algorithm != kPrehashedAlgorithm)
    return failure(kUnexpectedAlgorithm);
  // Compared before any signature, so that a list signed by someone else's key is reported as such
  // and not as a failed verification.
  if (file->key_id != key.key_id)
    return failure(kOtherKey);
  if (!crypto::ed25519_verify(key.key, digest, file->signature))
    return failure(kVerificationFailed);
  // The signed message is the 64 signature bytes and then the comment: a comment of 20 bytes gives
  // 84. This ties the comment to this one signature, so it cannot be exchanged on its own.
  crypto::Bytes global(file->signature.begin(), file->signature.end());
  global.insert(global.end(), file->trusted_comment.begin(), file->trusted_comment.end());
  if (!crypto::ed25519_verify(key.key, global, file->global_signature))
    return failure(kVerificationFailed);
  return std::string(file->trusted_comment);
}

}  // namespace tarnwick_core::minisign
