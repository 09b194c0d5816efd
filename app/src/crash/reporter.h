// The crash reporter: a second run of this executable ("--report-crash" or
// "--report-window" and a report path) that tells the user, in English or Vietnamese,
// where the report is and offers to open its folder. It starts no logger, installs no
// crash handling and touches no state files. Without a display the title and the text
// go to standard error.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app/src/crash/reporter_launch.h"

namespace korvik::crash {

// Shows the report's message and, on Yes, opens its folder; returns whatever happens.
void show_crash_report(ReportViewKind kind, const std::filesystem::path& report);
// The text as the message box shows it: every NUL a space.
std::string box_text(std::string_view text);
// The folder to open for a report: its parent, made absolute.
std::filesystem::path report_folder(const std::filesystem::path& report);

}  // namespace korvik::crash
