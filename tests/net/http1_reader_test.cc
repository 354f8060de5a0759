/*
 * Drives Http1Reader from plain strings, with no socket. The caller appends bytes to one input
 * string; ReadHead and then ReadBody take what they have parsed from its front and leave the rest.
 * ReadHead is repeated while it asks for more, ReadBody until BodyDone, and Reset prepares the
 * reader for the next request on the same input.
 */
#include "net/http/http1_reader.h"

#include <gtest/gtest.h>

namespace qel::http::detail {
namespace {

using Outcome = Http1Reader::Outcome;

// The first piece breaks off inside the version. The caller only appends to the same string and
// calls again, without a Reset in between.
TEST(Http1Reader, HeadsArriveInPieces) {
  Http1Reader r(1024);
  std::string in = "GET /a?b=c HTT";
  RequestHead head;
  EXPECT_EQ(r.ReadHead(in, head), Outcome::kNeedMore);
  in += "P/1.1\r\nHost: example\r\nX-A: 1\r\nx-a: 2\r\n\r\nNEXT";
  ASSERT_EQ(r.ReadHead(in, head), Outcome::kHead);
  EXPECT_EQ(head.method, "GET");
  EXPECT_EQ(head.target, "/a?b=c");
  EXPECT_EQ(head.version, 11);
  EXPECT_EQ(head.header.Values("X-A"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(head.keep_alive);
  // With neither a length nor chunked coding there is no body, so it counts as done straight after
  // the head.
  EXPECT_TRUE(r.BodyDone());
  EXPECT_EQ(in, "NEXT") << "bytes of the next request stay";
}

TEST(Http1Reader, BodiesPlainAndChunkedWithinTheRoomGiven) {
  struct Case {
    const char* name;
    std::string request;
    std::string body;
  };
  // The chunks of 4 and 6 bytes join to the same 10 bytes as the plain body. The chunk extension
  // and the trailer must be consumed without showing up in it.
  const Case cases[] = {
      {"length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789",
       "0123456789"},
      {"chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\n4\r\n0123\r\n6;ext=1\r\n456789\r\n0\r\nTrailer: t\r\n\r\n",
       "0123456789"},
      {"HTTP/1.0 close", "POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Http1Reader r(1024);
    std::string in = c.request;
    RequestHead head;
    ASSERT_EQ(r.ReadHead(in, head), Outcome::kHead);
    std::string body;
    // With a room of 3, the plain 10-byte body comes as 3, 3, 3 and 1.
    while (!r.BodyDone()) {
      size_t before = body.size();
      ASSERT_TRUE(r.ReadBody(in, body, 3));
      ASSERT_LE(body.size() - before, 3u) << "never more than the room";
      // Each call has to deliver something or finish the body, since the whole request is already
      // in `in`; otherwise this loop would spin forever.
      ASSERT_TRUE(body.size() > before || r.BodyDone());
    }
    EXPECT_EQ(body, c.body);
    EXPECT_TRUE(in.empty());
  }
}

// Chunked bodies arriving a byte at a time, the last chunk's line apart from
// its trailer section: with the last chunk first, the parser once stopped the
// process there in checked builds.
TEST(Http1Reader, ChunkedBodiesAByteAtATime) {
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {head + "4\r\n0123\r\n0\r\n\r\n", "0123"},
      {head + "0\r\n\r\n", ""},
      {head + "0\r\nTrailer: t\r\n\r\n", ""},
  };
  for (const auto& [request, want] : cases) {
    SCOPED_TRACE(request);
    Http1Reader r(1024);
    std::string in;
    RequestHead head_read;
    size_t at = 0;
    // Adds one byte only when the reader asks for it, so `at` is the number of bytes it needed so
    // far.
    while (r.ReadHead(in, head_read) == Outcome::kNeedMore) {
      ASSERT_LT(at, request.size());
      in += request[at++];
    }
    std::string body;
    while (true) {
      ASSERT_TRUE(r.ReadBody(in, body, 64));
      // Tested before another byte is added, so the body has to end exactly on the request's last
      // byte. Ending sooner would leave `at` short of the size checked below.
      if (r.BodyDone()) break;
      ASSERT_LT(at, request.size()) << "the body never ended";
      in += request[at++];
    }
    EXPECT_EQ(body, want);
    EXPECT_EQ(at, request.size());
  }
}

TEST(Http1Reader, RefusesBadHeadsAndBodies) {
  // In order: no target or version, HTTP/1.1 without Host, a target without a leading slash, a
  // transfer coding that does not end in chunked, and a head longer than the reader's 1024 bytes.
  const std::pair<std::string, Outcome> heads[] = {
      {"BLAH\r\n\r\n", Outcome::kBadRequest},
      {"GET / HTTP/1.1\r\n\r\n", Outcome::kBadRequest},
      {"GET x HTTP/1.1\r\nHost: h\r\n\r\n", Outcome::kBadRequest},
      {"GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", Outcome::kBadRequest},
      {"GET / HTTP/1.1\r\nHost: " + std::string(2000, 'h') + "\r\n\r\n", Outcome::kHeaderTooLarge},
  };
  for (const auto& [request, want] : heads) {
    Http1Reader r(1024);
    std::string in = request;
    RequestHead head;
    EXPECT_EQ(r.ReadHead(in, head), want) << request.substr(0, 40);
  }
  Http1Reader r(1024);
  // The head is valid, so it is accepted; "zz" is no hexadecimal chunk size, and the error comes
  // from ReadBody.
  std::string in = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n";
  RequestHead head;
  ASSERT_EQ(r.ReadHead(in, head), Outcome::kHead);
  std::string body;
  EXPECT_FALSE(r.ReadBody(in, body, 100));
}

// Both requests are in the input from the start. Reading the first leaves the second at the front,
// and after Reset the same `head` object must show only the second's values: target "/2", and no
// keep-alive because of its Connection: close.
TEST(Http1Reader, ResetReadsTheNextRequest) {
  Http1Reader r(1024);
  std::string in =
      "GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  RequestHead head;
  ASSERT_EQ(r.ReadHead(in, head), Outcome::kHead);
  EXPECT_EQ(head.target, "/1");
  r.Reset();
  ASSERT_EQ(r.ReadHead(in, head), Outcome::kHead);
  EXPECT_EQ(head.target, "/2");
  EXPECT_FALSE(head.keep_alive);
}

}  // namespace
}  // namespace qel::http::detail
