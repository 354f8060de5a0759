// Go's quoting of texts (strconv.Quote, the %q verb).
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>


namespace qel::text {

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
