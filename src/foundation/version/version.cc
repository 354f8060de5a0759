/*
 * Builds the program's user-agent text from a version, a build date and an organisation label kept
 * in one process-wide object. State creates that object on first use, and BuiltInText then trims
 * the compiled-in texts or puts a fallback in their place. After that only the label changes,
 * through SetOrg, which cleans the new value before storing it. Readers copy or format the texts
 * while holding the object's mutex, so a returned string is unaffected by a later SetOrg.
 */
#include "foundation/version/version.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/log/log.h"
#include "foundation/text/utf8.h"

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
  // A function-local static is initialised once even when several threads make the first call
  // together, so reaching the mutex needs no lock of its own.
  static Texts* texts = new Texts();  // never destroyed: read by tasks until exit
  return *texts;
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
  while (!s.empty()) {
    const text::DecodedRune r = text::DecodeRune(s);
    if (!IsControl(r.rune)) text::AppendRune(out, r.rune);
    s.remove_prefix(static_cast<size_t>(r.size));
  }
  return out;
}

std::string TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const text::DecodedRune r = text::DecodeRune(s);
    if (!IsSpace(r.rune)) break;
    s.remove_prefix(static_cast<size_t>(r.size));
  }
  // Scan forward, remembering where the last non-space rune ends.
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    const text::DecodedRune r = text::DecodeRune(s.substr(i));
    i += static_cast<size_t>(r.size);
    if (!IsSpace(r.rune)) end = i;
  }
  return std::string(s.substr(0, end));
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
  // Controls go first because they can hide white space from the trim. "\x01 Acme" becomes " Acme"
  // here and "Acme" below; trimming first would stop at the control character and leave the space
  // in the label.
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
  // The organisation is ignored without a custom CA.
  if (!custom_ca) return "Qel";
  if (ca_organisation.empty()) return "Qel-Custom";
  return "Qel-Custom (" + std::string(ca_organisation) + ")";
}

std::string FormatUserAgent(std::string_view org, std::string_view version, std::string_view os,
                            std::string_view arch, std::string_view build_date) {
  std::string out;
  // The separators "/", " (", "/", "; " and ")" take 7 bytes, so the reserved size holds the whole
  // text without growing.
  out.reserve(org.size() + version.size() + os.size() + arch.size() + build_date.size() + 8);
  out.append(org).append("/").append(version).append(" (").append(os).append("/");
  out.append(arch).append("; ").append(build_date).append(")");
  return out;
}

std::string GetHTTPUserAgent() {
  Texts& t = State();
  // One lock covers all the fields. Calling GetOrg or GetVersion from here would lock the same
  // non-recursive mutex twice.
  std::lock_guard lock(t.mu);
  return FormatUserAgent(t.org, t.version, OperatingSystem(), Architecture(), t.build_date);
}

}  // namespace qel::version
