/*
 * Turns the oldest queued OpenSSL error into ours, reading it before the queue is cleared, with
 * the reason's number where OpenSSL has no text.
 */
#include "net/tls/openssl_errors.h"

#include <openssl/err.h>

#include <string>

namespace qel::tls {

Error OpenSslError(std::string_view prefix) {
  unsigned long err = ERR_get_error();
  ERR_clear_error();
  std::string message(prefix);
  if (err != 0) {
    const char* reason = ERR_reason_error_string(err);
    message += ": ";
    message += reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(err));
  }
  return Error(std::move(message));
}

}  // namespace qel::tls
