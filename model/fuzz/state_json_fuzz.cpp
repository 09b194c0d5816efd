// libFuzzer target for the JSON state files: the input is written as "settings.json"
// and "ui-state.json" in a private data folder and read back the way a start reads
// them. A reader may refuse a file, never crash or hang on it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include "model/data_folder.h"
#include "model/settings/settings.h"
#include "model/settings/settings_store.h"
#include "model/settings/ui_state.h"

using namespace korvik;

namespace {

std::filesystem::path data_folder() {
  static const std::filesystem::path folder = [] {
    std::string base =
        (std::filesystem::temp_directory_path() / "korvik-state-fuzz-XXXXXX").string();
    if (!mkdtemp(base.data())) std::abort();
    setenv("LOCALAPPDATA", base.c_str(), 1);
    auto dir = paths::data_dir();
    if (!dir) std::abort();
    std::filesystem::create_directories(*dir);
    return *dir;
  }();
  return folder;
}

void write_file(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path dir = data_folder();
  write_file(dir / "settings.json", data, size);
  const auto read = settings_store::read(dir / "settings.json");
  if (const auto* doc = std::get_if<settings_store::Document>(&read))
    (void)settings::Settings::from_document(doc->object);
  write_file(dir / "ui-state.json", data, size);
  (void)ui_state::load();
  return 0;
}
