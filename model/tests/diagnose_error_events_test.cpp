/*
 * Tests the reading of event log XML into one line of text per event, the decoding of XML escapes,
 * and the time both take on large malformed input. parse_error_events is a scan over text that
 * need not be well formed: the cases put junk around events, leave tags open and use names that
 * merely begin like the wanted ones. xml_unescape is tested on its own, and the parser's results
 * show the same decoding in times and data.
 */
#include "model/diagnose/error_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace korvik::diagnose {
namespace {

using V = std::vector<std::string>;

std::string event(const std::string& inner) { return "<Event xmlns='x'>" + inner + "</Event>"; }
const std::string kTime = "<System><TimeCreated SystemTime='2025-01-01T09:30:00.1Z'/></System>";

TEST(DiagnoseErrorEvents, ScansEventsTimesAndData) {
  // The three values are joined by ", " and follow the time after a space. The attribute on the
  // second one must not matter.
  const std::string data3 =
      "<EventData><Data>korvik-desktop.exe</Data><Data Name='v'>1.7.3</Data>"
      "<Data>c0000005</Data></EventData>";
  // A tag name must be followed by a separator, so EventData, EventID and DataItem are not
  // mistaken for Event or Data. An event with neither time nor data gives no line, blank data is
  // skipped, white space inside a value shrinks to one space, and an event without its end tag is
  // dropped while earlier ones stay.
  struct Case {
    const char* name;
    std::string xml;
    V events;
  } cases[] = {
      {"empty", "", {}},
      {"no separator after the tag", "<EventData><Data>x</Data></EventData><EventID>", {}},
      {"tag at the very end", "text <Event", {}},
      {"time and three values",
       event(kTime + data3),
       {"2025-01-01T09:30:00.1Z korvik-desktop.exe, 1.7.3, c0000005"}},
      {"two events, text around",
       "a" + event(kTime) + " b " + event(data3) + "c",
       {"2025-01-01T09:30:00.1Z", "korvik-desktop.exe, 1.7.3, c0000005"}},
      {"double quotes and escapes",
       event("<TimeCreated SystemTime=\"t&amp;1\"><Data>a &lt;b&gt;</Data>"),
       {"t&1 a <b>"}},
      {"unquoted time", event("<TimeCreated SystemTime=t1/><Data>x</Data>"), {"x"}},
      {"neither", event("<System/>"), {}},
      {"empty and white-space data, DataItem",
       event("<Data/><Data Name='a'/><Data>  \n </Data><DataItem>no</DataItem><Data>yes</Data>"),
       {"yes"}},
      {"data over lines", event("<Data>\n  first\n\tsecond  \r\n</Data>"), {"first second"}},
      {"last event without its end",
       event("<Data>one</Data>") + "<Event><Data>two</Data>",
       {"one"}},
      {"separators",
       "<Event\t>" + std::string("<Data>t</Data></Event><Event\n><Data>n</Data></Event>"),
       {"t", "n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error_events(c.xml), c.events) << c.name;

  // 350 characters, none of them ASCII: cut to 300 characters, not bytes.
  std::string long_value;
  for (int i = 0; i < 350; ++i) long_value += "\xE1\xBB\x87";  // ệ
  auto cut = parse_error_events(event("<Data>" + long_value + "</Data>"));
  ASSERT_EQ(cut.size(), 1u);
  // Each character takes three bytes, so 300 of them are 900 bytes of the 1050.
  EXPECT_EQ(cut[0], long_value.substr(0, 900));
}

TEST(DiagnoseErrorEvents, XmlUnescape) {
  // Decoding is a single pass, so &amp;lt; ends as &lt; and not as <. Numbers that are no
  // character stay as text: D800 is a surrogate, 110000 lies past the last code point and
  // 4294967296 doesn't fit in 32 bits. A plus sign is accepted, a minus sign is not, and names
  // must be in lower case.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"&#x41;&#65;&#+65;&#X41;", "AAAA"},
      {"&lt;&gt;&amp;&quot;&apos;", "<>&\"'"},
      {"&#xD800;&#x110000;&#-65;&#;&foo;&LT;&#x;&#4294967296;",
       "&#xD800;&#x110000;&#-65;&#;&foo;&LT;&#x;&#4294967296;"},
      {"a & b", "a & b"},
      {"&amp;lt;", "&lt;"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"& &lt;", "& <"},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_unescape(c.in), c.out) << c.in;
}

TEST(DiagnoseErrorEvents, HostileInputStaysLinear) {
  // Each input of 1 MiB against one a tenth its size: the time grows with the size, not
  // its square (a ratio, so load on the machine does not matter).
  auto time_of = [](const std::string& pattern, std::size_t bytes, bool events) {
    std::string input;
    while (input.size() < bytes) input += pattern;
    // Puts the pattern inside a complete event, since data is looked for only there.
    if (events) input = "<Event>" + input + "</Event>";
    auto start = std::chrono::steady_clock::now();
    if (events) {
      (void)parse_error_events(input);
    } else {
      (void)xml_unescape(input);
    }
    return std::chrono::steady_clock::now() - start;
  };
  struct Case {
    const char* name;
    std::string pattern;
    bool wrapped;
  } cases[] = {{"ampersands", "&", false},
               {"numeric runs", "&#0000000", false},
               {"events without end", "<Event ", false},
               {"data without end", "<Data ", true},
               {"data tags", "<Data", true},
               {"data opened", "<Data >x", true}};
  for (const auto& c : cases) {
    auto big = time_of(c.pattern, 1 << 20, c.wrapped);
    auto small = time_of(c.pattern, 1 << 17, c.wrapped);
    // Quadratic work would be 64 times slower for 8 times the input.
    EXPECT_LT(big, small * 30 + std::chrono::milliseconds(200)) << c.name;
    // These patterns hold no complete event however often they repeat, so the parser must find
    // nothing.
    if (!c.wrapped) {
      std::string input;
      while (input.size() < (1u << 20)) input += c.pattern;
      EXPECT_TRUE(parse_error_events(input).empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace korvik::diagnose
