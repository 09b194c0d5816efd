// What one terminal view costs the desktop per frame on one core: capture, encode and
// encrypt a full snapshot of a 200x60 screen of coloured text, and a delta of one changed
// row. Build in Release: cmake -DCMAKE_BUILD_TYPE=Release ..., then run link-bench.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "link/capture.h"
#include "link/codec.h"
#include "link/noise.h"
#include "platform/crypto/noise/handshake_state.h"
#include "platform/crypto/random.h"

namespace {

using namespace korvik;
using namespace korvik::link;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kCols = 200, kRows = 60;

// Words in a few colours, as a coloured ls or a compiler's output looks.
ViewRow coloured_row(int y, int salt) {
  static const char* kWords[] = {"include", "src",   "main.cpp", "README",  "build", "-rw-r--r--",
                                 "korvik",  "12:04", "error:",   "warning", "link",  "42"};
  ViewRow row;
  int w = y * 7 + salt;
  while (row.size() < kCols) {
    const std::string word = kWords[w % 12];
    CellStyle style;
    switch (w % 4) {
      case 0:
        style.fg = color::Palette{static_cast<std::uint8_t>(1 + w % 6)};
        break;
      case 1:
        style.fg = Rgb{static_cast<std::uint8_t>(w * 13), 180, 90};
        style.bold = true;
        break;
      case 2:
        break;
      default:
        style.bg = color::Palette{4};
        style.underline = w % 3 == 0;
        break;
    }
    for (char c : word)
      if (row.size() < kCols) row.push_back(ViewCell{std::string(1, c), style, false, false});
    if (row.size() < kCols) row.push_back(ViewCell{" ", {}, false, false});
    ++w;
  }
  return row;
}

ViewSnapshot screen_of(int salt) {
  ViewSnapshot s;
  s.cols = kCols;
  s.rows = kRows;
  s.foreground = {220, 220, 220};
  s.background = {20, 20, 20};
  for (int i = 0; i < 256; ++i)
    s.palette[i] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i * 3),
                    static_cast<std::uint8_t>(i * 7)};
  for (int y = 0; y < kRows; ++y) s.grid.push_back(coloured_row(y, salt));
  s.cursor = ViewCursor{3, 59, CursorShape::Block, true, false};
  s.history_id = 1;
  return s;
}

noise::Transport host_transport() {
  crypto::Bytes32 host_key{}, phone_key{};
  (void)crypto::random_bytes(host_key);
  (void)crypto::random_bytes(phone_key);
  auto host = noise::responder(host_key);
  crypto::noise::HandshakeConfig c;
  c.role = crypto::noise::Role::Initiator;
  c.prologue = {reinterpret_cast<const std::uint8_t*>(kPrologue.data()), kPrologue.size()};
  c.static_private = phone_key;
  auto phone = crypto::noise::HandshakeState::create(c);
  auto m1 = phone->write_message({});
  (void)noise::read_handshake(*host, *m1);
  auto m2 = noise::write_handshake(*host);
  (void)phone->read_message(*m2);
  auto m3 = phone->write_message({});
  return std::move(noise::finish_handshake(std::move(*host), *m3)->first);
}

// Capture, encode every part as a frame and encrypt it; gives the bytes sent.
// The snapshot is moved in, as the view actor moves each capture it takes from its source.
std::size_t send_frame(CaptureState& state, noise::Transport& t, ViewSnapshot s) {
  std::size_t bytes = 0;
  for (auto& part : view::capture(state, "t1", std::move(s), {})) {
    auto frame = HostFrame{ViewFrame{std::move(part)}}.encode();
    auto message =
        noise::encrypt(t, {reinterpret_cast<const std::uint8_t*>(frame->data()), frame->size()});
    bytes += message->size();
  }
  return bytes;
}

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  auto transport = host_transport();
  const ViewSnapshot a = screen_of(0);
  const ViewSnapshot b = [&] {
    auto s = a;
    s.grid[30] = coloured_row(30, 5);  // one changed row
    return s;
  }();

  std::vector<double> snapshot, delta;
  std::size_t snapshot_bytes = 0, delta_bytes = 0;
  for (int round = 0; round < 200; ++round) {
    CaptureState state;
    ViewSnapshot first = a, second = b;
    auto t0 = Clock::now();
    snapshot_bytes = send_frame(state, transport, std::move(first));
    auto t1 = Clock::now();
    delta_bytes = send_frame(state, transport, std::move(second));
    auto t2 = Clock::now();
    snapshot.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    delta.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  fmt::print("full snapshot {}x{} coloured: median {:.3f} ms, best {:.3f} ms, {} bytes sent\n",
             kCols, kRows, median_ms(snapshot), *std::min_element(snapshot.begin(), snapshot.end()),
             snapshot_bytes);
  fmt::print("one-row delta: median {:.3f} ms, best {:.3f} ms, {} bytes sent\n", median_ms(delta),
             *std::min_element(delta.begin(), delta.end()), delta_bytes);
  return 0;
}
