/*
 * Splits URLs, host:port texts and query strings into parts, and strips URLs for logging. ParseURL
 * cuts the fragment off first; ParseWithoutFragment then peels away scheme, query and authority
 * from the left-over text, and what remains is the path. Unescape decodes the pieces under rules
 * chosen by Part, so delimiters are looked for in the raw text and an escaped one never splits a
 * part. Inner functions return bare reasons, and ParseURL wraps them with the quoted URL.
 * RedactURL uses none of this parsing, so it also works on text that ParseURL refuses.
 */
#include "foundation/url/url_parse.h"

#include "foundation/text/format.h"
#include "foundation/text/quote.h"

namespace qel::url {
namespace {

// Which part of a URL a text is unescaped for.
enum class Part { kPath, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Requires a character that IsHex accepts; for others the result is meaningless.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool OneOf(unsigned char c, std::string_view set) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether `c` must be %-escaped in `part` (RFC 3986 as Go reads it).
bool ShouldEscape(unsigned char c, Part part) {
  if (IsAlnum(static_cast<char>(c))) return false;
  // In a host: the sub-delimiters, ":" for the port, "[" "]" for IPv6
  // literals, and "<" ">" '"', which cannot be %-encoded in a host anyway.
  if ((part == Part::kHost || part == Part::kZone) && OneOf(c, "!$&'()*+,;=:[]<>\"")) {
    return false;
  }
  if (OneOf(c, "-_.~")) return false;  // unreserved marks
  if (OneOf(c, "$&+,/:;=?@")) {        // reserved: allowed unescaped in some parts
    switch (part) {
      case Part::kPath:
        return c == '?';
      case Part::kUserPassword:
        return c == '@' || c == '/' || c == '?' || c == ':';
      case Part::kQueryComponent:
        return true;
      case Part::kFragment:
        return false;
      // Hosts and zones get here only with "/", "?" or "@", as the rest of this set was accepted
      // above.
      default:
        return true;
    }
  }
  if (part == Part::kFragment && OneOf(c, "!()*")) return false;
  return true;
}

Error EscapeError(std::string_view s) { return Error("invalid URL escape " + text::Quote(s)); }

// Works in two passes: the first checks the whole text, the second decodes it. The second can
// therefore read two digits after each "%" without bounds checks, and must not run on text the
// first has not accepted.
Expected<std::string> Unescape(std::string_view s, Part part) {
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      // A cut-off escape such as "%4" fails here too, and substr shortens the quoted text to what
      // is there.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Unexpected(EscapeError(s.substr(i, 3)));
      }
      // In a host, %-encoding is for non-ASCII bytes only, except %25 (a
      // percent sign in an IPv6 zone).
      if (part == Part::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Unexpected(EscapeError(s.substr(i, 3)));
      }
      if (part == Part::kZone) {
        // A zone may escape "%", a blank, and bytes a host could hold unescaped: "%41" passes,
        // "%2F" is refused.
        const auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Part::kHost)) {
          return Unexpected(EscapeError(s.substr(i, 3)));
        }
      }
      i += 3;
      continue;
    }
    const auto u = static_cast<unsigned char>(c);
    // Raw non-ASCII bytes pass in a host; only ASCII is held to the table.
    if ((part == Part::kHost || part == Part::kZone) && u < 0x80 && ShouldEscape(u, part)) {
      return Unexpected(
          Error("invalid character " + text::Quote(s.substr(i, 1)) + " in host name"));
    }
    ++i;
  }
  std::string out;
  // Decoding never lengthens the text, so this one reservation is enough.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      // Skips the two digits; the loop's own ++i skips the "%".
      i += 2;
    } else if (s[i] == '+' && part == Part::kQueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// "" or ":" followed by digits only.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Expected<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    // The colons inside an IPv6 literal are not port separators, so the port is looked for only
    // after the last "]".
    const size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Unexpected("missing ']' in host");
    const std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Unexpected(text::Errorf("invalid port %q after host", colon_port));
    }
    // The zone has looser escape rules than the address, so the three pieces are decoded apart.
    // "[fe80::1%25eth0]:80" splits into "[fe80::1", "%25eth0" and "]:80", and joins again as
    // "[fe80::1%eth0]:80".
    const size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Part::kHost);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, i - zone), Part::kZone);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(i), Part::kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (const size_t i = host.rfind(':'); i != std::string_view::npos) {
    // Only the text from the last colon is checked, so "a:b:80" passes: the host rules accept a
    // colon as well.
    const std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return Unexpected(text::Errorf("invalid port %q after host", colon_port));
    }
  }
  return Unescape(host, Part::kHost);
}

// Letters, digits and the characters RFC 3986 allows in user information;
// every byte of a non-ASCII character fails.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (!IsAlnum(c) && !OneOf(static_cast<unsigned char>(c), "-._:~!$&'()*+,;=%@")) return false;
  }
  return true;
}

Status ParseAuthority(std::string_view authority, URL& url) {
  // The last "@" separates the host, so an earlier one belongs to the user information: "a@b@h"
  // has user "a@b" and host "h".
  const size_t at = authority.rfind('@');
  // The host is parsed before the user information, which decides the error reported when both are
  // bad.
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return Unexpected(host.error());
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    if (!ValidUserinfo(userinfo)) return Unexpected("net/url: invalid userinfo");
    // The first colon ends the name, so "u:p:q" gives the password "p:q". Without a colon, find
    // returns npos and substr takes the whole text as the name.
    const size_t colon = userinfo.find(':');
    auto user = Unescape(userinfo.substr(0, colon), Part::kUserPassword);
    if (!user) return Unexpected(user.error());
    url.Username = std::move(*user);
    if (colon != std::string_view::npos) {
      auto password = Unescape(userinfo.substr(colon + 1), Part::kUserPassword);
      if (!password) return Unexpected(password.error());
      url.Password = std::move(*password);
    }
    // Set even when the text before "@" is empty, which tells "//@h" from "//h".
    url.HasUser = true;
  }
  url.Host = std::move(*host);
  return {};
}

// The scheme ending at the first ":", when everything before it may form one.
Expected<std::pair<std::string_view, std::string_view>> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must begin with a letter, so the whole text is left as the rest.
      if (i == 0) return std::pair{std::string_view(), raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Unexpected("missing protocol scheme");
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    return std::pair{std::string_view(), raw};  // a character no scheme holds
  }
  return std::pair{std::string_view(), raw};
}

Expected<URL> ParseWithoutFragment(std::string_view raw) {
  // Runs before any splitting, so a control character is reported ahead of other faults. A blank
  // is not one and passes here.
  for (char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Unexpected("net/url: invalid control character in URL");
  }
  URL url;
  if (raw == "*") {
    url.Path = "*";
    return url;
  }
  auto scheme = GetScheme(raw);
  if (!scheme) return Unexpected(scheme.error());
  for (char c : scheme->first) {
    url.Scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view rest = scheme->second;
  // Only a single "?" at the very end is dropped this way; "a?b?" goes to the next branch and
  // keeps the query "b?".
  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);  // a lone trailing "?" forces an empty query
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    // "localhost:80" also lands here, with scheme "localhost" and opaque "80". The opaque text is
    // stored without unescaping.
    if (!url.Scheme.empty()) {
      url.Opaque = std::string(rest);  // "scheme:rest" has no host
      return url;
    }
    // A relative path whose first segment holds a colon would read as a
    // malformed scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Unexpected("first path segment in URL cannot contain colon");
    }
  }
  if ((!url.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      // The path keeps its leading slash, and must be taken before authority is shortened on the
      // next step.
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto status = ParseAuthority(authority, url); !status) return Unexpected(status.error());
  }
  auto path = Unescape(rest, Part::kPath);
  if (!path) return Unexpected(path.error());
  url.Path = std::move(*path);
  return url;
}

Error UrlError(std::string_view url, const Error& cause) {
  return Error(text::Sprintf("parse %q: %s", url, cause.Message()), cause);
}

Error AddrError(std::string_view addr, std::string_view why) {
  if (addr.empty()) return Error(std::string(why));
  return Error(text::Sprintf("address %s: %s", addr, why));
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view host = Host;
  // The colon counts only when digits or nothing follow it. In "[::1]" the last colon is followed
  // by "1]", so nothing is cut and only the brackets go, giving "::1".
  if (const size_t colon = host.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    host = host.substr(0, colon);
  }
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::string URL::Port() const {
  const std::string_view host = Host;
  const size_t colon = host.rfind(':');
  // The same test as in Hostname, so the two agree on where the port begins. "h:" and "h" both
  // give "".
  if (colon == std::string_view::npos || !ValidOptionalPort(host.substr(colon))) return "";
  return std::string(host.substr(colon + 1));
}

Expected<URL> ParseURL(std::string_view raw) {
  const size_t hash = raw.find('#');
  const std::string_view without = raw.substr(0, hash);
  auto url = ParseWithoutFragment(without);
  // This error quotes the URL without its fragment, while a bad fragment below is reported with
  // the full text.
  if (!url) return Unexpected(UrlError(without, url.error()));
  if (hash == std::string_view::npos) return url;
  auto fragment = Unescape(raw.substr(hash + 1), Part::kFragment);
  if (!fragment) return Unexpected(UrlError(raw, fragment.error()));
  url->Fragment = std::move(*fragment);
  return url;
}

Expected<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const size_t last = hostport.rfind(':');
  if (last == std::string_view::npos) return Unexpected(AddrError(hostport, kMissingPort));
  std::string_view host;
  size_t j = 0;
  size_t k = 0;
  // Indexing is in range: a colon was found, so the text is not empty.
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) {
      return Unexpected(AddrError(hostport, "missing ']' in address"));
    }
    if (end + 1 == hostport.size()) return Unexpected(AddrError(hostport, kMissingPort));
    // The port's colon must directly follow the bracket and be the last one. "[::1]:80:90" gives
    // "too many colons", "[::1]x:80" gives "missing port".
    if (end + 1 != last) {
      return Unexpected(
          AddrError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort));
    }
    host = hostport.substr(1, end - 1);
    // j and k mark where the searches for stray brackets start, past the legitimate pair. For
    // "[::1]:80", j is 1 and k is 5, the colon after the bracket.
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, last);
    if (host.find(':') != std::string_view::npos) {
      return Unexpected(AddrError(hostport, kTooManyColons));
    }
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return Unexpected(AddrError(hostport, "unexpected '[' in address"));
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return Unexpected(AddrError(hostport, "unexpected ']' in address"));
  }
  // The port is not checked for digits or length: "h:http" gives "http" and "h:" an empty port.
  return std::pair{std::string(host), std::string(hostport.substr(last + 1))};
}

Query ParseQuery(std::string_view query) {
  Query result;
  // Keeps the first failure only; later ones are dropped while parsing goes on.
  auto fail = [&](Error err) {
    if (!result.error) result.error = std::move(err);
  };
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Advances before any continue below, otherwise a skipped pair would be read forever.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      fail(Error("invalid semicolon separator in query"));
      continue;
    }
    if (pair.empty()) continue;
    // Splits at the first "=", so "a=b=c" has the value "b=c". "a" and "a=" both give an empty
    // value.
    const size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), Part::kQueryComponent);
    if (!key) {
      fail(key.error());
      continue;
    }
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
                          Part::kQueryComponent);
    if (!value) {
      fail(value.error());
      continue;
    }
    // A repeated key collects its values in written order: "a=1&a=2" gives a → [1, 2].
    result.values[*key].push_back(std::move(*value));
  }
  return result;
}

std::string RedactURL(std::string_view raw) {
  std::string_view text = raw.substr(0, raw.find_first_of("?#"));
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::string(text);
  const size_t authority_start = sep + 3;
  const size_t authority_end = text.find('/', authority_start);
  // With no slash, authority_end is npos; the difference is still huge and substr stops at the end
  // of the text.
  const std::string_view authority = text.substr(authority_start, authority_end - authority_start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, authority_start));
  out += authority.substr(at + 1);
  if (authority_end != std::string_view::npos) out += text.substr(authority_end);
  return out;
}

}  // namespace qel::url
