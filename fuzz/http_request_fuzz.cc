// Fuzz target: the server's request path on arbitrary bytes. The first byte
// picks the protocol: even for HTTP/1.1 (the request reader, heads and
// bodies, requests one after another as on a kept-alive connection), odd for
// HTTP/2 (the server session after the client preface, with handlers that
// read the body and answer). Every input must end in a request, an error
// outcome or a closed session; never a crash, a hang or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/exchange.h"
#include "net/http/http1_reader.h"
#include "net/http/http2_session.h"

namespace {

using qel::http::detail::Exchange;

void FuzzHttp1(std::string_view data) {
  qel::http::detail::Http1Reader reader(4096);
  std::string in(data);
  for (int requests = 0; requests < 64; ++requests) {
    qel::http::detail::RequestHead head;
    if (reader.ReadHead(in, head) != qel::http::detail::Http1Reader::Outcome::kHead) return;
    std::string body;
    while (!reader.BodyDone()) {
      size_t before = in.size() + body.size();
      if (!reader.ReadBody(in, body, 1000)) return;
      if (body.size() > (1u << 20)) return;
      if (in.size() + body.size() == before) return;  // no progress: needs more bytes
      body.clear();
    }
    reader.Reset();
  }
}

void FuzzHttp2(std::string_view data) {
  std::vector<std::shared_ptr<Exchange>> exchanges;
  std::vector<int32_t> pending;
  qel::http::detail::Http2Limits limits;
  limits.max_header_bytes = 4096;
  limits.body_buffer = 16384;
  qel::http::detail::Http2Session session(
      limits,
      [&](int32_t id) {
        auto ex = std::make_shared<Exchange>(limits.body_buffer, qel::runtime::Background(), nullptr);
        ex->SetWake([&pending, id] { pending.push_back(id); });
        exchanges.push_back(ex);
        return ex;
      },
      [&](int32_t, const std::shared_ptr<Exchange>& ex, bool) {
        using Dispatched = qel::http::detail::Http2Session::Dispatched;
        // Answer at once with what is known; the body is read as it comes.
        ex->RunHandler([](qel::http::ServerRequest& r, qel::http::ResponseWriter& w) {
          w.header().Set("x-target", r.target);
          (void)w.Write(r.method);
        });
        return exchanges.size() < 256 ? Dispatched::kQueued : Dispatched::kRefused;
      });
  std::string input = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  input.append(data);
  std::string out;
  // Feed in small slices, as a socket would deliver them.
  for (size_t pos = 0; pos < input.size(); pos += 977) {
    if (!session.Receive(std::string_view(input).substr(pos, 977))) break;
    for (int32_t id : pending) session.Service(id);
    pending.clear();
    out.clear();
    if (!session.TakeOutput(out, 1 << 20)) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    FuzzHttp1(rest);
  } else {
    FuzzHttp2(rest);
  }
  return 0;
}
