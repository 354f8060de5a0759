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

// Decodes one UTF-8 sequence at the start of `s` the way Go's
// utf8.DecodeRune does: returns the code point and its length; an invalid or
// truncated sequence, an encoded surrogate or an overlong form gives
// {U+FFFD, 1}; an empty `s` gives {U+FFFD, 0}.
struct DecodedRune {
  char32_t rune;
  int size;
};
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of `r` (U+FFFD for surrogates and values above
// U+10FFFF).
void AppendRune(std::string& out, char32_t r);

}  // namespace qel::text
