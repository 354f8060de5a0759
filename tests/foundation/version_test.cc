/*
 * Checks the build's version texts, the user agent made from them and the cleaning of the
 * organisation label. The label is global state, so the fixture resets it after each test, and the
 * first test's check for the default relies on that.
 */
#include "foundation/version/version.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/log/log.h"

namespace qel::version {
namespace {

// The org label is process-wide; each test puts it back.
class VersionTest : public ::testing::Test {
 protected:
  void TearDown() override { SetOrg("Qel"); }
};

TEST_F(VersionTest, BuiltInTextsComeFromTheBuild) {
  EXPECT_FALSE(GetVersion().empty());
  EXPECT_NE(GetVersion(), "unknown");
  const std::string date = GetBuildDate();
  ASSERT_EQ(date.size(), 8u) << date;
  EXPECT_EQ(date.find_first_not_of("0123456789"), std::string::npos) << date;
  EXPECT_EQ(GetOrg(), "Qel");
}

TEST_F(VersionTest, BuiltInTextFallsBackWhenEmpty) {
  // Trimming comes before the emptiness test, so a text of nothing but whitespace takes the
  // fallback too.
  EXPECT_EQ(BuiltInText("1.6.4\n", "unknown"), "1.6.4");
  EXPECT_EQ(BuiltInText(" \n", "unknown"), "unknown");
  EXPECT_EQ(BuiltInText("", "20250101"), "20250101");
}

TEST_F(VersionTest, UserAgentNamesOrgVersionPlatformAndDate) {
  EXPECT_EQ(OperatingSystem(), "linux");
#if defined(__x86_64__)
  EXPECT_EQ(Architecture(), "amd64");
#endif
  // With the flag false the given name is ignored: "Acme" does not appear in the result.
  EXPECT_EQ(FormatUserAgent(OrgLabel(false, "Acme"), "1.6.4", "darwin", "amd64", "20261009"),
            "Qel/1.6.4 (darwin/amd64; 20261009)");
  EXPECT_EQ(FormatUserAgent(OrgLabel(true, "O"), "1.6.4", "darwin", "amd64", "20261009"),
            "Qel-Custom (O)/1.6.4 (darwin/amd64; 20261009)");
  EXPECT_EQ(OrgLabel(true, ""), "Qel-Custom");

  SetOrg(OrgLabel(true, "Acme Ltd"));
  EXPECT_EQ(GetHTTPUserAgent(), "Qel-Custom (Acme Ltd)/" + GetVersion() + " (linux/" +
                                    std::string(Architecture()) + "; " + GetBuildDate() + ")");
}

TEST_F(VersionTest, SetOrgDropsControlCharactersAndTrims) {
  auto capture = std::make_shared<log::CaptureHandler>();
  // The handler has to be in place before SetOrg runs, since the log record is written during that
  // call.
  log::ScopedHandler scoped(capture);
  // Control characters are deleted, not replaced by a space: "Ac\tme" becomes "Acme", while the
  // real space before "Corp" stays.
  SetOrg("Ac\tme\n Corp ");
  EXPECT_EQ(GetOrg(), "Acme Corp");
  auto logs = capture->Find("Overriding org");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, log::Level::kDebug);
  EXPECT_EQ(logs[0].AttrText("old"), "Qel");
  EXPECT_EQ(logs[0].AttrText("new"), "Acme Corp ") << "the log shows the label before trimming";

  // C1 controls (U+0085 here) go too, as do DEL and CR; other text stays.
  SetOrg("\u00a0Zu\u0085r\x7f\rich AG\u3000");
  // The no-break space in front and the ideographic space at the end are trimmed, so trimming must
  // know Unicode spaces and not just ASCII ones.
  EXPECT_EQ(GetOrg(), "Zurich AG");
  SetOrg("Caf\u00e9 \xff");
  // A byte that is not valid UTF-8 turns into U+FFFD, so the label is always valid text.
  EXPECT_EQ(GetOrg(), "Caf\u00e9 \ufffd");
}

}  // namespace
}  // namespace qel::version
