/*
 * Checks the text of the diagnostics report, from the helpers that flatten single values up to the
 * whole rendered page. A record with only its header filled in is rendered for both passes, which
 * pins the section order and the wording for absent data. Later tests fill in fields and look for
 * single lines, masked addresses and the cap on log entries. Nothing is probed here: each value is
 * set by hand on the record before render() is called.
 */
#include "model/diagnose/report.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace korvik::diagnose {
namespace {

// getline gives no extra entry for a final line feed, so a test that cares about the report's last
// newline has to check the text itself.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Everything beyond these four fields keeps its default, including first_pass, which starts out
// true as the fresh record shows.
DiagnosticsReport header_only() {
  DiagnosticsReport r;
  r.app_version = "Korvik 1.7.3";
  r.commit = "unknown";
  r.build = "release";
  r.created = "2025-01-01T09:30:00.000Z";
  return r;
}

TEST(DiagnoseReport, OneLineListLineAndCheckLine) {
  // The results fit cutting at each CR and LF, trimming the pieces and joining them with one
  // space. "a\r\nb" has an empty middle piece and so gets two spaces, while "  a \n  b  " gets
  // one. Unicode spaces are trimmed too, and blank text turns into "unknown".
  struct Flat {
    std::string in, out;
  } flats[] = {
      {"plain", "plain"},        {"a\r\nb", "a  b"},     {"  a \n  b  ", "a b"},
      {" \r\n \n\t", "unknown"}, {"", "unknown"},        {"\xC2\xA0x\xE2\x80\x83", "x"},
      {"a\rb", "a b"},           {"unknown", "unknown"},
  };
  for (const auto& f : flats) EXPECT_EQ(one_line(f.in), f.out) << f.in;

  EXPECT_EQ(list_line({}), "none");
  // Entries that flatten to "unknown" are left out, the literal word included; "none" appears when
  // nothing remains.
  EXPECT_EQ(list_line({" ", "\n"}), "none");
  EXPECT_EQ(list_line({"a", "unknown", " b\nc "}), "a, b c");

  ProbeCheck check{153, "state dir", "/home/u/.local/share/Korvik/native/core", true};
  EXPECT_EQ(check_line("state dir", check),
            "state dir: ok, 153 ms, /home/u/.local/share/Korvik/native/core");
  // A blank detail disappears together with its comma, but a missing time is spelled out so that
  // it can't be mistaken for 0 ms.
  check.detail = "  ";
  EXPECT_EQ(check_line("state dir", check), "state dir: ok, 153 ms");
  check.elapsed_ms.reset();
  check.passed = false;
  check.detail = "denied";
  EXPECT_EQ(check_line("state dir", check), "state dir: failed, time unknown, denied");
}

TEST(DiagnoseReport, FreshRecordInBothPasses) {
  auto report = header_only();
  const std::vector<std::string> first = {
      "Korvik diagnostics",
      "[app]",
      "version: Korvik 1.7.3",
      "commit: unknown",
      "build: release",
      "created: 2025-01-01T09:30:00.000Z",
      "[windows]",
      "windows: unknown",
      "[cpu]",
      "cpu: unknown",
      "features: none",
      "[displays]",
      "displays: none",
      "first window: unknown",
      "[gpu]",
      "chosen gpu: not run yet",
      "render mode: unknown",
      "dwm timing: not run yet",
      "gpus: not run yet",
      "[keyboard]",
      "layouts: none",
      "input methods: none",
      "typing tools running: none",
      "[shells]",
      "found: not run yet",
      "chosen: not run yet",
      "checks: not run yet",
      "[state]",
      "state dir: failed, time unknown",
      "[account]",
      "sign-in: unknown",
      "[relay]",
      "version check: not run yet",
      "[crash files]",
      "none",
      "windows error events: not run yet",
      "[log: last 200 lines]",
      "none",
  };
  std::string text = report.render();
  EXPECT_EQ(lines_of(text), first);
  EXPECT_EQ(text.back(), '\n');

  report.first_pass = false;
  // The indexes below count from 0 in the list above, so a line added there shifts them. In the
  // second pass "not run yet" gives way to "unknown", "none" or a failure, because the probes have
  // had their turn.
  auto second = first;
  second[15] = "chosen gpu: unknown";
  second[17] = "dwm timing: unknown";
  second[18] = "gpus: none";
  second[24] = "found: none";
  second[25] = "chosen: unknown";
  second[26] = "checks: none";
  second[32] = "version check: failed, time unknown";
  second[35] = "windows error events: none found";
  EXPECT_EQ(lines_of(report.render()), second);
}

TEST(DiagnoseReport, ValuesListsAndMasking) {
  auto r = header_only();
  r.first_pass = false;
  // After the name come the work area's x, y, width and height, then the full size in pixels and
  // the scale in percent. For the first display 27 + 1053 gives the full height of 1080.
  r.displays = {{"DP-1 (primary)", 0, 27, 1920, 1053, 1920, 1080, 100},
                {"HDMI-1", 1920, 0, 1280, 1024, 1280, 1024, 125}};
  r.gpus = {{"llvmpipe (software)", "", "not usable: no device"}};
  r.shell_checks = {{12, "bash start", "", true}, {std::nullopt, "bash echo", "x\ny", false}};
  r.phones = "trusted 0";
  r.sign_in = "signed in with password as bob@example.com";
  // A query that could not run must read differently from one that found nothing, hence
  // "unavailable" with the reason.
  r.error_events = std::unexpected(std::string("could not start wevtutil: not found"));
  // The blank name still gets its own "unknown" line here, whereas list_line would drop it.
  r.crash_files = {"crash.20250101-093000.7.txt", " "};
  std::string text = r.render();
  for (const char* line :
       {"display 1: DP-1 (primary), 1920x1080 px, 100%, work area 0,27 1920x1053",
        "display 2: HDMI-1, 1280x1024 px, 125%, work area 1920,0 1280x1024",
        "gpu 1: llvmpipe (software), driver unknown, feature level not usable: no device",
        "bash start: ok, 12 ms", "bash echo: failed, time unknown, x y", "phones: trusted 0",
        "sign-in: signed in with password as <email>", "crash.20250101-093000.7.txt\nunknown\n",
        "windows error events: unavailable (could not start wevtutil: not found)"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text.find("displays: none"), std::string::npos);
  // The address has to be gone from the whole text, not just masked on the sign-in line.
  EXPECT_EQ(text.find("bob@"), std::string::npos);

  r.error_events = std::vector<std::string>{"2025-01-01T09:30:00Z a, b"};
  EXPECT_NE(r.render().find("windows error event: 2025-01-01T09:30:00Z a, b\n"), std::string::npos);
}

TEST(DiagnoseReport, LogSectionKeepsTheLast200EntriesUnflattened) {
  auto r = header_only();
  for (int i = 1; i <= 250; ++i) r.log_lines.push_back("line " + std::to_string(i));
  // Index 249 is the last entry. Its CRLF must end a line and the indent after it must survive,
  // which one_line would not allow.
  r.log_lines[249] = "two\r\n  lines";
  r.log_lines[248] = "";
  auto lines = lines_of(r.render());
  // The log is the last section, so everything after its header belongs to it.
  auto header = std::find(lines.begin(), lines.end(), "[log: last 200 lines]");
  ASSERT_NE(header, lines.end());
  std::vector<std::string> log(header + 1, lines.end());
  ASSERT_EQ(log.size(), 200u);  // 198 single lines, one empty entry, one of two lines
  EXPECT_EQ(log.front(), "line 51");
  EXPECT_EQ(log[197], "line 248");
  EXPECT_EQ(log[198], "two");
  EXPECT_EQ(log[199], "  lines");
}

}  // namespace
}  // namespace korvik::diagnose
