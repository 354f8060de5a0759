#include "cloud/farlink/stack_logger.h"

#include <gst/gst.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "foundation/log/log.h"

namespace qel::farlink {

namespace {

constexpr std::string_view kRedacted = "[redacted]";

struct Secrets {
  std::mutex mu;
  std::map<std::string, int> counts;  // secret → registrations holding it
};
Secrets& TheSecrets() {
  static auto* s = new Secrets;
  return *s;
}

void ReplaceAll(std::string& text, std::string_view what) {
  if (what.empty()) return;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos)) {
    text.replace(pos, what.size(), kRedacted);
    pos += kRedacted.size();
  }
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// "ice-pwd:<value>" and "ice-pwd=<value>" (SDP lines, GStreamer structures).
void RedactIcePasswords(std::string& text) {
  static constexpr std::string_view kKey = "ice-pwd";
  for (size_t pos = text.find(kKey); pos != std::string::npos; pos = text.find(kKey, pos + 1)) {
    size_t start = pos + kKey.size();
    auto skip_separators = [&] {
      while (start < text.size() && (text[start] == ':' || text[start] == '=' ||
                                     text[start] == ' ' || text[start] == '"' ||
                                     text[start] == '\\')) {
        ++start;
      }
    };
    skip_separators();
    // A GStreamer structure names the value's type first: ice-pwd=(string)...
    static constexpr std::string_view kType = "(string)";
    if (std::string_view(text).substr(start).starts_with(kType)) {
      start += kType.size();
      skip_separators();
    }
    size_t end = start;
    while (end < text.size() && !IsSpace(text[end]) && text[end] != '"' && text[end] != '\\' &&
           text[end] != ',' && text[end] != ';') {
      ++end;
    }
    if (end > start) text.replace(start, end - start, kRedacted);
  }
}

// "scheme://user:password@host" → "scheme://[redacted]@host".
void RedactUserInfo(std::string& text) {
  for (size_t pos = text.find("://"); pos != std::string::npos; pos = text.find("://", pos + 1)) {
    size_t start = pos + 3;
    size_t end = start;
    while (end < text.size() && !IsSpace(text[end]) && text[end] != '/' && text[end] != '@' &&
           text[end] != '"' && text[end] != '\'') {
      ++end;
    }
    if (end < text.size() && text[end] == '@' && end > start) {
      text.replace(start, end - start, kRedacted);
    }
  }
}

void GstLogFunction(GstDebugCategory*, GstDebugLevel level, const gchar*, const gchar*, gint,
                    GObject*, GstDebugMessage* message, gpointer) {
  StackLevel ours = StackLevel::kTrace;
  switch (level) {
    case GST_LEVEL_ERROR:
      ours = StackLevel::kError;
      break;
    case GST_LEVEL_WARNING:
    case GST_LEVEL_FIXME:
      ours = StackLevel::kWarn;
      break;
    case GST_LEVEL_INFO:
      ours = StackLevel::kInfo;
      break;
    case GST_LEVEL_DEBUG:
      ours = StackLevel::kDebug;
      break;
    default:
      ours = StackLevel::kTrace;
      break;
  }
  if (ours == StackLevel::kTrace || ours == StackLevel::kDebug) return;
  const gchar* text = gst_debug_message_get(message);
  LogStackEntry(ours, text ? text : "");
}

void GLogFunction(const gchar*, GLogLevelFlags level, const gchar* message, gpointer) {
  StackLevel ours = StackLevel::kDebug;
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    ours = StackLevel::kError;
  } else if (level & G_LOG_LEVEL_WARNING) {
    ours = StackLevel::kWarn;
  } else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
    ours = StackLevel::kInfo;
  }
  LogStackEntry(ours, message ? message : "");
}

}  // namespace

std::string RedactSecrets(std::string_view text) {
  std::string out(text);
  {
    auto& s = TheSecrets();
    std::lock_guard lock(s.mu);
    // Longest first, so a secret that contains another goes whole.
    std::vector<std::string_view> all;
    for (const auto& [secret, count] : s.counts) all.push_back(secret);
    std::sort(all.begin(), all.end(), [](auto a, auto b) { return a.size() > b.size(); });
    for (auto secret : all) ReplaceAll(out, secret);
  }
  RedactIcePasswords(out);
  RedactUserInfo(out);
  return out;
}

void LogStackEntry(StackLevel level, std::string_view message) {
  switch (level) {
    case StackLevel::kTrace:
    case StackLevel::kDebug:
      return;
    case StackLevel::kInfo:
    case StackLevel::kWarn:
      if (!log::Enabled(log::Level::kDebug)) return;
      log::Debug(RedactSecrets(message));
      return;
    case StackLevel::kError:
      log::Error(RedactSecrets(message));
      return;
  }
}

SecretRegistration::SecretRegistration(std::vector<std::string> secrets) {
  for (auto& s : secrets) Add(std::move(s));
}

SecretRegistration::~SecretRegistration() { Release(); }

SecretRegistration::SecretRegistration(SecretRegistration&& other) noexcept
    : secrets_(std::move(other.secrets_)) {
  other.secrets_.clear();
}

SecretRegistration& SecretRegistration::operator=(SecretRegistration&& other) noexcept {
  if (this != &other) {
    Release();
    secrets_ = std::move(other.secrets_);
    other.secrets_.clear();
  }
  return *this;
}

void SecretRegistration::Add(std::string secret) {
  if (secret.empty()) return;
  auto& s = TheSecrets();
  std::lock_guard lock(s.mu);
  ++s.counts[secret];
  secrets_.push_back(std::move(secret));
}

void SecretRegistration::Release() {
  auto& s = TheSecrets();
  std::lock_guard lock(s.mu);
  for (const auto& secret : secrets_) {
    auto it = s.counts.find(secret);
    if (it != s.counts.end() && --it->second == 0) s.counts.erase(it);
  }
  secrets_.clear();
}

void RefreshStackLogLevel() {
  // Info is the most the adapter logs; finer levels would only be dropped,
  // and without debug logging only errors are kept.
  gst_debug_set_default_threshold(log::Enabled(log::Level::kDebug) ? GST_LEVEL_INFO
                                                                   : GST_LEVEL_ERROR);
}

void InstallStackLogger() {
  gst_debug_remove_log_function(gst_debug_log_default);
  gst_debug_add_log_function(GstLogFunction, nullptr, nullptr);
  RefreshStackLogLevel();
  for (const char* domain : {"libnice", "libnice-stun", "GStreamer", "GLib-GObject"}) {
    g_log_set_handler(domain,
                      static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL |
                                                  G_LOG_FLAG_RECURSION),
                      GLogFunction, nullptr);
  }
}

}  // namespace qel::farlink
