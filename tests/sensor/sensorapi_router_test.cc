// The router alone: which pattern a path and method reach, the wildcard
// values handed to the handler, the 404 and 405 answers of Go's ServeMux,
// and the patterns it refuses to register.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sensor/sensorapi/router.h"
#include "sensorapi_testing.h"

namespace qel::sensorapi {
namespace {

using testing::Caller;
using testing::MakeRequest;
using testing::RecordedResponse;

// One request and the answer it must get. `route` and `values` are compared for a 200 and `allow`
// for anything else. The wildcard values are compared as one joined text such as "x=1;y=2;", so
// their order counts as well as their content.
struct RouterCase {
  std::string name;
  std::string method;
  std::string target;
  int status;
  std::string route;  // the pattern that answered (200 only)
  std::vector<std::pair<std::string, std::string>> values;
  std::string allow;  // 405 only
  // gtest finds this through argument-dependent lookup and prints the case's name in failures
  // instead of the raw bytes of the struct.
  friend void PrintTo(const RouterCase& c, std::ostream* os) { *os << c.name; }
};

class RouterTest : public ::testing::TestWithParam<RouterCase> {};

TEST_P(RouterTest, Routes) {
  const RouterCase& c = GetParam();
  Router router;
  // A wildcard pattern comes before its literal rival for "/range" and after it for the short
  // path, so a router that simply took the first or the last match would fail one of the two
  // precedence cases.
  for (const auto& [method, pattern] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v3/datasets/{dataset}/range"},
           {"GET", "/api/v3/datasets/catalog/range"},
           {"GET", "/api/v3/datasets/catalog"},
           {"GET", "/api/v3/datasets/{dataset}"},
           {"POST", "/api/v1/events/{key}/trigger"},
           {"POST", "/api/v1/logs"},
           {"GET", "/api/v1/logs"},
           {"DELETE", "/a/{x}/{y}"},
       }) {
    // The handler runs in Serve, after this loop and its list of patterns are gone, so it must
    // hold its own copy of the pattern.
    ASSERT_TRUE(router.Handle(method, pattern, [pattern](Request& r, Response& w) {
                  w.header().Set("X-Route", pattern);
                  std::string values;
                  for (const auto& [k, v] : r.path_values) values += k + "=" + v + ";";
                  w.header().Set("X-Values", values);
                  w.WriteHeader(200);
                }).has_value()) << pattern;
  }
  // No authentication is wrapped around these handlers, so the kind of caller does not affect the
  // result.
  Request r = MakeRequest(Caller::kNetwork, c.method, c.target);
  RecordedResponse w;
  router.Serve(r, w);
  EXPECT_EQ(w.Code(), c.status) << w.body;
  // A 200 carries the headers set by the test's handler. The other answers come from the router
  // itself, which must set the plain-text headers and body.
  if (c.status == 200) {
    EXPECT_EQ(w.Header("X-Route"), c.route);
    std::string values;
    for (const auto& [k, v] : c.values) values += k + "=" + v + ";";
    EXPECT_EQ(w.Header("X-Values"), values);
  } else {
    EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.body, c.status == 404 ? "404 page not found\n" : "Method Not Allowed\n");
    // The 404 cases leave `allow` empty, so this also checks that a 404 names no methods.
    EXPECT_EQ(w.Header("Allow"), c.allow);
  }
}

// The path is split before it is decoded: "a%2Fb%20c" is one segment and arrives as "a/b c", while
// "+" stays as it is. A GET pattern also serves HEAD, so the logs path, registered for GET and
// POST, lists "GET, HEAD, POST".
INSTANTIATE_TEST_SUITE_P(
    Table, RouterTest,
    ::testing::Values(
        RouterCase{"Wildcard", "GET", "/api/v3/datasets/scores_1m.json/range?start=1", 200,
                   "/api/v3/datasets/{dataset}/range", {{"dataset", "scores_1m.json"}}, ""},
        RouterCase{"LiteralBeatsWildcard", "GET", "/api/v3/datasets/catalog/range", 200,
                   "/api/v3/datasets/catalog/range", {}, ""},
        RouterCase{"LiteralBeatsWildcardShort", "GET", "/api/v3/datasets/catalog", 200, "/api/v3/datasets/catalog",
                   {}, ""},
        RouterCase{"EscapedValue", "POST", "/api/v1/events/a%2Fb%20c/trigger", 200, "/api/v1/events/{key}/trigger",
                   {{"key", "a/b c"}}, ""},
        RouterCase{"PlusStays", "POST", "/api/v1/events/a+b/trigger", 200, "/api/v1/events/{key}/trigger",
                   {{"key", "a+b"}}, ""},
        RouterCase{"TwoWildcards", "DELETE", "/a/1/2", 200, "/a/{x}/{y}", {{"x", "1"}, {"y", "2"}}, ""},
        RouterCase{"HeadOfGet", "HEAD", "/api/v1/logs", 200, "/api/v1/logs", {}, ""},
        RouterCase{"BadEscape", "POST", "/api/v1/events/%zz/trigger", 404, "", {}, ""},
        RouterCase{"EmptySegment", "POST", "/api/v1/events//trigger", 404, "", {}, ""},
        RouterCase{"TrailingSlash", "GET", "/api/v1/logs/", 404, "", {}, ""},
        RouterCase{"CaseMatters", "GET", "/API/v1/logs", 404, "", {}, ""},
        RouterCase{"NotAbsolute", "GET", "api/v1/logs", 404, "", {}, ""},
        RouterCase{"PostOnlyPath", "GET", "/api/v1/events/x/trigger", 405, "", {}, "POST"},
        RouterCase{"TwoMethods", "PUT", "/api/v1/logs", 405, "", {}, "GET, HEAD, POST"},
        RouterCase{"HeadOfPostOnly", "HEAD", "/api/v1/events/x/trigger", 405, "", {}, "POST"}),
    [](const ::testing::TestParamInfo<RouterCase>& info) { return info.param.name; });

TEST(RouterRegistration, RefusesMalformedAndConflictingPatterns) {
  Router router;
  // Nothing is served in this test, so the patterns can be registered with a null handler.
  ASSERT_TRUE(router.Handle("GET", "/a/{x}", nullptr).has_value());
  for (const auto& [method, pattern, message] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/a/{y}", "pattern \"/a/{y}\" conflicts with an earlier one"},
           {"GET", "a/b", "invalid pattern \"a/b\""},
           {"GET", "/a/{}", "invalid pattern \"/a/{}\""},
           {"GET", "/a/{x", "invalid pattern \"/a/{x\""},
           {"GET", "/b/{x}/{x}", "invalid pattern \"/b/{x}/{x}\""},
           {"GET", "/b/x{y}", "invalid pattern \"/b/x{y}\""},
       }) {
    // A refusal comes back as an error value quoting the pattern. "/a/{y}" is refused because a
    // wildcard's name does not tell it apart from "/a/{x}".
    auto st = router.Handle(method, pattern, nullptr);
    ASSERT_FALSE(st.has_value()) << pattern;
    EXPECT_EQ(st.error().Message(), message);
  }
  // Another method on the same shape is no conflict.
  EXPECT_TRUE(router.Handle("POST", "/a/{y}", nullptr).has_value());
  // The two are GET "/a/{x}" and POST "/a/{y}"; the six refused patterns left nothing behind.
  EXPECT_EQ(router.Size(), 2u);
}

}  // namespace
}  // namespace qel::sensorapi
