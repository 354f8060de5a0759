// UTF-8 runes: decoding one from the start of a text and appending one, with
// the rules of Go's unicode/utf8 package.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace qel::text {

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
