/*
 * Pins the JSON form of the service control messages in both directions. Writing is compared with
 * exact text, while reading goes through a table where a row expects either a message or an error
 * kind with a phrase from its text. Two more tests cover the nesting limit and the second way in,
 * from an already parsed value, which treats repeated fields differently from the text reader.
 */
#include "mux/service_control.h"

#include <gtest/gtest.h>

namespace korvik::mux {
namespace {

using codec::ReadErrorKind;
using Open = ServiceControl::Open;
using Opened = ServiceControl::Opened;
using Rejected = ServiceControl::Rejected;

std::string written(const ServiceControl& message) {
  std::string out;
  message.to_json(out);
  return out;
}

TEST(MuxServiceControl, Writes) {
  const std::string open = written({Open{ServiceKind::MuxControl, {}}});
  EXPECT_EQ(open, R"({"type":"open","service":"mux-control","metadata":{}})");
  // The length counts 15 characters up to the first comma, 24 for the service pair with its comma,
  // 13 for the metadata pair and 1 for the closing brace.
  EXPECT_EQ(open.size(), 53u);
  // Metadata given as b then a comes out as a then b, so the text does not depend on the order in
  // which the keys were put in.
  EXPECT_EQ(written({Open{ServiceKind::MuxControl, {{"b", "2"}, {"a", "1"}}}}),
            R"({"type":"open","service":"mux-control","metadata":{"a":"1","b":"2"}})");
  EXPECT_EQ(written({Opened{ServiceKind::TcpTunnel}}),
            R"({"type":"opened","service":"tcp-tunnel"})");
  // The expected text is a raw string: the quote and the newline must come out as two-character
  // escapes, not as the bytes themselves.
  EXPECT_EQ(written({Rejected{"busy", "say \"no\"\n"}}),
            R"({"type":"rejected","code":"busy","message":"say \"no\"\n"})");
}

TEST(MuxServiceControl, ReadsFromBytes) {
  // A row sets message or error, not both: the loop dereferences error whenever message is empty.
  // An empty phrase is found in any text, so such a row checks the kind alone.
  struct Row {
    const char* json;
    std::optional<ServiceControl> message;
    std::optional<ReadErrorKind> error;
    const char* phrase = "";
  };
  // The accepted rows show what the reader tolerates: fields in another order, unknown fields, a
  // repeated metadata key whose last value wins, a service written as a one-key object, an array
  // with the type first, and a trailing line break. In the refused rows the element count of an
  // array includes the type, so ["opened"] has 1 element, while an empty array lacks its type and
  // is no length error.
  const std::vector<Row> rows = {
      {R"({"service":"mux-control","type":"opened"})", ServiceControl{Opened{}}, {}},
      {R"({"type":"opened","service":"mux-control","features":["mux-input-v1"]})",
       ServiceControl{Opened{}},
       {}},
      {R"({"type":"open","service":"mux-control","metadata":{"k":"1","k":"2"}})",
       ServiceControl{Open{ServiceKind::MuxControl, {{"k", "2"}}}},
       {}},
      {R"({"type":"open","service":{"tcp-tunnel":{}},"metadata":{}})",
       ServiceControl{Open{ServiceKind::TcpTunnel, {}}},
       {}},
      {R"(["opened","mux-control"])", ServiceControl{Opened{}}, {}},
      {R"(["open","mux-control",{}])", ServiceControl{Open{}}, {}},
      {R"(["rejected","c","m"])", ServiceControl{Rejected{"c", "m"}}, {}},
      {"{\"type\":\"opened\",\"service\":\"mux-control\"}\r\n", ServiceControl{Opened{}}, {}},
      {R"({"type":"open","service":"mux-control"})", {}, ReadErrorKind::MissingField, "`metadata`"},
      {R"({"type":"open","service":"mux-control","metadata":null})",
       {},
       ReadErrorKind::InvalidType},
      {R"({"type":"open","service":"mux-control","metadata":{"n":1}})",
       {},
       ReadErrorKind::InvalidType},
      {R"({"type":"opened","service":"mux-control","service":"tcp-tunnel"})",
       {},
       ReadErrorKind::DuplicateField,
       "`service`"},
      {R"({"type":"opened","type":"opened","service":"mux-control"})",
       {},
       ReadErrorKind::DuplicateField,
       "`type`"},
      {R"(["opened"])",
       {},
       ReadErrorKind::InvalidLength,
       "struct variant ServiceControl::Opened with 1 element"},
      {R"(["open","mux-control"])",
       {},
       ReadErrorKind::InvalidLength,
       "struct variant ServiceControl::Open with 2 elements"},
      {R"(["rejected","c"])",
       {},
       ReadErrorKind::InvalidLength,
       "struct variant ServiceControl::Rejected with 2 elements"},
      {R"(["opened","mux-control",1])", {}, ReadErrorKind::InvalidLength},
      {R"([])", {}, ReadErrorKind::MissingField, "`type`"},
      {R"({})", {}, ReadErrorKind::MissingField, "`type`"},
      {R"({"type":"Open","service":"mux-control","metadata":{}})",
       {},
       ReadErrorKind::UnknownVariant,
       "`open`, `opened` or `rejected`"},
      {R"({"type":1})", {}, ReadErrorKind::InvalidType},
      {R"("open")", {}, ReadErrorKind::InvalidType, "internally tagged enum ServiceControl"},
      {R"({"type":"opened","service":"mux-control"}x)", {}, ReadErrorKind::TrailingCharacters},
      {"", {}, ReadErrorKind::EndOfInput},
      {R"({"type":"rejected","code":"x"})", {}, ReadErrorKind::MissingField, "`message`"},
      {R"({"type":"rejected","code":null,"message":"m"})", {}, ReadErrorKind::InvalidType},
  };
  for (const auto& row : rows) {
    auto r = mux_wire::parse_service_control(row.json);
    if (row.message) {
      ASSERT_TRUE(r) << row.json << ": " << r.error().text();
      EXPECT_EQ(*r, *row.message) << row.json;
    } else {
      ASSERT_FALSE(r) << row.json;
      EXPECT_EQ(r.error().kind, *row.error) << row.json << ": " << r.error().text();
      EXPECT_NE(r.error().message.find(row.phrase), std::string::npos) << r.error().message;
    }
  }
}

TEST(MuxServiceControl, NestingCap) {
  // The outer object is one level, so depth - 1 arrays go inside it: 128 gives 127 brackets plus
  // the object and is still read, 129 is one too many. The depth sits in an unknown field, so
  // skipped values count towards the cap too.
  auto nested = [](int depth) {
    return R"({"type":"opened","service":"mux-control","x":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(mux_wire::parse_service_control(nested(128)));
  auto deep = mux_wire::parse_service_control(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, ReadErrorKind::TooDeep);
}

TEST(MuxServiceControl, FromAGenericValueTheLastRepeatCounts) {
  // Both fields repeat, and the later pair gives opened on tcp-tunnel. The text reader refuses the
  // same repeats with DuplicateField.
  auto value = codec::parse_strict(
      R"({"type":"rejected","type":"opened","service":"mux-control","service":"tcp-tunnel"})", {});
  ASSERT_TRUE(value);
  auto r = mux_wire::service_control_from_value(std::move(*value));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, ServiceControl{Opened{ServiceKind::TcpTunnel}});

  auto array = codec::parse_strict(R"(["rejected","c","m"])", {});
  ASSERT_TRUE(array);
  EXPECT_EQ(mux_wire::service_control_from_value(std::move(*array)),
            (ServiceControl{Rejected{"c", "m"}}));
}

}  // namespace
}  // namespace korvik::mux
