// The operation language of the HTTP/3 server fuzz targets, shared by them:
// each input first completes a real handshake between a bare client and one
// server engine in memory (a mutated packet would not survive the packet
// protection, so the stream and HTTP/3 code is reached through the client's
// keys), then is read as a run of operations, each a byte `op`, a two-byte
// big-endian length and that many bytes:
//   op & 3 == 0  the bytes on client bidirectional stream (op >> 2) & 3, with a
//                FIN when op & 0x40 (a request: HEADERS, DATA, ...)
//   op & 3 == 1  the bytes on client unidirectional stream (op >> 2) & 3
//                (the first byte is the stream type: control, QPACK, ...)
//   op & 3 == 2  the bytes as a datagram of their own, unprotected
//   op & 3 == 3  reset bidirectional stream (op >> 2) & 3
// with the packets of both sides exchanged and timers run after each.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "net/quic/server.h"
#include "net/quic_raw_client.h"

namespace qel::quic::fuzzing {

using qel::quic::ServerEngine;
using qel::quic::testing::RawClient;

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

struct Session {
  sockaddr_in local = Loopback(443), peer = Loopback(40000);
  std::deque<std::string> to_client;
  std::unique_ptr<ServerEngine> engine;
  RawClient client{peer, local};
  int64_t bidi[4] = {-1, -1, -1, -1};
  int64_t uni[4] = {-1, -1, -1, -1};

  void ToServer(const std::string& d) {
    engine->OnDatagram(reinterpret_cast<const uint8_t*>(d.data()), d.size(),
                       reinterpret_cast<sockaddr*>(&local), sizeof local,
                       reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  }
  // Exchanges packets until both sides are quiet (bounded).
  void Pump(std::vector<std::string> first) {
    for (int round = 0; round < 16; ++round) {
      for (const auto& d : first) ToServer(d);
      engine->Tick();
      if (first.empty() && to_client.empty()) return;
      while (!to_client.empty()) {
        client.Read(reinterpret_cast<const uint8_t*>(to_client.front().data()),
                    to_client.front().size());
        to_client.pop_front();
      }
      first = client.Write();
    }
  }
  int64_t Stream(int64_t* slot, bool bidi_stream) {
    if (*slot < 0) {
      int rv = bidi_stream ? ngtcp2_conn_open_bidi_stream(client.conn(), slot, nullptr)
                           : ngtcp2_conn_open_uni_stream(client.conn(), slot, nullptr);
      if (rv != 0) *slot = -1;
    }
    return *slot;
  }
};


// Runs one input against a fresh engine made from `config`.
inline int RunOperations(const ServerConfig& config, const uint8_t* data, size_t size) {
  Session s;
  auto engine = ServerEngine::New(config, [&s](const uint8_t* d, size_t n, const sockaddr*,
                                                 socklen_t) {
    s.to_client.emplace_back(reinterpret_cast<const char*>(d), n);
  });
  if (!engine || !s.client.ok()) return 0;
  s.engine = std::move(*engine);
  s.Pump(s.client.Write());
  if (!s.client.established()) return 0;
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t op = data[at];
    size_t len = (size_t(data[at + 1]) << 8) | data[at + 2];
    at += 3;
    if (len > size - at) len = size - at;
    const std::string bytes(reinterpret_cast<const char*>(data + at), len);
    at += len;
    const int index = (op >> 2) & 3;
    switch (op & 3) {
      case 0:
        if (auto id = s.Stream(&s.bidi[index], true); id >= 0) {
          s.Pump(s.client.Write(id, bytes, (op & 0x40) != 0));
        }
        break;
      case 1:
        if (auto id = s.Stream(&s.uni[index], false); id >= 0) {
          s.Pump(s.client.Write(id, bytes, false));
        }
        break;
      case 2:
        if (!bytes.empty()) s.ToServer(bytes);
        s.Pump({});
        break;
      default:
        if (s.bidi[index] >= 0) {
          uint64_t code = 0;
          for (char c : bytes.substr(0, 4)) code = (code << 8) | uint8_t(c);
          ngtcp2_conn_shutdown_stream(s.client.conn(), s.bidi[index], code);
          s.Pump(s.client.Write());
        }
        break;
    }
  }
  return 0;
}

}  // namespace qel::quic::fuzzing
