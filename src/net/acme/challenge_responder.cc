/*
 * Runs a small HTTP server that answers ACME HTTP-01 lookups from a table of tokens and sends
 * other readable requests to HTTPS. Start binds the port and installs a handler that shares the
 * table with the ChallengeResponder; Put and Remove change the table under its mutex while the
 * server runs. A token has to be Put before the CA is told to look, or the lookup gets a 404. Stop
 * or the destructor ends the server.
 */
#include "net/acme/challenge_responder.h"

#include "foundation/text/format.h"

namespace qel::acme {
namespace {

// The host part of a Host header ("name", "name:port", "[v6]:port").
std::string_view HostOnly(std::string_view authority) {
  // Brackets are handled first because an IPv6 address contains colons itself: "[::1]:80" gives
  // "[::1]", where a cut at the first colon would leave "[". The brackets stay, since a URL needs
  // them too.
  if (!authority.empty() && authority.front() == '[') {
    auto end = authority.find(']');
    return end == std::string_view::npos ? authority : authority.substr(0, end + 1);
  }
  auto colon = authority.find(':');
  return colon == std::string_view::npos ? authority : authority.substr(0, colon);
}

}  // namespace

Expected<std::unique_ptr<ChallengeResponder>> ChallengeResponder::Start(const std::string& address,
                                                                        uint16_t port) {
  // Both inner calls pass a non-empty address, so the recursion is one level deep.
  if (address.empty()) {
    // Every address: IPv6 with IPv4 mapped into it, or IPv4 alone on a host
    // without IPv6. A port taken on both reports the first failure.
    auto both = Start("::", port);
    if (both) return both;
    auto v4 = Start("0.0.0.0", port);
    if (v4) return v4;
    return both;
  }
  std::unique_ptr<ChallengeResponder> responder(new ChallengeResponder());
  http::ServerOptions options;
  options.address = address;
  options.port = port;
  options.http2 = false;
  options.name = "acme-http01";
  options.workers = 2;
  // The handler holds its own reference to the table and does not touch the responder, whose
  // server_ is set only after the server has started.
  auto tokens = responder->tokens_;
  auto server = http::Server::Start(
      std::move(options), [tokens](http::ServerRequest& request, http::ResponseWriter& response) {
        bool readable = request.method == "GET" || request.method == "HEAD";
        std::string_view path = request.Path();
        if (readable && path.starts_with(kChallengePathPrefix)) {
          std::string answer;
          bool found = false;
          {
            // The answer is copied out so that the lock is released before anything is written; a
            // slow client then cannot hold up Put or Remove.
            std::lock_guard lock(tokens->mu);
            // The map's std::less<> allows a lookup by string_view, without building a std::string
            // for each request.
            auto it = tokens->answers.find(path.substr(kChallengePathPrefix.size()));
            if (it != tokens->answers.end()) {
              answer = it->second;
              found = true;
            }
          }
          response.header().Set("Content-Type", "text/plain");
          if (!found) {
            response.WriteHeader(404);
            (void)response.Write("404 page not found\n");
            return;
          }
          response.WriteHeader(200);
          if (request.method == "GET") (void)response.Write(answer);
          return;
        }
        if (!readable) {
          response.header().Set("Content-Type", "text/plain; charset=utf-8");
          response.WriteHeader(400);
          (void)response.Write("Use HTTPS\n");
          return;
        }
        response.header().Set("Location",
                              "https://" + std::string(HostOnly(request.authority)) + request.target);
        response.WriteHeader(302);
      });
  if (!server) {
    return Unexpected(Error(
        text::Sprintf("ACME HTTP-01 challenge: cannot bind port %d: %s", port,
                      server.error().Message()),
        server.error()));
  }
  responder->server_ = std::move(*server);
  return responder;
}

ChallengeResponder::~ChallengeResponder() {
  // After Stop, server_ is null and there is nothing left to do here.
  if (server_) (void)server_->Stop(std::chrono::seconds(5));
}

void ChallengeResponder::Put(std::string token, std::string key_authorization) {
  std::lock_guard lock(tokens_->mu);
  // A second Put for the same token replaces its answer.
  tokens_->answers[std::move(token)] = std::move(key_authorization);
}

void ChallengeResponder::Remove(const std::string& token) {
  std::lock_guard lock(tokens_->mu);
  tokens_->answers.erase(token);
}

uint16_t ChallengeResponder::Port() const { return server_ ? server_->Port() : 0; }

Status ChallengeResponder::Stop(std::chrono::nanoseconds deadline) {
  if (!server_) return Ok();
  auto status = server_->Stop(deadline);
  // The server is released even if stopping reported an error, so a later Stop returns Ok and Port
  // returns 0.
  server_.reset();
  return status;
}

}  // namespace qel::acme
