/*
 * Checks that frames turn into bytes and back without loss, and that malformed ones are refused
 * with an exact error. One builder makes frames for the encoder, while another assembles header
 * bytes by hand so that the decoder can be given input the encoder would refuse. Most of the frame
 * tests run tables: accepted rows go through encode, decode and decode_header, and rejected rows
 * are matched on the debug text of the error. The remaining tests pin the text form of a session
 * id, the numbers, names and bits of lanes, and which lanes a service may open on.
 */
#include "mux/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvik::mux {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The defaults give a control-lane frame on stream 0 with no payload, the shape that session close
// and heartbeat frames need, so a row can break one rule by changing one argument.
MuxFrame sample(std::uint16_t flags, Lane lane = Lane::Control, std::uint64_t stream = 0,
                std::size_t payload = 0) {
  MuxFrame f;
  // Each session byte differs, so a shifted or reordered copy shows up in the comparison.
  for (std::uint8_t i = 0; i < 16; ++i) f.session_id[i] = i;
  f.generation = 0x0102030405060708;
  f.sequence = 9;
  f.acknowledgement = 7;
  f.stream_id = stream;
  f.flags = flags;
  f.lane = lane;
  f.payload.assign(payload, 0xab);
  return f;
}

// A raw header with the given fields, for the decoder's checks (no encoder rules).
Bytes raw(std::uint8_t version, std::uint8_t lane, std::uint16_t flags, std::uint32_t length,
          std::size_t payload, std::uint64_t stream = 0) {
  // Flags go high byte first: 0x0200 becomes 02 00.
  Bytes b = {'Q', 'R', 'N', 'R', version, lane, std::uint8_t(flags >> 8), std::uint8_t(flags)};
  // Zero-fills session, generation, sequence and acknowledgement up to the 60-byte header size.
  // Stream and length are then written over the last 12 bytes.
  b.resize(60, 0);
  for (int i = 0; i < 8; ++i) b[48 + i] = std::uint8_t(stream >> (56 - 8 * i));
  // Big-endian like the stream: 49153 is 0xc001, so bytes 56 to 59 become 00 00 c0 01.
  for (int i = 0; i < 4; ++i) b[56 + i] = std::uint8_t(length >> (24 - 8 * i));
  // The real payload size is separate from the declared length, which lets a row claim 10 bytes
  // and carry none.
  b.resize(60 + payload, 0x11);
  return b;
}

TEST(MuxFrame, EncodesTheHeaderLayoutAndDecodesBack) {
  MuxFrame f = sample(FLAG_ACK | FLAG_OPEN, Lane::Bulk, 0x1122334455667788, 3);
  auto wire = f.encode();
  ASSERT_TRUE(wire);
  // Written out by hand so that the same mistake in encode and decode can't cancel out in the
  // round trip. Multi-byte numbers are big-endian, and the final four bytes hold the payload
  // length, 3.
  const Bytes expected_header = {
      'Q',  'R',  'N',  'R',  5,    2,    0x00, 0x03,  // magic, version, lane, flags
      0,    1,    2,    3,    4,    5,    6,    7,    8, 9, 10, 11, 12, 13, 14, 15,  // session
      1,    2,    3,    4,    5,    6,    7,    8,                                   // generation
      0,    0,    0,    0,    0,    0,    0,    9,                                   // sequence
      0,    0,    0,    0,    0,    0,    0,    7,     // acknowledgement
      0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,  // stream
      0,    0,    0,    3};
  // 60 header bytes plus 3 of payload. A failure has to stop the test here, since the next line
  // slices the first 60 bytes.
  ASSERT_EQ(wire->size(), 63u);
  EXPECT_EQ(Bytes(wire->begin(), wire->begin() + 60), expected_header);
  auto back = MuxFrame::decode(*wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, f);
}

TEST(MuxFrame, LargestPayloadRoundTrips) {
  MuxFrame f = sample(0, Lane::Interactive, 4, MAX_FRAME_PAYLOAD);
  auto wire = f.encode();
  ASSERT_TRUE(wire);
  // 60 + 49152, so a payload exactly at the limit is accepted.
  EXPECT_EQ(wire->size(), 49212u);
  auto back = MuxFrame::decode(*wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, f);
}

// Decoder checks in their order: each row breaks exactly what its name says.
TEST(MuxFrame, DecodeChecksInOrder) {
  struct Row {
    const char* name;
    Bytes input;
    std::string debug;
  };
  Bytes bad_magic = raw(5, 0, 0, 0, 0);
  bad_magic[3] = 'X';
  // These zero bytes would fail the magic check too, so getting Truncated proves that the size is
  // tested first.
  Bytes short_with_bad_magic(59, 0);
  // Where a row breaks two rules, the expected error shows which check wins. A declared length of
  // 49153 is reported as too large before the missing bytes are. UnknownFlags carries just the
  // undefined bits: 0xffff without 0x01ff is 0xfe00, or 65024. 0x00c1 combines close,
  // acknowledgement and probe, and yields InvalidHeartbeat, not InvalidSessionClose.
  const std::vector<Row> rows = {
      {"empty", {}, "Truncated { expected: 60, actual: 0 }"},
      {"59 bytes, magic not looked at", short_with_bad_magic,
       "Truncated { expected: 60, actual: 59 }"},
      {"magic", bad_magic, "BadMagic"},
      {"version", raw(4, 0, 0, 0, 0), "UnsupportedVersion(4)"},
      {"lane", raw(5, 4, 0, 0, 0), "UnknownLane(4)"},
      {"unknown flag", raw(5, 0, 0x0200, 0, 0), "UnknownFlags(512)"},
      {"all flags", raw(5, 1, 0xffff, 0, 0), "UnknownFlags(65024)"},
      {"declared too large, input short", raw(5, 0, 0, 49153, 0), "PayloadTooLarge(49153)"},
      {"length mismatch", raw(5, 0, 0, 10, 0), "LengthMismatch { expected: 70, actual: 60 }"},
      {"trailing byte", raw(5, 0, 0, 0, 1), "LengthMismatch { expected: 60, actual: 61 }"},
      {"ack-only payload", raw(5, 0, FLAG_ACK_ONLY, 1, 1), "AckHasPayload"},
      {"close without ack", raw(5, 1, 0x0040, 0, 0), "InvalidSessionClose"},
      {"close on bulk", raw(5, 2, 0x0041, 0, 0), "InvalidSessionClose"},
      {"close on a stream", raw(5, 1, 0x0041, 0, 0, 3), "InvalidSessionClose"},
      {"close with open", raw(5, 1, 0x0043, 0, 0), "InvalidSessionClose"},
      {"close with payload", raw(5, 1, 0x0041, 1, 1), "InvalidSessionClose"},
      {"close with probe", raw(5, 1, 0x00c1, 0, 0), "InvalidHeartbeat"},
      {"both heartbeat flags", raw(5, 1, 0x0180, 0, 0), "InvalidHeartbeat"},
      {"probe on interactive", raw(5, 0, 0x0080, 0, 0), "InvalidHeartbeat"},
      {"probe on a stream", raw(5, 1, 0x0080, 0, 0, 1), "InvalidHeartbeat"},
      {"probe with payload", raw(5, 1, 0x0100, 1, 1), "InvalidHeartbeat"},
      {"probe with fin", raw(5, 1, 0x0084, 0, 0), "InvalidHeartbeat"},
  };
  for (const auto& row : rows) {
    auto r = MuxFrame::decode(row.input);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().debug(), row.debug) << row.name;
    // decode_header gives the same verdict, length mismatches included, so it must be handed the
    // whole frame and not just its first 60 bytes.
    auto header = MuxFrame::decode_header(row.input);
    ASSERT_FALSE(header) << row.name;
    EXPECT_EQ(header.error().debug(), row.debug) << row.name;
  }
}

TEST(MuxFrame, AcceptedShapes) {
  struct Row {
    std::uint16_t flags;
    Lane lane;
    std::uint64_t stream;
  };
  // 0x0041 is close plus acknowledgement, and 0x0061 adds the replay bit, which a close tolerates.
  // A heartbeat answer may carry FLAG_ACK, whereas a probe with fin is refused.
  const std::vector<Row> rows = {
      {FLAG_ACK_ONLY, Lane::Tunnel, 77},  // ack-only on any lane and stream
      {0x0041, Lane::Control, 0},         // session close
      {0x0061, Lane::Control, 0},         // session close, replayed
      {FLAG_HEARTBEAT_PROBE, Lane::Control, 0},
      {FLAG_HEARTBEAT_ANSWER | FLAG_ACK, Lane::Control, 0},
      {FLAG_REPLAY, Lane::Bulk, 5},
      {FLAG_OPEN | FLAG_FIN | FLAG_RESET | FLAG_ACK, Lane::Interactive, 1},
  };
  for (const auto& row : rows) {
    MuxFrame f = sample(row.flags, row.lane, row.stream);
    // Sequence zero must pass both encode and decode for each of these shapes.
    f.sequence = 0;
    auto wire = f.encode();
    ASSERT_TRUE(wire) << row.flags;
    auto back = MuxFrame::decode(*wire);
    ASSERT_TRUE(back) << row.flags << " " << back.error().text();
    EXPECT_EQ(*back, f);
    auto header = MuxFrame::decode_header(*wire);
    ASSERT_TRUE(header);
    // decode_header leaves the payload empty, so the expected frame must have none either.
    f.payload.clear();
    EXPECT_EQ(*header, f);
  }
}

TEST(MuxFrame, EncodeRefusesWhatDecodeRefuses) {
  struct Row {
    MuxFrame frame;
    std::string debug;
  };
  // The close row keeps the default lane and stream, so it fails just for lacking the
  // acknowledgement flag. The error texts are the ones the decoder gives for the same faults.
  const std::vector<Row> rows = {
      {sample(0, Lane::Bulk, 1, MAX_FRAME_PAYLOAD + 1), "PayloadTooLarge(49153)"},
      {sample(FLAG_ACK_ONLY, Lane::Bulk, 1, 1), "AckHasPayload"},
      {sample(FLAG_SESSION_CLOSE), "InvalidSessionClose"},
      {sample(0x00c1), "InvalidHeartbeat"},
      {sample(FLAG_HEARTBEAT_PROBE, Lane::Interactive), "InvalidHeartbeat"},
      {sample(0x0180), "InvalidHeartbeat"},
  };
  for (const auto& row : rows) {
    auto r = row.frame.encode();
    ASSERT_FALSE(r) << row.debug;
    EXPECT_EQ(r.error().debug(), row.debug);
  }
}

TEST(MuxFrame, SessionIdText) {
  SessionId id{};
  for (std::uint8_t i = 0; i < 16; ++i) id[i] = i;
  // Two lowercase hex digits per byte, zero-padded: 10 gives 0a.
  EXPECT_EQ(session_id_text(id), "000102030405060708090a0b0c0d0e0f");
}

TEST(MuxLane, NumbersNamesAndBits) {
  const char* names[] = {"interactive", "control", "bulk", "tunnel"};
  const char* debug[] = {"Interactive", "Control", "Bulk", "Tunnel"};
  // The index into both tables is the lane number, so their order matters: lane 2 is bulk, with
  // bit 4.
  for (std::uint8_t n = 0; n < 4; ++n) {
    auto lane = lane_from_number(n);
    ASSERT_TRUE(lane);
    EXPECT_EQ(lane_name(*lane), names[n]);
    EXPECT_EQ(lane_debug_name(*lane), debug[n]);
    EXPECT_EQ(lane_bit(*lane), 1u << n);
  }
  // 4 is the first number past the end, and 255 is the largest a byte can hold.
  EXPECT_FALSE(lane_from_number(4));
  EXPECT_FALSE(lane_from_number(255));
}

// TcpTunnel and MuxControl are each refused the other's lane, whereas ProcessStream may open on
// bulk.
TEST(MuxLane, ServiceOpenLanes) {
  EXPECT_EQ(open_lane(ServiceKind::TcpTunnel), Lane::Tunnel);
  EXPECT_EQ(open_lane(ServiceKind::MuxControl), Lane::Control);
  EXPECT_FALSE(open_lane_allowed(ServiceKind::TcpTunnel, Lane::Control));
  EXPECT_FALSE(open_lane_allowed(ServiceKind::MuxControl, Lane::Tunnel));
  EXPECT_TRUE(open_lane_allowed(ServiceKind::ProcessStream, Lane::Bulk));
  EXPECT_TRUE(open_lane_allowed(ServiceKind::TcpTunnel, Lane::Tunnel));
}

}  // namespace
}  // namespace korvik::mux
