/*
 * Checks how raw facts from the operating system become the version, computer name and monitor
 * figures that are shown. Most tests pass the raw values in, so odd ones can be tried on any
 * machine; the calls that ask the running system are checked more loosely.
 */
#include "app/src/services/sysinfo.h"

#include <gtest/gtest.h>

namespace korvik::sysinfo {
namespace {

TEST(Sysinfo, VersionText) {
  EXPECT_EQ(version_text(os::OsVersion{10, 0, 26100}, {10, 0, std::string("22631")}), "10.0.26100");
  EXPECT_EQ(version_text(std::nullopt, {10, 0, std::string("22631 ")}), "10.0.22631");
  // All zeros count as no version, so the second source is used. The explicit length 7 keeps the
  // two NULs that must be trimmed.
  EXPECT_EQ(version_text(os::OsVersion{0, 0, 0}, {10, 0, std::string("22631\0\0", 7)}),
            "10.0.22631");
  EXPECT_EQ(version_text(std::nullopt, {10, std::nullopt, std::string("1")}), "10.0");
  EXPECT_EQ(version_text(std::nullopt, {}), "10.0");
  EXPECT_FALSE(windows_version().empty());
}

TEST(Sysinfo, ComputerName) {
  EXPECT_EQ(computer_name_from(std::string("  desk-1 \t")), "desk-1");
  EXPECT_EQ(computer_name_from(std::nullopt), "PC Windows");
  EXPECT_EQ(computer_name_from(std::string(" ")), "PC Windows");
  EXPECT_EQ(computer_name_from(std::string("bad\xff")), "PC Windows");
  // The environment's COMPUTERNAME is a Windows name; here the host name holds.
  setenv("COMPUTERNAME", "FROM-ENV", 1);
  EXPECT_EQ(computer_name(), computer_name_from(os::host_name()));
  unsetenv("COMPUTERNAME");
}

TEST(Sysinfo, MonitorFacts) {
  struct Case {
    std::optional<std::uint32_t> dpi;
    std::uint32_t scale;
  };
  for (const Case& c : {Case{144, 150}, Case{120, 125}, Case{96, 100}, Case{std::nullopt, 0}}) {
    // The edges are left, top, right, bottom: 0 - (-1920) gives the width 1920. The scale is dpi
    // over 96, so 144 gives 150.
    os::MonitorRecord record{"DISPLAY2", {-1920, 0, 0, 1080}, {-1920, 0, 0, 1040}, false, c.dpi};
    MonitorFacts facts = monitor_facts_from(record);
    EXPECT_EQ(facts.scale_percent, c.scale);
    EXPECT_EQ(facts.label, "DISPLAY2");
    EXPECT_EQ(facts.work_left, -1920);
    EXPECT_EQ(facts.work_width, 1920);
    EXPECT_EQ(facts.work_height, 1040);
    EXPECT_EQ(facts.monitor_height, 1080);
  }
  // Right minus left is -10 here and becomes 0; the label ends at its NUL.
  os::MonitorRecord flipped{
      std::string("DISPLAY1\0junk", 13), {10, 10, 0, 0}, {10, 10, 0, 0}, true, 96};
  MonitorFacts facts = monitor_facts_from(flipped);
  EXPECT_EQ(facts.label, "DISPLAY1 (primary)");
  EXPECT_EQ(facts.monitor_width, 0);
  EXPECT_EQ(facts.work_height, 0);
  EXPECT_FALSE(describe_monitor(0).has_value());
}

}  // namespace
}  // namespace korvik::sysinfo
