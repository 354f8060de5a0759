// Go's url.PathEscape and url.QueryEscape: how a value is put into one path
// segment or one query value. The project's one copy; every module that
// builds a URL from values uses it.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace qel::url {

// Go's url.PathEscape: letters, digits, "-_.~" and the sub-delimiters that
// are safe inside a segment ("$&+,:;=@") stay; everything else, "/" and the
// blank included, becomes %XX (upper-case hex).
std::string PathEscape(std::string_view s);

// Go's url.QueryEscape: letters, digits and "-_.~" stay, a blank becomes "+",
// everything else %XX.
std::string QueryEscape(std::string_view s);

}  // namespace qel::url
