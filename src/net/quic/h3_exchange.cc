/*
 * Turns a request into the bytes of an HTTP/3 stream, and a response stream's bytes back into
 * status, fields and body. Fetch opens a stream, sends the encoded request, closes the write side
 * and feeds each chunk it reads to an H3ResponseParser until the stream ends. Feed appends to a
 * buffer and runs Parse, which hands HEADERS payloads to DecodeSection; Finish checks that no
 * frame was left half read. The first failure is kept and returned again by later calls, so one
 * parser serves one stream. QPACK runs with a zero-size dynamic table both ways, so a header
 * section decodes from its own bytes alone.
 */
#include "net/quic/h3_exchange.h"

#include <nghttp3/nghttp3.h>

#include <cctype>
#include <optional>

namespace qel::quic {
namespace {

constexpr uint64_t kFrameData = 0x00;
constexpr uint64_t kFrameHeaders = 0x01;
// A frame other than DATA is held whole before it is read; past this it is
// refused (the server's field sections are far smaller).
constexpr uint64_t kMaxFrame = 1 << 20;

// The top two bits of the first byte give the length: 1, 2, 4 or 8 bytes. 300 is 0x012c and
// becomes 0x41 0x2c. The value must stay below 2^62, since the prefix takes the top two bits of
// the longest form.
void PutVarint(std::string& out, uint64_t v) {
  if (v < 64) {
    out += char(v);
  } else if (v < 16384) {
    out += char(0x40 | (v >> 8));
    out += char(v);
  } else if (v < (uint64_t(1) << 30)) {
    for (int shift = 24; shift >= 0; shift -= 8) out += char((shift == 24 ? 0x80 : 0) | ((v >> shift) & 0xff));
  } else {
    for (int shift = 56; shift >= 0; shift -= 8) out += char((shift == 56 ? 0xc0 : 0) | ((v >> shift) & 0xff));
  }
}

// A varint at the front of `in`: its value and length, or length 0 when
// `in` holds only part of it.
std::pair<uint64_t, size_t> GetVarint(std::string_view in) {
  if (in.empty()) return {0, 0};
  // For 0x41 0x2c the first byte shifted right by 6 is 1, so the length is 2; masking leaves 1,
  // and (1 << 8) | 0x2c gives back 300.
  size_t len = size_t(1) << (uint8_t(in[0]) >> 6);
  if (in.size() < len) return {0, 0};
  uint64_t v = uint8_t(in[0]) & 0x3f;
  for (size_t i = 1; i < len; ++i) v = (v << 8) | uint8_t(in[i]);
  return {v, len};
}

// The result points at the caller's characters and copies nothing, so name and value must outlive
// the encode call.
nghttp3_nv Nv(std::string_view name, std::string_view value) {
  return nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP3_NV_FLAG_NONE};
}

}  // namespace

std::string H3Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return "";
}

// Tells a field with an empty value from a missing one, which Header returns alike.
bool H3Response::Has(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return true;
  }
  return false;
}

Expected<std::string> EncodeH3Request(int64_t stream_id, const H3Request& request) {
  const nghttp3_mem* mem = nghttp3_mem_default();
  nghttp3_qpack_encoder* enc = nullptr;
  if (nghttp3_qpack_encoder_new(&enc, 0, mem) != 0) return Unexpected("h3: qpack encoder");
  // The pseudo-header fields go first because HTTP/3 requires them ahead of the regular ones.
  std::vector<nghttp3_nv> nva = {Nv(":method", request.method), Nv(":scheme", request.scheme),
                                 Nv(":authority", request.authority), Nv(":path", request.path)};
  for (const auto& [k, v] : request.headers) nva.push_back(Nv(k, v));
  nghttp3_buf pbuf, rbuf, ebuf;
  nghttp3_buf_init(&pbuf);
  nghttp3_buf_init(&rbuf);
  nghttp3_buf_init(&ebuf);
  int rv = nghttp3_qpack_encoder_encode(enc, &pbuf, &rbuf, &ebuf, stream_id, nva.data(), nva.size());
  std::string block;
  if (rv == 0) {
    // The section prefix is produced in a buffer of its own and has to precede the field lines on
    // the wire.
    block.append(reinterpret_cast<const char*>(pbuf.pos), nghttp3_buf_len(&pbuf));
    block.append(reinterpret_cast<const char*>(rbuf.pos), nghttp3_buf_len(&rbuf));
  }
  // Read before ebuf is freed. Bytes there would be meant for a QPACK encoder stream, and this
  // exchange sends only the request stream.
  const bool encoder_stream_used = nghttp3_buf_len(&ebuf) > 0;
  // Freed before rv is examined, so success and failure share one cleanup.
  nghttp3_buf_free(&pbuf, mem);
  nghttp3_buf_free(&rbuf, mem);
  nghttp3_buf_free(&ebuf, mem);
  nghttp3_qpack_encoder_del(enc);
  if (rv != 0) return Unexpected(std::string("h3: encode request: ") + nghttp3_strerror(rv));
  if (encoder_stream_used) return Unexpected("h3: encode request: dynamic table used");
  std::string out;
  PutVarint(out, kFrameHeaders);
  PutVarint(out, block.size());
  out += block;
  if (!request.body.empty()) {
    // A body of "hello" becomes 00 05 and then its five characters.
    PutVarint(out, kFrameData);
    PutVarint(out, request.body.size());
    out += request.body;
  }
  return out;
}

struct H3ResponseParser::State {
  int64_t stream_id;
  size_t max_body;
  const nghttp3_mem* mem = nghttp3_mem_default();
  nghttp3_qpack_decoder* dec = nullptr;
  std::string buf;          // bytes not yet parsed
  uint64_t data_left = 0;   // payload of the current DATA frame still to come
  bool have_headers = false;
  // Once set, Feed and Finish return this error without parsing any further.
  std::optional<Error> failed;
  H3Response out;

  // Decodes one complete field section. The loop leaves by break alone, so the stream context is
  // deleted on success and on error.
  Status DecodeSection(std::string_view block) {
    nghttp3_qpack_stream_context* sctx = nullptr;
    if (nghttp3_qpack_stream_context_new(&sctx, stream_id, mem) != 0) {
      return Unexpected("h3: qpack stream context");
    }
    int status = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    const auto* p = reinterpret_cast<const uint8_t*>(block.data());
    size_t left = block.size();
    Status result = Ok();
    while (true) {
      nghttp3_qpack_nv nv;
      uint8_t flags = 0;
      // The last argument says that no bytes follow, as Parse passes whole payloads. A call yields
      // at most one field, hence the loop.
      auto n = nghttp3_qpack_decoder_read_request(dec, sctx, &nv, &flags, p, left, 1);
      if (n < 0) {
        result = Unexpected(std::string("h3: response headers: ") + nghttp3_strerror(int(n)));
        break;
      }
      p += n;
      left -= size_t(n);
      if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
        auto name = nghttp3_rcbuf_get_buf(nv.name);
        auto value = nghttp3_rcbuf_get_buf(nv.value);
        // Copied before the references are dropped, since that may free the buffers.
        std::string k(reinterpret_cast<const char*>(name.base), name.len);
        std::string v(reinterpret_cast<const char*>(value.base), value.len);
        nghttp3_rcbuf_decref(nv.name);
        nghttp3_rcbuf_decref(nv.value);
        if (k == ":status") {
          // The digit test keeps std::stoi from throwing: "200" gives 200, while "2x0" gives -1
          // and is refused below.
          status = (v.size() == 3 && std::isdigit(uint8_t(v[0])) && std::isdigit(uint8_t(v[1])) &&
                    std::isdigit(uint8_t(v[2])))
                       ? std::stoi(v)
                       : -1;
        } else {
          fields.emplace_back(std::move(k), std::move(v));
        }
      }
      if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) break;
      if (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) {
        result = Unexpected("h3: response headers need a dynamic table");
        break;
      }
      if (n == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT)) {
        // No progress: the section ended inside a field.
        result = Unexpected("h3: response headers cut short");
        break;
      }
    }
    nghttp3_qpack_stream_context_del(sctx);
    if (!result) return result;
    // Trailers are still decoded in full, so a malformed one fails the response although its
    // fields are dropped.
    if (have_headers) return Ok();  // trailers
    if (status < 100 || status > 999) return Unexpected("h3: response without a valid :status");
    // have_headers stays false, so after a 103 the next HEADERS frame is again read as a response
    // head.
    if (status < 200) return Ok();  // informational
    out.status = status;
    out.headers = std::move(fields);
    have_headers = true;
    return Ok();
  }

  // Ok means either that the buffer is used up or that more bytes are needed. A partial frame
  // header or non-DATA frame stays in buf and is read again from its type on the next call.
  Status Parse() {
    while (true) {
      // DATA is moved to the body as it arrives. With 10 bytes due and 4 buffered, 4 are moved,
      // data_left becomes 6 and the next round returns to wait.
      if (data_left > 0) {
        if (buf.empty()) return Ok();
        size_t n = size_t(std::min<uint64_t>(data_left, buf.size()));
        if (out.body.size() + n > max_body) return Unexpected("h3: response body too large");
        out.body.append(buf, 0, n);
        buf.erase(0, n);
        data_left -= n;
        continue;
      }
      auto [type, tl] = GetVarint(buf);
      if (tl == 0) return Ok();
      auto [len, ll] = GetVarint(std::string_view(buf).substr(tl));
      if (ll == 0) return Ok();
      if (type == kFrameData) {
        if (!have_headers) return Unexpected("h3: DATA before the response headers");
        buf.erase(0, tl + ll);
        data_left = len;
        continue;
      }
      // Tested before waiting for the payload, so an oversized length is refused at once and the
      // sum below cannot overflow.
      if (len > kMaxFrame) return Unexpected("h3: response frame too large");
      if (buf.size() < tl + ll + len) return Ok();
      std::string_view payload = std::string_view(buf).substr(tl + ll, len);
      if (type == kFrameHeaders) {
        if (auto st = DecodeSection(payload); !st) return st;
      }
      // payload is a view into buf, so the erase must follow the decoding.
      buf.erase(0, tl + ll + len);
    }
  }
};

H3ResponseParser::H3ResponseParser(int64_t stream_id, size_t max_body)
    : s_(std::make_unique<State>()) {
  s_->stream_id = stream_id;
  s_->max_body = max_body;
  // A constructor returns no status, so the failure is stored and the first Feed or Finish reports
  // it.
  if (nghttp3_qpack_decoder_new(&s_->dec, 0, 0, s_->mem) != 0) s_->failed = Error("h3: qpack decoder");
}

H3ResponseParser::~H3ResponseParser() {
  if (s_->dec != nullptr) nghttp3_qpack_decoder_del(s_->dec);
}

Status H3ResponseParser::Feed(std::string_view bytes) {
  if (s_->failed) return Unexpected(*s_->failed);
  s_->buf.append(bytes);
  if (auto st = s_->Parse(); !st) {
    s_->failed = st.error();
    return st;
  }
  return Ok();
}

// Moves the response out, so it is to be called once, after the last Feed.
Expected<H3Response> H3ResponseParser::Finish() {
  if (s_->failed) return Unexpected(*s_->failed);
  if (s_->data_left > 0 || !s_->buf.empty()) return Unexpected("h3: response ended in a frame");
  if (!s_->have_headers) return Unexpected("h3: response ended without headers");
  return std::move(s_->out);
}

Expected<H3Response> Fetch(const runtime::Context& ctx, Connection& conn, const H3Request& request,
                           size_t max_body) {
  auto stream = conn.OpenStream(ctx);
  if (!stream) return Unexpected(stream.error());
  auto bytes = EncodeH3Request((*stream)->ID(), request);
  if (!bytes) return Unexpected(bytes.error());
  if (auto st = (*stream)->Send(ctx, *bytes); !st) return Unexpected(st.error());
  // Ends the request, which carries no other mark of its end, before the response is awaited.
  if (auto st = (*stream)->CloseWrite(); !st) return Unexpected(st.error());
  H3ResponseParser parser((*stream)->ID(), max_body);
  char chunk[16 * 1024];
  while (true) {
    auto n = (*stream)->Read(ctx, chunk);
    if (!n) return Unexpected(n.error());
    if (*n == 0) return parser.Finish();
    // The parser cannot recover from an error, so the rest of the stream is given up.
    if (auto st = parser.Feed(std::string_view(chunk, *n)); !st) {
      (void)(*stream)->CancelRead(NGHTTP3_H3_REQUEST_CANCELLED);
      return Unexpected(st.error());
    }
  }
}

}  // namespace qel::quic
