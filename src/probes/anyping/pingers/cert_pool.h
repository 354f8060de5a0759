// A set of trusted root certificates, such as the process CA pool that the
// collectors pass to pingers as additional roots. Immutable once built;
// shared between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"

struct x509_store_st;

namespace qel::anyping {

class CertPool {
 public:
  // A pool of every certificate in `pem` (one or more PEM blocks). Fails
  // with "no certificates found in PEM data" or the parser's error.
  static Expected<std::shared_ptr<const CertPool>> FromPEM(std::string_view pem);

  size_t size() const { return der_.size(); }
  // Adds every certificate of the pool to an OpenSSL X509_STORE.
  void AddTo(x509_store_st* store) const;

 private:
  std::vector<std::string> der_;
};

}  // namespace qel::anyping
