// The local address the system would use for internet traffic.
#pragma once

#include <string>

#include "foundation/errors/error.h"

namespace qel::collectors::network {

// The address the routing table picks to reach 8.8.8.8: a UDP socket is
// connected to 8.8.8.8:80 (connecting a UDP socket sends nothing), its local
// address read and the socket closed. Fails with the system's error text
// (for example when no route leads there). Never blocks beyond the kernel's
// route lookup; any thread.
Expected<std::string> LocalIPForInternet();

}  // namespace qel::collectors::network
