// Buffers for secret material (database keys and their hex and SQL texts,
// device keys, typed secrets, file keys, decrypted plaintexts). Every byte
// such a buffer ever owned is overwritten with zeros before its memory goes
// back to the allocator, also when a vector grows and moves its contents, so
// no stale copy of a secret is left in freed memory.
#ifndef TARNWICK_CORE_CRYPTO_SECRET_BYTES_H_
#define TARNWICK_CORE_CRYPTO_SECRET_BYTES_H_

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick_core {

// An allocator that wipes every block before releasing it.
template <typename T>
struct ZeroingAllocator {
  using value_type = T;

  ZeroingAllocator() = default;
  template <typename U>
  ZeroingAllocator(const ZeroingAllocator<U>&) {}  // NOLINT: allocator rebinding

  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) {
    sodium_memzero(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }

  template <typename U>
  friend bool operator==(const ZeroingAllocator&, const ZeroingAllocator<U>&) {
    return true;
  }
};

// A growable secret byte buffer. A vector has no inline storage, so unlike a
// std::string no short secret ever escapes the zeroing allocator.
using SecretBytes = std::vector<uint8_t, ZeroingAllocator<uint8_t>>;

// Text that may be a typed secret, as a request carries it. Its heap buffer
// is wiped like SecretBytes'; a short text lives inside the object itself,
// on the stack of whoever holds the request.
using SecretString = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;

inline SecretBytes secret_copy(std::span<const uint8_t> bytes) {
  return SecretBytes(bytes.begin(), bytes.end());
}

inline SecretBytes secret_copy(std::string_view text) {
  return SecretBytes(text.begin(), text.end());
}

inline std::string_view as_text(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A fixed-size secret (a 32-byte key, a 64-byte signing key) that wipes
// itself when destroyed. Copies wipe themselves too.
template <size_t N>
class SecretArray {
 public:
  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(std::span<const uint8_t, N> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { sodium_memzero(bytes_.data(), N); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }
  std::span<const uint8_t, N> span() const { return std::span<const uint8_t, N>(bytes_); }
  std::span<uint8_t, N> span() { return std::span<uint8_t, N>(bytes_); }

  // Constant time, so that comparing keys leaks nothing through timing.
  friend bool operator==(const SecretArray& a, const SecretArray& b) {
    return sodium_memcmp(a.bytes_.data(), b.bytes_.data(), N) == 0;
  }

 private:
  std::array<uint8_t, N> bytes_;
};

using SecretKey32 = SecretArray<32>;

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_CRYPTO_SECRET_BYTES_H_
