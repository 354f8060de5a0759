// HTTP framing over farlink data channels, on bytes alone: the request
// message both ways, the reply head the target writes, and the caller's
// reader of the reply as it arrives in pieces.
#include <gtest/gtest.h>

#include <regex>

#include "cloud/farlink/channel_framing.h"
#include "foundation/gzip/gzip.h"

namespace qel::farlink {
namespace {

// Each message is parsed alone, with no state carried between cases. A refused one is compared by
// its exact error text, so the wording is part of what this test pins down.
TEST(FarlinkFramingTest, ParsesRequestsAndRefusesMalformedOnes) {
  struct Case {
    const char* name;
    std::string message;
    // Rows that expect an error leave out the fields after it; those stay empty and are not looked
    // at.
    std::string error;  // empty: parses
    std::string method, target, body;
  };
  // The header value alone is 10 bytes over the limit, so the head is too large however the other
  // lines are counted.
  const std::string big_head =
      "GET / HTTP/1.1\r\nHost: q\r\nX-Big: " + std::string(kChannelMaxHeadBytes + 10, 'a') +
      "\r\n\r\n";
  // Two kinds of failure are kept apart. A message that stops early gives "unexpected EOF": "hello
  // there" has no line end yet, and "5\r\nab" promises 5 bytes but brings 2. A message whose lines
  // are there but break the rules is malformed: the same "hello there" followed by a blank line, a
  // missing or doubled Host, or a chunk size of "zz".
  const Case cases[] = {
      {"get", "GET /api/v1/device?x=1 HTTP/1.1\r\nHost: qel\r\n\r\n", "", "GET",
       "/api/v1/device?x=1", ""},
      {"length body", "POST /p HTTP/1.1\r\nHost: q\r\nContent-Length: 5\r\n\r\nhello", "", "POST",
       "/p", "hello"},
      {"chunked body",
       "PUT /p HTTP/1.1\r\nHost: q\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "", "PUT", "/p", "abcde"},
      {"bytes after the request ignored",
       "GET / HTTP/1.1\r\nHost: q\r\n\r\nGET /second HTTP/1.1\r\n", "", "GET", "/", ""},
      {"empty", "", "unexpected EOF"},
      {"not http", "hello there", "unexpected EOF"},
      {"garbage line", "hello there\r\n\r\n", "malformed HTTP request"},
      {"no host", "GET / HTTP/1.1\r\n\r\n", "malformed HTTP request"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "malformed HTTP request"},
      {"http/2 version", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", "malformed HTTP request"},
      {"relative target", "GET x HTTP/1.1\r\nHost: a\r\n\r\n", "malformed HTTP request"},
      {"folded header", "GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\n 2\r\n\r\n",
       "malformed HTTP request"},
      {"other coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       "malformed HTTP request"},
      {"head cut short", "GET / HTTP/1.1\r\nHost: a\r\n", "unexpected EOF"},
      {"body cut short", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc",
       "unexpected EOF"},
      {"chunks cut short",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "unexpected EOF"},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "malformed request body"},
      {"head too large", big_head, "request head too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseChannelRequest(c.message);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    EXPECT_EQ(parsed->method, c.method);
    EXPECT_EQ(parsed->target, c.target);
    EXPECT_EQ(parsed->body, c.body);
  }
}

// Formats a request, parses the result and compares, so the two functions are held to the same
// message format. The second half checks the requests that formatting must refuse.
TEST(FarlinkFramingTest, RequestsSurviveTheTripThroughTheirMessage) {
  http::Request r;
  r.method = "POST";
  // The host and port move to the Host line and the fragment is dropped, while the query keeps its
  // escape: the target becomes "/api/v2/datasets/x?from=1&to=2%20".
  r.url = "http://remote-sensor:8443/api/v2/datasets/x?from=1&to=2%20#frag";
  r.header.Add("Authorization", "Bearer t");
  r.header.Add("X-Multi", "a");
  r.header.Add("X-Multi", "b");
  r.header.Add("Content-Length", "999");  // the real length replaces it
  r.body = std::string(70000, 'z');
  auto message = FormatChannelRequest(r);
  ASSERT_TRUE(message.has_value()) << message.error().Message();
  EXPECT_TRUE(message->starts_with(
      "POST /api/v2/datasets/x?from=1&to=2%20 HTTP/1.1\r\nHost: remote-sensor:8443\r\n"))
      << *message;
  auto parsed = ParseChannelRequest(*message);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  EXPECT_EQ(parsed->host, "remote-sensor:8443");
  // A repeated header stays two fields in the order they were added.
  EXPECT_EQ(parsed->header.Values("X-Multi"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parsed->header.Get("Content-Length"), "70000");
  EXPECT_EQ(parsed->body, r.body);

  // A body from a source is read whole; a bare path gets a Host of its own.
  http::Request streamed;
  streamed.method = "PUT";
  streamed.url = "/upload";
  int calls = 0;
  streamed.body_source = [&](std::span<char> out) -> Expected<size_t> {
    // Returning 0 marks the end of the source. Calls 0, 1 and 2 give 10 bytes each and the fourth
    // call ends it, hence the 30 letters expected below.
    if (calls++ == 3) return size_t{0};
    std::fill(out.begin(), out.begin() + 10, 'q');
    return size_t{10};
  };
  auto sm = FormatChannelRequest(streamed);
  ASSERT_TRUE(sm.has_value());
  auto sp = ParseChannelRequest(*sm);
  ASSERT_TRUE(sp.has_value());
  EXPECT_EQ(sp->body, std::string(30, 'q'));
  EXPECT_EQ(sp->host, "qel");

  // What would split the message, or a URL that is none, is refused.
  struct Bad {
    const char* name;
    // Changes one part of a request that is otherwise good, so the refusal can be put down to that
    // part.
    std::function<void(http::Request&)> spoil;
    // Left empty where only the refusal matters and the text is not checked.
    std::string error;
  };
  const Bad bad[] = {
      {"value with CR LF", [](http::Request& q) { q.header.Add("X", "a\r\nHost: evil"); },
       "invalid header field \"X\""},
      {"name with colon", [](http::Request& q) { q.header.Add("X:Y", "a"); },
       "invalid header field \"X:Y\""},
      {"method with space", [](http::Request& q) { q.method = "GET /x"; },
       "invalid method \"GET /x\""},
      {"no scheme", [](http::Request& q) { q.url = "remote/x"; }, ""},
      {"path with line break", [](http::Request& q) { q.url = "/a\r\nb"; }, ""},
      {"source fails",
       [](http::Request& q) {
         q.body_source = [](std::span<char>) -> Expected<size_t> {
           return Unexpected("disk gone");
         };
       },
       "disk gone"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    http::Request q;
    q.url = "http://remote/x";
    b.spoil(q);
    auto m = FormatChannelRequest(q);
    ASSERT_FALSE(m.has_value()) << *m;
    if (!b.error.empty()) {
      EXPECT_EQ(m.error().Message(), b.error);
    }
  }
}

TEST(FarlinkFramingTest, ReplyHeadIsSortedCleanAndCarriesTheLength) {
  // Traces every rule for the head at once. Names are put in canonical case and sorted, values are
  // trimmed, and a name with a space in it is left out. The handler's Transfer-Encoding and its
  // length of 12345 give way to the real length, 9 for "not found".
  ChannelResponse r;
  r.status = 404;
  r.header.Add("x-zeta", "  last  ");
  r.header.Add("Content-Type", "text/plain");
  // CR and LF each become a space, which gives the two spaces in "one  two". Kept as they are,
  // they would let a value start a header line of its own.
  r.header.Add("X-Alpha", "one\r\ntwo");
  r.header.Add("X-Alpha", "second");
  r.header.Add("Bad Name", "skipped");
  r.header.Add("Transfer-Encoding", "chunked");
  r.header.Add("Content-Length", "12345");
  r.body = "not found";
  EXPECT_EQ(FormatResponseHead(r, false),
            "HTTP/1.1 404 Not Found\r\n"
            "Content-Length: 9\r\n"
            "Content-Type: text/plain\r\n"
            "X-Alpha: one  two\r\n"
            "X-Alpha: second\r\n"
            "X-Zeta: last\r\n"
            "\r\n");

  struct Case {
    int status;
    // Whether the request was a HEAD; passed on as the second argument of both functions.
    bool head;
    std::string want;
    bool body;
  };
  // 204 and 304 lose the length altogether, even though the handler set one. 599 has no reason
  // phrase, yet the space after the code stays, as the status line needs it.
  const Case cases[] = {
      {200, false, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\n", true},
      // HEAD keeps the handler's length and sends no body.
      {200, true, "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nX-A: 1\r\n\r\n", false},
      {204, false, "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n", false},
      {304, false, "HTTP/1.1 304 Not Modified\r\nX-A: 1\r\n\r\n", false},
      {599, false, "HTTP/1.1 599 \r\nContent-Length: 5\r\nX-A: 1\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ChannelResponse x;
    x.status = c.status;
    x.header.Add("X-A", "1");
    // Differs from the 5 bytes of the body on purpose, so each expected head shows which of the
    // two lengths was used.
    x.header.Add("Content-Length", "99");
    x.body = "hello";
    EXPECT_EQ(FormatResponseHead(x, c.head), c.want);
    // Has to agree with the head: a reader told to expect a body that is not sent would wait for
    // it, and one sent unannounced would be stray bytes.
    EXPECT_EQ(SendsBody(c.status, c.head), c.body);
  }
}

TEST(FarlinkFramingTest, ReaderCompletesWhateverTheMessageBoundaries) {
  ChannelResponse r;
  r.header.Add("Content-Type", "application/json");
  // 100000 is 186a0 in hexadecimal, the chunk size written in the "chunked" row below.
  r.body = std::string(100000, 'b');
  const std::string chunked_head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string bytes;
    std::string body;
  } encodings[] = {
      {"by length", FormatResponseHead(r, false) + r.body, r.body},
      {"chunked", chunked_head + "186a0\r\n" + r.body + "\r\n0\r\n\r\n", r.body},
      // The last chunk first and its (empty) trailer section apart: one byte
      // at a time, the parser once stopped the process there in checked builds.
      {"chunked and empty", chunked_head + "0\r\n\r\n", ""},
  };
  for (const auto& [name, bytes, body] : encodings) {
    // Single bytes split every line end and number, 7 cuts at shifting places,
    // kChannelMessageBytes is the limit for real messages, and the last size feeds everything at
    // once.
    for (size_t piece : {size_t{1}, size_t{7}, kChannelMessageBytes, bytes.size()}) {
      SCOPED_TRACE(std::string(name) + " in pieces of " + std::to_string(piece));
      // The arguments say that the request was no HEAD and, with 0, that the body has no size
      // limit: 100000 bytes pass here.
      ResponseReader reader(false, 0);
      for (size_t at = 0; at < bytes.size(); at += piece) {
        // Checked before each piece, so a reader that calls itself complete while bytes are still
        // to come fails. For the final piece substr stops at the end of the bytes by itself.
        EXPECT_FALSE(reader.Complete());
        ASSERT_TRUE(reader.Feed(std::string_view(bytes).substr(at, piece)).has_value());
      }
      ASSERT_TRUE(reader.Complete());
      auto response = reader.Finish();
      ASSERT_TRUE(response.has_value()) << response.error().Message();
      EXPECT_EQ(response->status_code, 200);
      EXPECT_EQ(response->status, "200 OK");
      EXPECT_EQ(response->header.Get("Content-Type"), "application/json");
      EXPECT_EQ(response->body, body);
    }
  }
}

// Covers replies that end without the usual count of bytes, and those that must fail. Finish
// stands for the close of the channel: it is what turns an open-ended body into a response and a
// cut one into an error.
TEST(FarlinkFramingTest, ReaderEndsTheOtherWays) {
  struct Case {
    const char* name;
    std::string bytes;
    bool head_request = false;
    size_t max_body = 0;
    // False does not mean failure: a reply with neither length nor chunks is only known to be
    // whole once Finish is called.
    bool complete = false;  // before Finish
    std::string error;      // of Feed or Finish; empty: a response
    std::string body;
  };
  // The HEAD row is complete although 50 bytes are announced, because none will follow. The last
  // row sends 10 bytes against a limit of 4 and is refused.
  const Case cases[] = {
      {"no length runs to the close", "HTTP/1.1 200 OK\r\n\r\nall of it", false, 0, false, "",
       "all of it"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       false, 0, true, "", "ab"},
      {"head request ignores the length", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n", true, 0,
       true, "", ""},
      {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", false, 0, true, "", ""},
      {"nothing came", "", false, 0, false, "EOF"},
      {"head cut short", "HTTP/1.1 200 OK\r\nX: y", false, 0, false, "unexpected EOF"},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, 0, false,
       "unexpected EOF"},
      {"not a response", "SSH-2.0-OpenSSH\r\n\r\n", false, 0, false, "malformed HTTP response"},
      {"body over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", false, 4,
       false, "http: response body too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseReader reader(c.head_request, c.max_body);
    auto fed = reader.Feed(c.bytes);
    // Also asked after a Feed that failed, where the answer must be no.
    EXPECT_EQ(reader.Complete(), c.complete);
    // When Feed fails, its error is taken as the outcome and Finish is not called.
    auto response = fed ? reader.Finish() : Expected<http::Response>(Unexpected(fed.error()));
    if (c.error.empty()) {
      ASSERT_TRUE(response.has_value()) << response.error().Message();
      EXPECT_EQ(response->body, c.body);
    } else {
      ASSERT_FALSE(response.has_value());
      // Only the start is compared, which leaves room for detail after it.
      EXPECT_TRUE(response.error().Message().starts_with(c.error)) << response.error().Message();
    }
  }
  // After a failure, every later call fails alike.
  ResponseReader reader(false, 0);
  EXPECT_FALSE(reader.Feed("garbage\r\n\r\n").has_value());
  // A good reply on its own; it is refused only because this reader has already failed.
  EXPECT_FALSE(reader.Feed("HTTP/1.1 200 OK\r\n\r\n").has_value());
  EXPECT_FALSE(reader.Finish().has_value());
}

TEST(FarlinkFramingTest, ChannelLabelsAreRandomVersion4Uuids) {
  // The 4 that opens the third group is the UUID version, and 8, 9, a or b at the start of the
  // fourth is the standard variant.
  const std::regex form("http-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string a = NewRequestChannelLabel(), b = NewRequestChannelLabel();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  // Each request opens a channel of its own, so labels must not repeat.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qel::farlink
