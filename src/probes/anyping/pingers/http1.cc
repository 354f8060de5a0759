/*
 * Writes the text of a HEAD request and reads the head of its answer. ReadResponseHead looks for a
 * blank line in the caller's buffer, calls the read callback while there is none, and passes each
 * complete head to ParseHead. The buffer is the sole state between rounds, so bytes left from an
 * earlier read are parsed before more are asked for.
 */
#include "probes/anyping/pingers/http1.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "foundation/text/format.h"

namespace qel::anyping::http1 {
namespace {

// Compared before each further read, so the buffer can pass it by one read's worth.
constexpr size_t kMaxHead = 64 * 1024;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Parses one complete head (status line and headers, without the blank line).
Expected<ResponseHead> ParseHead(std::string_view head) {
  size_t eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  // "HTTP/1.x NNN reason"
  if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.") || status_line[8] != ' ') {
    return Unexpected(text::Errorf("malformed HTTP response %q", status_line));
  }
  int status = 0;
  // "HTTP/1.1 200 OK" has its code at offset 9. All three characters must be digits that
  // from_chars consumes: "20x" stops early, and "-20" or "099" falls below 100.
  std::string_view code = status_line.substr(9, 3);
  auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
  if (ec != std::errc() || p != code.data() + 3 || status < 100 ||
      (status_line.size() > 12 && status_line[12] != ' ')) {
    return Unexpected(text::Errorf("malformed HTTP response %q", status_line));
  }
  ResponseHead r;
  r.status = status;
  const bool http10 = status_line[7] == '0';
  bool saw_keep_alive = false;
  bool saw_close = false;
  std::string_view rest = eol == std::string_view::npos ? "" : head.substr(eol + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (Lower(Trim(line.substr(0, colon))) == "connection") {
      std::string v = Lower(Trim(line.substr(colon + 1)));
      // A substring search, so a list such as "keep-alive, Upgrade" matches; repeated Connection
      // headers add up.
      if (v.find("close") != std::string::npos) saw_close = true;
      if (v.find("keep-alive") != std::string::npos) saw_keep_alive = true;
    }
  }
  // "close" wins over "keep-alive"; without either, HTTP/1.1 stays open and HTTP/1.0 does not.
  r.keep_alive = !saw_close && (!http10 || saw_keep_alive);
  return r;
}

}  // namespace

std::string FormatHeadRequest(std::string_view host, std::string_view user_agent) {
  std::string out = "HEAD / HTTP/1.1\r\nHost: ";
  out += host;
  out += "\r\nUser-Agent: ";
  out += user_agent;
  out += "\r\n\r\n";
  return out;
}

Expected<ResponseHead> ReadResponseHead(const ReadFunc& read, std::string& buffer) {
  for (;;) {
    size_t end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (buffer.size() > kMaxHead) return Unexpected("http: response head too large");
      if (Status s = read(buffer); !s) return Unexpected(s.error());
      continue;
    }
    Expected<ResponseHead> head = ParseHead(std::string_view(buffer).substr(0, end));
    if (!head) return head;
    // 101 counts as final, since no further HTTP head follows it.
    if (head->status < 200 && head->status != 101) {
      buffer.erase(0, end + 4);  // an interim answer; the real one follows
      continue;
    }
    // "HTTP/1.1 200 OK" gives end 15 and size 19, blank line included.
    head->head_size = end + 4;
    return head;
  }
}

}  // namespace qel::anyping::http1
