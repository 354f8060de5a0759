// Go's quoting of texts (strconv.Quote, the %q verb).
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::text {

// Outside input named in a message (a bad duration, a number, a token) is
// quoted up to this many bytes: a 100 MB bad value must not become a 400 MB
// message that is then logged.
inline constexpr size_t kMaxQuotedInput = 256;

// `s` itself when it has at most `max` bytes, else its first bytes up to a
// character boundary at or before `max` followed by "...".
std::string Clip(std::string_view s, size_t max = kMaxQuotedInput);

// `s` in double quotes the way Go's strconv.Quote writes it: printable UTF-8
// kept as is; '"' and '\' escaped; \a \b \f \n \r \t \v; other control
// characters and every byte that is not valid UTF-8 as \xNN; other
// non-printable characters as \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view s);
void AppendQuote(std::string& out, std::string_view s);

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII space.
bool IsPrint(char32_t r);

}  // namespace qel::text
