/*
 * Checks how a line is cut into numbered packets and joined again. A packet has a 20-byte header
 * and up to 49,132 bytes of the line; a MuxLineReassembler also takes packets out of order and
 * yields the line with the one that completes it. Until then it holds the parts under the line's
 * id and keeps a running byte count, and the tests watch both after refusals. Limits apply on
 * sending, to the packet count, to a single line and to the pending lines together.
 */
#include "mux/line_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvik::mux {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The letters repeat every 26 and 49,132 leaves 18 over, so neighbouring chunks start on different
// letters and a swap would show. No letter is a newline, so passing false really gives a line
// without one.
Bytes line_of(std::size_t n, bool newline = true) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t('a' + i % 26);
  if (newline && n > 0) b.back() = '\n';
  return b;
}

// The encoder doesn't check index against count, which lets the tests build packets that the
// receiving side has to refuse.
SharedBuffer packet(std::uint64_t id, std::uint32_t index, std::uint32_t count, Bytes data = {}) {
  return mux_client::encode_line_packet(id, index, count, data);
}

TEST(MuxLinePackets, PacketLayout) {
  const Bytes data = {'x', 'y'};
  auto p = mux_client::encode_line_packet(0x0102030405060708, 3, 9, data);
  // Four magic bytes, the id in eight, then index and count in four each, most significant byte
  // first: 20 bytes before the data.
  const Bytes expected = {'Q', 'R', 'N', 'L', 1, 2, 3, 4, 5, 6,   7,
                          8,   0,   0,   0,   3, 0, 0, 0, 9, 'x', 'y'};
  EXPECT_EQ(*p, expected);
}

TEST(MuxLinePackets, CuttingSizes) {
  struct Row {
    std::size_t length;
    std::size_t packets;
    std::size_t last_data;
  };
  // An empty line still gives one packet, without data. The longest row needs 341 full chunks,
  // 16,754,012 bytes, and a last one of 23,205.
  const std::vector<Row> rows = {
      {0, 1, 0},
      {1, 1, 1},
      {49132, 1, 49132},
      {49133, 2, 1},
      {16777217, 342, 16777217 - 341 * 49132},  // 16 MiB and its newline
  };
  for (const auto& row : rows) {
    const Bytes line = line_of(row.length);
    auto packets = mux_client::encode_line_packets(7, line);
    ASSERT_TRUE(packets) << row.length;
    ASSERT_EQ(packets->size(), row.packets) << row.length;
    EXPECT_EQ(packets->back()->size(), 20 + row.last_data);
    // Every packet names the same count; chunk i starts at i * 49,132.
    MuxLineReassembler joiner;
    for (std::size_t i = 0; i < packets->size(); ++i) {
      auto r = joiner.push((*packets)[i], Lane::Bulk);
      ASSERT_TRUE(r);
      if (i + 1 < packets->size()) {
        EXPECT_TRUE(std::holds_alternative<LineIncomplete>(*r));
      } else {
        ASSERT_TRUE(std::holds_alternative<LineComplete>(*r));
        EXPECT_EQ(std::get<LineComplete>(*r).line, line);
        EXPECT_EQ(std::get<LineComplete>(*r).lane, Lane::Bulk);
      }
    }
    EXPECT_EQ(joiner.buffered_bytes(), 0u);
  }
}

TEST(MuxLinePackets, OutgoingLimit) {
  // Without the newline 16,777,217 bytes remain, one over 16 MiB; the error reports the whole
  // length.
  auto too_long = mux_client::encode_line_packets(1, line_of(16777218));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text(), "mux line is too large: 16777218");
  // Without its newline the same length is one byte over as well.
  EXPECT_FALSE(mux_client::encode_line_packets(1, line_of(16777217, false)));
  EXPECT_TRUE(mux_client::encode_line_packets_with_limit(1, line_of(11), 11));
  // This limit counts the newline: 12 bytes are refused although just 11 come before it.
  EXPECT_FALSE(mux_client::encode_line_packets_with_limit(1, line_of(12), 11));
  EXPECT_EQ(mux_client::line_len_without_newline(Bytes{}), 0u);
  EXPECT_EQ(mux_client::line_len_without_newline(Bytes{'\n'}), 0u);
  EXPECT_EQ(mux_client::line_len_without_newline(Bytes{'a', 'b'}), 2u);
}

TEST(MuxLinePackets, RefusedPackets) {
  auto wrong_magic = std::make_shared<Bytes>(*packet(1, 0, 1));
  (*wrong_magic)[0] = 'X';
  struct Row {
    const char* name;
    SharedBuffer packet;
  };
  // The header alone takes 20 bytes, so 19 can't hold one. A line of 33,554,433 bytes fills 682
  // chunks and part of another, so 683 is the highest count accepted and 684 is refused.
  const std::vector<Row> rows = {
      {"19 bytes", std::make_shared<Bytes>(19, 0)},
      {"wrong magic", wrong_magic},
      {"index equal to count", packet(1, 2, 2)},
      {"count zero", packet(1, 0, 0)},
      {"count 684", packet(1, 0, 684)},
  };
  for (const auto& row : rows) {
    MuxLineReassembler joiner;
    auto r = joiner.push(row.packet, Lane::Control);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().text(), "invalid mux line packet") << row.name;
    EXPECT_EQ(joiner.pending_lines(), 0u) << row.name;
  }
  // The count cap follows max_line_bytes too.
  MuxLineReassembler small(49132 * 2);
  EXPECT_TRUE(small.push(packet(1, 0, 2, {'a'}), Lane::Control));
  EXPECT_FALSE(small.push(packet(2, 0, 3, {'a'}), Lane::Control));
}

TEST(MuxLinePackets, JoiningOutOfOrderAndBadNeighbours) {
  MuxLineReassembler joiner;
  const Bytes a = {'a', 'a'}, b = {'b'}, c = {'c', 'c', '\n'};
  ASSERT_TRUE(joiner.push(packet(5, 2, 3, c), Lane::Control));
  EXPECT_EQ(joiner.buffered_bytes(), 3u);
  // A repeat, another lane and another count are refused and change nothing.
  EXPECT_EQ(joiner.push(packet(5, 2, 3, c), Lane::Control).error().kind,
            MuxLineError::Kind::InvalidPacket);
  EXPECT_FALSE(joiner.push(packet(5, 0, 3, a), Lane::Bulk));
  EXPECT_FALSE(joiner.push(packet(5, 0, 4, a), Lane::Control));
  EXPECT_EQ(joiner.buffered_bytes(), 3u);
  ASSERT_TRUE(joiner.push(packet(5, 0, 3, a), Lane::Control));
  // Index 1 fills the last gap. The parts are joined by index, not by arrival.
  auto done = joiner.push(packet(5, 1, 3, b), Lane::Control);
  ASSERT_TRUE(done);
  ASSERT_TRUE(std::holds_alternative<LineComplete>(*done));
  EXPECT_EQ(std::get<LineComplete>(*done).line, (Bytes{'a', 'a', 'b', 'c', 'c', '\n'}));
  EXPECT_EQ(joiner.buffered_bytes(), 0u);
  EXPECT_EQ(joiner.pending_lines(), 0u);
}

TEST(MuxLinePackets, PendingLineCap) {
  MuxLineReassembler joiner;
  for (std::uint64_t id = 0; id < 256; ++id)
    ASSERT_TRUE(joiner.push(packet(id, 0, 2, {'x'}), Lane::Interactive));
  auto refused = joiner.push(packet(999, 0, 2, {'x'}), Lane::Interactive);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "too many incomplete mux lines");
  // Lines already pending still complete.
  auto done = joiner.push(packet(17, 1, 2, {'\n'}), Lane::Interactive);
  ASSERT_TRUE(done);
  EXPECT_TRUE(std::holds_alternative<LineComplete>(*done));
  // 256 lines held one byte each; the completed one gave its byte back, and the refused id 999
  // added nothing.
  EXPECT_EQ(joiner.buffered_bytes(), 255u);
}

TEST(MuxLinePackets, SizeLimits) {
  // A first packet refused for its size leaves its new, empty line registered.
  MuxLineReassembler tiny(49132);
  // A count of 1 is within the cap, so the refusal comes from the data size, 49,133 against
  // 49,132.
  auto big = tiny.push(packet(1, 0, 1, line_of(49133)), Lane::Control);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), (MuxLineError{MuxLineError::Kind::TooLarge, 49133}));
  EXPECT_EQ(tiny.pending_lines(), 1u);
  EXPECT_EQ(tiny.buffered_bytes(), 0u);

  // The final check: 33,554,433 bytes pass only when the last one is the newline.
  for (bool newline : {false, true}) {
    MuxLineReassembler joiner;
    const Bytes line = line_of(CLIENT_MAX_LINE_BYTES, newline);
    const std::uint32_t count = 683;
    std::optional<std::expected<LinePush, MuxLineError>> last;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t at = std::size_t(i) * LINE_CHUNK_BYTES;
      // The last chunk is shorter, 46,409 bytes after 682 full ones.
      const std::size_t n = std::min<std::size_t>(LINE_CHUNK_BYTES, line.size() - at);
      last = joiner.push(packet(3, i, count, Bytes(line.begin() + at, line.begin() + at + n)),
                         Lane::Bulk);
      if (i + 1 < count) {
        ASSERT_TRUE(*last);
      }
    }
    EXPECT_EQ(bool(*last), newline);
    if (!newline) {
      EXPECT_EQ(last->error().text(), "mux line is too large: 33554433");
    }
    // A line refused at the final check is dropped whole, so the counters return to zero in both
    // rounds.
    EXPECT_EQ(joiner.buffered_bytes(), 0u);
    EXPECT_EQ(joiner.pending_lines(), 0u);
  }

  // The shared budget of all pending lines: 67,108,866 bytes.
  MuxLineReassembler joiner;
  const Bytes chunk = line_of(LINE_CHUNK_BYTES, false);
  std::uint64_t total = 0;
  std::uint64_t id = 0;
  std::expected<LinePush, MuxLineError> r = LineIncomplete{};
  while (r) {
    // Leaving out the last packet keeps the lines incomplete and their bytes buffered. Two lines
    // hold 1,364 chunks, the third line's first chunk brings the total to 67,065,180 bytes, and
    // its second would go over.
    for (std::uint32_t i = 0; i + 1 < 683 && r; ++i) {
      r = joiner.push(packet(id, i, 683, chunk), Lane::Bulk);
      if (r) total += chunk.size();
    }
    ++id;
  }
  EXPECT_EQ(r.error().kind, MuxLineError::Kind::TooLarge);
  EXPECT_EQ(joiner.buffered_bytes(), total);
  EXPECT_LE(total, MAX_BUFFERED_LINE_BYTES);
  EXPECT_GT(total + chunk.size(), MAX_BUFFERED_LINE_BYTES);
}

}  // namespace
}  // namespace korvik::mux
