/*
 * Turns override layers from JSON text into checked values and back, for a local layer edited on
 * the device and a remote one delivered as a complete record. A layer holds its overrides twice,
 * as raw text and as parsed values, and the sync methods bring one form in line with the other.
 * Loading parses the raw text first, then checks the keys, and deals with the checksum last, since
 * each step reads what the one before it set. The two kinds are stored differently: the local file
 * holds just the flat keys, the remote file the whole record.
 */
#include "shared/config/config_override.h"

#include <openssl/evp.h>

#include <algorithm>
#include <set>

#include "foundation/json/decode.h"
#include "foundation/json/encode.h"
#include "foundation/json/input_limits.h"
#include "foundation/json/writer.h"
#include "foundation/log/log.h"
#include "foundation/text/format.h"
#include "foundation/text/utf8.h"
#include "shared/config/directories.h"
#include "shared/config/file_error.h"
#include "shared/config/raw_json.h"

namespace qel::config {

const Error kOverrideUnchanged("override unchanged");
const Error kRemoteOverrideLocalSource("remote config override has the local config source");

namespace {

// The members of the record other than the raw overrides, as the decoder
// reads them.
struct OverrideHeader {
  // These names are the wire keys that WriteJson emits, so a rename has to be made in both places.
  // The overrides member is absent because its original text is needed and is cut from the input
  // separately.
  std::string config_uuid;
  std::string config_source;
  qeltime::Time last_updated;
  qeltime::Time last_refreshed;
  std::string checksum;

  static constexpr std::string_view kTypeName = "config.ConfigOverride";
  static constexpr auto kJsonFields = std::tuple{
      json::Field("config_uuid", &OverrideHeader::config_uuid),
      json::Field("config_source", &OverrideHeader::config_source),
      json::Field("last_updated", &OverrideHeader::last_updated),
      json::Field("last_refreshed", &OverrideHeader::last_refreshed),
      json::Field("checksum", &OverrideHeader::checksum),
  };
};

// The Unicode White_Space property.
bool IsWhiteSpace(char32_t r) {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

// Works rune by rune, so a multi-byte space such as U+3000 (three bytes in UTF-8) is dropped whole
// and never split.
std::string StripWhiteSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const text::DecodedRune r = text::DecodeRune(s);
    // At least one byte is consumed per round, so the loop ends even if the decoder reports a size
    // of 0.
    const size_t n = static_cast<size_t>(std::max(r.size, 1));
    // An invalid byte decodes as U+FFFD of length 1 and is kept as it is.
    if (!IsWhiteSpace(r.rune)) out.append(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

// Returns lower-case hex, two characters per byte, so the 32-byte SHA-256 digest gives 64
// characters. The high half of a byte comes first: 0xAF becomes "af".
std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace

// Parses into a temporary map, so on a syntax error Overrides keeps its earlier value. Only the
// first part of the conversion's result is used; keys that fit no known section are missing from
// Overrides but remain in OverridesRaw.
Status ConfigOverride::SyncOverridesFromRaw() {
  FlatOverrides flat;
  if (auto status = json::Unmarshal(OverridesRaw, flat); !status) {
    return Unexpected("invalid JSON in overrides: " + status.error().Message());
  }
  Overrides = OverrideValues::NewOverrideValuesFromMap(flat).first;
  return {};
}

// OverridesRaw is assigned only after the conversion succeeded, which lets UpdateOverrides roll
// back by restoring Overrides alone.
Status ConfigOverride::SyncOverridesToRaw() {
  auto text = json::Marshal(Overrides.AsMap());
  if (!text)
    return Unexpected(text::Errorf("failed to marshal overrides to JSON: %w", text.error()));
  OverridesRaw = std::move(*text);
  return {};
}

Status ConfigOverride::ValidateOverrides() const {
  if (!IsLocal()) return {};
  // The keys as written, not only those the parsed form kept: a key whose
  // section fits none ("QEL.endpoint", a case away from a known key) is left
  // out of Overrides and would otherwise be accepted and silently dropped.
  FlatOverrides keys = Overrides.AsMap();
  // Raw text that is empty or does not parse adds nothing, and then only the parsed keys are
  // checked. The merge skips keys already in the map; that loses nothing, as the loop below reads
  // the keys and ignores their lists.
  if (FlatOverrides raw; !OverridesRaw.empty() && json::Unmarshal(OverridesRaw, raw)) {
    keys.merge(raw);
  }
  std::string invalid;
  for (const auto& [key, list] : keys) {
    // The match is exact, including case. The loop carries on after a mismatch so that the error
    // names all the invalid keys at once.
    if (std::find(std::begin(kLocalOverrideKeys), std::end(kLocalOverrideKeys), key) !=
        std::end(kLocalOverrideKeys)) {
      continue;
    }
    if (!invalid.empty()) invalid += ", ";
    invalid += key;
  }
  if (invalid.empty()) return {};
  return Unexpected("invalid keys in local override: " + invalid);
}

// The zero bytes keep neighbouring fields apart: without them uuid "ab" with source "c" would hash
// like "a" with "bc". The order of the fields, the separators and the millisecond form of the
// times are all part of the stored format, and changing one makes existing remote files fail
// ValidateChecksum.
std::string ConfigOverride::GenerateChecksum() const {
  std::string input = ConfigUUID;
  input += '\0';
  input += ConfigSource;
  input += '\0';
  // The raw text is hashed rather than the parsed values, so key order matters while layout does
  // not: {"a": ["1"]} and {"a":["1"]} give the same checksum.
  input += StripWhiteSpace(OverridesRaw);
  input += '\0';
  input += std::to_string(LastUpdated.UnixMilli());
  input += '\0';
  input += std::to_string(LastRefreshed.UnixMilli());
  return Sha256Hex(input);
}

// An empty checksum is an error of its own. NewConfigOverride leaves a local layer's checksum
// empty, so this check suits remote layers only.
Status ConfigOverride::ValidateChecksum() const {
  if (Checksum.empty()) return Unexpected("checksum is empty");
  if (Checksum != GenerateChecksum()) return Unexpected("checksum does not match expected value");
  return {};
}

Status ConfigOverride::UpdateOverrides(const OverrideValues& values, bool replace) {
  if (!IsLocal()) return Unexpected("update not supported for non-local config source");
  // The copy is taken before the change because both branches modify Overrides in place. If the
  // new values cannot be written as JSON, restoring it leaves the parsed and raw forms in
  // agreement again.
  OverrideValues kept = Overrides;
  if (replace) {
    Overrides.ReplaceOverrides(values);
  } else {
    Overrides.MergeOverrides(values);
  }
  if (auto status = SyncOverridesToRaw(); !status) {
    Overrides = std::move(kept);
    return Unexpected(
        text::Errorf("failed to sync overrides after update, rolled back to previous values: %w",
                     status.error()));
  }
  return {};
}

void ConfigOverride::WriteJson(json::Writer& writer) const {
  writer.BeginObject();
  writer.PlainKey("config_uuid");
  writer.String(ConfigUUID);
  writer.PlainKey("config_source");
  writer.String(ConfigSource);
  writer.PlainKey("overrides");
  // An empty text would leave the key without a value and make the record invalid JSON, so null
  // stands in for it.
  if (OverridesRaw.empty()) {
    writer.Null();
  } else {
    writer.RawValue(CompactJson(OverridesRaw));
  }
  writer.PlainKey("last_updated");
  LastUpdated.WriteJson(writer);
  writer.PlainKey("last_refreshed");
  LastRefreshed.WriteJson(writer);
  writer.PlainKey("checksum");
  writer.String(Checksum);
  writer.EndObject();
}

Expected<std::string> ConfigOverride::MarshalJSON() const {
  json::Writer writer;
  WriteJson(writer);
  return writer.Finish();
}

std::string ConfigOverride::FilePath(const std::string& config_dir) const {
  return JoinPath({config_dir, IsLocal() ? kLocalConfigFile : kRemoteConfigFile});
}

Status ConfigOverride::Write(const std::string& config_dir, fs::FileSystem& files) const {
  const std::string path = FilePath(config_dir);
  // The local file gets only the flat keys, since its uuid, source and times are made up anew on
  // loading. The remote file gets the full record, which its checksum needs in order to be
  // verified later.
  Expected<std::string> content =
      IsLocal() ? json::MarshalIndent(Overrides.AsMap(), "", "  ") : MarshalJSON();
  // Indentation does not upset the stored checksum, because GenerateChecksum strips white space
  // from the raw overrides.
  if (content && !IsLocal()) *content = IndentJson(*content, "  ");
  if (!content) {
    return Unexpected(
        text::Errorf("failed to marshal config override for file %s: %w", path, content.error()));
  }
  // Through a temporary file and a rename: a crash mid-write must not leave a
  // truncated layer behind (the local one exists nowhere else).
  if (auto status = SaveFileToDir(config_dir, IsLocal() ? kLocalConfigFile : kRemoteConfigFile,
                                  *content, fs::kPrivateFileMode, files);
      !status) {
    return Unexpected(
        text::Errorf("failed to write config override to file %s: %w", path, status.error()));
  }
  log::Debug("Config override saved to file", {{"path", path}});
  return {};
}

Expected<ConfigOverride> NewConfigOverride(std::string uuid, ConfigSource source,
                                           std::string_view raw, qeltime::Time last_updated) {
  ConfigOverride layer;
  layer.ConfigUUID = std::move(uuid);
  layer.ConfigSource = std::move(source);
  layer.OverridesRaw = std::string(raw);
  layer.LastUpdated = last_updated;
  // Set before the checksum is computed, as the refresh time is one of the hashed fields; changing
  // it later requires a new checksum.
  layer.LastRefreshed = qeltime::Time::Now();
  if (auto status = layer.SyncOverridesFromRaw(); !status) {
    return Unexpected(text::Errorf("failed to sync overrides: %w", status.error()));
  }
  if (auto status = layer.ValidateOverrides(); !status) {
    return Unexpected(text::Errorf("failed to validate overrides: %w", status.error()));
  }
  // Must stay the last step, after all hashed fields have their final values.
  if (!layer.IsLocal()) layer.Checksum = layer.GenerateChecksum();
  return layer;
}

// Reads the input twice: the parsed document supplies the header fields, while the overrides are
// cut from the original bytes, because the checksum covers their text as written. The stored
// checksum is compared and never regenerated here, so a record whose hashed fields were altered is
// refused.
Expected<ConfigOverride> NewRemoteConfigOverrideFromJSON(std::string_view bytes) {
  auto fail_decode = [](const Error& err) {
    return Unexpected(text::Errorf("failed to unmarshal config override: %w", err));
  };
  auto document = json::Parse(bytes);
  if (!document) return fail_decode(document.error());
  // A bare null is valid JSON, so it passes the parser and needs its own refusal.
  if (document->IsNull()) return fail_decode(Error("config override is null"));
  OverrideHeader header;
  if (auto status = json::Decode(*document, header); !status) return fail_decode(status.error());
  ConfigOverride layer;
  layer.ConfigUUID = std::move(header.config_uuid);
  layer.ConfigSource = std::move(header.config_source);
  layer.LastUpdated = header.last_updated;
  layer.LastRefreshed = header.last_refreshed;
  layer.Checksum = std::move(header.checksum);
  // A missing member leaves the raw text empty, which then fails to parse.
  if (auto raw = FindRawMember(bytes, "overrides")) layer.OverridesRaw = std::string(*raw);
  if (auto status = layer.SyncOverridesFromRaw(); !status) {
    return Unexpected(
        text::Errorf("failed to sync overrides for config override: %w", status.error()));
  }
  if (auto status = layer.ValidateOverrides(); !status) {
    return Unexpected(text::Errorf("failed to validate config override %w", status.error()));
  }
  if (auto status = layer.ValidateChecksum(); !status) {
    return Unexpected(
        text::Errorf("failed to validate checksum for config override: %w", status.error()));
  }
  return layer;
}

Expected<ConfigOverride> NewConfigOverrideFromFile(const std::string& config_dir, bool local) {
  const std::string path = JoinPath({config_dir, local ? kLocalConfigFile : kRemoteConfigFile});
  auto content = json::ReadFileLimited(path, json::kMaxOverrideFileBytes, &MakePathError);
  if (!content) return Unexpected(content.error());
  if (local) {
    // A local file carries no metadata, so the layer gets an empty uuid and the load time as its
    // update time; LastUpdated therefore does not tell when the user last edited the file.
    auto layer = NewConfigOverride("", std::string(kConfigSourceDeviceLocal), *content,
                                   qeltime::Time::Now());
    if (!layer) {
      return Unexpected(text::Errorf("failed to create local config override from file %s: %w",
                                     path, layer.error()));
    }
    return layer;
  }
  auto layer = NewRemoteConfigOverrideFromJSON(*content);
  if (!layer) {
    return Unexpected(text::Errorf("failed to create remote config override from file %s: %w", path,
                                   layer.error()));
  }
  return layer;
}

}  // namespace qel::config
