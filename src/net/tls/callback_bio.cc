/*
 * Builds OpenSSL BIO types from plain function pointers, then BIOs that carry the caller's
 * pointer. Reads and writes left null are not set on the type.
 */
#include "net/tls/callback_bio.h"

#include <openssl/bio.h>

namespace qel::tls {
namespace {

long FlushOnly(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int Ready(BIO* bio) {
  // OpenSSL refuses reads and writes on a BIO not marked initialised.
  BIO_set_init(bio, 1);
  return 1;
}

}  // namespace

BIO_METHOD* NewCallbackBioMethod(const CallbackBioFunctions& functions) {
  // Each call takes a fresh type index from OpenSSL, whose supply is limited.
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, functions.name);
  if (m == nullptr) return nullptr;
  if (functions.write != nullptr) BIO_meth_set_write(m, functions.write);
  if (functions.read != nullptr) BIO_meth_set_read(m, functions.read);
  BIO_meth_set_ctrl(m, functions.ctrl != nullptr ? functions.ctrl : FlushOnly);
  BIO_meth_set_create(m, Ready);
  return m;
}

BIO* NewCallbackBio(const BIO_METHOD* method, void* data) {
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio != nullptr) BIO_set_data(bio, data);
  return bio;
}

}  // namespace qel::tls
