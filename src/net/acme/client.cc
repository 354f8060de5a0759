/*
 * Carries out the steps of getting a certificate from an ACME server, each as one or more signed
 * POST requests. Callers go through Register, NewOrder, GetAuthorization, AcceptChallenge,
 * WaitAuthorization, Finalize and Download in that order, passing on the URLs that each answer
 * supplies. Post does the common work: it loads the directory, takes a nonce, signs, sends, and
 * keeps the nonce from the answer for the next request. Register stores the account URL, which
 * changes how later requests identify the key. The two waiting steps poll through Post, with Pause
 * between looks, under a time limit of their own.
 */
#include "net/acme/client.h"

#include <charconv>

#include "foundation/json/json.h"
#include "foundation/runtime/clock.h"
#include "foundation/text/format.h"

namespace qel::acme {
namespace {

// These come on top of the first try, so one Post sends its request at most 6 times.
constexpr int kBadNonceRetries = 5;
constexpr size_t kMaxAnswerBytes = 1 << 20;
constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";

// Cancels a poll's own limit when the poll ends.
struct CancelOnExit {
  runtime::CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

bool Success(int status) { return status >= 200 && status < 300; }

// The problem document of a refusal, or one made from the status line when
// the body is not one.
Problem ProblemOf(const http::Response& answer) {
  Problem problem;
  if (!json::Unmarshal(answer.body, problem) || (problem.type.empty() && problem.detail.empty())) {
    // Starts afresh, so that nothing from a partly parsed body is mixed with the status line.
    problem = Problem{};
    problem.detail = answer.status;
  }
  if (problem.status == 0) problem.status = answer.status_code;
  return problem;
}

}  // namespace

ProblemError::ProblemError(std::string step, Problem problem, int http_status)
    : step_(std::move(step)), problem_(std::move(problem)), http_status_(http_status) {}

std::string ProblemError::Message() const {
  // With only a type, the type stands in for the detail and is not repeated in parentheses.
  std::string detail = problem_.detail.empty() ? problem_.type : problem_.detail;
  if (!problem_.type.empty() && !problem_.detail.empty()) detail += " (" + problem_.type + ")";
  return "acme: " + step_ + ": " + detail;
}

Expected<std::unique_ptr<Client>> Client::New(ClientOptions options, EcKey account_key) {
  auto http = http::Client::New(options.http);
  if (!http) return Unexpected(Error::Wrap("acme: http client", http.error()));
  return std::unique_ptr<Client>(
      new Client(std::move(options), std::move(account_key), std::move(*http)));
}

Client::Client(ClientOptions options, EcKey key, std::unique_ptr<http::Client> http)
    : options_(std::move(options)), key_(std::move(key)), http_(std::move(http)) {}

Client::~Client() = default;

std::string Client::KeyAuthorization(std::string_view token) const {
  return std::string(token) + "." + key_.Thumbprint();
}

Status Client::LoadDirectory(const runtime::Context& ctx) {
  // The directory is stored only after it has parsed and passed the check below, so a failed
  // attempt leaves it unset and the next call fetches it again.
  if (directory_) return Ok();
  http::Request request;
  request.url = options_.directory_url;
  request.timeout = options_.request_timeout;
  request.max_body_bytes = kMaxAnswerBytes;
  auto answer = http_->Do(ctx, std::move(request));
  if (!answer) return Unexpected(Error::Wrap("acme: directory", answer.error()));
  if (answer->status_code != 200) {
    return Unexpected(Error(std::make_shared<ProblemError>("directory", ProblemOf(*answer),
                                                           answer->status_code)));
  }
  Directory directory;
  if (auto st = json::Unmarshal(answer->body, directory); !st) {
    return Unexpected(Error::Wrap("acme: directory", st.error()));
  }
  // Nonce, Register and NewOrder use these URLs without checking them again.
  if (directory.new_nonce.empty() || directory.new_account.empty() ||
      directory.new_order.empty()) {
    return Unexpected(Error("acme: directory: missing newNonce, newAccount or newOrder"));
  }
  directory_ = std::move(directory);
  return Ok();
}

Expected<std::string> Client::Nonce(const runtime::Context& ctx) {
  // Taking the stored nonce also clears it, because the server accepts a nonce only once. A
  // request that then fails in transit leaves none behind, and the next call fetches a new one.
  if (!nonce_.empty()) return std::exchange(nonce_, std::string());
  http::Request request;
  request.method = "HEAD";
  // The directory must be loaded by now; Post sees to that before it calls here.
  request.url = directory_->new_nonce;
  request.timeout = options_.request_timeout;
  auto answer = http_->Do(ctx, std::move(request));
  if (!answer) return Unexpected(Error::Wrap("acme: new nonce", answer.error()));
  std::string nonce = answer->header.Get("Replay-Nonce");
  if (nonce.empty()) {
    return Unexpected(Error(text::Sprintf("acme: new nonce: no Replay-Nonce (%s)", answer->status)));
  }
  return nonce;
}

Expected<http::Response> Client::Post(const runtime::Context& ctx, std::string_view step,
                                      const std::string& url, std::optional<std::string> payload) {
  if (auto st = LoadDirectory(ctx); !st) return Unexpected(st.error());
  // Each pass builds and signs the request anew, because the nonce is part of the signed header.
  for (int attempt = 0;; ++attempt) {
    auto nonce = Nonce(ctx);
    if (!nonce) return Unexpected(nonce.error());
    // The new-account request names the key itself; every other one the
    // account it belongs to.
    std::string key_part = account_url_.empty() ? R"("jwk":)" + key_.Jwk()
                                                : R"("kid":)" + *json::Marshal(account_url_);
    // Marshal adds the quotes and escapes around each string. The URL is signed along with the
    // nonce, so the signature holds for this address only.
    std::string protected_header = R"({"alg":"ES256",)" + key_part + R"(,"nonce":)" +
                                   *json::Marshal(*nonce) + R"(,"url":)" + *json::Marshal(url) +
                                   "}";
    // POST-as-GET leaves the part after the dot empty, while the payload "{}" encodes to "e30";
    // the server treats the two differently.
    std::string signing_input =
        Base64Url(protected_header) + "." + (payload ? Base64Url(*payload) : std::string());
    auto signature = key_.Sign(signing_input);
    if (!signature) return Unexpected(signature.error());
    // The base64url alphabet has no dot, so the first one is the separator added above.
    auto dot = signing_input.find('.');
    std::string body = R"({"protected":")" + signing_input.substr(0, dot) + R"(","payload":")" +
                       signing_input.substr(dot + 1) + R"(","signature":")" +
                       Base64Url(*signature) + R"("})";
    http::Request request;
    request.method = "POST";
    request.url = url;
    request.header.Set("Content-Type", "application/jose+json");
    request.body = std::move(body);
    request.timeout = options_.request_timeout;
    request.max_body_bytes = kMaxAnswerBytes;
    auto answer = http_->Do(ctx, std::move(request));
    if (!answer) return Unexpected(Error::Wrap("acme: " + std::string(step), answer.error()));
    // Stored before the status is looked at, since refusals carry a nonce too and the badNonce
    // retry depends on it. If the header is absent this becomes empty, and Nonce asks for a new
    // one.
    nonce_ = answer->header.Get("Replay-Nonce");
    if (Success(answer->status_code)) return answer;
    Problem problem = ProblemOf(*answer);
    if (problem.type == kBadNonce && attempt < kBadNonceRetries) continue;
    return Unexpected(
        Error(std::make_shared<ProblemError>(std::string(step), problem, answer->status_code)));
  }
}

Status Client::Register(const runtime::Context& ctx, std::string_view email) {
  // A known account URL marks the client as registered; a second call sends nothing and ignores
  // its email.
  if (!account_url_.empty()) return Ok();
  // Post would load the directory as well, but its argument below already reads directory_.
  if (auto st = LoadDirectory(ctx); !st) return st;
  NewAccountRequest request;
  if (!email.empty()) request.contact.push_back("mailto:" + std::string(email));
  auto answer = Post(ctx, "new account", directory_->new_account, *json::Marshal(request));
  if (!answer) return Unexpected(answer.error());
  // From here on Post signs with "kid" and this URL instead of the full public key.
  account_url_ = answer->header.Get("Location");
  if (account_url_.empty()) return Unexpected(Error("acme: new account: no account URL"));
  return Ok();
}

Expected<Order> Client::NewOrder(const runtime::Context& ctx, std::string_view domain) {
  NewOrderRequest request;
  request.identifiers.push_back(Identifier{"dns", std::string(domain)});
  // Reads directory_ before Post can load it, which is why Register has to come first.
  auto answer = Post(ctx, "new order", directory_->new_order, *json::Marshal(request));
  if (!answer) return Unexpected(answer.error());
  Order order;
  if (auto st = json::Unmarshal(answer->body, order); !st) {
    return Unexpected(Error::Wrap("acme: new order", st.error()));
  }
  // The order's own address comes in the header, not in the body; Finalize needs it for polling.
  order.url = answer->header.Get("Location");
  // An order can be refused inside a successful answer. The HTTP status of 0 in the error shows
  // that the refusal came from the order's state.
  if (order.status == "invalid") {
    return Unexpected(Error(std::make_shared<ProblemError>(
        "new order", order.error.value_or(Problem{"", "order is invalid", 0}), 0)));
  }
  return order;
}

Expected<Order> Client::GetOrder(const runtime::Context& ctx, const std::string& url) {
  auto answer = Post(ctx, "order", url, std::nullopt);
  if (!answer) return Unexpected(answer.error());
  Order order;
  if (auto st = json::Unmarshal(answer->body, order); !st) {
    return Unexpected(Error::Wrap("acme: order", st.error()));
  }
  order.url = url;
  return order;
}

Expected<Authorization> Client::GetAuthorization(const runtime::Context& ctx,
                                                 const std::string& url) {
  auto answer = Post(ctx, "authorization", url, std::nullopt);
  if (!answer) return Unexpected(answer.error());
  Authorization authorization;
  if (auto st = json::Unmarshal(answer->body, authorization); !st) {
    return Unexpected(Error::Wrap("acme: authorization", st.error()));
  }
  return authorization;
}

Status Client::AcceptChallenge(const runtime::Context& ctx, const std::string& url) {
  // The empty JSON object is what asks for the check; a POST-as-GET to the same URL would only
  // read the challenge.
  auto answer = Post(ctx, "challenge", url, "{}");
  if (!answer) return Unexpected(answer.error());
  return Ok();
}

Status Client::Pause(const runtime::Context& ctx, const http::Response& answer) {
  auto wait = options_.poll_interval;
  std::string retry_after = answer.header.Get("Retry-After");
  int seconds = 0;
  // Only whole seconds from 1 to 59 are taken: "5" waits 5 seconds, while "0", "120", an HTTP date
  // or a missing header keep the configured interval.
  if (auto [p, ec] = std::from_chars(retry_after.data(), retry_after.data() + retry_after.size(),
                                     seconds);
      ec == std::errc() && seconds > 0 && seconds < 60) {
    wait = std::chrono::seconds(seconds);
  }
  return runtime::RealClock().Sleep(ctx, wait);
}

Status Client::WaitAuthorization(const runtime::Context& ctx, const std::string& url) {
  // The limit spans the whole loop, requests and pauses together, and still ends early if the
  // caller's context does.
  auto [poll_ctx, cancel] = runtime::WithTimeout(ctx, options_.poll_timeout, runtime::RealClock());
  CancelOnExit release{cancel};
  for (;;) {
    // Calls Post rather than GetAuthorization because Pause needs the answer's headers.
    auto answer = Post(poll_ctx, "authorization", url, std::nullopt);
    if (!answer) return Unexpected(answer.error());
    Authorization authorization;
    if (auto st = json::Unmarshal(answer->body, authorization); !st) {
      return Unexpected(Error::Wrap("acme: authorization", st.error()));
    }
    if (authorization.status == "valid") return Ok();
    if (authorization.status != "pending") {
      Problem problem{"", "authorization is " + authorization.status, 0};
      for (const auto& challenge : authorization.challenges) {
        // If several challenges carry an error, the last one is reported; with none, the general
        // text above stays.
        if (challenge.error) problem = *challenge.error;
      }
      return Unexpected(Error(std::make_shared<ProblemError>(
          text::Sprintf("authorization for %q failed", authorization.identifier.value), problem,
          0)));
    }
    if (auto st = Pause(poll_ctx, *answer); !st) {
      return Unexpected(Error::Wrap("acme: waiting for authorization", st.error()));
    }
  }
}

Expected<Order> Client::Finalize(const runtime::Context& ctx, const Order& order,
                                 std::string_view csr_der) {
  FinalizeRequest request{Base64Url(csr_der)};
  auto answer = Post(ctx, "finalize", order.finalize, *json::Marshal(request));
  if (!answer) return Unexpected(answer.error());
  // The polling limit starts only now, so the time spent on the finalize request does not count
  // against it.
  auto [poll_ctx, cancel] = runtime::WithTimeout(ctx, options_.poll_timeout, runtime::RealClock());
  CancelOnExit release{cancel};
  for (;;) {
    Order current;
    if (auto st = json::Unmarshal(answer->body, current); !st) {
      return Unexpected(Error::Wrap("acme: finalize", st.error()));
    }
    // Restores the address, which the body does not give, so that the returned order can still be
    // looked up.
    current.url = order.url;
    // A "valid" order without a certificate URL is polled again, because Download would have
    // nothing to fetch.
    if (current.status == "valid" && !current.certificate.empty()) return current;
    if (current.status == "invalid") {
      return Unexpected(Error(std::make_shared<ProblemError>(
          "finalize", current.error.value_or(Problem{"", "order is invalid", 0}), 0)));
    }
    if (auto st = Pause(poll_ctx, *answer); !st) {
      return Unexpected(Error::Wrap("acme: waiting for certificate", st.error()));
    }
    // The new answer replaces the old one, so the next pass reads both its order state and its
    // Retry-After.
    answer = Post(poll_ctx, "order", order.url, std::nullopt);
    if (!answer) return Unexpected(answer.error());
  }
}

Expected<std::string> Client::Download(const runtime::Context& ctx, const std::string& url) {
  auto answer = Post(ctx, "certificate", url, std::nullopt);
  if (!answer) return Unexpected(answer.error());
  // Looks only for the PEM marker, which catches an error page sent with a success status; the
  // certificates themselves are not parsed here.
  if (answer->body.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return Unexpected(Error("acme: certificate: answer holds no PEM certificate"));
  }
  return std::move(answer->body);
}

}  // namespace qel::acme
