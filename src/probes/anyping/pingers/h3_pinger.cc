/*
 * Measures latency over a QUIC connection that is kept open between pings, timing packets through
 * a LagTracer instead of waiting for an HTTP response. A ping first gets the shared connection
 * from ensureConnected, then registers with the tracer, and only then sends its probe: now and
 * then a HEAD request, otherwise a QUIC ping. The tracer belongs to the pinger and outlives single
 * connections, each of which reports to it through the trace hook set at dial time. The mutex
 * guards the connection, its opening time and the time of the last full request.
 */
#include "probes/anyping/pingers/h3_pinger.h"

#include <nghttp3/nghttp3.h>

#include <mutex>

#include "foundation/log/log.h"
#include "foundation/netbind/netbind.h"
#include "foundation/text/format.h"
#include "foundation/url/url_parse.h"
#include "foundation/version/version.h"
#include "net/tls/chain_check.h"

namespace qel::anyping {

using std::chrono::nanoseconds;

// QUIC variable-length integer: big-endian, with the top two bits of the first byte giving the
// length. For example 300 needs two bytes, 0x01 0x2c, and the tag 0x40 makes them 0x41 0x2c. The
// value must be below 2^62, or its top bits would run into the tag.
std::string encodeVarInt(uint64_t n) {
  std::string out;
  auto put = [&](int bytes, uint8_t tag) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(char((n >> (8 * i)) & 0xff));
    out[0] = char(uint8_t(out[0]) | tag);
  };
  if (n < 64) put(1, 0x00);
  else if (n < 16384) put(2, 0x40);
  else if (n < (uint64_t(1) << 30)) put(4, 0x80);
  else put(8, 0xc0);
  return out;
}

Expected<std::string> qpackEncodeHEADRequest(std::string_view authority, std::string_view path,
                                             std::string_view scheme) {
  if (authority.empty() || path.empty() || scheme.empty()) {
    return Unexpected("authority, path, and scheme must be non-empty");
  }
  const std::string ua = version::GetHTTPUserAgent();
  auto nv = [](std::string_view k, std::string_view v) {
    return nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                      NGHTTP3_NV_FLAG_NONE};
  };
  // Pseudo-headers have to come before ordinary fields. The entries only point at their text, so
  // ua must stay alive until the encoding is done.
  const nghttp3_nv nva[] = {nv(":method", "HEAD"), nv(":scheme", scheme),
                            nv(":authority", authority), nv(":path", path),
                            nv("user-agent", ua)};
  const nghttp3_mem* mem = nghttp3_mem_default();
  nghttp3_qpack_encoder* enc = nullptr;
  // Capacity 0 rules out the dynamic table, so the block can be decoded by itself and ebuf, the
  // encoder stream's data, need not be sent.
  if (int rv = nghttp3_qpack_encoder_new(&enc, 0, mem); rv != 0) {
    return Unexpected(std::string("qpack encoder: ") + nghttp3_strerror(rv));
  }
  nghttp3_buf pbuf, rbuf, ebuf;
  nghttp3_buf_init(&pbuf);
  nghttp3_buf_init(&rbuf);
  nghttp3_buf_init(&ebuf);
  int rv = nghttp3_qpack_encoder_encode(enc, &pbuf, &rbuf, &ebuf, 0, nva, 5);
  std::string out;
  if (rv == 0) {
    // The prefix comes first on the wire, though it is a separate buffer.
    out.assign(reinterpret_cast<const char*>(pbuf.pos), nghttp3_buf_len(&pbuf));
    out.append(reinterpret_cast<const char*>(rbuf.pos), nghttp3_buf_len(&rbuf));
  }
  nghttp3_buf_free(&pbuf, mem);
  nghttp3_buf_free(&rbuf, mem);
  nghttp3_buf_free(&ebuf, mem);
  nghttp3_qpack_encoder_del(enc);
  if (rv != 0) return Unexpected(std::string("qpack: ") + nghttp3_strerror(rv));
  return out;
}

H3Pinger::H3Pinger(std::string_view address, PingerOptions options, runtime::Clock clock,
                   QuicDialFunc dial)
    : options_(std::move(options)), clock_(clock), dial_(std::move(dial)) {
  if (!dial_) dial_ = quic::Dial;
  address_ = std::string(address);
  // "example.com" gives the host name "example.com" and the address "example.com:443". Brackets
  // are dropped from the host name only; the address keeps them so that the port can be told
  // apart.
  if (auto hp = url::SplitHostPort(address_); hp) {
    hostname_ = hp->first;
  } else {
    // No port: the whole text is the host (an IPv6 literal may come in brackets).
    hostname_ = address_;
    if (hostname_.size() >= 2 && hostname_.front() == '[' && hostname_.back() == ']') {
      hostname_ = hostname_.substr(1, hostname_.size() - 2);
    }
    address_ += ":443";
  }
  tracer_ = std::make_shared<LagTracer>(options_.max_timeout, clock_);
}

int H3Pinger::IPVersion() const {
  // Waits while a dial is in progress, because ensureConnected holds the lock exclusively
  // throughout.
  std::shared_lock lock(mu_);
  if (!conn_) return 0;
  return ipVersion(conn_->RemoteAddress());
}

void H3Pinger::CloseConn() {
  std::unique_lock lock(mu_);
  if (conn_) conn_->CloseWithError(0, "fin");
  conn_.reset();
}

// Returns the live connection or dials a new one, all under the lock, so pings that arrive during
// a dial wait and then share its result. The caller gets its own reference, which stays valid if
// the connection is replaced or closed meanwhile.
Expected<std::shared_ptr<quic::Connection>> H3Pinger::ensureConnected(const runtime::Context& ctx) {
  std::unique_lock lock(mu_);
  if (conn_ && !conn_->Context().IsDone()) {
    if (clock_.Steady() - conn_opened_ < kMaxConnAge) return conn_;
    conn_->CloseWithError(0, "fin");
  }
  conn_.reset();
  // A ping that waited here while another dialled may have run out of time
  // (or been cancelled): it fails at once instead of paying for a whole dial
  // (socket, loop thread, TLS session) that can only fail. Without this, the
  // pings queued behind a slow dial each dialled in turn after a stop, and
  // the stop waited for all of them.
  if (auto err = ctx.Err()) return Unexpected(*err);

  quic::ClientConfig config;
  config.server_name = hostname_;
  config.alpn = {"h3"};
  // Skipping verification wins: with both options set, the additional roots are not used.
  if (options_.skip_tls_verification) {
    config.insecure_skip_verify = true;
  } else if (options_.additional_root_cas) {
    auto check = std::make_shared<const tls::ServerChainCheck>(*options_.additional_root_cas);
    config.verify_peer = [check](const std::vector<std::string>& chain, std::string_view name) {
      return check->VerifyDer(chain, name);
    };
  }
  // Held weakly, so a connection that outlives the pinger does not keep the tracer alive; it then
  // simply gets no trace.
  std::weak_ptr<LagTracer> weak = tracer_;
  config.trace = [weak](const runtime::Context& c, bool client, std::string_view cid)
      -> std::shared_ptr<quic::Trace> {
    auto t = weak.lock();
    return t ? t->TracerForConnection(c, client, cid) : nullptr;
  };
  if (!options_.interface_name.empty()) config.control = netbind::BindControl(options_.interface_name);
  auto conn = dial_(ctx, address_, config);
  if (!conn) return Unexpected(conn.error());
  conn_ = *conn;
  conn_opened_ = clock_.Steady();
  // Makes the first probe on the new connection a full request.
  last_request_.reset();
  return conn_;
}

// Check and update happen under one exclusive lock, so of several concurrent pings just one gets
// true. The time is recorded before the request is sent, so a failed request also counts and the
// next pings fall back to QUIC pings.
bool H3Pinger::shouldMakeFullRequest() {
  std::unique_lock lock(mu_);
  if (!last_request_ || clock_.Steady() - *last_request_ > kFullRequestInterval) {
    last_request_ = clock_.Steady();
    return true;
  }
  return false;
}

Status H3Pinger::sendHeadRequest(const runtime::Context& ctx, quic::Connection& conn,
                                 const std::string& host) {
  auto stream = conn.OpenStream(ctx);
  if (!stream) return Unexpected(text::Errorf("open stream: %w", stream.error()));
  auto block = qpackEncodeHEADRequest(host, "/", "https");
  if (!block) return Unexpected(text::Errorf("encode qpack: %w", block.error()));
  auto& s = **stream;
  // An HTTP/3 HEADERS frame: type 1, then the length as a varint, then the header block.
  if (auto st = s.Write(std::string(1, '\x01')); !st) {
    return Unexpected(text::Errorf("write frame type: %w", st.error()));
  }
  if (auto st = s.Write(encodeVarInt(block->size())); !st) {
    return Unexpected(text::Errorf("write frame length: %w", st.error()));
  }
  if (auto st = s.Write(*block); !st) {
    return Unexpected(text::Errorf("write header block: %w", st.error()));
  }
  // Ends the request. The response is of no interest, since the tracer times the packets, so
  // reading is cancelled as well.
  if (auto st = s.CloseWrite(); !st) {
    return Unexpected(text::Errorf("close stream write: %w", st.error()));
  }
  (void)s.CancelRead(0);
  return Ok();
}

Expected<nanoseconds> H3Pinger::Ping(const runtime::Context& ctx, nanoseconds timeout) {
  // One timeout covers both a possible dial and the probe.
  auto [dctx, cancel] = runtime::WithTimeout(ctx, timeout, clock_);
  auto conn = ensureConnected(dctx);
  if (!conn) {
    cancel();
    return Unexpected(conn.error());
  }
  using Delivery = std::pair<nanoseconds, std::optional<Error>>;
  // Room for one delivery lets the tracer's callback return at once, even when nobody is receiving
  // yet.
  runtime::Chan<Delivery> got(1);
  // Subscribed before anything is sent, or a fast acknowledgement could be missed.
  const uint64_t key = tracer_->SubscribeNextRTT(
      dctx, [got](nanoseconds rtt, std::optional<Error> err) { got.TrySend(Delivery{rtt, err}); });
  if (shouldMakeFullRequest()) {
    if (auto st = sendHeadRequest(dctx, **conn, hostname_); !st) {
      // No probe went out, so the subscription is withdrawn instead of being left to pick up some
      // other packet's RTT.
      tracer_->UnsubscribeNextRTT(key);
      cancel();
      return Unexpected(st.error());
    }
  } else {
    (*conn)->SendPing();
  }
  // The subscription is called exactly once: when the probe is acknowledged
  // or when the deadline passes.
  auto d = got.Receive();
  cancel();
  if (!d) return Unexpected(runtime::kCanceled);
  if (d->second) return Unexpected(*d->second);
  return d->first;
}

LagResult H3Pinger::PingWithResend(const runtime::Context& ctx, uint32_t lag_id,
                                   runtime::WallTime start, nanoseconds max_lag,
                                   const LagCallbacks& callbacks) {
  auto [a, cancel_a] = runtime::WithTimeout(ctx, max_lag, clock_);
  auto conn = ensureConnected(a);
  if (!conn) {
    // With no connection there are no packets to trace, so the loss is reported here, with max_lag
    // as its duration.
    if (auto on_loss = tracer_->LossHandler()) on_loss(max_lag);
    cancel_a();
    LagResult r;
    r.LagID = lag_id;
    r.StartTS = start;
    r.Err = conn.error();
    return r;
  }
  tracer_->FlushLoss(std::nullopt);
  // A fresh max_lag, so a slow dial does not eat into the time for sending the request.
  auto [b, cancel_b] = runtime::WithTimeout(ctx, max_lag, clock_);
  // The tracer calls these on the QUIC event path; the lag meter's callbacks
  // hand each call to a task of its own and return at once.
  LagActionCallbacks per_packet{
      [callbacks](uint32_t ping_id, uint32_t id) { callbacks.OnActionPingStart(ping_id, id); },
      [callbacks](const ActionPingResult& r) { callbacks.OnActionPingEnd(r); }};
  // Recording starts before the probe is sent, so that its packets belong to this action.
  auto results = tracer_->RecordLagAction(lag_id, start, std::move(per_packet));
  if (shouldMakeFullRequest()) {
    if (auto st = sendHeadRequest(b, **conn, hostname_); !st) {
      // Not returned to the caller: the outcome still comes from the tracer's result below.
      log::Error("PingWithResend Ping error", {{"err", st.error()}});
    }
  } else {
    (*conn)->SendPing();
  }
  // Waits on the caller's context, not on b, so the end of max_lag alone does not cut this short.
  auto got = results.Receive(ctx);
  cancel_b();
  cancel_a();
  if (got && *got) return std::move(**got);
  LagResult r;
  r.LagID = lag_id;
  r.StartTS = start;
  // A receive that ends without a result is inconclusive; a failed receive passes on its own
  // error.
  r.Err = got ? kInconclusive : got.error();
  return r;
}

Expected<std::shared_ptr<Pinger>> NewH3Pinger(std::string_view address,
                                              std::vector<Option> options) {
  return std::shared_ptr<Pinger>(std::make_shared<H3Pinger>(address, ParseOptions(options)));
}

}  // namespace qel::anyping
