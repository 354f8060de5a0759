/*
 * Feeds strings and integers into one OpenSSL digest context and returns the result as hex text.
 * The constructor starts the digest, updates add bytes in call order without separators, and the
 * hex call finishes it, so updates must come before it.
 */
#include "records/datasets/kinds/md5.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace qel::datasets {

struct Md5::State {
  EVP_MD_CTX* ctx = nullptr;
};

Md5::Md5() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_md5(), nullptr) != 1) {
    // The destructor does not run when the constructor throws, so the context is released here;
    // freeing null is harmless.
    EVP_MD_CTX_free(state_->ctx);
    throw std::runtime_error("md5: cannot initialise digest");
  }
}

Md5::~Md5() { EVP_MD_CTX_free(state_->ctx); }

void Md5::Update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

void Md5::UpdateInt32(int32_t v) {
  // Unsigned shifts give the two's complement bytes: -1 feeds ff ff ff ff.
  const auto u = static_cast<uint32_t>(v);
  const unsigned char bytes[4] = {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
                                  static_cast<unsigned char>(u >> 16),
                                  static_cast<unsigned char>(u >> 24)};
  EVP_DigestUpdate(state_->ctx, bytes, sizeof bytes);
}

std::string Md5::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->ctx, digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so byte 0xa7 becomes "a7".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace qel::datasets
