// Quitting the real program while its link host keeps trying a relay that refuses every
// connection: korvik-window-app starts signed in under an X server of its own, its ticket
// names a closed port on 127.0.0.1, and a SIGTERM arrives while a connection is being set
// up. The trust file holds a few thousand roots, so reading it takes long enough for the
// quit to meet it. Each quit must end the program cleanly (status 0: a sanitizer report
// or a leak would change it) and soon.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/tests/window_process.h"
#include "core/core_service.h"
#include "platform/codec/json.h"
#include "testing/account_server.h"
#include "testing/temp_folder.h"
#include "testing/test_ca.h"

namespace korvik {
namespace quit_window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace window_process;

// A port on 127.0.0.1 that refuses connections: bound once, then let go.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// The test CA followed by the system's roots many times over.
fs::path large_trust_file(const fs::path& dir) {
  const fs::path file = dir / "roots.pem";
  std::ofstream out(file, std::ios::binary);
  out << slurp(testing::shared_test_ca().cert_file());
  const std::string system = slurp("/etc/ssl/certs/ca-certificates.crt");
  for (int i = 0; i < 20; ++i) out << system;
  return file;
}

// The program's exit status within `limit`, or -1 when it was still running (then killed).
int exit_status(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  const bool ended = wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(QuitWindow, QuitDuringTheRelayConnectLoopEndsCleanly) {
  korvik::testing::TempFolder temp{"korvik-quit-window"};
  const fs::path& dir = temp.path();
  fs::create_directories(dir / "run");
  auto [display, xvfb] = start_xvfb();
  if (display.empty()) GTEST_SKIP() << "no X server could be started";
  struct EndXvfb {
    pid_t group;
    ~EndXvfb() { end_group(group); }
  } end_xvfb{xvfb};

  testing::ScopedTrust trust{large_trust_file(dir)};
  testing::AccountServer server;
  server.add_account("a@x", "pw-a", "u1");
  const int port = closed_port();
  ASSERT_GT(port, 0);
  server.set_ticket_answer({"wss://127.0.0.1:" + std::to_string(port) + "/v2",
                            static_cast<std::uint64_t>(std::time(nullptr)), 3600, std::nullopt});
  const codec::Json core_config{{"api_base", server.base_url()},
                                {"state_dir", (dir / "core").string()},
                                {"app_version", "1.7.3"},
                                {"device_name", "Desk"}};
  {
    CoreService core;
    ASSERT_TRUE(core.dispatch("config.set", core_config));
    auto login = core.dispatch("auth.login", {{"email", "a@x"}, {"password", "pw-a"}});
    ASSERT_TRUE(login) << login.error().message;
  }
  const fs::path config = dir / "core-config.json";
  std::ofstream(config) << core_config.dump();
  auto log = [&] { return slurp(dir / "Korvik" / "native" / "logs" / "korvik.log"); };

  // The quit lands at a different point of the set-up each round.
  const std::chrono::milliseconds delays[] = {0ms, 50ms, 200ms, 700ms};
  for (const auto delay : delays) {
    const std::size_t asked = server.ticket_requests().size();
    const pid_t program = spawn_group(
        {KORVIK_WINDOW_APP_EXE, "--core-config", config.string()},
        {"DISPLAY=" + display, "LOCALAPPDATA=" + dir.string(),
         "XDG_RUNTIME_DIR=" + (dir / "run").string(), "KORVIK_LANG=en", "KORVIK_SHELL=/bin/sh",
         "HOME=" + dir.string()},
        {"KORVIK_RENDER_RETRY", "KORVIK_UI_DISABLE_DIRECT_COMPOSITION", "WAYLAND_DISPLAY"});
    ASSERT_GT(program, 0);
    const bool minted = wait_for([&] { return server.ticket_requests().size() > asked; }, 60s);
    if (minted) std::this_thread::sleep_for(delay);
    ::kill(program, SIGTERM);
    const int status = exit_status(program, 30s);
    end_group(program);
    ASSERT_TRUE(minted) << log();
    ASSERT_EQ(status, 0) << "quit after " << delay.count() << " ms\n" << log();
  }
}

}  // namespace
}  // namespace quit_window
}  // namespace korvik
