// SHA-256 from libcrypto's own SHA-256 functions.
//
// Not through EVP: EVP would start libcrypto's provider machinery, which loads
// no configuration only when told not to, costs a few milliseconds and a few
// hundred page faults at every start, and pulls most of the library into the
// static link. The plain functions read no configuration and load no module;
// OpenSSL 3 marks them deprecated in favour of EVP but still ships them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "native.h"

static_assert(SHA256_DIGEST_LENGTH == std::tuple_size<grindlewick::native::Sha256Digest>::value,
              "a SHA-256 digest is 32 bytes");

namespace grindlewick::native {

std::optional<Sha256Digest> sha256(std::string_view bytes) {
  SHA256_CTX context;
  Sha256Digest digest{};
  if (SHA256_Init(&context) != 1 || SHA256_Update(&context, bytes.data(), bytes.size()) != 1 ||
      SHA256_Final(digest.data(), &context) != 1) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace grindlewick::native
