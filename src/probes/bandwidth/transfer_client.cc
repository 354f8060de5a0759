#include "probes/bandwidth/transfer_client.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "foundation/netbind/netbind.h"
#include "foundation/text/format.h"
#include "foundation/url/url_parse.h"
#include "net/http/client.h"
#include "net/tls/context.h"
#include "probes/bandwidth/tester_client.h"
#include "probes/bandwidth/transfer_conn.h"

namespace qel::bandwidth {
namespace {

// The most bytes an answer's status line and header may take.
constexpr size_t kMaxHeadBytes = 64 * 1024;
// What a read's low-water mark leaves out of the rest of a body: more than
// one whole TLS record with its header and overhead.
constexpr uint64_t kLowWaterMargin = 32 * 1024;
// Room kept before a chunked body's piece for its size line.
constexpr size_t kChunkHeadRoom = 16;

const Error kEndOfStream("EOF");

// Reads an answer from a connection through one buffer: lines for the head
// and chunk sizes, pieces in place for the body.
class AnswerReader {
 public:
  AnswerReader(TransferConn& conn, const Waker& waker, std::span<char> buf)
      : conn_(conn), waker_(waker), buf_(buf) {}

  // One line without its CR LF; kEndOfStream when the peer closed first.
  Expected<std::string> Line() {
    for (;;) {
      std::string_view have(buf_.data() + start_, end_ - start_);
      if (auto at = have.find("\r\n"); at != std::string_view::npos) {
        std::string line(have.substr(0, at));
        start_ += at + 2;
        return line;
      }
      if (have.size() >= kMaxHeadBytes) return Unexpected("net/http: response header too large");
      if (Status st = Fill(); !st) return Unexpected(st.error());
    }
  }

  // Buffered bytes, up to `max`, reading more when none are buffered;
  // kEndOfStream when the peer closed.
  Expected<std::string_view> Piece(size_t max) {
    if (start_ == end_) {
      if (Status st = Fill(); !st) return Unexpected(st.error());
    }
    size_t n = std::min(max, end_ - start_);
    std::string_view piece(buf_.data() + start_, n);
    start_ += n;
    return piece;
  }

  bool Drained() const { return start_ == end_; }
  TransferConn& conn() { return conn_; }

 private:
  Status Fill() {
    if (start_ == end_) {
      start_ = end_ = 0;
    } else if (end_ == buf_.size()) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    Expected<size_t> n = conn_.Read(waker_, buf_.subspan(end_));
    if (!n) return Unexpected(n.error());
    if (*n == 0) return Unexpected(kEndOfStream);
    end_ += *n;
    return Ok();
  }

  TransferConn& conn_;
  const Waker& waker_;
  std::span<char> buf_;
  size_t start_ = 0, end_ = 0;
};

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// The request target of an absolute URL: its path and query as written.
std::string RequestTarget(std::string_view raw) {
  auto scheme_end = raw.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? raw : raw.substr(scheme_end + 3);
  auto path_at = rest.find_first_of("/?#");
  std::string_view target = path_at == std::string_view::npos ? "" : rest.substr(path_at);
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  std::string out(target);
  if (out.empty() || out.front() != '/') out.insert(0, "/");
  return out;
}

struct Head {
  int status = 0;
  bool http10 = false;
  http::Header header;
};

// Reads the final answer's status line and header (skipping 1xx answers).
Expected<Head> ReadHead(AnswerReader& in) {
  for (;;) {
    Expected<std::string> status_line = in.Line();
    if (!status_line) return Unexpected(status_line.error());
    Head head;
    const std::string& line = *status_line;
    if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[8] != ' ' ||
        !std::isdigit(static_cast<unsigned char>(line[9])) ||
        !std::isdigit(static_cast<unsigned char>(line[10])) ||
        !std::isdigit(static_cast<unsigned char>(line[11]))) {
      return Unexpected(text::Sprintf("malformed HTTP response %q", line));
    }
    head.http10 = line[7] == '0';
    head.status = std::stoi(line.substr(9, 3));
    for (;;) {
      Expected<std::string> field = in.Line();
      if (!field) return Unexpected(field.error());
      if (field->empty()) break;
      auto colon = field->find(':');
      if (colon == std::string::npos || colon == 0) {
        return Unexpected(text::Sprintf("malformed MIME header line: %s", *field));
      }
      head.header.Add(std::string_view(*field).substr(0, colon),
                      Trim(std::string_view(*field).substr(colon + 1)));
    }
    if (head.status >= 100 && head.status < 200 && head.status != 101) continue;
    return head;
  }
}

// Reads a body into `sink`; true when the connection may carry another
// exchange afterwards.
Expected<bool> ReadBody(AnswerReader& in, const Head& head, bool no_body,
                        const std::function<Status(std::string_view)>& sink) {
  auto deliver = [&](std::string_view piece) -> Status {
    return sink ? sink(piece) : Status(Ok());
  };
  auto short_body = [](const Error& err) -> Error {
    if (Is(err, kEndOfStream)) return Error("unexpected EOF", http::kErrUnexpectedEOF);
    return err;
  };
  bool reusable = !head.http10 && !http::EqualFold(head.header.Get("Connection"), "close");
  if (no_body) return reusable;
  if (http::EqualFold(head.header.Get("Transfer-Encoding"), "chunked")) {
    for (;;) {
      Expected<std::string> size_line = in.Line();
      if (!size_line) return Unexpected(short_body(size_line.error()));
      std::string hex = size_line->substr(0, size_line->find(';'));
      size_t size = 0;
      auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), size, 16);
      if (ec != std::errc() || hex.empty()) return Unexpected("malformed chunked encoding");
      (void)end;
      if (size == 0) {
        // Trailer fields, then the empty line.
        for (;;) {
          Expected<std::string> trailer = in.Line();
          if (!trailer) return Unexpected(short_body(trailer.error()));
          if (trailer->empty()) break;
        }
        return reusable && in.Drained();
      }
      while (size > 0) {
        Expected<std::string_view> piece = in.Piece(size);
        if (!piece) return Unexpected(short_body(piece.error()));
        size -= piece->size();
        if (Status st = deliver(*piece); !st) return Unexpected(st.error());
      }
      Expected<std::string> crlf = in.Line();
      if (!crlf) return Unexpected(short_body(crlf.error()));
      if (!crlf->empty()) return Unexpected("malformed chunked encoding");
    }
  }
  std::string length_text = head.header.Get("Content-Length");
  if (length_text.empty()) {
    // The body runs to the end of the connection.
    for (;;) {
      Expected<std::string_view> piece = in.Piece(kTransferChunk);
      if (!piece) {
        if (Is(piece.error(), kEndOfStream)) return false;
        return Unexpected(piece.error());
      }
      if (Status st = deliver(*piece); !st) return Unexpected(st.error());
    }
  }
  uint64_t left = 0;
  auto [end, ec] =
      std::from_chars(length_text.data(), length_text.data() + length_text.size(), left);
  if (ec != std::errc() || end != length_text.data() + length_text.size()) {
    return Unexpected(text::Sprintf("bad Content-Length %q", length_text));
  }
  while (left > 0) {
    // Reads wake once a good part of the rest is in: the socket will carry
    // at least the rest less what OpenSSL may hold of one record.
    in.conn().SetReadLowWater(left > kLowWaterMargin ? static_cast<size_t>(left - kLowWaterMargin) : 1);
    Expected<std::string_view> piece = in.Piece(static_cast<size_t>(std::min<uint64_t>(left, kTransferChunk)));
    if (!piece) return Unexpected(short_body(piece.error()));
    left -= piece->size();
    if (Status st = deliver(*piece); !st) return Unexpected(st.error());
  }
  in.conn().SetReadLowWater(1);
  return reusable && in.Drained();
}

}  // namespace

// ---- The pool ---------------------------------------------------------------

struct TransferClient::Impl {
  bool skip_verification = false;
  std::shared_ptr<const tls::CaPool> additional_roots;
  netbind::ControlFunc control;

  struct Idle {
    std::unique_ptr<TransferConn> conn;
    std::chrono::steady_clock::time_point since;
  };
  struct Server {
    std::shared_ptr<ssl_ctx_st> tls;  // made on first use
    std::shared_ptr<ssl_session_st> session;
    std::deque<Idle> idle;  // the most recent last
  };
  mutable std::mutex mu;
  std::map<std::string, Server> servers;  // by scheme://host:port; guarded by mu

  // The TLS context and session for a server.
  Expected<DialOptions> Options(const std::string& key, bool tls, const std::string& hostname) {
    DialOptions o;
    o.control = control;
    o.not_sent_low_water = kNotSentLowWater;
    o.server_name = hostname;
    if (!tls) return o;
    std::lock_guard lock(mu);
    Server& server = servers[key];
    if (!server.tls) {
      tls::ClientSettings settings;
      settings.min_version = tls::MinVersion::kTls12;
      settings.alpn = {"http/1.1"};
      settings.verify = !skip_verification;
      if (additional_roots && !skip_verification) settings.additional_roots = *additional_roots;
      settings.host = hostname;
      auto made = tls::NewClientContext(settings);
      if (!made) return Unexpected(made.error());
      server.tls = *made;
    }
    o.tls = server.tls;
    o.session = server.session;
    return o;
  }

  // An idle connection to the server that can carry another exchange.
  std::unique_ptr<TransferConn> TakeIdle(const std::string& key) {
    for (;;) {
      std::unique_ptr<TransferConn> conn;
      {
        std::lock_guard lock(mu);
        auto it = servers.find(key);
        if (it == servers.end() || it->second.idle.empty()) return nullptr;
        Idle idle = std::move(it->second.idle.back());
        it->second.idle.pop_back();
        if (std::chrono::steady_clock::now() - idle.since >= kIdleConnectionTimeout) {
          // This one and every older one have expired.
          it->second.idle.clear();
          continue;
        }
        conn = std::move(idle.conn);
      }
      if (conn->ReusableWhenIdle()) return conn;
    }
  }

  void PutIdle(const std::string& key, std::unique_ptr<TransferConn> conn) {
    std::shared_ptr<ssl_session_st> session = conn->Session();
    std::lock_guard lock(mu);
    Server& server = servers[key];
    if (session) server.session = std::move(session);
    auto now = std::chrono::steady_clock::now();
    while (!server.idle.empty() && now - server.idle.front().since >= kIdleConnectionTimeout) {
      server.idle.pop_front();
    }
    if (server.idle.size() >= kMaxIdlePerHost) server.idle.pop_front();
    server.idle.push_back({std::move(conn), now});
  }

  void NoteSession(const std::string& key, const TransferConn& conn) {
    std::shared_ptr<ssl_session_st> session = conn.Session();
    if (!session) return;
    std::lock_guard lock(mu);
    servers[key].session = std::move(session);
  }
};

TransferClient::TransferClient(const Config& config) : impl_(std::make_unique<Impl>()) {
  impl_->skip_verification = config.SkipVerification;
  impl_->additional_roots = config.AdditionalRootCAs;
  impl_->control = netbind::BindControl(config.InterfaceName);
}

TransferClient::~TransferClient() = default;

size_t TransferClient::IdleConnections() const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const auto& [key, server] : impl_->servers) n += server.idle.size();
  return n;
}

// ---- One exchange -----------------------------------------------------------

Expected<TransferResponse> TransferClient::Do(const runtime::Context& ctx,
                                              TransferRequest request) {
  auto fail = [&](const Error& cause) {
    return Unexpected(text::Errorf("%s %q: %w", http::MethodOp(request.method),
                                   url::RedactURL(request.url), cause));
  };
  if (auto err = ctx.Err()) return fail(*err);
  Expected<url::URL> parsed = url::ParseURL(request.url);
  if (!parsed) return fail(parsed.error());
  const bool tls = parsed->Scheme == "https";
  if (!tls && parsed->Scheme != "http") {
    return fail(Error(text::Sprintf("unsupported protocol scheme %q", parsed->Scheme)));
  }
  const std::string hostname = parsed->Hostname();
  std::string port = parsed->Port();
  if (port.empty()) port = tls ? "443" : "80";
  const std::string key = parsed->Scheme + "://" + hostname + ":" + port;

  Waker waker(ctx);
  TransferResponse response;
  std::unique_ptr<TransferConn> conn = impl_->TakeIdle(key);
  if (conn) {
    response.reused_connection = true;
  } else {
    Expected<DialOptions> options = impl_->Options(key, tls, hostname);
    if (!options) return fail(options.error());
    auto dialled = TransferConn::Dial(waker, hostname, port, *options);
    if (!dialled) return fail(dialled.error());
    conn = std::move(*dialled);
    response.resumed_session = conn->Resumed();
  }

  // The head.
  std::string head = request.method + " " + RequestTarget(request.url) + " HTTP/1.1\r\nHost: " +
                     parsed->Host + "\r\n";
  for (const auto& [name, value] : request.header.Fields()) head += name + ": " + value + "\r\n";
  const bool has_body = static_cast<bool>(request.body) || static_cast<bool>(request.body_view);
  const bool chunked = has_body && !request.body_length;
  if (chunked) head += "Transfer-Encoding: chunked\r\n";
  if (has_body && request.body_length) {
    head += "Content-Length: " + std::to_string(*request.body_length) + "\r\n";
  } else if (!has_body && (request.method == "POST" || request.method == "PUT")) {
    head += "Content-Length: 0\r\n";
  }
  head += "\r\n";

  auto buffer = std::make_unique_for_overwrite<char[]>(kChunkHeadRoom + kTransferChunk + 2);
  bool request_whole = true;
  // A body from memory follows each write at once, so the kernel may fill
  // segments across writes; the message's last write sends what it held.
  // (A body reader may wait between its pieces: its bytes go out as they
  // come.)
  const bool view_follows =
      static_cast<bool>(request.body_view) && (!request.body_length || *request.body_length > 0);
  Status sent = conn->Write(waker, head, has_body, view_follows);
  if (sent && has_body) {
    int64_t total = 0;
    // A chunk from a view ends with the CR LF sent before the next size line.
    bool chunk_open = false;
    for (;;) {
      size_t max = kTransferChunk;
      if (request.body_length) {
        max = static_cast<size_t>(
            std::min<int64_t>(static_cast<int64_t>(max), *request.body_length - total));
        if (max == 0) break;
      }
      std::string_view piece;
      // Each piece read into place behind room for its chunk size, or a view.
      std::span<char> room(buffer.get() + kChunkHeadRoom, max);
      if (request.body_view) {
        Expected<std::string_view> view = request.body_view(max);
        if (!view) return fail(view.error());
        piece = view->substr(0, max);
      } else {
        Expected<size_t> n = request.body(room);
        if (!n) return fail(n.error());
        piece = std::string_view(room.data(), std::min(*n, max));
      }
      total += static_cast<int64_t>(piece.size());
      if (piece.empty()) {
        if (request.body_length && total < *request.body_length) {
          return fail(Error(text::Sprintf("http: ContentLength=%d with Body length %d",
                                          *request.body_length, total)));
        }
        if (chunked) sent = conn->Write(waker, chunk_open ? "\r\n0\r\n\r\n" : "0\r\n\r\n", true);
        break;
      }
      if (chunked && !request.body_view) {
        char size_line[kChunkHeadRoom];
        int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
        char* at = room.data() - len;
        std::memcpy(at, size_line, static_cast<size_t>(len));
        std::memcpy(room.data() + piece.size(), "\r\n", 2);
        piece = std::string_view(at, static_cast<size_t>(len) + piece.size() + 2);
      } else if (chunked) {
        char size_line[kChunkHeadRoom + 2];
        int len = std::snprintf(size_line, sizeof size_line, "%s%zx\r\n", chunk_open ? "\r\n" : "",
                                piece.size());
        sent = conn->Write(waker, std::string_view(size_line, static_cast<size_t>(len)), true, true);
        if (!sent) break;
        chunk_open = true;
      }
      // From memory, more follows: the next piece, or a chunked body's end.
      const bool more = request.body_view &&
                        (chunked || total < request.body_length.value_or(0));
      sent = conn->Write(waker, piece, true, more);
      if (!sent) break;
    }
  }
  if (!sent) {
    // A peer that answered (or hung up) before taking the whole body may
    // have said why: its answer stands; otherwise the failure does.
    request_whole = false;
    if (auto err = ctx.Err()) return fail(*err);
    if (!Is(sent.error(), kErrPeerAnswered) && !Is(sent.error(), http::kErrConnectionReset)) {
      return fail(sent.error());
    }
  }

  AnswerReader in(*conn, waker, std::span<char>(buffer.get(), kChunkHeadRoom + kTransferChunk + 2));
  Expected<Head> answer = ReadHead(in);
  if (!answer) {
    if (!sent) return fail(sent.error());
    if (Is(answer.error(), kEndOfStream)) {
      return fail(Error(response.reused_connection ? "http: server closed idle connection"
                                                   : "EOF"));
    }
    return fail(answer.error());
  }
  response.cipher = conn->Cipher();
  response.status_code = answer->status;
  response.header = answer->header;
  if (request.on_head) {
    if (Status st = request.on_head(answer->status, answer->header); !st) return fail(st.error());
  }
  const bool no_body = request.method == "HEAD" || answer->status == 204 || answer->status == 304;
  Expected<bool> reusable = ReadBody(in, *answer, no_body, request.on_body);
  if (!reusable) {
    return fail(http::MarkBodyRead(reusable.error()));
  }
  if (*reusable && request_whole) {
    impl_->PutIdle(key, std::move(conn));
  } else {
    impl_->NoteSession(key, *conn);
  }
  return response;
}

}  // namespace qel::bandwidth
