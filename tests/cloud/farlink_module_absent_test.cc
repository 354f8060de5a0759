// The qel program without its WebRTC module, and modules it refuses: every
// peer connection fails with the reason and nothing else breaks. This
// program links the loader as qel does, with no module beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "cloud/farlink/peer_connection.h"
#include "cloud/farlink/webrtc_loader.h"
#include "support/temp_dir.h"
#include "support/process_maps.h"

namespace qel::farlink {
namespace {

using qel::testing::Mapped;

TEST(FarlinkModuleAbsentTest, EachConnectionFailsWithTheReason) {
  auto path = WebRTCModulePath();
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  ASSERT_FALSE(std::filesystem::exists(*path)) << *path;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  EXPECT_EQ(*path, self + "/" + WebRTCModuleFileName());
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto pc = NewPeerConnection(PeerSettings{});
    ASSERT_FALSE(pc.has_value());
    EXPECT_EQ(pc.error().Message(),
              "remote sessions are not available: " + *path + ": No such file or directory");
  }
  EXPECT_FALSE(WebRTCStackLoaded());
  EXPECT_FALSE(Mapped("libgstreamer-1.0"));
}

// A module in the working folder is never taken: only the program's own
// folder counts.
TEST(FarlinkModuleAbsentTest, TheWorkingFolderIsNotSearched) {
  testing::TempDir dir;
  std::filesystem::copy_file(QEL_WEBRTC_MODULE, dir.File(WebRTCModuleFileName()));
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto pc = NewPeerConnection(PeerSettings{});
  std::filesystem::current_path(before);
  ASSERT_FALSE(pc.has_value());
  EXPECT_TRUE(pc.error().Message().starts_with("remote sessions are not available: ")) << pc.error().Message();
  EXPECT_FALSE(Mapped("libgstreamer-1.0"));
}

TEST(FarlinkModuleAbsentTest, RefusedModulesSayWhy) {
  testing::TempDir dir;
  const std::string real = QEL_WEBRTC_MODULE;
  const std::string text = dir.Write("text.so", "not a shared object\n");
  ::chmod(text.c_str(), 0644);
  const std::string shared = dir.File("shared.so");
  std::filesystem::copy_file(real, shared);
  ::chmod(shared.c_str(), 0664);
  const std::string others = dir.File("others.so");
  std::filesystem::copy_file(real, others);
  ::chmod(others.c_str(), 0646);
  const std::string stranger = dir.File("stranger.so");
  std::filesystem::copy_file(real, stranger);
  ::chmod(stranger.c_str(), 0644);
  ASSERT_EQ(::chown(stranger.c_str(), 12345, 12345), 0);
  struct Case {
    std::string path;
    std::string error;  // the start of the reason
  } cases[] = {
      {"", ": not an absolute path"},
      {WebRTCModuleFileName(), WebRTCModuleFileName() + ": not an absolute path"},
      {dir.File("none.so"), dir.File("none.so") + ": No such file or directory"},
      {dir.path(), dir.path() + ": not a regular file"},
      {shared, shared + ": writable by others than its owner"},
      {others, others + ": writable by others than its owner"},
      {stranger, stranger + ": owned by another user"},
      {text, text + ": "},  // the loader's own words
      {QEL_NOT_A_MODULE, std::string(QEL_NOT_A_MODULE) + ": not a WebRTC module of qel"},
      {QEL_OTHER_ABI_MODULE,
       std::string(QEL_OTHER_ABI_MODULE) + ": module interface version 999, the program needs 1"},
  };
  for (const auto& c : cases) {
    auto module = OpenWebRTCModule(c.path);
    ASSERT_FALSE(module.has_value()) << c.path;
    EXPECT_TRUE(module.error().Message().starts_with(c.error))
        << c.path << ": " << module.error().Message();
  }
  EXPECT_FALSE(Mapped("libgstreamer-1.0"));
  // The module itself passes, and opening it for a look loads the stack's
  // libraries but not the stack.
  auto good = OpenWebRTCModule(real);
  ASSERT_TRUE(good.has_value()) << good.error().Message();
  EXPECT_EQ((*good)->abi, kWebRTCModuleAbi);
  EXPECT_FALSE((*good)->stack_loaded());
}

}  // namespace
}  // namespace qel::farlink
