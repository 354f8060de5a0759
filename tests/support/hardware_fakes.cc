/*
 * Turns an address literal into an IpAddress, trying IPv4 before IPv6 and throwing
 * std::invalid_argument with the text when neither of them parses.
 */
#include "support/hardware_fakes.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <stdexcept>

namespace qel::hardware::testing {

IpAddress Ip(const char* text) {
  IpAddress a;
  if (inet_pton(AF_INET, text, a.bytes.data()) == 1) {
    a.family = AF_INET;
  } else if (inet_pton(AF_INET6, text, a.bytes.data()) == 1) {
    a.family = AF_INET6;
  } else {
    throw std::invalid_argument(text);
  }
  return a;
}

}  // namespace qel::hardware::testing
