// A guard for Boost.Beast's incremental HTTP/1 parser on chunked bodies.
//
// Beast 1.81 keeps a last chunk's line ("0\r\n") unread while the trailer
// section has not arrived, and when it comes back to it asserts that it now
// sees at least five bytes: handed that line and exactly one byte more, it
// stops the process in builds with assertions (builds without them parse it
// correctly). No message can end in fewer than five bytes from there
// ("0\r\n\r\n"), so holding those four bytes back until more arrive loses
// and delays nothing.
#pragma once

#include <string_view>

namespace qel::http::detail {

// One per parser (a new parser, a new guard). The reader's own thread only.
class LastChunkGuard {
 public:
  // Before each put: true when the parser must not see `unread` (the bytes
  // it has not consumed) until more have arrived.
  bool Hold(std::string_view unread) const { return waiting_ && unread.size() == 4; }
  // After each put: what it left unread, and whether it asked for more. Only
  // a last chunk's line waiting for its trailer leaves exactly "0\r\n".
  void Note(std::string_view unread, bool need_more) { waiting_ = need_more && unread == "0\r\n"; }

 private:
  bool waiting_ = false;
};

}  // namespace qel::http::detail
