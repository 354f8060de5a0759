/*
 * Launches child processes with pipes as their standard streams and collects their output and exit
 * code. RunProgram does this in one call: Spawn forks, Drain feeds the input and reads both
 * outputs until they close or time runs out, and ExitCode reaps the child. StartedProgram splits
 * the same steps, spawning in the constructor and draining and reaping in Finish, with finished_
 * marking that the pid has been collected. RunShell and ShellStatus go through popen instead and
 * have no time limit.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace qel::testing {
namespace {

// Goes through a map so that a name in `extra` replaces the inherited value instead of appearing
// twice. The split is at the first '=', so "A=b=c" gives name "A" and value "b=c".
std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) merged[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

namespace {

// Feeds `input` to the child's standard input (then closes it, when `in` is
// a descriptor) while reading both output pipes, until they close or
// `deadline` passes (then kills `pid`). Writing and reading together keeps a
// child that answers as it reads (a filter) from blocking on a full pipe.
bool Drain(int pid, int in, std::string_view input, int out, int err,
           std::chrono::steady_clock::time_point deadline, ProgramResult& result) {
  // poll skips entries with a negative descriptor, so -1 marks a stream that is finished or, for
  // the input slot, not in use.
  pollfd fds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {-1, POLLOUT, 0}};
  if (in >= 0 && input.empty()) {
    // With nothing to send, closing at once lets a child that reads its input see end of file
    // instead of waiting.
    close(in);
  } else if (in >= 0) {
    // A blocking write of more than the pipe can hold would stall here while the child waits for
    // its output to be read.
    fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK);
    fds[2].fd = in;
  }
  int open_fds = 2;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a millisecond left counts as expired.
    if (left.count() <= 0) {
      if (fds[2].fd >= 0) close(fds[2].fd);
      kill(pid, SIGKILL);
      return false;
    }
    if (poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(fds[2].fd, input.data(), input.size());
      if (n > 0) input.remove_prefix(static_cast<size_t>(n));
      // A child that stopped reading (EPIPE) gets no more; it is not our fault.
      if (input.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // End of file comes once every write end is closed, including copies inherited by the
      // child's own children. The input slot is not counted in open_fds, so the loop ends with the
      // outputs even if input remains.
      if (n <= 0) {
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  return true;
}

// Forks and execs argv with the pipes as its standard streams; -1 on failure.
int Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          int in[2], int out[2], int err[2]) {
  // All strings and pointer arrays are built before the fork, so the child allocates nothing and
  // goes straight to dup2 and execve. The pointers borrow from argv and envs, which must stay
  // unchanged until then.
  std::vector<std::string> envs = MergedEnvironment(env);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The copies made by dup2 lose the close-on-exec flag and survive execve, while the O_CLOEXEC
    // originals disappear.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(cargv[0], cargv.data(), cenv.data());
    // Reached only when execve fails; 127 is the shell's code for a command not found. _exit skips
    // the exit handlers and stdio buffers copied from the parent.
    _exit(127);
  }
  // The parent must drop its copies of the child's ends: with a write end still open here, Drain
  // would never see end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  return pid;
}

// Blocks until the child ends, and so also reaps it. A child that exits with 3 gives 3; one ended
// by a signal, or killed at the deadline, gives -1.
int ExitCode(int pid, bool killed) {
  int status = 0;
  waitpid(pid, &status, 0);
  return !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env, const std::string& input,
                         std::chrono::milliseconds limit) {
  ProgramResult result;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    result.err = "pipe failed";
    return result;
  }
  int pid = Spawn(argv, env, in, out, err);
  // A child that does not read all its input gets EPIPE, not us.
  signal(SIGPIPE, SIG_IGN);
  bool finished =
      Drain(pid, in[1], input, out[0], err[0], std::chrono::steady_clock::now() + limit, result);
  close(out[0]);
  close(err[0]);
  result.exit_code = ExitCode(pid, !finished);
  return result;
}

StartedProgram::StartedProgram(const std::vector<std::string>& argv,
                               const std::map<std::string, std::string>& env) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  pid_ = Spawn(argv, env, in, out, err);
  // No input can be sent to a background program, so it sees end of file on its standard input
  // from the start.
  close(in[1]);
  out_ = out[0];
  err_ = err[0];
}

StartedProgram::~StartedProgram() {
  if (!finished_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    (void)Finish(std::chrono::seconds(10));
  }
}

bool StartedProgram::Running() const {
  if (pid_ <= 0 || finished_) return false;
  // With WNOHANG, waitid also returns 0 when the child has not ended; si_pid still being zero is
  // what tells that case apart.
  siginfo_t info{};
  // WNOWAIT leaves an ended child to Finish, which collects its status.
  return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

void StartedProgram::Signal(int signal) const {
  // Once Finish has reaped the child, the system may give its pid to another process, hence the
  // finished_ check.
  if (pid_ > 0 && !finished_) kill(pid_, signal);
}

ProgramResult StartedProgram::Finish(std::chrono::milliseconds limit) {
  ProgramResult result;
  // The output can be collected once; a later call returns an empty result with exit code -1.
  if (pid_ <= 0 || finished_) return result;
  bool finished = Drain(pid_, -1, {}, out_, err_, std::chrono::steady_clock::now() + limit, result);
  close(out_);
  close(err_);
  result.exit_code = ExitCode(pid_, !finished);
  finished_ = true;
  return result;
}

ProgramResult RunShell(const std::string& command) {
  ProgramResult result;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return result;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.out.append(buf, n);
  int status = pclose(p);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

int ShellStatus(const std::string& command) {
  return RunShell(command + " >/dev/null 2>&1").exit_code;
}

}  // namespace qel::testing
