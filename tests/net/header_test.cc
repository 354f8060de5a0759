/*
 * Pins the exact results of the HTTP layer's small text helpers: case-insensitive header names,
 * status lines and method spelling.
 */
#include <gtest/gtest.h>

#include "net/http/client.h"
#include "net/http/header.h"
#include "net/http/status_text.h"

namespace qel::http {
namespace {

TEST(Header, NamesIgnoreCaseAndValuesKeepOrder) {
  Header h;
  h.Add("Set-Cookie", "a=1");
  h.Add("set-cookie", "b=2");
  h.Add("X-One", "1");
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_TRUE(h.Has("x-one"));
  EXPECT_EQ(h.Get("missing"), "");
  // Set replaces every value of the name, whatever its case: "a=1" and "b=2" give way to "c=3"
  // alone.
  h.Set("SET-cookie", "c=3");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"c=3"}));
  h.Del("x-ONE");
  EXPECT_FALSE(h.Has("X-One"));
  EXPECT_EQ(h.Size(), 1u);
  EXPECT_FALSE(EqualFold("abc", "abcd"));
  EXPECT_TRUE(EqualFold("Content-Length", "content-LENGTH"));
}

// A code without a known text still yields a full line, with "status code" and the number in place
// of the text, while StatusText returns an empty string for it.
TEST(StatusText, GoTable) {
  const std::pair<int, const char*> cases[] = {
      {200, "200 OK"},
      {204, "204 No Content"},
      {404, "404 Not Found"},
      {413, "413 Request Entity Too Large"},
      {418, "418 I'm a teapot"},
      {431, "431 Request Header Fields Too Large"},
      {503, "503 Service Unavailable"},
      {599, "599 status code 599"},
      {0, "0 status code 0"},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(StatusLine(code), want);
  EXPECT_EQ(StatusText(511), "Network Authentication Required");
  EXPECT_EQ(StatusText(299), "");
}

// The first letter is kept and the rest lowered; an empty method has no first letter and stays
// empty.
TEST(MethodOp, GoSpelling) {
  EXPECT_EQ(MethodOp("GET"), "Get");
  EXPECT_EQ(MethodOp("POST"), "Post");
  EXPECT_EQ(MethodOp("PROPFIND"), "Propfind");
  EXPECT_EQ(MethodOp(""), "");
}

}  // namespace
}  // namespace qel::http
