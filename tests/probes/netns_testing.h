// Network namespaces and peer processes for the round trippers' tests.
//
// ScopedNetns moves the calling thread (and so every thread and process it
// starts afterwards) into a fresh network namespace with loopback up; the
// host's own settings are never touched. Peer processes are started from
// that thread and stopped by their PID.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/run_program.h"

extern char** environ;

namespace qel::anyping::testing {

// Runs a shell command; its exit status (0: success).
inline int Sh(const std::string& command) { return qel::testing::ShellStatus(command); }

class ScopedNetns {
 public:
  ScopedNetns() {
    original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ok_ = original_ >= 0 && unshare(CLONE_NEWNET) == 0 && Sh("ip link set lo up") == 0;
  }
  ~ScopedNetns() {
    for (const auto& ns : peers_) Sh("ip netns del " + ns);
    if (original_ >= 0) {
      setns(original_, CLONE_NEWNET);
      close(original_);
    }
  }
  ScopedNetns(const ScopedNetns&) = delete;
  ScopedNetns& operator=(const ScopedNetns&) = delete;

  bool ok() const { return ok_; }
  // The name of the `i`th peer namespace made by AddVethPeer (for
  // `ip netns exec`).
  const std::string& peer(size_t i) const { return peers_.at(i); }

  // A named peer namespace joined to ours by a veth pair: `local_if` here
  // with `local_ip`, the peer's end with `peer_ip` (both /24). The peer
  // answers echo requests by itself.
  bool AddVethPeer(const std::string& local_if, const std::string& local_ip,
                   const std::string& peer_ip) {
    std::string ns = "qelping" + std::to_string(getpid()) + "-" + std::to_string(peers_.size());
    if (Sh("ip netns add " + ns) != 0) return false;
    peers_.push_back(ns);
    return Sh("ip link add " + local_if + " type veth peer name p" + local_if + " netns " + ns) ==
               0 &&
           Sh("ip addr add " + local_ip + "/24 dev " + local_if) == 0 &&
           Sh("ip link set " + local_if + " up") == 0 &&
           Sh("ip -n " + ns + " addr add " + peer_ip + "/24 dev p" + local_if) == 0 &&
           Sh("ip -n " + ns + " link set p" + local_if + " up") == 0 &&
           Sh("ip -n " + ns + " link set lo up") == 0;
  }

 private:
  int original_ = -1;
  bool ok_ = false;
  std::vector<std::string> peers_;
};

// Runs `fn` on this thread inside the named namespace (a peer of
// ScopedNetns::AddVethPeer); threads it starts stay there. False when the
// namespace could not be entered or left.
template <class Fn>
bool InNamespace(const std::string& name, Fn&& fn) {
  int here = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int there = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = here >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0;
  if (ok) {
    fn();
    ok = setns(here, CLONE_NEWNET) == 0;
  }
  if (here >= 0) close(here);
  if (there >= 0) close(there);
  return ok;
}

// A child process with its output in `log_path`, stopped with SIGTERM (or
// `stop_signal`) and reaped by the destructor.
class Process {
 public:
  Process(std::vector<std::string> argv, const std::string& log_path,
          std::vector<std::string> env = {}, int stop_signal = SIGTERM)
      : stop_signal_(stop_signal) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
    for (auto& e : env) env_store.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() { Stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, stop_signal_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stop_signal_;
};

}  // namespace qel::anyping::testing
