// A child process for crash tests: it runs a function (forked from the test,
// no exec) and reports progress through a pipe; the test kills it with
// SIGKILL at a moment of its choosing and then checks what survived.
//
//   auto child = crash::ChildProcess::Start([&](crash::Reporter& report) {
//     for (int i = 0;; ++i) { DoWork(i); report.Line(std::to_string(i)); }
//   });
//   std::this_thread::sleep_for(crash::RandomDelay(rng, 5ms, 50ms));
//   child.Kill();
//   std::vector<std::string> done = child.Lines();  // what the child confirmed
//
// The child is a copy of the test process with one thread: it must not wait
// on locks or threads of the parent. Its function ends with _exit (0 on
// return, 1 on an exception), never returning into the test. One test
// thread drives a ChildProcess.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::testing::crash {

// The child's end of the progress pipe.
class Reporter {
 public:
  explicit Reporter(int fd) : fd_(fd) {}
  // Writes one line (a line feed is added) in one write, so a kill never
  // leaves half a line for short lines.
  void Line(std::string_view text) {
    std::string line(text);
    line += '\n';
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(3);  // the parent went away
      done += static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
};

class ChildProcess {
 public:
  // Forks a child that runs `body`. Aborts the test process when fork fails.
  static ChildProcess Start(const std::function<void(Reporter&)>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
      ::close(fds[0]);
      Reporter reporter(fds[1]);
      int code = 0;
      try {
        body(reporter);
      } catch (...) {
        code = 1;
      }
      ::_exit(code);
    }
    ::close(fds[1]);
    return ChildProcess(pid, fds[0]);
  }

  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), fd_(std::exchange(other.fd_, -1)),
        buffer_(std::move(other.buffer_)) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    Kill();
    if (fd_ >= 0) ::close(fd_);
  }

  pid_t pid() const { return pid_; }

  // Waits up to `timeout` for the next line the child reports; nullopt on
  // timeout or when the child has closed the pipe.
  std::optional<std::string> WaitLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      if (!ReadSome()) return std::nullopt;
    }
  }

  // Kills the child with SIGKILL (when it still runs) and reaps it. Returns
  // true when the signal ended it, false when it had exited already.
  bool Kill() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  // Every complete line reported and not yet taken by WaitLine; call after
  // Kill (reads to the end of the pipe).
  std::vector<std::string> Lines() {
    while (ReadSome()) {
    }
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t nl; (nl = buffer_.find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.push_back(buffer_.substr(at, nl - at));
    }
    buffer_.erase(0, at);
    return lines;
  }

 private:
  ChildProcess(pid_t pid, int fd) : pid_(pid), fd_(fd) {}

  bool ReadSome() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(buf, static_cast<size_t>(n));
      return true;
    }
  }

  pid_t pid_;
  int fd_;
  std::string buffer_;
};

// A delay drawn uniformly from [lo, hi].
template <class Rng>
std::chrono::microseconds RandomDelay(Rng& rng, std::chrono::microseconds lo,
                                      std::chrono::microseconds hi) {
  std::uniform_int_distribution<int64_t> d(lo.count(), hi.count());
  return std::chrono::microseconds(d(rng));
}

}  // namespace qel::testing::crash
