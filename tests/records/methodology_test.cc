/*
 * Checks the score formulas and the classifier that turns probe results into lag and loss status
 * words. The score tests go from single component scores between 0 and 1, through their
 * combination in QelScore, to the display scale that maps raw scores to 0 to 100 and back. The
 * classifier tests feed samples through AddLag, AddSuccess and AddLoss and read statuses back.
 * Such a read is itself a step: outside an outage, a measured status is reported only once two
 * reads in a row agree on it, so many tests discard one read and assert on the next.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/log.h"
#include "records/methodology/reliability.h"
#include "records/methodology/score.h"

namespace qel::methodology {
namespace {

using namespace std::chrono_literals;

constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN compares false with everything, so a formula that let it through would fail the closeness
// check and both range checks below.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- Score formulas ----

TEST(ScoreTest, ComponentScores) {
  struct Case {
    const char* name;
    double (*fn)(double);
    double input;
    double want;
    // The expected values are rounded to five decimals, so 5e-6 allows half a unit in the last
    // one. A tolerance of 0 asks for the exact value and is used where the result is an end of the
    // scale.
    double tolerance;
  };
  const std::vector<Case> cases = {
      {"latency 0", LatencyScore, 0, 1, 0},
      {"latency 20ms", LatencyScore, 20, 0.79999, 5e-6},
      {"latency 300ms", LatencyScore, 300, 0.49998, 5e-6},
      {"latency 1000ms", LatencyScore, 1000, 0.31748, 5e-6},
      {"download 100000", DownloadScore, 100000, 0.80001, 5e-6},
      {"download 0", DownloadScore, 0, 0, 0},
      {"upload 20000", UploadScore, 20000, 0.80011, 5e-6},
      {"upload 100000", UploadScore, 100000, 0.90508, 5e-6},
      {"upload 0", UploadScore, 0, 0, 0},
      {"reliability 0", ReliabilityScore, 0, 1, 0},
      {"reliability 0.001", ReliabilityScore, 0.001, 0.79999, 5e-6},
      {"reliability 0.05", ReliabilityScore, 0.05, 0.20640, 5e-6},
      {"reliability 1", ReliabilityScore, 1, 0, 0},
      {"reliability above 1", ReliabilityScore, 1.5, 0, 0},
      // Inputs outside the measured range never give NaN. A negative value
      // reads as 0; one that is no measurement (NaN, an infinity) scores as
      // the worst value, never as a perfect connection.
      {"latency negative", LatencyScore, -5, 1, 0},
      {"latency NaN", LatencyScore, kNaN, 0, 0},
      {"latency infinite", LatencyScore, kInf, 0, 0},
      {"latency minus infinity", LatencyScore, -kInf, 0, 0},
      {"download negative", DownloadScore, -1, 0, 0},
      {"download NaN", DownloadScore, kNaN, 0, 0},
      {"upload NaN", UploadScore, kNaN, 0, 0},
      {"download infinite", DownloadScore, kInf, 0, 0},
      {"upload infinite", UploadScore, kInf, 0, 0},
      {"reliability negative", ReliabilityScore, -0.1, 1, 0},
      {"reliability NaN", ReliabilityScore, kNaN, 0, 0},
      {"reliability minus infinity", ReliabilityScore, -kInf, 0, 0},
  };
  for (const auto& c : cases) {
    double got = c.fn(c.input);
    EXPECT_NEAR(got, c.want, c.tolerance) << c.name;
    EXPECT_GE(got, 0) << c.name;
    EXPECT_LE(got, 1) << c.name;
  }
  // Ties the formulas to the display scale: a raw 0.8 shows as 70 + (0.8 - 0.4) * 50 = 90, a raw
  // 0.5 as 75, and 0.2064 as 50 + 0.0064 * 100 = 50.64.
  EXPECT_NEAR(DisplayScoreFloat(LatencyScore(20)), 90.0, 1e-3);
  EXPECT_NEAR(DisplayScoreFloat(LatencyScore(300)), 75.0, 1e-3);
  EXPECT_NEAR(DisplayScoreFloat(ReliabilityScore(0.05)), 50.64, 5e-3);
}

TEST(ScoreTest, ComponentsDecreaseWithWorseInput) {
  // Each step compares a point with the next one of the loop, so the strict order carries over the
  // whole range from 1 to beyond 5000. Latency scores fall as the input grows, while download and
  // upload scores rise.
  for (double x = 1; x < 5000; x *= 1.7) {
    EXPECT_GT(LatencyScore(x), LatencyScore(x * 1.7)) << x;
    EXPECT_LT(DownloadScore(x), DownloadScore(x * 1.7)) << x;
    EXPECT_LT(UploadScore(x), UploadScore(x * 1.7)) << x;
  }
  // Doubling from 0.0001 ends with 0.8192 against 1.6384. The second lies above 1 and scores 0, so
  // the last comparison also needs the score of 0.8192 to stay above 0.
  for (double f = 0.0001; f < 0.9; f *= 2) {
    EXPECT_GT(ReliabilityScore(f), ReliabilityScore(f * 2)) << f;
  }
}

TEST(ScoreTest, GeometricMean) {
  struct Case {
    std::vector<double> values;
    double want;
  };
  // The mean is the n-th root of the product: 0.64 * 1 gives sqrt(0.64) = 0.8. An empty list gives
  // 0 and not the empty product 1, and a negative value gives 0 as well.
  const std::vector<Case> cases = {
      {{}, 0},
      {{0.5, 0}, 0},
      {{0.64, 1}, 0.8},
      {{0.5}, 0.5},
      {{0.5, -0.1}, 0},
      {{0, kNaN}, 0},  // stops at the first 0
      {{0.25, 0.5, 0.5}, std::cbrt(0.0625)},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(GeometricMean(c.values), c.want, 1e-12) << ::testing::PrintToString(c.values);
  }
  // NaN reads as 0: a NaN mean would make the record unencodable.
  EXPECT_EQ(GeometricMean(std::vector<double>{kNaN}), 0);
  // The NaN follows a usable value here, so it has to pull the mean to 0 from a later position
  // too.
  EXPECT_EQ(GeometricMean(std::vector<double>{0.5, kNaN}), 0);
}

TEST(ScoreTest, QelScore) {
  const double reliable = ReliabilityScore(0);       // display 100
  // RawScore(90) is 0.4 + 20 / 50 = 0.8. It sits on the edge where the penalty starts, and its
  // case has tolerance 0, so the trip through both scales must not cost anything.
  const double at90 = RawScore(90);                  // display exactly 90
  const double unreliable = ReliabilityScore(0.05);  // display about 50.64
  struct Case {
    const char* name;
    double responsiveness;
    // An absent value leaves its factor out, which differs from a present 0: without speed the
    // responsiveness stands by itself, while a speed of 0.0 makes the overall score 0.
    std::optional<double> reliability;
    std::optional<double> speed;
    double want;
    double tolerance;
  };
  // Speed joins by geometric mean, sqrt(0.64 * 1.0) = 0.8. Reliability then multiplies by
  // sqrt(display / 90) when its display score is below 90: 50.64 gives sqrt(0.5627) = 0.75011, and
  // 0.8 * 0.75011 is about 0.60009.
  const std::vector<Case> cases = {
      {"responsiveness only", 0.8, std::nullopt, std::nullopt, 0.8, 0},
      {"reliability displays 100", 0.8, reliable, std::nullopt, 0.8, 0},
      {"reliability displays exactly 90", 0.8, at90, std::nullopt, 0.8, 0},
      {"reliability just below 90", 0.8, RawScore(89.9), std::nullopt, 0.8 * std::sqrt(89.9 / 90),
       1e-12},
      {"reliability 0.05", 0.8, unreliable, std::nullopt, 0.60009, 5e-5},
      {"with speed", 0.64, std::nullopt, 1.0, 0.8, 1e-12},
      {"with speed and penalty", 0.64, unreliable, 1.0, 0.8 * 0.75011, 5e-5},
      {"responsiveness 0", 0, reliable, 0.9, 0, 0},
      {"responsiveness 0, nothing else", 0, std::nullopt, std::nullopt, 0, 0},
      {"speed 0", 0.9, std::nullopt, 0.0, 0, 0},
      {"reliability 0 pulls to 0", 0.9, 0.0, std::nullopt, 0, 0},
      // NaN inputs read as 0, so the overall score stays encodable.
      {"responsiveness NaN", kNaN, reliable, std::nullopt, 0, 0},
      {"speed NaN", 0.9, std::nullopt, kNaN, 0, 0},
      {"reliability NaN", 0.9, kNaN, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(QelScore(c.responsiveness, c.reliability, c.speed), c.want, c.tolerance) << c.name;
  }
  EXPECT_NEAR(ReliabilityPenalty(DisplayScoreFloat(unreliable)), 0.75011, 5e-5);
  EXPECT_EQ(ReliabilityPenalty(90), 1);
  // A negative display score gives 0, where a plain square root of it would be NaN.
  EXPECT_EQ(ReliabilityPenalty(-1), 0);
}

TEST(ScoreTest, DisplayScale) {
  struct Case {
    double raw;
    double display;
  };
  // Worked examples, every boundary (which takes the upper row), and the ends.
  const std::vector<Case> cases = {
      {0, 0},    {0.1, 25},    {0.2, 50},  {0.3, 60},    {0.4, 70}, {0.5, 75},
      {0.9, 95}, {0.92, 96.6}, {0.95, 99}, {0.97, 99.4}, {1, 100},
  };
  for (const auto& c : cases) {
    // The rows have slopes 250, 100, 50, 80 and 20. For 0.92 the row from 0.9 gives 95 + 0.02 * 80
    // = 96.6, and the inverse leads from 96.6 back to 0.92.
    EXPECT_NEAR(DisplayScoreFloat(c.raw), c.display, 1e-9) << c.raw;
    EXPECT_NEAR(RawScore(c.display), c.raw, 1e-12) << c.display;
  }
  // Not clamped.
  EXPECT_NEAR(DisplayScoreFloat(1.1), 102, 1e-9);
  // Both end rows run on past the scale: 1.1 gives 99 + 0.15 * 20 = 102, and -0.1 gives -0.1 * 250
  // = -25.
  EXPECT_NEAR(DisplayScoreFloat(-0.1), -25, 1e-9);
  // Continuous at each boundary: just below reaches the same value.
  for (double b : {0.2, 0.4, 0.9, 0.95}) {
    // nextafter yields the closest double below the boundary, which falls in the lower row. At 0.2
    // that row reaches 0.2 * 250 = 50, which is where the upper row starts.
    EXPECT_NEAR(DisplayScoreFloat(std::nextafter(b, 0.0)), DisplayScoreFloat(b), 1e-9) << b;
  }
  for (double b : {50.0, 70.0, 95.0, 99.0}) {
    EXPECT_NEAR(RawScore(std::nextafter(b, 0.0)), RawScore(b), 1e-12) << b;
  }
}

TEST(ScoreTest, RawScoreInvertsDisplayScore) {
  // Starts below 0 so that the first value, 0 at x = 0, passes the strict check.
  double previous = -1;
  for (int i = 0; i <= 10000; ++i) {
    double x = i / 10000.0;
    double y = DisplayScoreFloat(x);
    EXPECT_GT(y, previous) << x;  // strictly increasing
    previous = y;
    EXPECT_NEAR(RawScore(y), x, 1e-12) << x;
  }
}

// ---- Reliability classifier ----

class ReliabilityTest : public ::testing::Test {
 protected:
  // Declared before scoped_ because members are initialised in declaration order and scoped_ is
  // built from it. Messages logged by the classifier during a test are looked up here.
  std::shared_ptr<log::CaptureHandler> capture_ = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped_{capture_};
};

TEST_F(ReliabilityTest, NewClassifierNeedsTwoReadings) {
  // The last two arguments are the lengths of the lag window and of the probe outcome window.
  auto made = NewReliability(2, 10, 100);
  Reliability& r = *made;
  EXPECT_EQ(r.MaxLag(), 0ns);
  // The empty lag window counts as a lag of 0. The first read only notes "responsive" as a
  // candidate, so it still returns the empty initial status and logs nothing.
  EXPECT_EQ(r.LagStatus(), "");
  EXPECT_TRUE(capture_->Find("reliability lag status changed").empty());
  EXPECT_EQ(r.LagStatus(), "responsive");
  auto logs = capture_->Find("reliability lag status changed");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, log::Level::kDebug);
  EXPECT_EQ(logs[0].AttrText("status"), "responsive");
  EXPECT_EQ(logs[0].AttrText("lag"), "0");
  EXPECT_EQ(r.LagStatus(), "responsive");
  // A third read that agrees with the stable status adds no entry: the message marks changes, not
  // reads.
  EXPECT_EQ(capture_->Find("reliability lag status changed").size(), 1u);
}

TEST_F(ReliabilityTest, LagThresholds) {
  struct Case {
    std::chrono::nanoseconds lag;
    const char* want;
  };
  // Lag is cut to whole milliseconds before the comparison. Up to 300 is responsive and 301 to
  // 2245 is laggy, so 2245.9 ms counts as 2245 and stays laggy, while 2246 ms is unresponsive.
  const std::vector<Case> cases = {
      {0ns, "responsive"}, {300ms, "responsive"}, {300900us, "responsive"},  // truncated to 300 ms
      {301ms, "laggy"},    {2245900us, "laggy"},  {2246ms, "unresponsive"}, {10s, "unresponsive"},
  };
  for (const auto& c : cases) {
    Reliability r(2, 10, 100);
    r.AddLag(c.lag);
    EXPECT_EQ(r.MaxLag(), c.lag);
    r.LagStatus();
    EXPECT_EQ(r.LagStatus(), c.want) << c.lag.count();
  }
}

TEST_F(ReliabilityTest, LagStatusChangesOnSecondConsecutiveReading) {
  // With a lag window of 1 each AddLag replaces the sample before it, so a read judges exactly the
  // latest lag.
  Reliability r(2, 1, 100);
  r.AddLag(10ms);
  r.LagStatus();
  ASSERT_EQ(r.LagStatus(), "responsive");
  r.AddLag(500ms);
  EXPECT_EQ(r.LagStatus(), "responsive");  // "laggy" pending
  r.AddLag(3s);
  EXPECT_EQ(r.LagStatus(), "responsive");  // "unresponsive" replaces the candidate
  r.AddLag(500ms);
  EXPECT_EQ(r.LagStatus(), "responsive");  // "laggy" starts again at 1
  // The reads so far went laggy, unresponsive, laggy, without two equal ones in a row. This one is
  // the second laggy read running and makes the change. The dropped "unresponsive" candidate
  // leaves no log entry, hence two entries in all.
  EXPECT_EQ(r.LagStatus(), "laggy");
  auto logs = capture_->Find("reliability lag status changed");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1].AttrText("status"), "laggy");
  EXPECT_EQ(logs[1].AttrText("lag"), "500");
}

TEST_F(ReliabilityTest, EleventhSampleDropsTheOldest) {
  Reliability r(2, 10, 100);
  r.AddLag(900ms);
  // 900 ms and nine samples of 10 ms fill the window of 10. The eleventh sample pushes out the
  // 900, and the maximum must then come from what remains, which is 20 ms.
  for (int i = 0; i < 9; ++i) r.AddLag(10ms);
  EXPECT_EQ(r.MaxLag(), 900ms);
  r.AddLag(20ms);
  EXPECT_EQ(r.MaxLag(), 20ms);
}

// Plays a pattern into the outcome window from oldest to newest: L is a lost probe, and a
// character other than L is an answered one.
void AddOutcomes(Reliability& r, const std::string& pattern) {
  for (char c : pattern) {
    if (c == 'L') {
      r.AddLoss();
    } else {
      r.AddSuccess();
    }
  }
}

TEST_F(ReliabilityTest, PacketLossRecovery) {
  struct Case {
    const char* name;
    int losses;
    int answered;
    double want;
  };
  // The result is lost over held outcomes, unless the newest outcomes, for half the window size,
  // were answered without a gap, which reports 0. With a window of 100, 50 answered at the end
  // reach that half, while 49 do not and leave 51 / 100.
  const std::vector<Case> cases = {
      {"50 lost then 50 answered", 50, 50, 0},
      {"51 lost then 49 answered", 51, 49, 0.51},
      {"nothing", 0, 0, 0},
      {"all lost", 100, 0, 1},
  };
  for (const auto& c : cases) {
    Reliability r(2, 10, 100);
    AddOutcomes(r, std::string(c.losses, 'L') + std::string(c.answered, 'S'));
    EXPECT_DOUBLE_EQ(r.PacketLoss(), c.want) << c.name;
  }
  // Recovery counts answered probes at the newest end only.
  Reliability r(2, 10, 10);
  AddOutcomes(r, "SSSSSSSSSL");
  EXPECT_DOUBLE_EQ(r.PacketLoss(), 0.1);
  // The nine answered probes came before the loss, so just these four count towards recovery. The
  // loss is still among the ten held, which keeps the fraction at 1 / 10.
  AddOutcomes(r, "SSSS");
  EXPECT_DOUBLE_EQ(r.PacketLoss(), 0.1);
  AddOutcomes(r, "S");  // 5 answered in a row: half of the window of 10
  EXPECT_DOUBLE_EQ(r.PacketLoss(), 0);
}

TEST_F(ReliabilityTest, LossThresholdsOnFullWindow) {
  // Loss fractions of a full window of 10000 without a recovery run at the end.
  struct Case {
    int losses;
    const char* want;
  };
  // Loss above 0.054 is high, and loss above 0.01 up to 0.054 is minimal; both limits belong to
  // the lower status. In a window of 10000 a single probe, 0.0001, separates the two sides.
  const std::vector<Case> cases = {
      {541, "high"},     // 0.0541
      {540, "minimal"},  // exactly 0.054
      {101, "minimal"},  // 0.0101
      {100, "none"},     // exactly 0.01
      {0, "none"},
  };
  for (const auto& c : cases) {
    Reliability r(2, 10, 10000);
    // Losses last, so the recovery rule does not apply and the run of losses
    // is long: the not-yet-full rule is out of play anyway.
    AddOutcomes(r, std::string(10000 - c.losses, 'S') + std::string(c.losses, 'L'));
    if (c.losses == 0) {
      // All answered: recovery gives 0.
      EXPECT_DOUBLE_EQ(r.PacketLoss(), 0);
    } else {
      EXPECT_DOUBLE_EQ(r.PacketLoss(), c.losses / 10000.0);
    }
    r.LossStatus();
    EXPECT_EQ(r.LossStatus(), c.want) << c.losses;
  }
}

TEST_F(ReliabilityTest, HighLossNeedsALossRunUntilTheWindowIsFull) {
  Reliability r(2, 10, 100);
  // 3 / 10 is far above the limit for high, but the window of 100 is not full and the last probe
  // was answered, so the status is lowered to minimal. Four answered at the end are too few for
  // the recovery rule.
  AddOutcomes(r, "SLSLSLSSSS");  // 3 of 10 lost, last answered
  EXPECT_EQ(r.LossStatus(), "");
  EXPECT_EQ(r.LossStatus(), "minimal");
  AddOutcomes(r, "LLLL");  // 4 in a row: still lowered
  EXPECT_EQ(r.LossStatus(), "minimal");
  r.AddLoss();                           // 5 in a row
  EXPECT_EQ(r.LossStatus(), "minimal");  // "high" pending
  EXPECT_EQ(r.LossStatus(), "high");
  auto logs = capture_->Find("reliability loss status changed");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1].AttrText("status"), "high");
  // The first ten outcomes hold 3 losses and five more follow, which makes 8 lost of 15.
  EXPECT_NEAR(std::stod(logs[1].AttrText("loss")), 8.0 / 15.0, 1e-6);
  // An answered probe resets the run: lowered to "minimal" again.
  r.AddSuccess();
  r.LossStatus();
  EXPECT_EQ(r.LossStatus(), "minimal");
}

TEST_F(ReliabilityTest, EmptyLossWindowIsMeasuringWithoutAReading) {
  Reliability r(2, 10, 100);
  // An empty window has no fraction to judge, so this answer comes on the first read, bypassing
  // the two-read rule.
  EXPECT_EQ(r.LossStatus(), "measuring");
  EXPECT_EQ(r.LossStatus(), "measuring");
  // The "measuring" reads were not counted: "none" still needs two readings.
  r.AddSuccess();
  EXPECT_EQ(r.LossStatus(), "");
  EXPECT_EQ(r.LossStatus(), "none");
  r.Reset();
  EXPECT_EQ(r.LossStatus(), "measuring");
}

TEST_F(ReliabilityTest, OutageOverridesWithoutDebouncing) {
  Reliability r(2, 10, 100);
  r.AddLag(20ms);
  r.AddSuccess();
  // These reads make "responsive" and "none" the stable statuses, which the end of the outage is
  // expected to bring back.
  r.LagStatus();
  r.LossStatus();
  ASSERT_EQ(r.LagStatus(), "responsive");
  ASSERT_EQ(r.LossStatus(), "none");

  r.SetOutage();
  // One read is enough here: the outage replaces both statuses, the maximum lag and the loss
  // fraction at once, and the values beneath stay as they were.
  EXPECT_EQ(r.LagStatus(), "unresponsive");
  EXPECT_EQ(r.LossStatus(), "high");
  EXPECT_EQ(r.MaxLag(), 5s);
  EXPECT_DOUBLE_EQ(r.PacketLoss(), 1);
  EXPECT_FALSE(capture_->Find("max lag - in outage").empty());

  r.AddSuccess();  // ends the outage; the debounced values were untouched
  EXPECT_EQ(r.LagStatus(), "responsive");
  EXPECT_EQ(r.LossStatus(), "none");
  EXPECT_EQ(r.MaxLag(), 20ms);

  r.SetOutage();
  r.ClearOutage();
  EXPECT_EQ(r.LagStatus(), "responsive");
}

TEST_F(ReliabilityTest, DeactivationTakesPrecedenceUntilReset) {
  Reliability r(2, 10, 100);
  r.AddLag(400ms);
  r.AddLoss();
  r.LagStatus();
  r.LossStatus();
  ASSERT_EQ(r.LagStatus(), "laggy");
  // The single probe was lost, a fraction of 1, but a run of one loss in an unfilled window is
  // lowered from high to minimal.
  ASSERT_EQ(r.LossStatus(), "minimal");

  r.Deactivate();
  r.SetOutage();
  // Deactivation wins over the outage for the two status words, which turn empty. MaxLag does not
  // follow it: it gives the 5 s of the outage and, once that is cleared, the measured 400 ms.
  EXPECT_EQ(r.LagStatus(), "");
  EXPECT_EQ(r.LossStatus(), "");
  EXPECT_EQ(r.MaxLag(), 5s);
  r.ClearOutage();
  EXPECT_EQ(r.MaxLag(), 400ms);  // the window is still reported
  EXPECT_EQ(r.LagStatus(), "");

  // Reset ends the deactivation and empties both windows, so the lag reads 0 and the loss has
  // nothing to judge.
  r.Reset();
  // The last stable statuses come back until new readings replace them.
  EXPECT_EQ(r.MaxLag(), 0ns);
  EXPECT_EQ(r.LagStatus(), "laggy");  // "responsive" pending
  EXPECT_EQ(r.LossStatus(), "measuring");
  EXPECT_EQ(r.LagStatus(), "responsive");
}

TEST_F(ReliabilityTest, ResetRestartsDebounceCount) {
  Reliability r(2, 10, 100);
  r.LagStatus();
  ASSERT_EQ(r.LagStatus(), "responsive");
  r.AddLag(500ms);
  EXPECT_EQ(r.LagStatus(), "responsive");  // "laggy" seen once
  // Had the pending count survived the reset, the next laggy read would be the second one and
  // change the status a read too early.
  r.Reset();
  r.AddLag(500ms);
  EXPECT_EQ(r.LagStatus(), "responsive");  // count restarted: once again
  EXPECT_EQ(r.LagStatus(), "laggy");
}

TEST_F(ReliabilityTest, ActivateEndsDeactivation) {
  Reliability r(2, 10, 100);
  r.Deactivate();
  EXPECT_EQ(r.LagStatus(), "");
  r.Activate();
  r.LagStatus();
  EXPECT_EQ(r.LagStatus(), "responsive");
}

TEST_F(ReliabilityTest, WindowSizeBelowOneHoldsOneSample) {
  // A size of 0 acts as 1, so the newest sample or outcome is the only one held.
  Reliability r(2, 0, 0);
  r.AddLag(400ms);
  r.AddLag(10ms);
  EXPECT_EQ(r.MaxLag(), 10ms);
  r.AddLoss();
  EXPECT_DOUBLE_EQ(r.PacketLoss(), 1);
  r.AddSuccess();
  EXPECT_DOUBLE_EQ(r.PacketLoss(), 0);
}

TEST_F(ReliabilityTest, MeasuringAndTargetSelectionTasksCallInAtOnce) {
  Reliability r(2, 10, 100);
  std::atomic<bool> stop{false};
  std::thread measuring([&] {
    for (int i = 0; i < 3000; ++i) {
      if (i % 7 == 0) {
        r.AddLoss();
      } else {
        r.AddSuccess();
      }
      // The lag climbs from 0 to 2999 ms over the loop and crosses both limits, so the lag status
      // has to change while the other thread switches the outage on and off.
      r.AddLag(std::chrono::milliseconds(i % 3000));
      (void)r.MaxLag();
      auto lag = r.LagStatus();
      auto loss = r.LossStatus();
      // The interleaving is not fixed, so no exact status can be expected; the check is that a
      // read gives one of the known words.
      EXPECT_TRUE(lag == "" || lag == "responsive" || lag == "laggy" || lag == "unresponsive");
      EXPECT_TRUE(loss == "" || loss == "none" || loss == "minimal" || loss == "high" ||
                  loss == "measuring");
    }
    stop = true;
  });
  std::thread selecting([&] {
    while (!stop.load()) {
      r.SetOutage();
      r.ClearOutage();
    }
  });
  // The selecting thread loops until the measuring one has set stop. Both must be joined before r
  // and stop, which they hold by reference, go out of scope.
  measuring.join();
  selecting.join();
}

}  // namespace
}  // namespace qel::methodology
