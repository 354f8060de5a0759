/*
 * Keeps the login session as a JSON file in the configuration directory and reads the claims out
 * of an ID token. LoadSession, SaveSession and RemoveSession work on the same file, kSessionFile,
 * and take no lock, so a caller that loads, changes and saves must hold the session lock itself.
 * Rfc3339Time carries times through that JSON by way of FormatRfc3339 and ParseRfc3339.
 */
#include "cli/auth/session.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>

#include "foundation/fs/path_error.h"
#include "foundation/json/json.h"
#include "foundation/json/parse.h"
#include "foundation/value/value.h"
#include "shared/config/directories.h"

namespace qel::auth {

const Error kErrNotLoggedIn("not logged in; run `qel auth login`");

std::string FormatRfc3339(runtime::WallTime t) {
  auto since = t.time_since_epoch();
  // Floor, not truncation, keeps the fraction non-negative before 1970: -0.25 s becomes second -1
  // plus 750000000 ns, written 1969-12-31T23:59:59.75Z.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  std::time_t s = seconds.count();
  std::tm tm{};
  gmtime_r(&s, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = text;
  if (nanos != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
    // Trailing zeros go, so 500000000 ns ends as ".5". The loop stops before the dot because a
    // non-zero `nanos` has a non-zero digit.
    std::string f = fraction;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

Expected<std::optional<runtime::WallTime>> ParseRfc3339(std::string_view text) {
  auto bad = [&] {
    return Unexpected(Error("parsing time \"" + std::string(text) + "\" as RFC 3339: bad form"));
  };
  // 20 is the 19 characters of date and time plus a "Z". This check also makes the fixed positions
  // read below valid.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return bad();
  }
  // The number must fill its whole field, so "7:" is refused. There is no bounds check here;
  // callers make sure that at + len lies inside the text.
  auto number = [&](size_t at, size_t len, int& out) {
    auto [p, ec] = std::from_chars(text.data() + at, text.data() + at + len, out);
    return ec == std::errc() && p == text.data() + at + len;
  };
  std::tm tm{};
  int year, month, day, hour, minute, second;
  if (!number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day) || !number(11, 2, hour) ||
      !number(14, 2, minute) || !number(17, 2, second)) {
    return bad();
  }
  size_t at = 19;
  int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    size_t digits = 0;
    // Digits past the ninth are read but dropped, and shorter fractions are scaled up: ".5" gives
    // 5, then eight more factors of ten make 500000000.
    for (++at; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
      if (digits++ < 9) nanos = nanos * 10 + (text[at] - '0');
    }
    if (digits == 0) return bad();
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offset = 0;
  // A final "Z" needs no work, as the offset is already 0.
  if (at < text.size() && text[at] == 'Z' && at + 1 == text.size()) {
  } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
    int oh, om;
    if (!number(at + 1, 2, oh) || !number(at + 4, 2, om)) return bad();
    offset = (oh * 3600 + om * 60) * (text[at] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  // Year 1 at midnight UTC stands for "no time" and must match the text WriteJson writes for an
  // empty value.
  if (year == 1 && month == 1 && day == 1 && hour == 0 && minute == 0 && second == 0 &&
      nanos == 0 && offset == 0) {
    return std::optional<runtime::WallTime>();
  }
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC whatever the local zone, so the offset is subtracted:
  // 12:00:00+02:00 has offset 7200 and becomes 10:00:00 UTC.
  auto t = std::chrono::system_clock::from_time_t(timegm(&tm)) - std::chrono::seconds(offset) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(
               std::chrono::nanoseconds(nanos));
  return std::optional<runtime::WallTime>(t);
}

void Rfc3339Time::WriteJson(json::Writer& writer) const {
  writer.String(time ? FormatRfc3339(*time) : "0001-01-01T00:00:00Z");
}

Status Rfc3339Time::ReadJson(const Value& token) {
  // Null leaves `time` as it was, and so does a text that fails to parse.
  if (token.IsNull()) return Ok();
  if (!token.IsString()) return Unexpected(Error("expiry is not an RFC 3339 text"));
  auto parsed = ParseRfc3339(token.AsString());
  if (!parsed) return Unexpected(parsed.error());
  time = *parsed;
  return Ok();
}

Expected<Session> LoadSession(const std::string& dir) {
  auto body = config::ReadFile(config::JoinPath({dir, kSessionFile}));
  if (!body) {
    // Only a missing file means "not logged in"; other read errors are passed on unchanged.
    if (fs::IsNotExist(body.error())) return Unexpected(kErrNotLoggedIn);
    return Unexpected(body.error());
  }
  Session session;
  if (auto st = json::Unmarshal(*body, session); !st) {
    return Unexpected(Error::Wrap("failed to parse stored session", st.error()));
  }
  return session;
}

Status SaveSession(const std::string& dir, const Session& session) {
  auto body = json::Marshal(session);
  if (!body) return Unexpected(body.error());
  // Mode 0600 because the file holds the refresh token.
  return config::SaveFileToDir(dir, kSessionFile, *body, 0600);
}

Status RemoveSession(const std::string& dir) {
  std::string path = config::JoinPath({dir, kSessionFile});
  // A file that is already gone counts as removed, so a repeated logout succeeds.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Unexpected(fs::MakePathError("remove", path, errno));
  }
  return Ok();
}

namespace {

// Takes the URL-safe and the standard alphabet, stops at the first "=" and drops leftover bits.
// For "TWE", T and W give 12 bits, of which 8 become "M" and 4 stay; E makes 10, giving "a" with 2
// bits dropped.
Expected<std::string> DecodeBase64Url(std::string_view text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-' || c == '+') v = 62;
    else if (c == '_' || c == '/') v = 63;
    else if (c == '=') break;
    else return Unexpected(Error("illegal base64 data"));
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

}  // namespace

Expected<Value> DecodeIDTokenClaims(std::string_view id_token) {
  auto first = id_token.find('.');
  auto second = first == std::string_view::npos ? first : id_token.find('.', first + 1);
  // Exactly two dots are required. In "a.b.c" they are at 1 and 3, so the payload is substr(2, 1),
  // "b". The header and signature segments are not read: the claims are decoded, not verified.
  if (second == std::string_view::npos || id_token.find('.', second + 1) != std::string_view::npos) {
    return Unexpected(Error("token is malformed: token contains an invalid number of segments"));
  }
  auto payload = DecodeBase64Url(id_token.substr(first + 1, second - first - 1));
  if (!payload) return Unexpected(Error::Wrap("token is malformed", payload.error()));
  auto claims = json::Parse(*payload);
  if (!claims) return Unexpected(Error::Wrap("token is malformed", claims.error()));
  if (!claims->IsObject()) return Unexpected(Error("token is malformed: claims are not an object"));
  return *claims;
}

}  // namespace qel::auth
