// Programs that keep ncurses and libqrencode in the terminal module (as qel
// does) without it: the terminal and the QR code fail with the reason, and
// neither library is loaded. This program links the loader as qel does,
// with no module beside it; the qel program itself is run the same way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "cli/auth/qr_text.h"
#include "cli/listen/terminal.h"
#include "cli/terminal/terminal_loader.h"
#include "support/process_maps.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace qel::terminal {
namespace {

using testing::Mapped;

TEST(TerminalModuleAbsentTest, TerminalAndQRCodeFailWithTheReason) {
  auto path = TerminalModulePath();
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  ASSERT_FALSE(std::filesystem::exists(*path)) << *path;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  EXPECT_EQ(*path, self + "/qel-terminal.so");
  const std::string why = "the terminal module is not available: " + *path + ": No such file or directory";
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto load = listen::Terminal::Load();
    ASSERT_FALSE(load.has_value());
    EXPECT_EQ(load.error().Message(), "terminal: " + why);
    auto terminal = listen::Terminal::Open();
    ASSERT_FALSE(terminal.has_value());
    EXPECT_EQ(terminal.error().Message(), "terminal: " + why);
    auto qr = auth::QRText("https://id.example.test/device?code=WXYZ-1234");
    ASSERT_FALSE(qr.has_value());
    EXPECT_EQ(qr.error().Message(), "qr code: " + why);
  }
  EXPECT_FALSE(Mapped("libncursesw"));
  EXPECT_FALSE(Mapped("libtinfo"));
  EXPECT_FALSE(Mapped("libqrencode"));
}

// Files that are not this program's terminal module are refused with the
// reason (the checks every module takes are tested with the WebRTC module).
TEST(TerminalModuleAbsentTest, OtherFilesAreRefused) {
  testing::TempDir dir;
  struct Case {
    std::string path;
    std::string error;  // the start of the reason
  } cases[] = {
      {"qel-terminal.so", "qel-terminal.so: not an absolute path"},
      {dir.File("none.so"), dir.File("none.so") + ": No such file or directory"},
      {QEL_NOT_A_MODULE, std::string(QEL_NOT_A_MODULE) + ": not a terminal module of qel (no qel_terminal_module)"},
  };
  for (const auto& c : cases) {
    auto module = OpenTerminalModule(c.path);
    ASSERT_FALSE(module.has_value()) << c.path;
    EXPECT_TRUE(module.error().Message().starts_with(c.error)) << c.path << ": " << module.error().Message();
  }
  EXPECT_FALSE(Mapped("libncursesw"));
  // The module itself passes and draws the code.
  auto good = OpenTerminalModule(QEL_TERMINAL_MODULE);
  ASSERT_TRUE(good.has_value()) << good.error().Message();
  EXPECT_EQ((*good)->abi, kTerminalModuleAbi);
  auto qr = (*good)->qr_text("https://id.example.test/device?code=WXYZ-1234");
  ASSERT_TRUE(qr.has_value()) << qr.error().Message();
  EXPECT_EQ(qr->substr(0, qr->find('\n')), std::string(33, ' '));  // the quiet zone's top
  EXPECT_TRUE(Mapped("libqrencode"));
}

// `qel listen` without the module beside the program ends at once with the
// reason, before it looks for a configuration or a sensor; the program's
// other commands are unaffected.
TEST(TerminalModuleAbsentTest, QelListenSaysWhyAndOtherCommandsRun) {
  testing::TempDir dir;
  const std::string qel = dir.File("qel");
  std::filesystem::create_hard_link(QEL_BINARY, qel);  // /proc/self/exe names this folder
  testing::TempDir config;
  const std::map<std::string, std::string> env = {{"QEL_CONFIG_DIR", config.path()},
                                                  {"QEL_CLOUD_HOST", "127.0.0.1:9"}};
  testing::ProgramResult listen = testing::RunProgram({qel, "listen"}, env);
  EXPECT_EQ(listen.exit_code, 1) << listen.out << listen.err;
  EXPECT_EQ(listen.out, "Alas, there's been an error: terminal: the terminal module is not available: " +
                            dir.File("qel-terminal.so") + ": No such file or directory");
  testing::ProgramResult version = testing::RunProgram({qel, "version"}, env);
  EXPECT_EQ(version.exit_code, 0) << version.err;
}

}  // namespace
}  // namespace qel::terminal
