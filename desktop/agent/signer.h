#pragma once

// Who signed a program file.
//
// A program carries its signature beside it: a detached minisign signature
// (the prehashed Ed25519 form) in the file named like the program with
// ".minisig" added, whose trusted comment is the signer's display name. The
// signature counts only when it verifies with the public key pinned into the
// agent at build time; the build signs the agent's own programs with the
// matching secret key.
//
// Verification reads the whole file, so answers are cached by the file's
// path, size and modification second: an unchanged file is verified once,
// and answers without a name are kept too. Paths are compared exactly, as
// Linux paths are case-sensitive.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "core/policy/minisign.h"

namespace tarnwick_agent {

// The publisher name of the agent's own programs.
inline constexpr char kOwnSigner[] = "Tarnwick SAS";

// The file that holds the signature of `program`.
std::filesystem::path signature_path(const std::filesystem::path& program);

// The public key pinned into this build (TWK_PROGRAM_PUBLIC_KEY).
tarnwick_core::minisign::PublicKey pinned_program_key();

// Earlier answers of signer_display_name. Not thread-safe: its user holds it
// exclusively for each call.
class SignerCache {
 public:
  // Over this many entries the cache is emptied before the next lookup.
  static constexpr size_t kMaxEntries = 5000;

  // Trusts signatures made with the build's pinned key.
  SignerCache() : SignerCache(pinned_program_key()) {}
  // Trusts signatures made with `trusted` instead.
  explicit SignerCache(const tarnwick_core::minisign::PublicKey& trusted) : trusted_(trusted) {}

  size_t size() const { return entries_.size(); }

 private:
  friend std::optional<std::string> signer_display_name(SignerCache& cache,
                                                        const std::filesystem::path& path);
  using Key = std::tuple<std::string, uint64_t, uint64_t>;  // path, size, modified second

  tarnwick_core::minisign::PublicKey trusted_;
  std::map<Key, std::optional<std::string>> entries_;
};

// The display name of the signer of the file at `path` (links followed), or
// nothing: for a file whose size and modification time cannot be read or
// whose time lies before 1970 (not cached), and for a file without a
// signature that verifies, or whose signature names nobody (cached). Logs
// nothing and reports no error.
std::optional<std::string> signer_display_name(SignerCache& cache,
                                               const std::filesystem::path& path);

}  // namespace tarnwick_agent
