// SPDX-License-Identifier: Apache-2.0
// SHA-256 from libcrypto.
//
// Through its own SHA-256 functions where the library still has them: EVP
// would start libcrypto's provider machinery, which costs a few milliseconds
// and a few hundred page faults at every start and pulls most of the library
// into the static link. OpenSSL 3 marks those functions deprecated in favour of
// EVP; a library built without them gets EVP, told to load no configuration.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/opensslconf.h>
#include <openssl/sha.h>

#ifdef OPENSSL_NO_DEPRECATED_3_0
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#endif

#include "native.h"

static_assert(SHA256_DIGEST_LENGTH == std::tuple_size<grindlewick::native::Sha256Digest>::value,
              "a SHA-256 digest is 32 bytes");

namespace grindlewick::native {

#ifndef OPENSSL_NO_DEPRECATED_3_0

std::optional<Sha256Digest> sha256(std::string_view bytes) {
  SHA256_CTX context;
  Sha256Digest digest{};
  if (SHA256_Init(&context) != 1 || SHA256_Update(&context, bytes.data(), bytes.size()) != 1 ||
      SHA256_Final(digest.data(), &context) != 1) {
    return std::nullopt;
  }
  return digest;
}

#else

std::optional<Sha256Digest> sha256(std::string_view bytes) {
  // The launcher reads no configuration: keep libcrypto from loading
  // openssl.cnf, or whatever OPENSSL_CONF names, with the modules it may list.
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) return std::nullopt;
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        &EVP_MD_CTX_free);
  Sha256Digest digest{};
  unsigned int size = 0;
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1 || size != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

#endif

}  // namespace grindlewick::native
