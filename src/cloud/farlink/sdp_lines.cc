/*
 * Scans SDP text with plain string work and keeps no state. One path turns a candidate line into a
 * CandidateInfo, and the filter runs that parser over each raw line to decide what to copy. The
 * other splits the text into trimmed lines and counts "m=" lines to translate between a media
 * section's index and its mid.
 */
#include "cloud/farlink/sdp_lines.h"

#include <cctype>
#include <charconv>

namespace qel::farlink {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Runs of spaces count as one, so no empty field comes out. The views point into the text of `s`,
// which must outlive them.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::vector<std::string> SdpLines(std::string_view sdp) {
  std::vector<std::string> out;
  size_t start = 0;
  // With `<=`, text ending in a line feed gives a last empty line: "a\r\nb\n" becomes "a", "b" and
  // "".
  while (start <= sdp.size()) {
    size_t end = sdp.find('\n', start);
    std::string_view line = sdp.substr(start, end == std::string_view::npos ? sdp.npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(Trim(line));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::optional<CandidateInfo> ParseCandidateLine(std::string_view line) {
  line = Trim(line);
  if (line.starts_with("a=")) line.remove_prefix(2);
  if (!line.starts_with("candidate:")) return std::nullopt;
  line.remove_prefix(10);
  auto f = Fields(line);
  if (f.size() < 8 || f[6] != "typ") return std::nullopt;
  CandidateInfo c;
  c.protocol = Lower(f[2]);
  c.address = std::string(f[4]);
  auto [p, ec] = std::from_chars(f[5].data(), f[5].data() + f[5].size(), c.port);
  // The whole field must be a number in range: "50x" stops short of the end and is refused, as is
  // 65536.
  if (ec != std::errc() || p != f[5].data() + f[5].size() || c.port < 0 || c.port > 65535) {
    return std::nullopt;
  }
  c.type = Lower(f[7]);
  // Extensions are name and value pairs from field 8 on. In "raddr A rport P tcptype passive" the
  // name is field 12 and its value 13; a last name without a value is skipped.
  for (size_t i = 8; i + 1 < f.size(); i += 2) {
    if (f[i] == "tcptype") c.tcp_type = Lower(f[i + 1]);
  }
  c.id = std::string(f[0]) + "-" + c.address + "-" + std::to_string(c.port);
  return c;
}

std::string FilterSdpCandidates(std::string_view sdp,
                                const std::function<bool(std::string_view)>& keep,
                                std::vector<std::string>* rejected) {
  std::string out;
  out.reserve(sdp.size());
  size_t start = 0;
  while (start < sdp.size()) {
    size_t end = sdp.find('\n', start);
    size_t next = end == std::string_view::npos ? sdp.size() : end + 1;
    // `raw` includes its line ending, so a dropped candidate leaves no blank line behind.
    std::string_view raw = sdp.substr(start, next - start);
    auto candidate = ParseCandidateLine(raw);
    if (candidate && keep && !keep(candidate->address)) {
      if (rejected) rejected->push_back(candidate->address);
    } else {
      out.append(raw);
    }
    start = next;
  }
  return out;
}

std::optional<std::string> MidOfMLine(std::string_view sdp, unsigned mline_index) {
  // Stays -1 through the session-level lines; the first "m=" line makes it 0.
  int section = -1;
  for (const auto& line : SdpLines(sdp)) {
    if (line.starts_with("m=")) ++section;
    if (section == static_cast<int>(mline_index) && line.starts_with("a=mid:")) {
      return line.substr(6);
    }
  }
  return std::nullopt;
}

std::optional<unsigned> MLineOfMid(std::string_view sdp, std::string_view mid) {
  int section = -1;
  for (const auto& line : SdpLines(sdp)) {
    if (line.starts_with("m=")) ++section;
    if (section >= 0 && line.starts_with("a=mid:") && std::string_view(line).substr(6) == mid) {
      return static_cast<unsigned>(section);
    }
  }
  return std::nullopt;
}

}  // namespace qel::farlink
