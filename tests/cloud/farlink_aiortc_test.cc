// A peer connection of ours against an independent WebRTC stack: Debian's
// aiortc, answering from a small script the test starts (peers/
// aiortc_answerer.py). Our offer carries its candidates in the SDP, as a
// peer that does not trickle needs; data goes both ways on two channels.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cloud/farlink/status.h"
#include "farlink_peers.h"
#include "foundation/json/decode.h"
#include "foundation/json/encode.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so the child gets our
// environment.
extern char** environ;

namespace qel::farlink {
namespace {

// A child process whose stdin and stdout are pipes of ours; killed and
// reaped when it goes.
class Child {
 public:
  // A constructor cannot return an error, so a failed pipe or spawn leaves pid_ at -1 and
  // started() reports it.
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2];
    // Close-on-exec keeps the child from inheriting our pipe ends. With a copy of the write end of
    // its own stdin it would never see end of input. The copies made by dup2 on 0 and 1 do not
    // carry the flag and survive the exec.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    // These pointers lead into the strings of argv, which is taken by value and so lives,
    // writable, until the spawn is done.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // posix_spawn does not search PATH, so the first argument must be a full path.
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed here. While we held the write end of its stdout, a read would
    // not report end of file after the child exits.
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  // Input is closed first, then the signal is sent, and waitpid blocks until the child is gone so
  // that no zombie stays behind.
  ~Child() {
    CloseInput();
    if (from_child_ >= 0) close(from_child_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  bool WriteLine(const std::string& line) {
    std::string data = line + "\n";
    size_t done = 0;
    while (done < data.size()) {
      // A pipe may take only part of the data, so the loop goes on from what was written.
      ssize_t n = write(to_child_, data.data() + done, data.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // One line of output, waiting at most `limit`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit) {
    // Fixed once, so output that arrives in fragments cannot extend the wait.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The buffer is checked before reading, because one read may bring several lines; the rest
      // waits for the next call.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_child_, POLLIN, 0};
      // A timeout and an interrupted poll both go round again, where the deadline decides.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(from_child_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // May be called twice, as the test and then the destructor do: the -1 makes the second call do
  // nothing.
  void CloseInput() {
    if (to_child_ >= 0) close(to_child_);
    to_child_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
};

TEST(FarlinkAiortcTest, DataChannelsWithAnIndependentPeer) {
  Child aiortc({"/usr/bin/python3", QEL_SOURCE_DIR "/tests/cloud/peers/aiortc_answerer.py"});
  ASSERT_TRUE(aiortc.started());
  Peer ours(Loopback());
  // Created before the offer, because an offer made with no channel would have no data section to
  // negotiate.
  auto setup = ours.pc->CreateDataChannel("setup");
  ASSERT_TRUE(setup.has_value());
  ours.Listen(*setup);
  std::atomic<bool> opened{false};
  (*setup)->OnOpen([&] { opened = true; });

  auto offer = ours.pc->CreateOffer(runtime::Background());
  ASSERT_TRUE(offer.has_value()) << offer.error().Message();
  ASSERT_TRUE(ours.pc->SetLocalDescription(*offer).has_value());
  // aiortc takes no trickled candidates: the offer goes once gathered.
  ASSERT_TRUE(testing::Eventually([&] { return ours.pc->GatheringState() == "complete"; }));
  // Fetched again rather than reusing `offer`, which was made before any candidate was gathered.
  auto complete = ours.pc->LocalDescription();
  ASSERT_TRUE(complete.has_value());
  ASSERT_NE(complete->sdp.find("a=candidate:"), std::string::npos);
  ASSERT_TRUE(aiortc.WriteLine(json::Marshal(*complete).value()));

  auto line = aiortc.ReadLine(30s);
  ASSERT_TRUE(line.has_value()) << "no answer from aiortc";
  SessionDescription answer;
  ASSERT_TRUE(json::Unmarshal(*line, answer).has_value()) << *line;
  EXPECT_EQ(answer.type, "answer");
  ASSERT_TRUE(ours.pc->SetRemoteDescription(answer).has_value());

  ASSERT_TRUE(testing::Eventually([&] { return opened.load(); }, 30s))
      << ours.pc->ConnectionState() << " / " << ours.pc->IceState();
  ASSERT_TRUE((*setup)->SendText("hello from webrtcbin").has_value());
  ASSERT_TRUE(ours.WaitFor([&] { return !ours.messages.empty(); }));
  EXPECT_EQ(ours.messages[0],
            std::make_pair(std::string("setup"), std::string("echo: hello from webrtcbin")));

  // A second channel, opened once connected, as per-request channels are.
  auto request = ours.pc->CreateDataChannel("request-1");
  ASSERT_TRUE(request.has_value());
  ours.Listen(*request);
  ASSERT_TRUE(testing::Eventually([&] { return (*request)->ReadyState() == "open"; }, 30s));
  // The length is given because the text starts with a zero byte: 2 escaped bytes and 6 letters
  // make 8.
  const std::string bytes("\x00\x01binary", 8);
  ASSERT_TRUE(
      (*request)->SendBinary({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}).has_value());
  ASSERT_TRUE(ours.WaitFor([&] { return ours.messages.size() == 2; }));
  EXPECT_EQ(ours.messages[1], std::make_pair(std::string("request-1"), "echo: " + bytes));

  Status status = GetStatus(*ours.pc);
  EXPECT_EQ(status.ConnectionState, "connected");
  EXPECT_EQ(status.LocalIceCandidateType, "host");
  // Only payload counts, summed over both channels. Sent: 20 for the greeting and 8 for the binary
  // message, 28 in all. Received: each echo adds the 6 bytes of "echo: ", so 26 + 14 = 40.
  EXPECT_EQ(status.BytesSent, 20u + bytes.size());
  EXPECT_EQ(status.BytesReceived, 26u + 6u + bytes.size());
  ours.pc->Close();
  aiortc.CloseInput();
}

}  // namespace
}  // namespace qel::farlink
