#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/async/run.h"
#include "foundation/json/json.h"
#include "foundation/log/handlers.h"
#include "foundation/log/log.h"
#include "foundation/logging/flushing_log_buffer.h"
#include "foundation/logging/loggers.h"
#include "foundation/logging/logging_config.h"
#include "foundation/logging/rolling_buffer.h"
#include "foundation/logging/rotating_writer.h"
#include "foundation/logging/syslog_handler.h"
#include "foundation/runtime/chan.h"
#include "foundation/runtime/manual_clock.h"
#include "support/log_testing.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace qel::logging {
namespace {

namespace fs = std::filesystem;
using qel::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

using log::testing::ScopedZone;
using log::testing::StringWriter;

// Directory iteration has no fixed order, so callers compare the count or use an unordered
// matcher.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// Waits (in real time, bounded) for the next flushed text.
std::optional<std::string> NextFlush(const runtime::Chan<std::string>& ch) {
  // The deadline uses the real clock because the fixtures' manual clock moves only when a test
  // advances it, and would never time out.
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 10s, runtime::RealClock());
  auto got = ch.Receive(ctx);
  cancel();
  // An expired wait and a receive that brings no value both end up as nullopt, so a test sees one
  // kind of failure.
  if (!got || !got->has_value()) return std::nullopt;
  return **got;
}

// sys_days counts in UTC, so the result does not depend on the zone a test has set.
runtime::WallTime At(int y, int mo, int d, int h, int mi, int s) {
  return std::chrono::sys_days(std::chrono::year(y) / mo / d) + std::chrono::hours(h) +
         std::chrono::minutes(mi) + std::chrono::seconds(s);
}

// Sets access and modification time alike, in whole seconds. The assertion on failure leaves only
// this helper, so the calling test goes on but is marked as failed.
void SetMtime(const std::string& path, runtime::WallTime t) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = std::chrono::system_clock::to_time_t(t);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// ---------------------------------------------------------------- config

TEST(LoggingConfigTest, DefaultsAndJsonKeys) {
  const Logging l = DefaultLogging();
  EXPECT_EQ(l.FileLogging, (LoggingType{false, "info", "json"}));
  EXPECT_EQ(l.ConsoleLogging, (LoggingType{false, "info", "text"}));
  EXPECT_EQ(l.RemoteLogging, (LoggingType{true, "error", "json"}));
  EXPECT_EQ(l.SensorAPI, (LoggingType{true, "info", "json"}));
  EXPECT_EQ(*json::Marshal(l), R"({"file":{"enabled":false,"level":"info","format":"json"},)"
                               R"("console":{"enabled":false,"level":"info","format":"text"},)"
                               R"("remote":{"enabled":true,"level":"error","format":"json"},)"
                               R"("sensor_api":{"enabled":true,"level":"info","format":"json"}})");
  // Unmarshal runs over an object already filled with defaults. Keys absent from the text keep
  // their value, so the console level stays "info" while enabled and format change.
  Logging read = DefaultLogging();
  ASSERT_TRUE(json::Unmarshal(R"({"console":{"enabled":true,"format":"json"}})", read));
  EXPECT_EQ(read.ConsoleLogging, (LoggingType{true, "info", "json"}));
  EXPECT_EQ(read.FileLogging, DefaultLogging().FileLogging);
}

TEST(LevelFromTextTest, ExactLowerCaseTextsAndDebugOverride) {
  // Matching is exact: "Info", "ERROR", "warning" and the empty text are not recognised and fall
  // back to info.
  const std::vector<std::pair<std::string, log::Level>> cases = {
      {"debug", log::Level::kDebug}, {"info", log::Level::kInfo},  {"warn", log::Level::kWarn},
      {"error", log::Level::kError}, {"Info", log::Level::kInfo},  {"warning", log::Level::kInfo},
      {"", log::Level::kInfo},       {"ERROR", log::Level::kInfo},
  };
  for (const auto& [text, level] : cases) EXPECT_EQ(LevelFromText(text, false), level) << text;
  // The debug flag wins over the text, even over a valid one.
  EXPECT_EQ(LevelFromText("error", true), log::Level::kDebug);
}

// ---------------------------------------------------------------- ring

TEST(RollingBufferTest, KeepsTheNewestOldestFirst) {
  auto ring = NewRollingBuffer(50);
  EXPECT_TRUE(ring->Get().empty());
  // One entry more than the capacity pushes out just the oldest, so "entry 1" goes and "entry 2"
  // becomes the front.
  for (int i = 1; i <= 51; ++i) ring->Add("entry " + std::to_string(i));
  const auto got = ring->Get();
  ASSERT_EQ(got.size(), 50u);
  EXPECT_EQ(got.front(), "entry 2");
  EXPECT_EQ(got.back(), "entry 51");

  auto one = NewRollingBuffer(0);  // taken as 1
  // Write stores one entry and returns its byte count. With a single slot, "bc" replaces "a".
  EXPECT_EQ(*one->Write("a"), 1u);
  EXPECT_EQ(*one->Write("bc"), 2u);
  EXPECT_THAT(one->Get(), ElementsAre("bc"));
}

// ---------------------------------------------------------------- remote buffer

class FlushingLogBufferTest : public ::testing::Test {
 protected:
  // Closing stops the buffer's background work, and the wait then proves that no task outlives the
  // test. Some tests have already closed the buffer themselves, so a second Close must do no harm.
  // A test whose callback refers to its own local variables has to close the buffer in its body,
  // because those are gone by the time this runs.
  void TearDown() override {
    if (buffer_) buffer_->Close();
    buffer_.reset();
    EXPECT_TRUE(async::WaitForLiveTasks(0, 10s));
  }
  void Make() {
    // The copy shares its queue with flushed_, so what the callback sends can be received through
    // the fixture's member. Capturing the copy keeps the callback independent of the fixture
    // object.
    runtime::Chan<std::string> ch = flushed_;
    buffer_ =
        NewFlushingLogBuffer([ch](std::string text) { (void)ch.Send(std::move(text)); }, clock_);
  }

  runtime::ManualClock clock_;
  // Room for 64 texts lets the callback send without waiting for the test to receive.
  runtime::Chan<std::string> flushed_{64};
  // Stays null until Make or the test itself creates a buffer, which TearDown checks for. It is
  // declared after the clock, so it is destroyed before the clock it was given.
  std::shared_ptr<FlushingLogBuffer> buffer_;
};

TEST_F(FlushingLogBufferTest, FlushesAboveFiveMebibytesNotAtThem) {
  Make();
  // One byte under the limit, so that the line end brings the size to exactly 5242880.
  const std::string big(FlushingLogBuffer::kMaxBufferBytes - 1, 'x');
  EXPECT_EQ(*buffer_->Write(big), big.size());
  EXPECT_EQ(*buffer_->Write("\n"), 1u);
  EXPECT_EQ(buffer_->String().size(), 5242880u);  // exactly the limit: kept
  EXPECT_FALSE(flushed_.TryReceive().has_value());

  // This byte takes the text over the limit, and the whole text goes out with the new byte
  // included: 5242881 bytes. Write empties the buffer before it returns, but delivery happens in
  // the background, hence the waiting receive below.
  EXPECT_EQ(*buffer_->Write("y"), 1u);
  EXPECT_EQ(buffer_->String(), "");
  auto text = NextFlush(flushed_);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), 5242881u);
  EXPECT_EQ(text->back(), 'y');
}

TEST_F(FlushingLogBufferTest, TickHandsOverEveryMinute) {
  Make();
  (void)buffer_->Write("one\n");
  // One second short of the tick, so the text must still be in the buffer.
  clock_.Advance(59s);
  EXPECT_EQ(buffer_->String(), "one\n");
  clock_.Advance(1s);
  EXPECT_EQ(NextFlush(flushed_), "one\n");
  (void)buffer_->Write("two\n");
  // A second full minute shows that the tick repeats and is not a single timer.
  clock_.Advance(60s);
  EXPECT_EQ(NextFlush(flushed_), "two\n");
}

TEST_F(FlushingLogBufferTest, PausedBufferKeepsItsTextThroughFlushesAndClose) {
  Make();
  buffer_->PauseFlush();
  EXPECT_TRUE(buffer_->IsPaused());
  (void)buffer_->Write("a\n");
  buffer_->Flush();  // what a tick does
  (void)buffer_->Write("b\n");
  // Closing while paused delivers nothing and discards nothing; the text can still be read through
  // String afterwards.
  buffer_->Close();
  EXPECT_EQ(buffer_->String(), "a\nb\n");
  EXPECT_TRUE(async::WaitForLiveTasks(0, 10s));
  EXPECT_FALSE(flushed_.TryReceive().has_value());
}

TEST_F(FlushingLogBufferTest, PausedBufferKeepsTheNewestFiveMebibytesOfWholeRecords) {
  // The capture must be the default handler before the tick runs, as the buffer reports dropped
  // records through the default logger.
  auto capture = std::make_shared<log::CaptureHandler>(log::Level::kWarn);
  log::ScopedHandler scoped(capture);
  Make();
  buffer_->PauseFlush();
  // 6144 records of 1 KiB (1023 bytes and a line end): 6 MiB in all.
  for (int i = 0; i < 6144; ++i) {
    // Each record begins with its number and a dot, so the start of the kept text tells which
    // record is now the oldest.
    std::string rec = std::to_string(i);
    rec.resize(1023, '.');
    rec += '\n';
    (void)buffer_->Write(rec);
  }
  const std::string kept = buffer_->String();
  // 5 MiB hold 5120 of the 6144 records, so 1024 were dropped and the first one left is number
  // 1024.
  EXPECT_EQ(kept.size(), 5120u * 1024u);
  EXPECT_TRUE(kept.starts_with("1024."));  // records 0..1023 dropped whole
  EXPECT_TRUE(kept.ends_with("\n"));
  EXPECT_FALSE(flushed_.TryReceive().has_value());

  // The tick reports the drop (and, paused, flushes nothing).
  clock_.Advance(60s);
  // The tick logs from a background task, so the test polls for up to 1000 times 10ms, about ten
  // seconds.
  for (int i = 0;
       i < 1000 &&
       capture->Find("remote log buffer full while paused, dropped oldest records").empty();
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto warned = capture->Find("remote log buffer full while paused, dropped oldest records");
  // All 1024 drops are summed up in one warning instead of one per record.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].AttrText("dropped_records"), "1024");
  EXPECT_EQ(warned[0].AttrText("dropped_bytes"), std::to_string(1024 * 1024));
  EXPECT_EQ(buffer_->String(), kept);

  // Once resumed, the next tick hands over all of it at once.
  buffer_->ResumeFlush();
  clock_.Advance(60s);
  EXPECT_EQ(NextFlush(flushed_), kept);
}

TEST_F(FlushingLogBufferTest, ConcurrentWritersLoseNothing) {
  // The callback runs on a background task while the test thread reads the total at the end, so
  // the counter is atomic.
  std::atomic<size_t> delivered{0};
  buffer_ = NewFlushingLogBuffer([&](std::string text) { delivered += text.size(); }, clock_);
  // With its line end a record is 100 KiB. The 160 records come to about 15.6 MiB, so the limit is
  // passed several times while the threads compete.
  const std::string rec(100 * 1024 - 1, 'r');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) (void)buffer_->Write(rec + "\n");
    });
  }
  for (auto& th : threads) th.join();
  // Hands over whatever is left below the limit; without it the total would fall short. It also
  // has to come before the local counter goes out of scope.
  buffer_->Close();
  EXPECT_TRUE(async::WaitForLiveTasks(0, 10s));
  EXPECT_EQ(delivered.load(), 4u * 40u * 100u * 1024u);
}

// Close hands the last text to the uploader and waits for it: the last
// minute of logs reaches the submitter before Close returns.
TEST_F(FlushingLogBufferTest, CloseDeliversTheLastTextBeforeReturning) {
  Make();
  (void)buffer_->Write("last words\n");
  EXPECT_TRUE(buffer_->Close(10s));
  // TryReceive does not wait, so this passes only if the text had been delivered by the time Close
  // returned.
  EXPECT_EQ(flushed_.TryReceive(), "last words\n");
  buffer_.reset();
}

// One uploader, fed by a bounded queue: a stalled upload neither piles up
// threads nor loses text; what does not fit waits in the buffer.
TEST_F(FlushingLogBufferTest, StalledUploadKeepsOneUploaderAndLosesNothing) {
  // With no capacity, a receive blocks until someone sends, so each upload stalls until the opener
  // thread lets it through.
  runtime::Chan<int> gate(0);
  std::mutex mu;
  std::string delivered;
  buffer_ = NewFlushingLogBuffer(
      [&, gate](std::string text) {
        (void)gate.Receive();
        std::lock_guard lock(mu);
        delivered += text;
      },
      clock_);
  // Counted after the buffer was created, so its own background tasks are already included and the
  // later comparison shows just what the flushes add.
  const size_t tasks_before = async::LiveTasks();
  std::string written;
  for (int i = 0; i < 20; ++i) {
    const std::string rec = "record " + std::to_string(i) + "\n";
    written += rec;
    (void)buffer_->Write(rec);
    // Twenty flushes in a row while the uploader is stuck: some texts queue up, and what the queue
    // cannot take has to stay in the buffer.
    buffer_->Flush();
  }
  EXPECT_EQ(async::LiveTasks(), tasks_before) << "no task per flush";
  // Releases one upload per send. The loop ends when a send fails, which happens once the gate is
  // closed.
  std::thread opener([gate] {
    for (int i = 0; i < 1000 && gate.Send(0); ++i) {
    }
  });
  // The opener is already running, so Close can wait for the stalled uploads to drain.
  EXPECT_TRUE(buffer_->Close(10s));
  // After the last upload nobody receives, and the opener would block in Send. Closing the gate
  // wakes it, so this must come before the join.
  gate.Close();
  opener.join();
  std::lock_guard lock(mu);
  EXPECT_EQ(delivered, written) << "in order, each record once";
}

class FakeSubmitter final : public LogSubmitter {
 public:
  // Keeps the text and then reports failure, so a test can see both that the text arrived and what
  // the buffer does after an error. It is called from the uploader, hence the lock.
  Status SubmitLogs(std::string text) override {
    std::lock_guard lock(mu);
    texts.push_back(std::move(text));
    return Unexpected("failed to submit reports: 503 Service Unavailable");
  }
  std::mutex mu;
  std::vector<std::string> texts;
};

TEST_F(FlushingLogBufferTest, SubmitterReceivesFlushesAndAFailureLosesTheText) {
  auto submitter = std::make_shared<FakeSubmitter>();
  buffer_ = NewFlushingLogBuffer(submitter, clock_);
  (void)buffer_->Write("line\n");
  buffer_->Flush();
  EXPECT_TRUE(buffer_->Close());  // waits for the upload
  std::lock_guard lock(submitter->mu);
  // One entry means that the failed upload was not tried again, and the empty buffer shows that
  // the text was not put back either.
  EXPECT_THAT(submitter->texts, ElementsAre("line\n"));
  EXPECT_EQ(buffer_->String(), "");
}

// ---------------------------------------------------------------- files

class RotatingWriterTest : public ::testing::Test {
 protected:
  // The zone is set to UTC so that the dates in file names agree with the clock values, which At
  // builds in UTC.
  RotatingWriterTest() : zone_("UTC0"), clock_(At(2026, 12, 13, 12, 0, 0)) {}
  // Clean-ups run in the background and must be finished before the temporary folder is removed.
  void TearDown() override { EXPECT_TRUE(async::WaitForLiveTasks(0, 10s)); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  ScopedZone zone_;
  TempDir tmp_;
  // Neither conf nor logs exists yet, so a writer has to create both levels. It reads tmp_, which
  // is therefore declared first.
  std::string dir_ = tmp_.path() + "/conf/logs";
  runtime::ManualClock clock_;
};

TEST_F(RotatingWriterTest, CreatesFolderAndDailyFile) {
  // Permission bits depend on the process mask. A known mask of 022 turns 0777 into 0755 for the
  // folder, whatever the environment had set; the old mask is restored right after.
  const mode_t old_mask = ::umask(022);
  auto w = NewRotatingWriter(dir_, "qel", 1, clock_);
  ::umask(old_mask);
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_TRUE((*w)->Write("hello\n"));
  EXPECT_EQ((*w)->CurrentPath(), Path("qel_2026-12-13.log"));
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(Path("qel_2026-12-13.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The six bytes are in the file before Flush is called, so Write does not hold them back in
  // memory.
  EXPECT_EQ(st.st_size, 6);
  EXPECT_TRUE((*w)->Flush());
}

TEST_F(RotatingWriterTest, AFileNearTheLimitTakesOneMoreWriteThenMovesOn) {
  fs::create_directories(dir_);
  // 1048000 bytes leave 576 free below the 1 MiB limit, less than the next write needs.
  std::ofstream(Path("qel_2026-12-13.log")) << std::string(1048000, 'a');
  auto w = NewRotatingWriter(dir_, "qel", 1, clock_);
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)->Index(), 0);

  // 1048000 + 1000 would pass 1048576, so the writer rotates. The file on disk is still under the
  // limit, so the search for a usable file picks it again, and it grows to 1049000.
  ASSERT_TRUE((*w)->Write(std::string(1000, 'b')));  // rotates and reopens the same file
  EXPECT_EQ((*w)->CurrentPath(), Path("qel_2026-12-13.log"));
  EXPECT_EQ(fs::file_size(Path("qel_2026-12-13.log")), 1049000u);

  // Now the file itself is over the limit, so the search moves on to index 1 and even a single
  // byte goes there.
  ASSERT_TRUE((*w)->Write("c"));
  EXPECT_EQ((*w)->CurrentPath(), Path("qel_2026-12-13-1.log"));
  EXPECT_EQ((*w)->Index(), 1);
  EXPECT_EQ(fs::file_size(Path("qel_2026-12-13-1.log")), 1u);
}

TEST_F(RotatingWriterTest, NewDayOpensItsFirstFileAndCleanupKeepsTwo) {
  fs::create_directories(dir_);
  // Leftovers of earlier days, all with the same old time, which the first clean-up has to reduce.
  for (const char* old : {"qel_2026-12-11.log", "qel_2026-12-12.log", "qel_2026-12-12-1.log"}) {
    std::ofstream(Path(old)) << "old\n";
    SetMtime(Path(old), At(2026, 12, 12, 0, 0, 0));
  }
  std::ofstream(Path("other.txt")) << "not a log\n";
  auto w = NewRotatingWriter(dir_, "qel", 1, clock_);
  ASSERT_TRUE(w);
  // Exactly 1 MiB fills the file, so the next two bytes must go to the file with suffix -1 and
  // start a clean-up.
  ASSERT_TRUE((*w)->Write(std::string(1048576, 'x')));  // fills the day's first file
  ASSERT_TRUE((*w)->Write("y\n"));
  EXPECT_EQ((*w)->CurrentPath(), Path("qel_2026-12-13-1.log"));
  ::qel::testing::Eventually([&] { return ListDir(dir_).size() <= 3; });
  // The folder has settled by now, so no clean-up is reading these times while they change. The
  // two files were written moments apart; an hour between them gives a definite order.
  SetMtime(Path("qel_2026-12-13.log"), At(2026, 12, 13, 10, 0, 0));
  SetMtime(Path("qel_2026-12-13-1.log"), At(2026, 12, 13, 11, 0, 0));

  // The day changes when the next write looks at the clock. The new day begins again with the name
  // that has no suffix.
  clock_.Set(At(2026, 12, 14, 0, 0, 1));
  ASSERT_TRUE((*w)->Write("z\n"));
  EXPECT_EQ((*w)->CurrentPath(), Path("qel_2026-12-14.log"));
  // The clean-up runs on the executor: wait until the folder settles.
  ::qel::testing::Eventually([&] { return ListDir(dir_).size() <= 3; });
  // Two log files remain. The third name does not follow the log pattern and is left alone, which
  // is why the waits above allow three entries.
  EXPECT_THAT(ListDir(dir_),
              UnorderedElementsAre("qel_2026-12-14.log", "qel_2026-12-13-1.log", "other.txt"));
}

TEST_F(RotatingWriterTest, FailuresNameTheFolderOrFile) {
  // A plain file where a folder is needed makes mkdir fail for any user, which permission bits
  // would not do for root. The message names the component that blocked, not the full path asked
  // for.
  std::ofstream(tmp_.path() + "/plain") << "x";
  auto w = NewRotatingWriter(tmp_.path() + "/plain/logs", "qel", 1, clock_);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "mkdir " + tmp_.path() + "/plain: not a directory");

  // A folder that does not exist is an error for the clean-up, not an empty result.
  Status st = CleanupOldLogs(tmp_.path() + "/missing", "qel");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open " + tmp_.path() + "/missing: no such file or directory");
}

// ---------------------------------------------------------------- syslog

class CapturingSender final : public SyslogSender {
 public:
  // The line is only a view, so it is copied into a string to stay valid after the call.
  void Send(SyslogSeverity severity, std::string_view line) override {
    sent.emplace_back(severity, std::string(line));
  }
  std::vector<std::pair<SyslogSeverity, std::string>> sent;
};

TEST(SyslogHandlerTest, LinesAndSeverities) {
  auto sender = std::make_shared<CapturingSender>();
  auto h = std::make_shared<SyslogHandler>(log::Level::kInfo, sender);
  log::ScopedHandler scoped(h);
  log::Info("started", {{"port", 7443}, {"mode", "sensor"}});
  log::Warn("no attributes");
  log::Debug("below the level");
  // The key k occurs twice and the later value wins. The attributes are sorted by key, so d comes
  // before k although it was given last.
  log::Error("dup", {{"k", 1}, {"k", "later"}, {"d", std::chrono::nanoseconds(1500ms)}});
  ASSERT_EQ(sender->sent.size(), 3u);
  EXPECT_EQ(sender->sent[0], std::make_pair(SyslogSeverity::kInfo,
                                            std::string("started | map[mode:sensor port:7443]")));
  // Without attributes the line is the bare message, with no separator and no empty map.
  EXPECT_EQ(sender->sent[1],
            std::make_pair(SyslogSeverity::kWarning, std::string("no attributes")));
  EXPECT_EQ(sender->sent[2],
            std::make_pair(SyslogSeverity::kError, std::string("dup | map[d:1.5s k:later]")));
  EXPECT_EQ(SyslogHandler::SeverityFor(log::Level::kDebug), SyslogSeverity::kDebug);
}

TEST(SyslogHandlerTest, ProbeFindsAListeningSocketOrFails) {
  TempDir tmp;
  const std::string path = tmp.path() + "/log";
  // Nothing exists at either path yet, so every candidate fails and one general error is returned.
  Status none = ProbeSyslog({tmp.path() + "/absent", path});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "Unix syslog delivery error");

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and one byte is left out of the copy, so the path stays terminated even
  // if it fills the array.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // The first path still fails, so success shows that the probe goes on to the next candidate.
  EXPECT_TRUE(ProbeSyslog({tmp.path() + "/absent", path}));
  ::close(fd);

  // The real constructor fails exactly when no system log listens here.
  auto real = NewSyslogHandler(log::Level::kInfo, "qel");
  EXPECT_EQ(real.has_value(), ProbeSyslog(DefaultSyslogPaths()).has_value());
}

// ---------------------------------------------------------------- ConfigureLoggers

class LoggerSetupTest : public ::testing::Test {
 protected:
  LoggerSetupTest()
      : zone_("XST-2"), capture_(std::make_shared<log::CaptureHandler>()), scoped_(capture_) {}

  // The callbacks read and write fixture members through this, so a LoggerSetup built from the
  // result must not outlive the fixture.
  LoggerSetup::Platform Platform() {
    LoggerSetup::Platform p;
    p.process_env = [this](std::string_view name) {
      auto it = env_.find(std::string(name));
      return it == env_.end() ? std::string() : it->second;
    };
    // Takes the console as it is now. A test that replaces console_ afterwards has to set
    // p.console as well.
    p.console = console_;
    // Probes a path that is not there, so opening syslog fails in the same way whether or not the
    // machine runs a system log.
    p.open_syslog = [](log::Level level) -> Expected<std::shared_ptr<log::Handler>> {
      if (Status st = ProbeSyslog({"/nonexistent/qel-log"}); !st)
        return std::unexpected(st.error());
      return nullptr;
    };
    // Records the status and returns, unlike a real exit, so the code after a fatal error goes on
    // running in these tests.
    p.exit = [this](int code) { exits_.push_back(code); };
    p.clock = clock_;
    return p;
  }
  LoggerEnv Env() {
    LoggerEnv e;
    // Looks up config_dir_ at the time of the call, so a change made after Env() still takes
    // effect.
    e.config_dir = [this]() -> Expected<std::string> { return config_dir_; };
    e.getenv = [this](std::string_view name) {
      auto it = env_.find(std::string(name));
      return it == env_.end() ? std::string() : it->second;
    };
    return e;
  }
  // Starts from an empty Logging instead of DefaultLogging, which would switch the sensor API sink
  // on. Just the two given sinks are set.
  static Logging Only(LoggingType file, LoggingType console) {
    Logging l;
    l.FileLogging = file;
    l.ConsoleLogging = console;
    return l;
  }
  // The message of the fatal error, checking the exit status.
  std::string FatalMessage() {
    // Requires exactly one exit, with status 1, so a fatal error that goes on to raise another is
    // caught too.
    EXPECT_THAT(exits_, ElementsAre(1));
    auto errors = capture_->Entries();
    return errors.empty() ? "" : errors.back().message;
  }

  ScopedZone zone_;
  // The capture must be declared before scoped_, which is constructed from it.
  std::shared_ptr<log::CaptureHandler> capture_;
  log::ScopedHandler scoped_;
  TempDir tmp_;
  std::string config_dir_ = tmp_.path();
  std::map<std::string, std::string> env_;
  std::shared_ptr<StringWriter> console_ = std::make_shared<StringWriter>();
  std::vector<int> exits_;
  runtime::ManualClock clock_{At(2026, 12, 14, 12, 0, 0)};
};

// A quarter second shows how the formats differ: JSON trims it to .25, text pads it to .250.
const log::TimePoint kNoon = At(2026, 12, 14, 12, 0, 0) + std::chrono::microseconds(250000);

// Goes straight to the handler with a fixed time, so the output does not depend on the real clock.
// Handle does not run for a level the handler refuses, hence the check before it.
void Emit(log::Handler& h, log::Level level, std::string_view msg) {
  if (h.Enabled(level)) h.Handle(log::Record{kNoon, level, msg, {}});
}

TEST_F(LoggerSetupTest, ConsoleFormats) {
  const std::string json_line =
      R"({"time":"2026-12-14T14:00:00.25+02:00","level":"INFO","msg":"hi"})"
      "\n";
  for (const char* format : {"json", "native", "text"}) {
    // A set-up keeps its first console handler, so each format needs a new one; a shared one would
    // print JSON three times.
    LoggerSetup setup(Platform());
    auto h = setup.Build(nullptr, {}, Only({}, {true, "info", format}), Env());
    ASSERT_TRUE(h);
    Emit(*h, log::Level::kInfo, "hi");
  }
  EXPECT_THAT(
      console_->lines(),
      ElementsAre(json_line, json_line, "time=2026-12-14T14:00:00.250+02:00 level=INFO msg=hi\n"));
  EXPECT_TRUE(exits_.empty());
}

TEST_F(LoggerSetupTest, FatalSetUpErrors) {
  struct Case {
    const char* name;
    Logging logging;
    std::function<void(std::string& config_dir)> prepare;
    std::string message;
  };
  const std::string plain = tmp_.path() + "/plain";
  // Each case gives the settings, an optional step that spoils the configuration folder, and the
  // one message expected. Formats are tried with their sink enabled, since that is when they
  // matter.
  const std::vector<Case> cases = {
      {"console yaml", Only({}, {true, "info", "yaml"}), nullptr,
       "Unknown log console format: yaml"},
      {"syslog unreachable", Only({}, {true, "info", "syslog"}), nullptr,
       "failed to init syslog handler: Unix syslog delivery error"},
      {"file xml", Only({true, "info", "xml"}, {}), nullptr, "Unknown log file format: xml"},
      {"no config dir", Only({true, "info", "json"}, {}), [](std::string& dir) { dir.clear(); },
       "Error getting file directory: boom"},
      {"log folder blocked", Only({true, "info", "json"}, {}),
       [plain](std::string& dir) {
         std::ofstream(plain) << "x";
         dir = plain;
       },
       "Error opening log file: mkdir " + plain + ": not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exits, captured entries and the folder are shared by all cases and start afresh each time,
    // or an earlier failure would show up in a later one.
    exits_.clear();
    capture_->Clear();
    config_dir_ = tmp_.path();
    if (c.prepare) c.prepare(config_dir_);
    LoggerSetup::Platform p = Platform();
    LoggerEnv env = Env();
    // An empty folder name marks the case in which the lookup itself fails.
    if (config_dir_.empty())
      env.config_dir = []() -> Expected<std::string> { return Unexpected("boom"); };
    // Collected lines would pile up over the cases. Platform() has already taken the old writer,
    // so the new one is also set in p.
    console_ = std::make_shared<StringWriter>();
    p.console = console_;
    LoggerSetup setup(p);
    setup.Configure(nullptr, {}, c.logging, env);
    EXPECT_EQ(FatalMessage(), c.message);
    // Standard error sees the reason too, though no sink writes there.
    EXPECT_THAT(console_->lines(), ElementsAre(c.message + "\n"));
    EXPECT_EQ(capture_->Entries().back().level, log::Level::kError);
    EXPECT_EQ(log::DefaultHandler(), capture_);  // left as it was
  }
  // The unknown file format was found after the writer had opened its file.
  EXPECT_TRUE(fs::exists(tmp_.path() + "/logs/qel_2026-12-14.log"));
}

TEST_F(LoggerSetupTest, FatalExitsWithoutHoldingTheSetUpLock) {
  LoggerSetup::Platform p = Platform();
  // The exit callback is written before the set-up exists, so it reaches it through this pointer,
  // which is filled in before Configure runs.
  LoggerSetup* setup_ptr = nullptr;
  bool reentered = false;
  // The exit path runs other code first (exit handlers flush the log file);
  // it must find the set-up free. A thread bounds the wait, so a held lock
  // fails the test instead of hanging it.
  p.exit = [&](int code) {
    exits_.push_back(code);
    // Shared between the callback and the thread, because a detached thread may still use the
    // promise after the callback has returned.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> flushed = done->get_future();
    // The pointer and the promise are captured by value for the same reason.
    std::thread flusher([setup_ptr, done] {
      setup_ptr->FlushFileLogger();
      done->set_value();
    });
    reentered = flushed.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    if (reentered) {
      flusher.join();
    } else {
      flusher.detach();  // stuck on the lock for good; the test has failed
    }
  };
  LoggerSetup setup(p);
  setup_ptr = &setup;
  setup.Configure(nullptr, {}, Only({true, "info", "xml"}, {}), Env());
  EXPECT_EQ(FatalMessage(), "Unknown log file format: xml");
  EXPECT_TRUE(reentered);
}

TEST_F(LoggerSetupTest, DebugEnvironmentOpensEverySinkToDebug) {
  env_["DEBUG"] = "1";
  LoggerSetup setup(Platform());
  auto ring = NewRollingBuffer(5);
  // DEBUG=1 lowers the console level from "error" to debug, so the debug record below gets
  // through.
  auto h = setup.Build(nullptr, {ring}, Only({}, {true, "error", "json"}), Env());
  ASSERT_TRUE(h);
  Emit(*h, log::Level::kDebug, "deep");
  ASSERT_EQ(console_->lines().size(), 1u);
  EXPECT_THAT(console_->lines()[0], HasSubstr(R"("level":"DEBUG","msg":"deep")"));
  EXPECT_EQ(ring->Get().size(), 0u);  // sensor API sink off in Only()

  env_["DEBUG"] = "true";  // only "1" counts
  LoggerSetup other(Platform());
  auto h2 = other.Build(nullptr, {}, Only({}, {true, "error", "json"}), Env());
  // With "true" the configured level "error" stays in force, and a warning is refused.
  EXPECT_FALSE(h2->Enabled(log::Level::kWarn));
}

TEST_F(LoggerSetupTest, RemoteSinkWritesUtcWhileOthersWriteLocalTime) {
  LoggerSetup setup(Platform());
  // The test writes little and never advances the clock, so nothing is flushed and String shows
  // what the remote sink received.
  auto remote = NewFlushingLogBuffer(FlushingLogBuffer::FlushFunc(), clock_);
  auto ring = NewRollingBuffer(50);
  Logging l = DefaultLogging();
  l.ConsoleLogging = {true, "info", "json"};
  auto h = setup.Build(remote, {ring}, l, Env());
  ASSERT_TRUE(h);
  // Console and ring take this record at level info, so the ring ends up with two entries and the
  // remote buffer with one.
  Emit(*h, log::Level::kInfo, "info only");  // remote level is error
  Emit(*h, log::Level::kError, "failed");
  EXPECT_EQ(remote->String(), R"({"time":"2026-12-14T12:00:00.25Z","level":"ERROR","msg":"failed"})"
                              "\n");
  const std::string local =
      R"({"time":"2026-12-14T14:00:00.25+02:00","level":"ERROR","msg":"failed"})"
      "\n";
  EXPECT_EQ(console_->lines().back(), local);
  ASSERT_EQ(ring->Get().size(), 2u);
  EXPECT_EQ(ring->Get()[1], local);

  // Without a buffer, or with the remote sink off, nothing goes remote.
  l.RemoteLogging.Enabled = false;
  auto h2 = setup.Build(remote, {}, l, Env());
  Emit(*h2, log::Level::kError, "again");
  EXPECT_EQ(remote->String().find("again"), std::string::npos);
  // Ends the buffer's background tasks, which the wait below would otherwise find still alive.
  remote->Close();
  EXPECT_TRUE(async::WaitForLiveTasks(0, 10s));
}

TEST_F(LoggerSetupTest, FileAndConsoleHandlersAreMadeOnceAndReused) {
  LoggerSetup setup(Platform());
  setup.Configure(nullptr, {}, Only({true, "info", "text"}, {true, "info", "json"}), Env());
  EXPECT_TRUE(exits_.empty());
  log::Info("first", {{"n", 1}});
  // A later call with other settings keeps the first handlers as they were.
  setup.Configure(nullptr, {}, Only({true, "error", "json"}, {true, "error", "yaml"}), Env());
  EXPECT_TRUE(exits_.empty());
  // Both sinks were asked for "error" the second time, yet this info record reaches both, so the
  // first levels still hold.
  log::Info("second");
  // Comes before the file is opened for reading, so that both records are in it.
  setup.FlushFileLogger();
  EXPECT_EQ(console_->lines().size(), 2u);
  std::ifstream in(tmp_.path() + "/logs/qel_2026-12-14.log");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(content, HasSubstr("level=INFO msg=first n=1\n"));
  EXPECT_THAT(content, HasSubstr("level=INFO msg=second\n"));
  ASSERT_TRUE(setup.file_writer());
  // Takes the configured handler out of use before the set-up and the folder with its log file go
  // away.
  log::SetDefaultHandler(capture_);
  EXPECT_TRUE(async::WaitForLiveTasks(0, 10s));
}

TEST_F(LoggerSetupTest, EphemeralModeSkipsTheDiskAtEveryCall) {
  env_["QEL_EPHEMERAL_MODE"] = "1";
  LoggerSetup setup(Platform());
  // Two rounds show that the skip is decided again, and reported again, at each call.
  for (int i = 0; i < 2; ++i) {
    auto h = setup.Build(nullptr, {}, Only({true, "info", "json"}, {}), Env());
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->Enabled(log::Level::kError));  // no sinks at all
  }
  EXPECT_EQ(capture_->Find("QEL_EPHEMERAL_MODE - skipping logging to disk").size(), 2u);
  // The folder is not even created, so the check comes before a writer is made.
  EXPECT_FALSE(fs::exists(tmp_.path() + "/logs"));
  EXPECT_FALSE(setup.file_writer());
  setup.FlushFileLogger();  // no file: nothing to do
}

}  // namespace
}  // namespace qel::logging
