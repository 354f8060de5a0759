// The HTTP client on libcurl.
//
// Each request gets an easy handle and a private multi handle, driven on the
// calling thread with curl_multi_poll; the context's done-callback wakes the
// poll, so cancellation and deadlines end a request at once rather than at
// libcurl's next progress tick. Connections, TLS sessions and DNS answers
// live in a share handle that every request of the client uses, so requests
// reuse each other's connections. Closing idle connections swaps in a fresh
// share: the old one is cleaned up (closing its connections) when the last
// request still using it ends.
//
// This costs nothing measurable against one multi handle run by a loop task
// for the client (see the benchmark), keeps streaming sinks and sources on
// the caller's thread (so a slow sink is plain back-pressure), and needs no
// thread of the client's own.
#include "net/http/client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cerrno>
#include <mutex>

#include "foundation/text/format.h"
#include "foundation/url/url_parse.h"
#include "net/http/status_text.h"
#include "net/tls/chain_check.h"
#include "net/tls/context.h"
#include "net/tls/system_roots.h"

namespace qel::http {

const Error kErrNoClientCertificate("no client certificate available");
const Error kErrNotHttp2("server did not negotiate HTTP/2");
const Error kErrBodyTooLarge("http: response body too large");
const Error kErrConnectionReset("connection reset by peer");
const Error kErrUnexpectedEOF("unexpected EOF");

namespace {

// Marks a failure that came while the body was read; reads as its cause.
class BodyReadImpl final : public ErrorImpl {
 public:
  explicit BodyReadImpl(Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  const Error* Cause() const override { return &cause_; }
  std::string TypeName() const override { return cause_.TypeName(); }
  const Error& Read() const { return cause_; }

 private:
  Error cause_;
};

}  // namespace

Error MarkBodyRead(Error cause) { return Error(std::make_shared<const BodyReadImpl>(std::move(cause))); }

std::optional<Error> BodyReadError(const Error& err) {
  if (const auto* read = As<BodyReadImpl>(err)) return read->Read();
  return std::nullopt;
}

namespace curl_glue {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A connection pool: a curl share handle with its locks.
class Pool {
 public:
  explicit Pool(bool cookies = false) {
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Pool::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Pool::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (cookies) curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }
  // Every easy handle using the share is gone by now (each holds the pool).
  ~Pool() { curl_share_cleanup(share_); }
  CURLSH* Handle() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks_[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data data) {
    return static_cast<size_t>(data) < kLocks ? static_cast<size_t>(data) : 0;
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
};

// The state of one request, reached from libcurl's callbacks.
struct Call {
  Request* request = nullptr;
  Response* response = nullptr;
  std::optional<Error> callback_error;  // from the sink or the body source
  bool refused_version = false;
  size_t body_offset = 0;  // into request->body when read through the read callback
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point headers_out;  // the request's header handed to the socket
  std::chrono::steady_clock::time_point last_out;  // last byte of the request handed to the socket
  std::chrono::steady_clock::time_point first_in;  // first byte of the response
  std::chrono::steady_clock::time_point done;      // the transfer ended
  bool saw_response = false;
  // The headers of the final response are in: what fails now fails the body.
  bool headers_done = false;
  bool interim = false;      // the response being read is a 1xx
  size_t body_bytes = 0;     // of the final response, sink or not
  bool follows_redirects = false;
  CURL* easy = nullptr;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* call = static_cast<Call*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim 1xx): start afresh.
    call->response->header.Clear();
    call->headers_done = false;
    size_t space = line.find(' ');
    call->interim = space != std::string_view::npos && line.substr(space + 1).starts_with('1');
    return size * n;
  }
  if (line.empty()) {
    if (call->interim) return size * n;
    if (call->request->on_response_head) {
      long code = 0;
      curl_easy_getinfo(call->easy, CURLINFO_RESPONSE_CODE, &code);
      // A redirect that libcurl follows is not the final response.
      bool followed = call->follows_redirects && code >= 300 && code < 400 &&
                      call->response->header.Has("Location");
      if (!followed) {
        if (auto st =
                call->request->on_response_head(static_cast<int>(code), call->response->header);
            !st) {
          call->callback_error = st.error();
          return 0;  // stops the transfer
        }
      }
    }
    call->headers_done = true;
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  call->response->header.Add(name, value);
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* call = static_cast<Call*>(user);
  std::string_view chunk(data, size * n);
  call->body_bytes += chunk.size();
  if (call->request->max_body_bytes > 0 && call->body_bytes > call->request->max_body_bytes) {
    call->callback_error = kErrBodyTooLarge;
    return CURL_WRITEFUNC_ERROR;
  }
  if (call->request->body_sink) {
    if (auto st = call->request->body_sink(chunk); !st) {
      call->callback_error = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
    return chunk.size();
  }
  call->response->body.append(chunk);
  return chunk.size();
}

size_t OnRead(char* data, size_t size, size_t n, void* user) {
  auto* call = static_cast<Call*>(user);
  std::span<char> out(data, size * n);
  if (call->request->body_source) {
    auto got = call->request->body_source(out);
    if (!got) {
      call->callback_error = got.error();
      return CURL_READFUNC_ABORT;
    }
    return std::min(*got, out.size());
  }
  const std::string& body = call->request->body;
  size_t k = std::min(out.size(), body.size() - call->body_offset);
  std::copy_n(body.data() + call->body_offset, k, out.data());
  call->body_offset += k;
  return k;
}

int OnDebug(CURL*, curl_infotype type, char*, size_t, void* user) {
  auto* call = static_cast<Call*>(user);
  // The request's last byte and the response's first, on the same clock as
  // call.start: libcurl's own times count from a moment later, so mixing the
  // two could put the request after the response on a busy machine.
  const bool answered = call->first_in.time_since_epoch().count() != 0;
  if ((type == CURLINFO_HEADER_OUT || type == CURLINFO_DATA_OUT) && !answered) {
    call->last_out = std::chrono::steady_clock::now();
    if (type == CURLINFO_HEADER_OUT) call->headers_out = call->last_out;
  } else if ((type == CURLINFO_HEADER_IN || type == CURLINFO_DATA_IN) && !answered) {
    call->first_in = std::chrono::steady_clock::now();
  }
  return 0;
}

// Refuses a connection whose TLS handshake did not choose h2, before the
// request goes out on it.
int CheckHttp2(void* user, char*, char*, int, int) {
  auto* call = static_cast<Call*>(user);
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(call->easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr ||
      tls::NegotiatedProtocol(static_cast<SSL*>(info->internals)) != "h2") {
    call->refused_version = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

struct CancelState {
  std::mutex mu;
  CURLM* multi = nullptr;
};

std::chrono::microseconds InfoTime(CURL* easy, CURLINFO info) {
  curl_off_t v = 0;
  curl_easy_getinfo(easy, info, &v);
  return std::chrono::microseconds(v);
}

// The roots of a client that trusts the system's: one store for all its
// connections, parsed once, rather than the system bundle that libcurl
// would otherwise read and parse again for every new connection (which cost
// more CPU than the handshake itself).
class RootStore {
 public:
  // `extra` joins the system's roots in a store of this client's own,
  // built when first asked for (the client asks when made); without it the
  // process's shared store serves.
  explicit RootStore(std::optional<tls::CaPool> extra) : extra_(std::move(extra)) {}
  ~RootStore() {
    if (own_ != nullptr) X509_STORE_free(own_);
  }
  RootStore(const RootStore&) = delete;
  RootStore& operator=(const RootStore&) = delete;

  // The store; null when it could not be made. Any thread.
  X509_STORE* Get() const {
    if (!extra_) return tls::SystemRoots();
    std::call_once(once_, [this] {
      X509_STORE* s = X509_STORE_new();
      if (s == nullptr) return;
      tls::AddSystemRoots(s);
      // A root already among the system's is no failure.
      for (X509* cert : extra_->Certificates()) (void)X509_STORE_add_cert(s, cert);
      ERR_clear_error();
      own_ = s;
    });
    return own_;
  }

 private:
  std::optional<tls::CaPool> extra_;
  mutable std::once_flag once_;
  mutable X509_STORE* own_ = nullptr;
};

// What the TLS set-up of each new connection needs.
struct SslContextData {
  tls::ClientSettings tls_settings;
  // The caller's additional check of the server's chain, or null.
  const std::function<Status(const std::vector<std::string>&)>* peer_check = nullptr;
  // The trusted roots with the system's, set on each new context instead of
  // a bundle libcurl reads; null when the caller's roots replace the
  // system's (libcurl then loads those alone).
  const RootStore* roots = nullptr;
};

// Why the caller's peer check refused the last handshake on this thread.
thread_local std::optional<Error> peer_check_failure;

std::optional<Error> TakePeerCheckFailure() {
  std::optional<Error> out = std::move(peer_check_failure);
  peer_check_failure.reset();
  return out;
}

// The whole-chain verification of a connection with a peer check: the check
// on the certificates as presented, then OpenSSL's own verification.
int VerifyWithPeerCheck(X509_STORE_CTX* ctx, void* arg) {
  const auto& check = *static_cast<const std::function<Status(const std::vector<std::string>&)>*>(arg);
  std::vector<std::string> raw;
  STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(ctx);
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  auto add = [&](X509* cert) {
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    if (len <= 0) return;
    raw.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
  };
  if (leaf != nullptr) add(leaf);
  for (int i = 0; presented != nullptr && i < sk_X509_num(presented); ++i) {
    X509* cert = sk_X509_value(presented, i);
    if (cert != leaf) add(cert);
  }
  if (auto st = check(raw); !st) {
    peer_check_failure = st.error();
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return X509_verify_cert(ctx);
}

}  // namespace curl_glue

using namespace curl_glue;

struct Client::Impl {
  ClientOptions options;
  std::string roots_pem;  // options.roots as PEM, when they replace the system's
  SslContextData ssl_data;
  tls::ClientSettings& tls_settings = ssl_data.tls_settings;
  std::optional<RootStore> root_store;  // when the system's roots are trusted
  std::mutex mu;
  std::shared_ptr<Pool> pool;  // guarded by mu

  std::shared_ptr<Pool> CurrentPool() {
    std::lock_guard lock(mu);
    return pool;
  }
};

namespace {

// The host of the URL the handle is connecting for now (after redirects).
std::string CurrentHost(CURL* easy) {
  char* url = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
  std::string host;
  if (url == nullptr) return host;
  CURLU* u = curl_url();
  char* h = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
    host = h;
    curl_free(h);
  }
  curl_url_cleanup(u);
  // An IPv6 literal comes bracketed.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

CURLcode OnSslContext(CURL* easy, void* ssl_ctx, void* user) {
  const auto& data = *static_cast<const SslContextData*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  tls::ClientSettings settings = data.tls_settings;
  if (settings.additional_roots) settings.host = CurrentHost(easy);
  if (data.roots != nullptr) {
    X509_STORE* store = data.roots->Get();
    if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(ctx, store);
    if (settings.extra_roots) {
      // They are in the store already (which may be shared: never add to
      // it); each is an anchor, as ConfigureClientContext makes them.
      X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
      settings.extra_roots.reset();
    }
  }
  if (!tls::ConfigureClientContext(ctx, settings)) {
    return CURLE_SSL_CERTPROBLEM;
  }
  if (data.peer_check != nullptr) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), VerifyWithPeerCheck,
                                     const_cast<void*>(static_cast<const void*>(data.peer_check)));
  }
  return CURLE_OK;
}

}  // namespace

std::string MethodOp(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

Expected<std::unique_ptr<Client>> Client::New(ClientOptions options) {
  GlobalInit();
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (impl->options.roots && !impl->options.use_system_roots) {
    // libcurl loads these instead of the system's bundle...
    impl->roots_pem = impl->options.roots->Pem();
  }
  // ...and our context set-up adds them (again: harmless) as anchors, so a
  // pool holding an intermediate trusts what that intermediate issued.
  impl->tls_settings.extra_roots = impl->options.roots;
  impl->tls_settings.client_certificate = impl->options.client_certificate;
  if (impl->options.additional_roots && impl->options.verify_peer) {
    impl->tls_settings.additional_roots = impl->options.additional_roots;
  }
  if (impl->options.verify_peer_certificates && impl->options.verify_peer) {
    if (impl->tls_settings.additional_roots) {
      return Unexpected("http: a peer check and additional roots cannot be combined");
    }
    impl->ssl_data.peer_check = &impl->options.verify_peer_certificates;
  }
  if (impl->options.use_system_roots && impl->options.verify_peer) {
    impl->root_store.emplace(impl->options.roots);
    impl->ssl_data.roots = &*impl->root_store;
    // Loaded now rather than inside the first handshake. A store that
    // cannot be made fails that handshake, as before.
    (void)impl->root_store->Get();
  }
  impl->pool = std::make_shared<Pool>(impl->options.cookie_jar);
  if (impl->pool->Handle() == nullptr) return Unexpected("http: libcurl could not start");
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

void Client::CloseIdleConnections() {
  auto fresh = std::make_shared<Pool>(impl_->options.cookie_jar);
  std::lock_guard lock(impl_->mu);
  impl_->pool.swap(fresh);
  // `fresh` now holds the old pool; it is cleaned up here, or by the last
  // request still using it.
}

// Bounds the unsent bytes of each new TCP socket (a failure leaves the
// system's setting: the request still works).
static int SetNotSentLowWater(void* data, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  int value = static_cast<int>(*static_cast<const size_t*>(data));
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof value);
  return CURL_SOCKOPT_OK;
}

Expected<Response> Client::Do(const runtime::Context& ctx, Request request) {
  const ClientOptions& o = impl_->options;
  auto fail = [&](const Error& cause) {
    return Unexpected(
        text::Errorf("%s %q: %w", MethodOp(request.method), url::RedactURL(request.url), cause));
  };
  if (auto err = ctx.Err()) return fail(*err);
  if (o.version == VersionPolicy::kHttp2Only && !request.url.starts_with("https://")) {
    return fail(Error("HTTP/2 only is offered over TLS (https) alone"));
  }

  std::shared_ptr<Pool> pool = impl_->CurrentPool();
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return fail(Error("libcurl could not start a request"));
  Response response;
  Call call{&request, &response};
  call.easy = easy;
  call.follows_redirects = o.follow_redirects;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;

  curl_easy_setopt(easy, CURLOPT_SHARE, pool->Handle());
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_timeout.count()));
  // Allocated for the request's life; bulk clients ask for more.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE,
                   static_cast<long>(o.read_buffer_size > 0 ? o.read_buffer_size
                                                            : kDefaultReadBufferSize));
  if (o.write_buffer_size > 0) {
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(o.write_buffer_size));
  }
  // An empty file name turns the cookie engine on without reading a file.
  if (o.cookie_jar) curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &call);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &call);
  curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, OnDebug);
  curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &call);
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
  if (!o.interface_name.empty()) {
    std::string iface = "if!" + o.interface_name;
    curl_easy_setopt(easy, CURLOPT_INTERFACE, iface.c_str());  // libcurl copies strings
  }
  if (!o.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, o.user_agent.c_str());
  if (o.not_sent_low_water > 0) {
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, SetNotSentLowWater);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, const_cast<size_t*>(&o.not_sent_low_water));
  }
  curl_slist* resolved = nullptr;
  for (const auto& entry : request.resolved) resolved = curl_slist_append(resolved, entry.c_str());
  if (resolved != nullptr) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolved);

  // Protocol policy.
  switch (o.version) {
    case VersionPolicy::kAny:
      curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
      break;
    case VersionPolicy::kHttp11Only:
      curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      break;
    case VersionPolicy::kHttp2Only:
      curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
      curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, CheckHttp2);
      curl_easy_setopt(easy, CURLOPT_PREREQDATA, &call);
      break;
  }

  // TLS.
  curl_easy_setopt(easy, CURLOPT_SSLVERSION,
                   o.min_tls13 ? CURL_SSLVERSION_TLSv1_3 : CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, o.verify_peer ? 1L : 0L);
  // With additional roots, the host name is part of our own check.
  bool curl_checks_host =
      o.verify_host && o.verify_peer && !impl_->tls_settings.additional_roots.has_value();
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, curl_checks_host ? 2L : 0L);
  if (!impl_->roots_pem.empty()) {
    curl_blob blob{impl_->roots_pem.data(), impl_->roots_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  } else if (impl_->ssl_data.roots != nullptr || !o.verify_peer) {
    // The context callback sets the parsed store, or nothing is verified:
    // libcurl reads no bundle (it would parse the whole system bundle for
    // every new connection, even one that verifies nothing).
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  if (impl_->ssl_data.roots != nullptr || impl_->tls_settings.extra_roots ||
      impl_->tls_settings.client_certificate || impl_->tls_settings.additional_roots ||
      impl_->ssl_data.peer_check != nullptr) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &impl_->ssl_data);
  }
  if (impl_->tls_settings.client_certificate) {
    // A resumed TLS session would carry the certificate of an earlier
    // handshake; every new connection presents the current one.
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }

  // Method and body.
  bool has_body = request.body_source || !request.body.empty();
  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && !has_body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    if (has_body || request.method == "POST" || request.method == "PUT") {
      curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(easy, CURLOPT_READDATA, &call);
      std::optional<size_t> length = request.body_source ? request.body_length
                                                         : std::optional(request.body.size());
      if (length) {
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*length));
      }
      // Send the body at once rather than waiting for "100 Continue".
      headers = curl_slist_append(headers, "Expect:");
    }
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // Like Go's client, send no Accept unless the caller asks for one (libcurl
  // would add "*/*").
  if (!request.header.Has("Accept")) headers = curl_slist_append(headers, "Accept:");
  for (const auto& [name, value] : request.header.Fields()) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  if (headers != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  // Drive the transfer; the context's end wakes the poll.
  CURLM* multi = curl_multi_init();
  curl_multi_add_handle(multi, easy);
  auto cancel = std::make_shared<CancelState>();
  cancel->multi = multi;
  runtime::CallbackRegistration registration = ctx.OnDone([cancel] {
    std::lock_guard lock(cancel->mu);
    if (cancel->multi != nullptr) curl_multi_wakeup(cancel->multi);
  });
  call.start = std::chrono::steady_clock::now();
  // The request's own limit is kept here rather than by libcurl, whose
  // timeout leaves an HTTP/2 stream open on a connection it keeps.
  const bool has_limit = request.timeout.count() > 0;
  const auto limit_at = call.start + request.timeout;
  int running = 1;
  CURLcode result = CURLE_OK;
  bool ended_by_context = false;
  bool ended_by_limit = false;
  while (true) {
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      call.done = std::chrono::steady_clock::now();
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    if (ctx.IsDone()) {
      ended_by_context = true;
      break;
    }
    int wait_ms = 1000;
    if (has_limit) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(limit_at -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ended_by_limit = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long>(wait_ms, left.count()));
    }
    curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  }
  {
    std::lock_guard lock(cancel->mu);
    cancel->multi = nullptr;
  }
  registration.Remove();
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  bool missing_cert = tls::TakeMissingClientCertificate();
  std::string verify_failure = tls::TakeVerifyFailure();
  std::optional<Error> peer_refused = TakePeerCheckFailure();

  if (result == CURLE_OK && !ended_by_context && !ended_by_limit) {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    response.status_code = static_cast<int>(code);
    response.status = StatusLine(response.status_code);
    long version = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    response.http_version = version == CURL_HTTP_VERSION_2_0 ? 20
                            : version == CURL_HTTP_VERSION_1_0 ? 10
                                                                : 11;
    char* url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    if (url != nullptr) response.effective_url = url;
    long connects = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    response.reused_connection = connects == 0;
    Timings& t = response.timings;
    t.name_lookup = InfoTime(easy, CURLINFO_NAMELOOKUP_TIME_T);
    t.connect = InfoTime(easy, CURLINFO_CONNECT_TIME_T);
    t.tls_handshake = InfoTime(easy, CURLINFO_APPCONNECT_TIME_T);
    t.first_byte = InfoTime(easy, CURLINFO_STARTTRANSFER_TIME_T);
    t.total = InfoTime(easy, CURLINFO_TOTAL_TIME_T);
    auto since_start = [&](std::chrono::steady_clock::time_point at) {
      return std::chrono::duration_cast<std::chrono::microseconds>(at - call.start);
    };
    if (call.last_out.time_since_epoch().count() != 0) t.request_written = since_start(call.last_out);
    if (call.headers_out.time_since_epoch().count() != 0) {
      t.headers_written = since_start(call.headers_out);
    }
    if (call.first_in.time_since_epoch().count() != 0) {
      t.first_byte = std::max(t.first_byte, since_start(call.first_in));
    }
    t.total = std::max({t.total, t.first_byte, since_start(call.done)});
  }

  if (ended_by_context || ended_by_limit || result != CURLE_OK) {
    // A request cut short may leave its stream open on the server, which
    // would then wait on it for nothing: close the connection instead of
    // keeping it for reuse.
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolved);
  pool.reset();

  if (result == CURLE_OK && !ended_by_context && !ended_by_limit) return response;
  // Past the headers, every failure is one of reading the body.
  const bool reading_body = call.headers_done;
  auto fail_read = [&](const Error& cause) {
    return reading_body ? fail(MarkBodyRead(cause)) : fail(cause);
  };
  if (ended_by_context) return fail_read(*ctx.Err());
  if (ended_by_limit) {
    return fail_read(Error(reading_body ? "context deadline exceeded (Client.Timeout or context "
                                          "cancellation while reading body)"
                                        : "context deadline exceeded (Client.Timeout exceeded "
                                          "while awaiting headers)",
                           runtime::kDeadlineExceeded));
  }
  if (call.callback_error) return fail_read(*call.callback_error);
  if (peer_refused) return fail(*peer_refused);
  if (call.refused_version) return fail(kErrNotHttp2);
  if (missing_cert) return fail(kErrNoClientCertificate);
  if (!verify_failure.empty()) return fail(Error(verify_failure));
  std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
  switch (result) {
    case CURLE_PEER_FAILED_VERIFICATION:
      return fail(Error("tls: failed to verify certificate: " + detail));
    case CURLE_SSL_CONNECT_ERROR:
      return fail(Error("tls: handshake failed: " + detail));
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return fail(Error("dial tcp: " + detail));
    case CURLE_PARTIAL_FILE:
      return fail_read(Error(detail, kErrUnexpectedEOF));
    default:
      // libcurl's TLS layer reports a reset only in its text ("errno = 104").
      if (os_errno == ECONNRESET || detail.find("Connection reset by peer") != std::string::npos ||
          detail.find("errno = " + std::to_string(ECONNRESET)) != std::string::npos) {
        return fail_read(Error(detail, kErrConnectionReset));
      }
      return fail_read(Error(detail));
  }
}

}  // namespace qel::http
