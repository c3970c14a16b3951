// SPDX-License-Identifier: Apache-2.0
// SHA-256 from the system's CNG library (bcrypt).
#include "windows/api.h"

#include <bcrypt.h>

#include <algorithm>
#include <limits>

#include "native.h"

namespace grindlewick::native {

namespace {

// Hashes a byte string through a temporary object that opens the algorithm provider, creates a
// hash on it, feeds the input and finishes into the digest. A failed step gives an empty optional,
// and the destructor releases whatever was opened.
bool succeeded(NTSTATUS status) { return status >= 0; }

class Sha256 {
 public:
  Sha256() {
    ready_ = succeeded(BCryptOpenAlgorithmProvider(&algorithm_, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
             succeeded(BCryptCreateHash(algorithm_, &hash_, nullptr, 0, nullptr, 0, 0));
  }
  // The hash goes before the provider it was created on; the null checks cover a constructor that
  // failed halfway.
  ~Sha256() {
    if (hash_ != nullptr) BCryptDestroyHash(hash_);
    if (algorithm_ != nullptr) BCryptCloseAlgorithmProvider(algorithm_, 0);
  }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  std::optional<Sha256Digest> digest(std::string_view bytes) {
    if (!ready_) return std::nullopt;
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
    std::size_t left = bytes.size();
    while (left > 0) {
      // The call takes a 32-bit length, so longer input goes in several chunks. Empty input skips
      // the loop and still gets its digest.
      const auto chunk = static_cast<ULONG>(std::min<std::size_t>(left, std::numeric_limits<ULONG>::max()));
      if (!succeeded(BCryptHashData(hash_, data, chunk, 0))) return std::nullopt;
      data += chunk;
      left -= chunk;
    }
    Sha256Digest result{};
    if (!succeeded(BCryptFinishHash(hash_, result.data(), static_cast<ULONG>(result.size()), 0))) {
      return std::nullopt;
    }
    return result;
  }

 private:
  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
  bool ready_ = false;
};

}  // namespace

std::optional<Sha256Digest> sha256(std::string_view bytes) { return Sha256().digest(bytes); }

}  // namespace grindlewick::native
