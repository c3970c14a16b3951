// SHA-256 from libcrypto's EVP interface.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "native.h"

namespace grindlewick::native {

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

}  // namespace grindlewick::native
