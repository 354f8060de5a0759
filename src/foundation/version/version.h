// The running program's version, build date and organisation label, and the
// user-agent text every outgoing HTTP request carries.
//
// The version and build date are fixed when the program is built; the label
// starts as "Qel" and changes only through SetOrg (once, at start). All
// functions are safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qel::version {

// The release version, such as "1.6.4"; "unknown" when the build gave none.
std::string GetVersion();
// The build date as eight digits YYYYMMDD; "20250101" when the build gave none.
std::string GetBuildDate();
// The organisation label.
std::string GetOrg();

// Removes every control character (U+0000-U+001F, U+007F-U+009F) from
// `label`, writes a debug log "Overriding org" with the attributes "old" (the
// label so far) and "new" (the label after that removal), and stores the
// label with its leading and trailing white space removed. Invalid UTF-8
// bytes become U+FFFD.
void SetOrg(std::string_view label);

// "<org>/<version> (<os>/<arch>; <build date>)", such as
// "Qel/1.6.4 (linux/amd64; 20261009)".
std::string GetHTTPUserAgent();

// The operating system and processor as Go names them ("linux", "amd64").
std::string_view OperatingSystem();
std::string_view Architecture();

// The label the service sets at start: "Qel" without a custom CA; with one,
// "Qel-Custom (<organisation>)" when its certificate names an organisation,
// else "Qel-Custom".
std::string OrgLabel(bool custom_ca, std::string_view ca_organisation);

// The user-agent text for the given parts.
std::string FormatUserAgent(std::string_view org, std::string_view version, std::string_view os,
                            std::string_view arch, std::string_view build_date);

// A built-in text with leading and trailing white space removed, or
// `fallback` when nothing is left.
std::string BuiltInText(std::string_view raw, std::string_view fallback);

}  // namespace qel::version
