// The device and account routes.
#include <string>
#include <string_view>

#include "cloud/qelcloud/client.h"
#include "foundation/json/decode.h"
#include "foundation/json/input_limits.h"
#include "foundation/version/version.h"
#include "platform/deployment/deployment.h"
#include "sensor/sensorapi/handlers.h"
#include "sensor/sensorapi/answers.h"
#include "sensor/sensorapi/query.h"

namespace qel::sensorapi {
namespace {

// Body of both rename handlers: {"name":"desk"} gives Name "desk". kJsonFields is the table that
// ties the JSON key to the member.
struct DeviceRenameRequest {
  std::string Name;
  static constexpr auto kJsonFields = std::tuple{json::Field("name", &DeviceRenameRequest::Name)};
};

struct DeviceDeploymentTokenRequest {
  std::string Token;
  static constexpr auto kJsonFields =
      std::tuple{json::Field("token", &DeviceDeploymentTokenRequest::Token)};
};

// A request without a stored identity reads as the zero SensorAuth, so the handlers below treat it
// as neither local nor admin instead of reading an empty optional.
SensorAuth AuthOf(const Request& r) { return r.auth.value_or(SensorAuth{}); }

// The Authorization header without a leading "Bearer "; the whole header
// without that prefix.
std::string UserToken(const Request& r) {
  std::string header = r.header.Get("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (header.starts_with(kBearer)) return header.substr(kBearer.size());
  return header;
}

// The result is a view into `s`, so the handlers copy it into a std::string before they use it
// further.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  // `e` is valid here because `b` found a character. For " ab ", b is 1 and e is 2, so the length
  // is 2 - 1 + 1 = 2 and the result "ab".
  return s.substr(b, e - b + 1);
}

// Reads one JSON body into `out` within the API body limit; the error text
// is the reader's ("EOF" for an empty body, as a stream decoder says).
template <class T>
Status DecodeBody(Request& r, T& out) {
  auto body = r.ReadAll(json::kMaxApiBodyBytes);
  if (!body) return Unexpected(body.error());
  // A body of nothing but whitespace counts as empty too and never reaches the JSON parser.
  if (TrimSpace(*body).empty()) return Unexpected("EOF");
  return json::Unmarshal(*body, out);
}

}  // namespace

// Merges two sources: the host's description from GetDeviceInfo and the account from GetQelInfo.
// Only a failure of the first answers 500; a failed refresh still serves the account as the core
// knows it.
void Handlers::HandleDevice(Request& r, Response& w) {
  sensor::Qel& qel = Core();
  auto info = qel.GetDeviceInfo();
  if (!info) {
    WriteError(w, 500, info.error().Message());
    return;
  }
  Device d;
  d.Name = info->Name;
  d.FullName = info->FullName;
  d.OperatingSystem = info->OperatingSystem;
  d.CPUCount = info->CPUCount;
  d.CPUModel = info->CPUModel;
  d.DeviceModel = info->DeviceModel;
  d.TotalMemoryBytes = info->TotalMemoryBytes;
  // An unset start time is left out of the assignment, so `d.StartTime` keeps its default.
  if (qeltime::Time start = qel.StartTime(); !start.IsZero()) d.StartTime = start;

  // Exactly "true": "TRUE" does not refresh.
  if (FirstQueryValue(r.Query(), "refresh") == "true") {
    // Only "already in progress" is waited for: another refresh is running, and half a second
    // gives it a chance to finish before the account is read. Other refresh errors are passed
    // over.
    if (auto st = qel.RefreshQelInfoSync(); !st && Is(st.error(), sensor::kErrQelRefreshInProgress)) {
      (void)deps_.clock.Sleep(r.context ? *r.context : runtime::Background(),
                              std::chrono::milliseconds(500));
    }
  }

  // Read after the refresh so that the answer can show its result. One local value serves all the
  // account fields below.
  const qelinfo::QelInfo account = qel.GetQelInfo();
  const SensorAuth auth = AuthOf(r);
  // The account's name wins over the host's; FullName stays the host's in either case.
  if (!account.Name.empty()) d.Name = account.Name;
  d.Linked = account.IsLinked();
  // Mirrors the refusals of HandleDeviceLinkToken: false once linked; when unlinked, true for any
  // caller of a core that is not embedded, but only for a local caller of an embedded one.
  d.LinkingAvailable = !d.Linked && (!qel.IsEmbedded() || auth.auth_type == UserAuthType::kLocal);
  d.PrivilegedAccess = auth.role == RoleType::kAdmin;
  // Only the first owner is reported, and front() needs the emptiness check.
  if (!account.Owners.empty()) d.Owner = account.Owners.front();
  d.QelID = account.QelID;
  d.QelVersion = version::GetVersion();
  d.Links = account.Links;
  WriteJson(w, d);
}

// Links in one request: fetches a device token from the cloud, then joins it with the user token
// from the caller's header. A failure at either step answers 500 and asks for no refresh.
void Handlers::HandleLegacyDeviceLink(Request& r, Response& w) {
  sensor::Qel& qel = Core();
  const SensorAuth auth = AuthOf(r);
  if (qel.IsEmbedded() && auth.auth_type != UserAuthType::kLocal) {
    WriteError(w, 403, "cannot link desktop device remotely");
    return;
  }
  // Refuses kShort and kUnknown, the latter being what a failed token check leaves. On an embedded
  // core kLong was already refused above, so only kLocal gets this far there.
  if (auth.auth_type != UserAuthType::kLong && auth.auth_type != UserAuthType::kLocal) {
    WriteError(w, 403, "long-lived user token is required to link a device");
    return;
  }
  const std::string user_token = UserToken(r);
  auto device_token = qel.Cloud()->GetDeviceToken();
  if (!device_token) {
    WriteError(w, 500, device_token.error().Message());
    return;
  }
  if (auto st = qel.Cloud()->LinkDevice(device_token->Token, user_token); !st) {
    WriteError(w, 500, st.error().Message());
    return;
  }
  // Reached only after the cloud accepted the link, which changes the account the core reports.
  // The refresh calls' outcome is not looked at, so the "ok" speaks for the link alone.
  qel.RefreshQelInfo();
  qel.RefreshOverrides();
  WriteStatusOk(w);
}

// Hands the device token to the caller and does not link anything itself, so no refresh follows.
// The linked check comes first: a remote caller of a linked embedded core gets 400, not 403.
void Handlers::HandleDeviceLinkToken(Request& r, Response& w) {
  sensor::Qel& qel = Core();
  if (qel.GetQelInfo().IsLinked()) {
    WriteError(w, 400, "qel is already linked to an account");
    return;
  }
  if (qel.IsEmbedded() && AuthOf(r).auth_type != UserAuthType::kLocal) {
    WriteError(w, 403, "cannot link desktop device remotely");
    return;
  }
  auto token = qel.Cloud()->GetDeviceToken();
  if (!token) {
    WriteError(w, 500, token.error().Message());
    return;
  }
  WriteJson(w, *token);
}

void Handlers::HandleGetInviteDetails(Request& r, Response& w) {
  // Trimmed before the check, so a code of blanks answers 400 without a call to the cloud.
  std::string code(TrimSpace(r.PathValue("invite_code")));
  if (code.empty()) {
    WriteError(w, 400, "invite code is required");
    return;
  }
  auto invite = Core().Cloud()->GetInvite(code);
  if (!invite) {
    WriteError(w, 500, invite.error().Message());
    return;
  }
  WriteJson(w, *invite);
}

// The role matters only on an embedded core. A local caller normally passes, since
// ValidateAndGetAuth gives it kAdmin unless the server's options set another local role.
void Handlers::HandleAcceptInvite(Request& r, Response& w) {
  sensor::Qel& qel = Core();
  if (qel.IsEmbedded() && AuthOf(r).role != RoleType::kAdmin) {
    WriteError(w, 403, "You must be on a device or an admin to accept an invite");
    return;
  }
  std::string code(TrimSpace(r.PathValue("invite_code")));
  if (code.empty()) {
    WriteError(w, 400, "invite code is required");
    return;
  }
  if (auto st = qel.Cloud()->AcceptInvite(code); !st) {
    WriteError(w, 500, st.error().Message());
    return;
  }
  qel.RefreshQelInfo();
  qel.RefreshOverrides();
  WriteStatusOk(w);
}

// Checks the role before the ID, so on an embedded core a caller who is not an admin gets 403 even
// with a blank ID.
void Handlers::HandleRemoveDeviceLink(Request& r, Response& w) {
  sensor::Qel& qel = Core();
  if (qel.IsEmbedded() && AuthOf(r).role != RoleType::kAdmin) {
    WriteError(w, 403, "only an admin can remove a device link");
    return;
  }
  std::string id(TrimSpace(r.PathValue("organization_id")));
  if (id.empty()) {
    WriteError(w, 400, "organization ID is required");
    return;
  }
  if (auto st = qel.Cloud()->RemoveDeviceLink(id); !st) {
    WriteError(w, 500, st.error().Message());
    return;
  }
  // With WithQel as the account source, token roles are judged against GetQelInfo, so this refresh
  // also matters for which organisations can still give a role.
  qel.RefreshQelInfo();
  qel.RefreshOverrides();
  WriteStatusOk(w);
}

void Handlers::HandleLegacyDeviceRename(Request& r, Response& w) {
  DeviceRenameRequest req;
  if (auto st = DecodeBody(r, req); !st) {
    WriteError(w, 400, st.error().Message());
    return;
  }
  const SensorAuth auth = AuthOf(r);
  // The first value is true for every type but kLocal, kUnknown included; the token goes along
  // either way. A kLong caller gives {true, token}, a local one {false, token}.
  qelcloud::DeviceAuthorization device_auth{auth.auth_type != UserAuthType::kLocal, auth.token};
  if (auto st = Core().Cloud()->RenameDevice(req.Name, device_auth); !st) {
    WriteError(w, 500, st.error().Message());
    return;
  }
  // HandleDevice prefers the account's name, so the new one shows there only once the account
  // information is refreshed.
  Core().RefreshQelInfo();
  WriteStatusOk(w);
}

// Differs from the legacy route in passing a default DeviceAuthorization: the caller's token and
// auth type play no part in the cloud call.
void Handlers::HandleDeviceRename(Request& r, Response& w) {
  DeviceRenameRequest req;
  if (auto st = DecodeBody(r, req); !st) {
    WriteError(w, 400, st.error().Message());
    return;
  }
  if (auto st = Core().Cloud()->RenameDevice(req.Name, qelcloud::DeviceAuthorization{}); !st) {
    WriteError(w, 500, st.error().Message());
    return;
  }
  Core().RefreshQelInfo();
  WriteStatusOk(w);
}

void Handlers::HandleDeploymentToken(Request& r, Response& w) {
  sensor::Qel& qel = Core();
  // Decided before the body is read, so a remote caller of an embedded core gets 403 even for
  // malformed JSON.
  if (qel.IsEmbedded() && AuthOf(r).auth_type != UserAuthType::kLocal) {
    WriteError(w, 403, "cannot link embedded device remotely");
    return;
  }
  DeviceDeploymentTokenRequest req;
  if (auto st = DecodeBody(r, req); !st) {
    WriteError(w, 400, st.error().Message());
    return;
  }
  if (auto st = qel.Cloud()->ApplyDeploymentToken(req.Token); !st) {
    // 500 stands unless the error is one of the two known ones. The tests are independent, so 404
    // would win for an error that matched both.
    int status = 500;
    if (Is(st.error(), deployment::kDeploymentTokenAlreadyLinked)) status = 403;
    if (Is(st.error(), deployment::kDeploymentTokenInvalid)) status = 404;
    WriteError(w, status, st.error().Message());
    return;
  }
  qel.RefreshQelInfo();
  qel.RefreshOverrides();
  WriteStatusOk(w);
}

// Passes the caller's own token to the cloud, as an empty string if there was none; any error of
// that call answers 500.
void Handlers::HandleGetUserSensorToken(Request& r, Response& w) {
  auto token = Core().Cloud()->GetUserSensorToken(AuthOf(r).token);
  if (!token) {
    WriteError(w, 500, token.error().Message());
    return;
  }
  WriteJson(w, *token);
}

}  // namespace qel::sensorapi
