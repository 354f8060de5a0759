// Reason phrases of HTTP status codes, as Go's net/http names them.
#pragma once

#include <string>
#include <string_view>

namespace qel::http {

// The reason phrase of `code` ("Not Found" for 404); empty for a code the
// table does not know.
std::string_view StatusText(int code);

// The status line text a response carries: "404 Not Found"; a code without a
// phrase gives "599 status code 599", as Go's client does.
std::string StatusLine(int code);

}  // namespace qel::http
