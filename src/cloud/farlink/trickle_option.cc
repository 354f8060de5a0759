#include "cloud/farlink/trickle_option.h"

#include <sstream>
#include <vector>

#include "cloud/farlink/sdp_lines.h"

namespace qel::farlink {

namespace {

constexpr std::string_view kIceOptions = "a=ice-options:";

std::vector<std::string> Tokens(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string t; in >> t;) out.push_back(t);
  return out;
}

}  // namespace

std::string CanTrickleIceCandidates(const std::optional<SessionDescription>& remote) {
  if (!remote) return "unknown";
  for (const auto& line : SdpLines(remote->sdp)) {
    if (!line.starts_with(kIceOptions)) continue;
    for (const auto& t : Tokens(std::string_view(line).substr(kIceOptions.size()))) {
      if (t == "trickle") return "supported";
    }
  }
  return "unsupported";
}

std::string WithTrickleOption(std::string_view sdp, bool advertise) {
  const std::string eol = sdp.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::string out;
  bool added = !advertise;
  for (const auto& line : SdpLines(sdp)) {
    if (line.empty()) continue;
    if (!added && line.starts_with("m=")) {
      out += "a=ice-options:trickle" + eol;
      added = true;
    }
    if (line.starts_with(kIceOptions)) {
      std::string kept;
      for (const auto& t : Tokens(std::string_view(line).substr(kIceOptions.size()))) {
        if (t == "trickle") continue;
        kept += (kept.empty() ? "" : " ") + t;
      }
      if (!kept.empty()) out += std::string(kIceOptions) + kept + eol;
      continue;
    }
    out += line + eol;
  }
  if (!added) out += "a=ice-options:trickle" + eol;
  return out;
}

}  // namespace qel::farlink
