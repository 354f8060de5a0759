#include "foundation/version/version.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/log/log.h"

// Set by the build (see CMakeLists.txt beside this file).
#ifndef QEL_VERSION
#define QEL_VERSION ""
#endif
#ifndef QEL_BUILD_DATE
#define QEL_BUILD_DATE ""
#endif

namespace qel::version {

namespace {

struct Texts {
  std::mutex mu;
  const std::string version = BuiltInText(QEL_VERSION, "unknown");
  const std::string build_date = BuiltInText(QEL_BUILD_DATE, "20250101");
  std::string org = "Qel";
};

Texts& State() {
  static Texts* texts = new Texts();  // never destroyed: read by tasks until exit
  return *texts;
}

// Reads one UTF-8 sequence at s[i]: its code point and length. An invalid
// sequence reads as U+FFFD of length 1.
char32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  *len = 1;
  if (b0 < 0x80) return b0;
  int n;
  char32_t cp, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  if (i + n > s.size()) return 0xFFFD;
  for (int k = 1; k < n; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  *len = n;
  return cp;
}

void AppendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsControl(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Unicode white space, as Go's unicode.IsSpace has it.
bool IsSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string RemoveControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const char32_t cp = DecodeRune(s, i, &len);
    if (!IsControl(cp)) AppendRune(out, cp);
    i += len;
  }
  return out;
}

std::string TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len;
    if (!IsSpace(DecodeRune(s, begin, &len))) break;
    begin += len;
  }
  // Scan forward, remembering where the last non-space rune ends.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    size_t len;
    const char32_t cp = DecodeRune(s, i, &len);
    i += len;
    if (!IsSpace(cp)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace

std::string BuiltInText(std::string_view raw, std::string_view fallback) {
  std::string text = TrimSpace(raw);
  return text.empty() ? std::string(fallback) : text;
}

std::string GetVersion() {
  Texts& t = State();
  std::lock_guard lock(t.mu);
  return t.version;
}

std::string GetBuildDate() {
  Texts& t = State();
  std::lock_guard lock(t.mu);
  return t.build_date;
}

std::string GetOrg() {
  Texts& t = State();
  std::lock_guard lock(t.mu);
  return t.org;
}

void SetOrg(std::string_view label) {
  Texts& t = State();
  const std::string cleaned = RemoveControls(label);
  std::string old;
  {
    std::lock_guard lock(t.mu);
    old = std::exchange(t.org, TrimSpace(cleaned));
  }
  // Logged outside the lock: a log sink may itself build a user agent.
  log::Debug("Overriding org", {{"old", old}, {"new", cleaned}});
}

std::string_view OperatingSystem() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

std::string_view Architecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::string OrgLabel(bool custom_ca, std::string_view ca_organisation) {
  if (!custom_ca) return "Qel";
  if (ca_organisation.empty()) return "Qel-Custom";
  return "Qel-Custom (" + std::string(ca_organisation) + ")";
}

std::string FormatUserAgent(std::string_view org, std::string_view version, std::string_view os,
                            std::string_view arch, std::string_view build_date) {
  std::string out;
  out.reserve(org.size() + version.size() + os.size() + arch.size() + build_date.size() + 8);
  out.append(org).append("/").append(version).append(" (").append(os).append("/");
  out.append(arch).append("; ").append(build_date).append(")");
  return out;
}

std::string GetHTTPUserAgent() {
  Texts& t = State();
  std::lock_guard lock(t.mu);
  return FormatUserAgent(t.org, t.version, OperatingSystem(), Architecture(), t.build_date);
}

}  // namespace qel::version
