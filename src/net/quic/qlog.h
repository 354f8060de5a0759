// Reading ngtcp2's qlog records (JSON-SEQ, one event object per write) into
// trace events. Only the fields the traces read are taken; anything else,
// malformed records included, gives kOther.
#pragma once

#include <string_view>

#include "net/quic/trace.h"

namespace qel::quic {

// One qlog record (with or without its 0x1E prefix and trailing newline).
// Times inside the record (whole milliseconds) are not used, except the ACK
// delay of ACK frames, which the endpoint replaces with the exact value of
// the frame's field (conn_core.h).
Event ParseQlogRecord(std::string_view record);

}  // namespace qel::quic
