// Child processes for tests that run real peers as programs: a daemon
// started in the background with its output in a log file, and a program
// spoken to line by line over its stdin and stdout (run_program.h runs a
// program to its end instead).
//
//   qel::testing::LineChild peer({"ip", "netns", "exec", "ns1", "my_peer"}, "/tmp/x/peer.log");
//   peer.Send("start");
//   ASSERT_TRUE(peer.WaitLine([](const std::string& l) { return l == "started ok"; }));
//   EXPECT_EQ(peer.Quit(), 0);
//
// Every child is put in a process group of its own, so a signal meant for it
// never reaches the test, and gets SIGTERM when the thread that started it
// ends (a test killed on its timeout leaves no daemons running): start
// children from the test's own thread, not from a short-lived one. Nothing
// here kills anything the test did not start.
// Threads: one thread uses a LineChild at a time; the free functions may be
// called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qel::testing {

// Starts `argv` (looked up in PATH). With `stdin_fd` and `stdout_fd` given,
// the child's stdin and stdout are pipes whose other ends are returned there
// (close-on-exec); else stdin is /dev/null and stdout goes to `log_path`.
// stderr always goes to `log_path` (appended). Returns the child's pid, or -1.
pid_t SpawnProcess(const std::vector<std::string>& argv, int* stdin_fd, int* stdout_fd,
                   const std::string& log_path);

// True once `pid` has ended and is reaped (its wait status in `status`),
// waiting up to `limit`.
bool Reaped(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr);

// Ends `pid`: SIGTERM, then SIGKILL after 2 s; reaps it. No-op for pid <= 0.
void StopProcess(pid_t pid);

// A program spoken to line by line.
class LineChild {
 public:
  LineChild(const std::vector<std::string>& argv, const std::string& log_path);
  // Quits the child if it still runs.
  ~LineChild();
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  // Writes `line` and a newline to the child's stdin (ignored once closed).
  void Send(const std::string& line);

  // The next line of the child's stdout, or nothing when `deadline` passes
  // or the child closed its stdout first.
  std::optional<std::string> NextLine(std::chrono::steady_clock::time_point deadline);

  // Reads lines (kept in lines()) until `accept` takes one (true) or `limit`
  // passes (false).
  bool WaitLine(const std::function<bool(const std::string&)>& accept,
                std::chrono::milliseconds limit = std::chrono::seconds(15));

  // Sends "quit", closes stdin and waits up to `limit` for the child to
  // leave by itself; returns its exit status, or -1 when it had to be
  // killed. Later calls return the same status. The limit only guards
  // against a hang: a sanitized child's own shutdown and leak scan take
  // about 1.5 s at load 40 and several times that under the stress run's
  // load, and a child that leaves returns at once.
  int Quit(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Whether the child still runs (without reaping it).
  bool Alive() const;

  // Every line read so far, in order.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int exit_status_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
};

}  // namespace qel::testing
