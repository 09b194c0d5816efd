/*
 * Checks the conversion between JSON and the lane types in both directions. Text goes through a
 * strict parser first and the value then into a converter, which yields a typed result or an
 * error. The tables put accepted forms next to near misses, so loosening a converter shows up as a
 * failed row.
 */
#include "mux/lane_json.h"

#include <gtest/gtest.h>

namespace korvik::mux {
namespace {

using codec::ReadErrorKind;

// A parse failure is itself reported, so a bad row must still be valid JSON and its refusal has to
// come from the converter. The empty value just lets the test go on.
codec::Value parse(std::string_view text) {
  auto v = codec::parse_strict(text, {});
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : codec::Value();
}

TEST(MuxLaneJson, LaneAndServiceNames) {
  EXPECT_EQ(mux_wire::lane_from_name("interactive"), Lane::Interactive);
  EXPECT_EQ(mux_wire::lane_from_name("tunnel"), Lane::Tunnel);
  for (const char* bad : {"Interactive", " control", "Control ", "1", ""}) {
    auto r = mux_wire::lane_from_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, ReadErrorKind::UnknownVariant);
    EXPECT_NE(r.error().message.find("`interactive`, `control`, `bulk` or `tunnel`"),
              std::string::npos)
        << r.error().message;
  }
  for (ServiceKind kind : all_service_kinds)
    EXPECT_EQ(mux_wire::service_kind_from_name(service_kind_name(kind)), kind);
  EXPECT_FALSE(mux_wire::service_kind_from_name("Mux-Control"));
}

TEST(MuxLaneJson, ServiceKindForms) {
  struct Row {
    const char* json;
    std::optional<ServiceKind> kind;
    const char* expectation;
  };
  // A kind may be a bare string or a map with one key whose value is null or an empty map; a 1 in
  // that place is refused.
  const Row rows[] = {
      {R"("tcp-tunnel")", ServiceKind::TcpTunnel, ""},
      {R"({"tcp-tunnel":null})", ServiceKind::TcpTunnel, ""},
      {R"({"tcp-tunnel":{}})", ServiceKind::TcpTunnel, ""},
      {R"({"tcp-tunnel":1})", std::nullopt, "invalid type"},
      {R"({})", std::nullopt, "map with a single key"},
      {R"({"tcp-tunnel":null,"bulk":null})", std::nullopt, "map with a single key"},
      {R"(null)", std::nullopt, "string or map"},
      {R"(["tcp-tunnel"])", std::nullopt, "string or map"},
      {R"(3)", std::nullopt, "string or map"},
      {R"("3")", std::nullopt, "unknown variant"},
  };
  for (const auto& row : rows) {
    auto r = mux_wire::service_kind_from_value(parse(row.json));
    if (row.kind) {
      ASSERT_TRUE(r) << row.json;
      EXPECT_EQ(*r, *row.kind);
    } else {
      ASSERT_FALSE(r) << row.json;
      EXPECT_NE(r.error().message.find(row.expectation), std::string::npos) << r.error().message;
    }
  }
}

TEST(MuxLaneJson, LaneMaps) {
  // Both entries get past the parser, and the later one wins.
  auto last = mux_wire::lane_map_from_value(parse(R"({"control":5,"control":7})"));
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, (LaneMap{{Lane::Control, 7}}));
  auto empty = mux_wire::lane_map_from_value(parse("{}"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // UINT64_MAX still fits. One more is among the refused rows below, as are 1.0 and 1e3, although
  // both are whole numbers.
  auto max = mux_wire::lane_map_from_value(parse(R"({"bulk":18446744073709551615})"));
  ASSERT_TRUE(max);
  EXPECT_EQ(max->at(Lane::Bulk), UINT64_MAX);
  for (const char* bad :
       {R"({"control":-1})", R"({"control":1.5})", R"({"control":1.0})", R"({"control":1e3})",
        R"({"control":"5"})", R"({"relay":3})", R"({"control":18446744073709551616})", R"([])"}) {
    EXPECT_FALSE(mux_wire::lane_map_from_value(parse(bad))) << bad;
  }

  std::string out;
  // The entries go in as tunnel, interactive and come out by lane number.
  append_lane_map(out, {{Lane::Tunnel, 2}, {Lane::Interactive, 9}});
  EXPECT_EQ(out, R"({"interactive":9,"tunnel":2})");
  out.clear();
  append_lane_map(out, {});
  EXPECT_EQ(out, "{}");
}

}  // namespace
}  // namespace korvik::mux
