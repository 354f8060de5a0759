/*
 * Defines the one shared error value for operations on an ended connection.
 */
#include "net/quic/trace.h"

namespace qel::quic {

const Error kConnectionClosed("connection closed");

}  // namespace qel::quic
