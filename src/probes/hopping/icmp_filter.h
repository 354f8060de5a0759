// The kernel-side filter of the raw first-hop socket.
//
// A raw ICMP socket receives a copy of every ICMP packet the host gets: under
// another program's ping flood its receive buffer fills with packets that are
// not ours and our answer is dropped before we read it. The filter lets only
// packets that can answer our probe reach the buffer.
#pragma once

#include <cstdint>

#include "foundation/errors/error.h"

namespace qel::hopping {

// Attaches to the raw ICMPv4 socket `fd` (packets start with their IPv4
// header) a filter that passes only an echo message (request or reply) with
// `identifier`, and a Time Exceeded whose quoted datagram starts with an
// echo header carrying `identifier`; everything else, short packets
// included, is dropped in the kernel. Then raises the receive buffer
// (kRawReceiveBuffer, past the system's cap when privileged). Fails with
// "setsockopt: <errno text>" when the filter cannot be attached; a buffer
// the system refuses to raise is not an error. Any thread.
Status FilterRawSocket(int fd, uint16_t identifier);

// The receive buffer asked for the raw socket, in bytes.
inline constexpr int kRawReceiveBuffer = 1 << 20;

}  // namespace qel::hopping
