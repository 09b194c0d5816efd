// Running the real korvik-desktop in tests: a process group of its own with an edited
// environment, ended as a group; polling with a deadline; a command's output; and an X
// server of its own on a free display.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ui/image.h"

extern char** environ;

namespace korvik::window_process {

using namespace std::chrono_literals;

// Starts argv in a process group of its own; the environment is ours with `set` added.
inline pid_t spawn_group(const std::vector<std::string>& argv, const std::vector<std::string>& set,
                         const std::vector<std::string>& drop = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool keep = true;
    for (const auto& name : drop) keep = keep && !entry.starts_with(name + "=");
    for (const auto& s : set) keep = keep && !entry.starts_with(s.substr(0, s.find('=') + 1));
    if (keep) env.push_back(entry);
  }
  env.insert(env.end(), set.begin(), set.end());
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    int null = ::open("/dev/null", O_RDWR);
    dup2(null, 0);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  if (pid > 0) setpgid(pid, pid);
  return pid;
}

inline void end_group(pid_t group) {
  if (group <= 0) return;
  ::kill(-group, SIGKILL);
  while (::waitpid(-group, nullptr, 0) > 0) {}
}

// Runs step() until done() holds or the time is up; done() is asked once more at the end.
template <typename Step, typename F>
bool step_until(Step step, F done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    step();
  }
  return done();
}

template <typename F>
bool wait_for(F done, std::chrono::milliseconds timeout) {
  return step_until([] { std::this_thread::sleep_for(50ms); }, done, timeout);
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string run_capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A screenshot of a display's whole screen, kept in `file`; empty when it failed.
inline ui::Image screenshot(const std::string& display, const std::filesystem::path& file) {
  const std::string grab = "import -display " + display + " -window root '" + file.string() + "'";
  if (std::system(grab.c_str()) != 0) return {};
  const std::string bytes = slurp(file);
  auto image = ui::Image::decode_png(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return image ? std::move(*image) : ui::Image();
}

// Whether two screen colours match to within rounding (under 4 of 255 a channel).
inline bool same_colour(ui::Rgba a, ui::Rgba b) {
  return std::abs(a.r - b.r) * 255 < 4 && std::abs(a.g - b.g) * 255 < 4 &&
         std::abs(a.b - b.b) * 255 < 4;
}

// Pixels that differ between two screenshots in a rectangle, every other one looked at.
inline int pixels_changed(const ui::Image& a, const ui::Image& b, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y < y1; y += 2)
    for (int x = x0; x < x1; x += 2) n += !same_colour(a.pixel(x, y), b.pixel(x, y));
  return n;
}

// Screenshots kept in `file` until one shows what `done` looks for; the last one taken
// (empty when none could be taken) and whether it was seen in time.
template <typename F>
std::pair<ui::Image, bool> screenshot_until(const std::string& display,
                                            const std::filesystem::path& file, F done,
                                            std::chrono::milliseconds timeout) {
  ui::Image image;
  const bool seen = wait_for(
      [&] {
        image = screenshot(display, file);
        return image.width() > 0 && done(image);
      },
      timeout);
  return {std::move(image), seen};
}

// The pid in a display's lock file; 0 when there is none or it cannot be read.
inline pid_t display_lock_owner(int n) {
  std::ifstream lock("/tmp/.X" + std::to_string(n) + "-lock");
  long pid = 0;
  lock >> pid;
  return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// Whether a server accepts connections on the display's socket (a socket left by a
// killed server refuses them).
inline bool display_answers(int n) {
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Xvfb on the first free display from 130 on: the display name and its process group,
// or an empty name when none could be started. A display is free unless the process its
// lock names lives (a killed server leaves lock and socket behind, and Xvfb clears
// them); the server is ours once its lock names it, so two test runs that pick the same
// display at once never share one server.
inline std::pair<std::string, pid_t> start_xvfb(const std::string& screen = "1280x800x24") {
  for (int n = 130; n < 200; ++n) {
    if (const pid_t owner = display_lock_owner(n); owner != 0 && ::kill(owner, 0) == 0) continue;
    const std::string name = ":" + std::to_string(n);
    // -noreset: a server that resets as its last client leaves drops the next one.
    const pid_t xvfb = spawn_group(
        {"/usr/bin/Xvfb", name, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, {});
    bool exited = false;
    const bool ours = wait_for(
        [&] {
          exited = exited || ::waitpid(xvfb, nullptr, WNOHANG) == xvfb;
          return exited || (display_lock_owner(n) == xvfb && display_answers(n));
        },
        10s);
    if (ours && !exited) return {name, xvfb};
    end_group(xvfb);
  }
  return {"", 0};
}

}  // namespace korvik::window_process
