// The messages of the MQTT link that need no connection: command payloads as
// received (decoding, and the redacted form that debug logs show) and the
// device-state JSON published on "state".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "foundation/errors/error.h"
#include "foundation/json/fields.h"
#include "shared/commands/command.h"

namespace qel::qelcloud {

// The only command version the link accepts.
inline constexpr int64_t kCommandVersion = 1;

// Commands larger than this are refused before decoding: real commands are a
// few kilobytes (a farlink offer is the largest), and a broker may carry
// messages of hundreds of megabytes.
inline constexpr size_t kMaxCommandBytes = 1 << 20;

// The internet state the sensor reports on "state".
using InternetStatus = std::string;
inline constexpr std::string_view kInternetConnected = "connected";
inline constexpr std::string_view kInternetDisconnected = "disconnected";
inline constexpr std::string_view kInternetUnresponsive = "unresponsive";

// The JSON published on the "state" topic.
struct MQTTDeviceState {
  std::optional<bool> Muted;
  std::optional<int64_t> ConnectionState;
  std::string Interface;

  static constexpr std::string_view kTypeName = "qelcloud.MQTTDeviceState";
  static constexpr auto kJsonFields = std::tuple{
      json::Field("muted", &MQTTDeviceState::Muted, json::kOmitEmpty),
      json::Field("connection_state", &MQTTDeviceState::ConnectionState, json::kOmitEmpty),
      json::Field("interface", &MQTTDeviceState::Interface, json::kOmitEmpty),
  };
};

// {"connection_state":1} for "connected", 0 for any other status, with
// "interface" when `interface_name` is not empty.
Expected<std::string> InternetStateJson(std::string_view status, std::string_view interface_name);
// {"muted":true}.
Expected<std::string> MutedStateJson();

// Decodes a command payload. Fails with the JSON reader's error, or with
// "command of %d bytes exceeds the limit of %d bytes" for an oversized one
// (checked before any parsing).
Expected<commands::Command> DecodeCommand(std::string_view payload,
                                          size_t max_bytes = kMaxCommandBytes);

// The command as JSON for debug logs, with every secret replaced by
// "[redacted]": an "additionalData" entry whose key names a secret, and in
// entries that hold JSON every member at any depth whose key does (the TURN
// user name and credential of a farlink request's WebRTC configuration). A
// key names a secret when it contains, in any case, "credential",
// "password", "secret", "token", "username" or "key".
std::string CommandForLog(const commands::Command& command);

// A received payload for debug logs: the redacted command when it decodes
// as one; otherwise only its size ("<N bytes, not a command>"), since an
// undecodable text cannot be redacted; "<N bytes>" when it is larger than
// `max_bytes`.
std::string PayloadForLog(std::string_view payload, size_t max_bytes = kMaxCommandBytes);

}  // namespace qel::qelcloud
