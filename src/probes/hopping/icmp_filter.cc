#include "probes/hopping/icmp_filter.h"

#include <linux/filter.h>
#include <sys/socket.h>

#include <cerrno>
#include <iterator>

#include "probes/anyping/pingers/socket_wait.h"

namespace qel::hopping {

Status FilterRawSocket(int fd, uint16_t identifier) {
  // Offsets count from the start of the IPv4 header; X holds the header's
  // length, then (for Time Exceeded) that plus the quoted header's length.
  // A load past the end of a packet drops it.
  constexpr uint32_t kAccept = 0xffff;
  const uint32_t id = identifier;
  sock_filter code[] = {
      /* 0 */ BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),           // X = IPv4 header length
      /* 1 */ BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),            // A = ICMP type
      /* 2 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 2, 0),     // echo reply -> 5
      /* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 8, 1, 0),     // echo request -> 5
      /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 11, 2, 10),   // time exceeded -> 7, else 15
      /* 5 */ BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),            // A = echo identifier
      /* 6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, id, 7, 8),    // ours -> 14, else 15
      /* 7 */ BPF_STMT(BPF_LD | BPF_B | BPF_IND, 8),            // A = quoted header's first byte
      /* 8 */ BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x0f),
      /* 9 */ BPF_STMT(BPF_ALU | BPF_LSH | BPF_K, 2),           // A = quoted header length
      /* 10 */ BPF_STMT(BPF_ALU | BPF_ADD | BPF_X, 0),
      /* 11 */ BPF_STMT(BPF_MISC | BPF_TAX, 0),                 // X = both headers
      /* 12 */ BPF_STMT(BPF_LD | BPF_H | BPF_IND, 8 + 4),       // A = quoted echo identifier
      /* 13 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, id, 0, 1),
      /* 14 */ BPF_STMT(BPF_RET | BPF_K, kAccept),
      /* 15 */ BPF_STMT(BPF_RET | BPF_K, 0),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
    return Unexpected(anyping::detail::ErrnoError("setsockopt", errno));
  }
  int size = kRawReceiveBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  return Ok();
}

}  // namespace qel::hopping
