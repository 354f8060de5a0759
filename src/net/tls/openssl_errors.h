// OpenSSL's error queue as our errors.
#pragma once

#include <string_view>

#include "foundation/errors/error.h"

namespace qel::tls {

// "prefix: reason" with the reason of the oldest error in the calling
// thread's OpenSSL error queue ("prefix" alone when the queue is empty).
// Empties the queue. Any thread (the queue is per thread).
Error OpenSslError(std::string_view prefix);

}  // namespace qel::tls
