// The speed-test endpoints' URLs and the serving point of presence as
// response headers name it. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/http/header.h"

namespace qel::bandwidth {

// The test URL of `kind` on the server at `base` (one trailing "/" ignored):
// "<base>/__down?bytes=N" for "download", "<base>/__up?bytes=N" for
// "upload", the base alone for any other kind. A download is a GET that
// returns N bytes; an upload a POST of N bytes.
std::string BuildTestURL(std::string_view base, std::string_view kind, int64_t bytes);

// The point of presence named by response headers, the first found of:
// "X-Qel-Server-PoP"; "Cf-Meta-Colo"; the code after the last "-" of
// "Cf-Ray"; the code after the last "-" of the last "cache-..." entry of
// "X-Served-By". Empty text when none names one.
std::string ServerPoPFromHeader(const http::Header& header);

}  // namespace qel::bandwidth
