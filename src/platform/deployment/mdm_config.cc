/*
 * Reads managed preferences from a property list into an MDMConfig. loadMDMConfig opens the file,
 * checks owner and mode on the open descriptor, reads a bounded number of bytes and passes them to
 * DecodeMDMConfig, which touches no file; it then checks the environment entries. A missing file,
 * or one with the wrong owner or mode, gives an empty optional, while one that cannot be read or
 * decoded gives an error. An absent key keeps its default, but a key of the wrong kind fails the
 * whole decode.
 */
#include "platform/deployment/mdm_config.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "foundation/log/log.h"
#include "foundation/text/format.h"
#include "shared/config/file_error.h"

namespace qel::deployment {
namespace {

// Property lists of managed preferences are a few hundred bytes; anything
// near this size is not one, and is refused before the parser sees it.
constexpr size_t kMaxFileBytes = 1 << 20;

// Freeing the root frees the whole tree, so nodes fetched from it are borrowed and must not be
// freed or used after it.
struct PlistDeleter {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// The kind of a node, with its article: "a string", "an integer".
std::string_view KindName(plist_type type) {
  switch (type) {
    case PLIST_BOOLEAN:
      return "a boolean";
    case PLIST_UINT:
      return "an integer";
    case PLIST_REAL:
      return "a real";
    case PLIST_STRING:
      return "a string";
    case PLIST_ARRAY:
      return "an array";
    case PLIST_DICT:
      return "a dictionary";
    case PLIST_DATE:
      return "a date";
    case PLIST_DATA:
      return "data";
    case PLIST_UID:
      return "a uid";
    default:
      return "a value";
  }
}

// Names the key and the kind found but not the value, so a misplaced token cannot reach the log
// through this error.
Error WrongKind(std::string_view key, plist_type got, std::string_view want) {
  return Error(text::Sprintf("plist: key %q holds %s, not %s", key, KindName(got), want));
}

// Copies the text because it belongs to the node, and uses the length the library reports.
std::string StringValue(plist_t node) {
  uint64_t len = 0;
  const char* p = plist_get_string_ptr(node, &len);
  return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(len));
}

// Calls fn(key, value) for every entry of a dictionary node.
template <class Fn>
Status ForEachEntry(plist_t dict, Fn fn) {
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(dict, &iter);
  if (iter == nullptr) return Ok();
  Status status = Ok();
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    // libplist allocates `key` anew at each step and leaves it to the caller to free, whereas
    // `value` still belongs to the dictionary.
    plist_dict_next_item(dict, iter, &key, &value);
    // A null value marks the end of the dictionary.
    if (value == nullptr) {
      std::free(key);
      break;
    }
    std::string name = key == nullptr ? std::string() : std::string(key);
    std::free(key);
    status = fn(name, value);
    // Leaves the loop rather than the function, so that the iterator is still freed below.
    if (!status) break;
  }
  std::free(iter);
  return status;
}

// An absent key is success and leaves `out` untouched, so the default in MDMConfig stands.
// ReadFlag and ReadEnvironment follow the same rule.
Status ReadText(plist_t root, const char* key, std::string& out) {
  plist_t node = plist_dict_get_item(root, key);
  if (node == nullptr) return Ok();
  if (plist_get_node_type(node) != PLIST_STRING) {
    return Unexpected(WrongKind(key, plist_get_node_type(node), "a string"));
  }
  out = StringValue(node);
  return Ok();
}

Status ReadFlag(plist_t root, const char* key, bool& out) {
  plist_t node = plist_dict_get_item(root, key);
  if (node == nullptr) return Ok();
  // No conversion is attempted: an integer 1 is an error here, not true.
  if (plist_get_node_type(node) != PLIST_BOOLEAN) {
    return Unexpected(WrongKind(key, plist_get_node_type(node), "a boolean"));
  }
  uint8_t v = 0;
  plist_get_bool_val(node, &v);
  out = v != 0;
  return Ok();
}

Status ReadEnvironment(plist_t root, const char* key, std::map<std::string, std::string>& out) {
  plist_t node = plist_dict_get_item(root, key);
  if (node == nullptr) return Ok();
  if (plist_get_node_type(node) != PLIST_DICT) {
    return Unexpected(WrongKind(key, plist_get_node_type(node), "a dictionary"));
  }
  // The first entry that is not a string ends the walk. Entries already in `out` do no harm,
  // because DecodeMDMConfig then drops the whole record.
  return ForEachEntry(node, [&](const std::string& name, plist_t value) -> Status {
    if (plist_get_node_type(value) != PLIST_STRING) {
      return Unexpected(Error(text::Sprintf("plist: entry %q of key %q holds %s, not a string",
                                            name, key, KindName(plist_get_node_type(value)))));
    }
    out[name] = StringValue(value);
    return Ok();
  });
}

// Whether a file with this status may steer the process: a regular file of
// root's that only root may change.
bool Trusted(const struct stat& st) {
  if (st.st_uid != 0) return false;
  if (st.st_mode & S_IWOTH) return false;
  // Group write is accepted only for group 0. For a file owned by root, mode 0664 passes with gid
  // 0 and fails with gid 80, while 0644 passes with either and 0666 with neither.
  if ((st.st_mode & S_IWGRP) && st.st_gid != 0) return false;
  return true;
}

// Owns one descriptor and closes it on every return path of loadMDMConfig. Copying is disabled
// because two owners would close the same number twice, the second time perhaps hitting a file
// opened since. A negative value means nothing to close.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string ManagedPreferencesPath() {
  return std::string(QEL_MDM_DIR) + "/" + QEL_MDM_DOMAIN + ".plist";
}

bool IsValidEnvironmentName(std::string_view name) {
  constexpr std::string_view kPrefix = "QEL_";
  // The `<=` also refuses the bare prefix. "QEL_LOG_2" passes; "QEL_", "QEL_log" and "PATH" do
  // not, so preferences cannot change variables outside this prefix.
  if (name.size() <= kPrefix.size() || name.substr(0, kPrefix.size()) != kPrefix) return false;
  for (char c : name.substr(kPrefix.size())) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

Expected<MDMConfig> DecodeMDMConfig(std::string_view bytes) {
  // Has to precede the parse: with at most 1048576 bytes, the cast to uint32_t below loses
  // nothing.
  if (bytes.size() > kMaxFileBytes) {
    return Unexpected(
        text::Sprintf("plist: %d bytes is too large for managed preferences", bytes.size()));
  }
  plist_t raw = nullptr;
  // Empty input skips the parser, leaves `raw` null and so ends as an invalid property list.
  if (!bytes.empty()) {
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
  }
  PlistPtr root(raw);
  if (!root) return Unexpected("plist: invalid property list");
  if (plist_get_node_type(raw) != PLIST_DICT) {
    return Unexpected(text::Sprintf("plist: the root holds %s, not a dictionary",
                                    KindName(plist_get_node_type(raw))));
  }
  MDMConfig c;
  // The braced list is built before the loop body first runs, so all the reads happen, in the
  // order written, and the loop then returns the first error in that order. A new key needs only
  // another entry here.
  for (Status st :
       {ReadText(raw, "QelDeploymentToken", c.deployment_token),
        ReadEnvironment(raw, "QelEnvironment", c.environment),
        ReadFlag(raw, "QelSkipIntroduction", c.skip_introduction),
        ReadFlag(raw, "QelAllowIntroductionLater", c.allow_introduction_later),
        ReadFlag(raw, "QelEnableRestrictions", c.enable_restrictions),
        ReadFlag(raw, "QelEnableLocationPrompt", c.enable_location_prompt),
        ReadFlag(raw, "QelEnableNetworkPrompt", c.enable_network_prompt),
        ReadFlag(raw, "LaunchInBackground", c.launch_in_background),
        ReadFlag(raw, "HideDockIcon", c.hide_dock_icon),
        ReadText(raw, "QelDeviceNameOverride", c.qel_device_name_override),
        ReadText(raw, "QelCaCertKey", c.ca_cert_key), ReadText(raw, "QelCloudHost", c.cloud_host),
        ReadText(raw, "QelMqttHost", c.mqtt_host)}) {
    if (!st) return Unexpected(st.error());
  }
  return c;
}

Expected<std::optional<MDMConfig>> loadMDMConfig(const std::string& path) {
  log::Info("Attempting to read MDM configuration", {{"path", path}});
  // O_NONBLOCK keeps the open from hanging if the path is a FIFO with no writer; the regular-file
  // check below then turns it away. O_CLOEXEC keeps the descriptor out of programs the process
  // starts.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    // errno is captured before any logging, which could overwrite it.
    Error err = config::MakePathError("open", path, errno);
    if (config::IsNotExist(err)) {
      log::Debug("MDM configuration file not found", {{"path", path}});
      return std::optional<MDMConfig>();
    }
    log::Error("Failed to open MDM configuration file", {{"path", path}, {"error", err}});
    return Unexpected(text::Errorf("failed to open MDM config: %w", err));
  }
  // The checks look at the file actually opened, so a swap between check
  // and read cannot slip another file in.
  struct stat st {};
  std::optional<Error> stat_err;
  if (::fstat(fd.get(), &st) != 0) {
    stat_err = config::MakePathError("stat", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    stat_err = Error(text::Sprintf("%s is not a regular file", path));
  }
  if (stat_err) {
    log::Error("Failed to open MDM configuration file", {{"path", path}, {"error", *stat_err}});
    return Unexpected(text::Errorf("failed to open MDM config: %w", *stat_err));
  }
  if (!Trusted(st)) {
    // A warning and an empty result, not an error, so start-up goes on as if there were no
    // preferences. The mask drops the file-type bits from the logged mode: 0100664 shows as 0664.
    log::Warn(
        "Ignoring MDM configuration file: it must be owned by root and writable by no one else",
        {{"path", path},
         {"uid", static_cast<int64_t>(st.st_uid)},
         {"mode", text::Sprintf("%#o", st.st_mode & 07777)}});
    return std::optional<MDMConfig>();
  }
  std::string bytes;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal interrupted the read before it delivered anything, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = config::MakePathError("read", path, errno);
      log::Error("Failed to open MDM configuration file", {{"path", path}, {"error", err}});
      return Unexpected(text::Errorf("failed to open MDM config: %w", err));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    // The limit is applied to bytes actually read, not to st_size, since the file may grow
    // meanwhile. The buffer passes the limit by at most one chunk of 8192 bytes.
    if (bytes.size() > kMaxFileBytes) break;  // DecodeMDMConfig refuses it
  }
  auto config = DecodeMDMConfig(bytes);
  if (!config) {
    log::Error("Failed to decode MDM configuration", {{"path", path}, {"error", config.error()}});
    return Unexpected(text::Errorf("failed to decode MDM config: %w", config.error()));
  }
  // DecodeMDMConfig does not check names, so this must happen before the record is handed out. One
  // bad entry rejects the whole record, which means none of its settings get applied. A zero byte
  // is refused because a C environment string would end there.
  for (const auto& [name, value] : config->environment) {
    if (!IsValidEnvironmentName(name) || value.find('\0') != std::string::npos) {
      return Unexpected(text::Errorf("invalid MDM environment variable %q", name));
    }
  }
  // Logs whether a token is present, not its text.
  log::Info("Successfully read MDM configuration",
            {{"path", path}, {"hasToken", !config->deployment_token.empty()}});
  return std::optional<MDMConfig>(std::move(*config));
}

Expected<std::optional<MDMConfig>> LoadMDMConfig() {
  return loadMDMConfig(ManagedPreferencesPath());
}

}  // namespace qel::deployment
