/*
 * Starts programs for tests with fork and exec, and drives one of them line by line over pipes.
 * SpawnProcess makes the child and hands back the parent's pipe ends; LineChild keeps these with
 * the pid, writes through Send and cuts the output into lines in NextLine, on which WaitLine
 * loops. Ending runs through Quit, which asks first and falls back to StopProcess; both wait with
 * Reaped. A pid or descriptor of -1 means gone or closed, so calls after a failed start return at
 * once.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace qel::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

pid_t SpawnProcess(const std::vector<std::string>& argv, int* stdin_fd, int* stdout_fd,
                   const std::string& log_path) {
  const bool piped = stdin_fd != nullptr && stdout_fd != nullptr;
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (piped) {
    // Close-on-exec keeps these ends out of programs started later, where a leaked write end would
    // hold back end of file. The dup2 copies in the child do not carry the flag and so survive
    // execvp.
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return -1;
    }
  }
  // Everything the child needs is made before the fork: after it, only
  // async-signal-safe calls.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    // A test killed on its timeout leaves no daemons behind.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would come; the changed parent
    // pid shows it.
    if (getppid() != parent) _exit(127);
    if (piped) {
      dup2(in[0], 0);
      dup2(out[1], 1);
    } else {
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
    }
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (log >= 0) {
      if (!piped) dup2(log, 1);
      dup2(log, 2);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  if (piped) {
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
      close(in[1]);
      close(out[0]);
      return -1;
    }
    *stdin_fd = in[1];
    *stdout_fd = out[0];
  }
  return pid;
}

bool Reaped(pid_t pid, std::chrono::milliseconds limit, int* status) {
  auto end = Clock::now() + limit;
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    // A negative result, as for a pid that was reaped before, also counts as ended.
    if (r == pid || r < 0) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
}

void StopProcess(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (Reaped(pid, 2s)) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

LineChild::LineChild(const std::vector<std::string>& argv, const std::string& log_path) {
  pid_ = SpawnProcess(argv, &in_, &out_, log_path);
}

LineChild::~LineChild() {
  // Quit runs while stdout is still open, so a child that prints as it leaves does not hit a
  // broken pipe.
  Quit();
  if (out_ >= 0) close(out_);
}

void LineChild::Send(const std::string& line) {
  if (in_ < 0) return;
  std::string text = line + "\n";
  [[maybe_unused]] ssize_t n = write(in_, text.data(), text.size());
}

std::optional<std::string> LineChild::NextLine(Clock::time_point deadline) {
  for (;;) {
    // Buffered lines are served before the deadline is checked: a read of "a\nb\nc" yields "a" and
    // "b" without another poll, while "c" waits for its line feed.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[65536];
    ssize_t n = read(out_, chunk, sizeof(chunk));
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

bool LineChild::WaitLine(const std::function<bool(const std::string&)>& accept,
                         std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    std::optional<std::string> line = NextLine(deadline);
    if (!line) return false;
    lines_.push_back(*line);
    if (accept(*line)) return true;
  }
}

int LineChild::Quit(std::chrono::milliseconds limit) {
  if (in_ >= 0) {
    Send("quit");
    close(in_);
    in_ = -1;
  }
  if (pid_ <= 0) return exit_status_;
  int status = 0;
  if (Reaped(pid_, limit, &status)) {
    // Death by a signal gives -1; a child that outlasts the limit leaves the initial -1 in place.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else {
    StopProcess(pid_);
  }
  pid_ = -1;
  return exit_status_;
}

bool LineChild::Alive() const {
  if (pid_ <= 0) return false;
  siginfo_t info{};
  // WNOWAIT leaves the exit status for Quit to collect; a zero si_pid means the child has not
  // ended.
  return waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

}  // namespace qel::testing
