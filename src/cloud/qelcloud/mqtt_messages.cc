#include "cloud/qelcloud/mqtt_messages.h"

#include <cctype>
#include <utility>

#include "foundation/json/decode.h"
#include "foundation/json/encode.h"
#include "foundation/json/parse.h"
#include "foundation/text/format.h"
#include "foundation/value/value.h"

namespace qel::qelcloud {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

// Keys whose values are secrets: TURN credentials (user name and
// credential), passwords, tokens, keys.
bool SecretKey(std::string_view key) {
  std::string lower(key);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view word : {"credential", "password", "secret", "token", "username", "key"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// A copy of `v` with the value of every secret member, at any depth,
// replaced. `changed` tells whether anything was replaced.
Value Redact(const Value& v, bool& changed) {
  if (const auto* object = v.GetIf<Value::Object>()) {
    Value::Object out;
    for (const auto& [key, member] : *object) {
      if (SecretKey(key)) {
        out.emplace(key, Value(std::string(kRedacted)));
        changed = true;
      } else {
        out.emplace(key, Redact(member, changed));
      }
    }
    return Value(std::move(out));
  }
  if (const auto* array = v.GetIf<Value::Array>()) {
    Value::Array out;
    out.reserve(array->size());
    for (const auto& item : *array) out.push_back(Redact(item, changed));
    return Value(std::move(out));
  }
  return v;
}

// A structured additionalData entry (a JSON object written as text) with
// its credentials redacted; other texts unchanged.
std::string RedactEntry(const std::string& text) {
  if (text.empty() || (text.front() != '{' && text.front() != '[')) return text;
  auto parsed = json::Parse(text);
  if (!parsed) return text;
  bool changed = false;
  Value redacted = Redact(*parsed, changed);
  if (!changed) return text;
  auto out = json::Marshal(redacted);
  return out ? *out : std::string(kRedacted);
}

}  // namespace

Expected<std::string> InternetStateJson(std::string_view status, std::string_view interface_name) {
  MQTTDeviceState state;
  state.ConnectionState = status == kInternetConnected ? 1 : 0;
  state.Interface = std::string(interface_name);
  return json::Marshal(state);
}

Expected<std::string> MutedStateJson() {
  MQTTDeviceState state;
  state.Muted = true;
  return json::Marshal(state);
}

Expected<commands::Command> DecodeCommand(std::string_view payload, size_t max_bytes) {
  if (payload.size() > max_bytes) {
    return Unexpected(text::Sprintf("command of %d bytes exceeds the limit of %d bytes",
                                    payload.size(), max_bytes));
  }
  commands::Command command;
  if (auto st = json::Unmarshal(payload, command); !st) return Unexpected(st.error());
  return command;
}

std::string CommandForLog(const commands::Command& command) {
  commands::Command copy = command;
  for (auto& [key, value] : copy.AdditionalData) {
    value = SecretKey(key) ? std::string(kRedacted) : RedactEntry(value);
  }
  auto out = json::Marshal(copy);
  return out ? *out : std::string();
}

std::string PayloadForLog(std::string_view payload, size_t max_bytes) {
  if (payload.size() > max_bytes) return text::Sprintf("<%d bytes>", payload.size());
  auto command = DecodeCommand(payload, max_bytes);
  // What is not a command cannot be redacted member by member; it may still
  // carry secrets (a command cut short, a stray message), so only its size
  // is shown.
  if (!command) return text::Sprintf("<%d bytes, not a command>", payload.size());
  return CommandForLog(*command);
}

}  // namespace qel::qelcloud
