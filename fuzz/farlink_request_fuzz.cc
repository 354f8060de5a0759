// Fuzz target: the farlink channel framing on arbitrary bytes. The first
// byte picks the side: even for the target's request reader (then the reply
// head made from what it read), odd for the caller's reply reader, fed in
// pieces of the sizes the following byte gives. Every input must end in a
// request, a response or an error; never a crash, a hang or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cloud/farlink/channel_framing.h"

namespace {

void FuzzRequest(std::string_view data) {
  auto request = qel::farlink::ParseChannelRequest(data);
  if (!request) return;
  qel::farlink::ChannelResponse response;
  response.header = request->header;
  response.body = request->body;
  (void)qel::farlink::FormatResponseHead(response, request->method == "HEAD");
}

void FuzzResponse(std::string_view data) {
  if (data.empty()) return;
  const size_t piece = static_cast<uint8_t>(data[0]) + 1;
  const bool head_request = data[0] & 1;
  data.remove_prefix(1);
  qel::farlink::ResponseReader reader(head_request, 1 << 20);
  while (!data.empty() && !reader.Complete()) {
    auto chunk = data.substr(0, piece);
    data.remove_prefix(chunk.size());
    if (!reader.Feed(chunk)) return;
  }
  (void)reader.Finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  if (bytes[0] % 2 == 0) {
    FuzzRequest(data);
  } else {
    FuzzResponse(data);
  }
  return 0;
}
