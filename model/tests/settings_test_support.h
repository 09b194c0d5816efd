// A data folder of its own for a settings test: LOCALAPPDATA points at a fresh
// temporary folder (or at nothing) for the test's life, and the log goes to a file the
// test can read.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "model/logger.h"
#include "model/theme/terminal_theme.h"
#include "testing/temp_folder.h"

namespace korvik {

// Failure messages show colours as "#rrggbb@alpha".
inline void PrintTo(const RgbColor& c, std::ostream* os) { *os << c.to_hex() << "@" << c.alpha; }

}  // namespace korvik

namespace korvik::testing {

class ScopedDataFolder {
 public:
  // With `present` false no data folder can be named at all.
  explicit ScopedDataFolder(bool present = true) {
    for (const char* name : {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"}) {
      const char* old = std::getenv(name);
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      ::unsetenv(name);
    }
    if (present) ::setenv("LOCALAPPDATA", root_.path().c_str(), 1);
  }
  ~ScopedDataFolder() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  ScopedDataFolder(const ScopedDataFolder&) = delete;
  ScopedDataFolder& operator=(const ScopedDataFolder&) = delete;

  std::filesystem::path data() const { return root_.path() / "Korvik" / "native"; }
  std::filesystem::path logs() const { return root_.path() / "test-logs"; }

  // Sends the process log into logs()/korvik.log.
  void capture_log() const { log::FileLog::install(logs()); }
  std::string log_text() const {
    log::flush();
    return read_file(logs() / "korvik.log");
  }

 private:
  TempFolder root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace korvik::testing
