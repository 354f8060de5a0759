// farlinkLogger: the WebRTC stack's own log output, routed into the
// program's log. Trace and debug entries are dropped, info and warn entries
// are logged at debug level, error entries at error level; the message is
// logged with no attributes. Secrets never reach the log: every live
// connection registers its TURN user names and credentials and its ICE
// passwords, and any registered secret, any "ice-pwd" value and the user
// information of any URL in a message are replaced by "[redacted]" first.
//
// Threads: all functions may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qel::farlink {

// The level of a stack entry.
enum class StackLevel { kTrace, kDebug, kInfo, kWarn, kError };

// Logs one entry of the stack (formatted already) as the table above says.
void LogStackEntry(StackLevel level, std::string_view message);

// `text` with every secret replaced (see above).
std::string RedactSecrets(std::string_view text);

// Keeps `secrets` out of the log until the returned registration is
// dropped. Empty texts are ignored.
class SecretRegistration {
 public:
  SecretRegistration() = default;
  explicit SecretRegistration(std::vector<std::string> secrets);
  ~SecretRegistration();
  SecretRegistration(SecretRegistration&& other) noexcept;
  SecretRegistration& operator=(SecretRegistration&& other) noexcept;
  SecretRegistration(const SecretRegistration&) = delete;
  SecretRegistration& operator=(const SecretRegistration&) = delete;
  // Adds more secrets to this registration.
  void Add(std::string secret);

 private:
  void Release();
  std::vector<std::string> secrets_;
};

// Routes GStreamer's and GLib's log output of the WebRTC stack to
// LogStackEntry, replacing their own printing to stderr. Called once when
// GStreamer is initialised.
void InstallStackLogger();

// Asks the stack for as much output as the program's log takes now (info
// with debug logging on, errors only otherwise). Each new connection calls
// it, so a change of the log level reaches the next session.
void RefreshStackLogLevel();

}  // namespace qel::farlink
