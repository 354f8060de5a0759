// The HTTP-01 challenge listener: answers "/.well-known/acme-challenge/<token>"
// with the token's key authorization while a challenge for it is open.
// Other GET and HEAD requests are redirected to HTTPS on the same host;
// other methods are refused with 400 "Use HTTPS".
//
// The listener runs on the HTTP server's own threads from Start until Stop
// (or destruction). Put and Remove may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"
#include "net/http/server.h"

namespace qel::acme {

inline constexpr std::string_view kChallengePathPrefix = "/.well-known/acme-challenge/";

class ChallengeResponder {
 public:
  // Listens on `address` ("" for every address, IPv6 and IPv4) and `port`
  // (80 for a real CA).
  // Fails with "ACME HTTP-01 challenge: cannot bind port <port>: <cause>".
  static Expected<std::unique_ptr<ChallengeResponder>> Start(const std::string& address,
                                                            uint16_t port);
  ~ChallengeResponder();

  void Put(std::string token, std::string key_authorization);
  void Remove(const std::string& token);
  uint16_t Port() const;
  // Stops listening; waits up to `deadline` for requests in flight.
  Status Stop(std::chrono::nanoseconds deadline);

 private:
  struct Tokens {
    std::mutex mu;
    std::map<std::string, std::string, std::less<>> answers;
  };
  ChallengeResponder() = default;
  std::shared_ptr<Tokens> tokens_ = std::make_shared<Tokens>();
  std::unique_ptr<http::Server> server_;
};

}  // namespace qel::acme
