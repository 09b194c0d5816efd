// libFuzzer target for the user themes folder: the input describes a folder (files of
// any name, size and bytes, subfolders, links, pipes), which is made in a private
// temporary folder and read the way a reload reads it: the themes kept, the catalogue
// merged and every entry parsed. A crowded or hostile folder yields fewer themes, never
// a crash, a hang on a pipe or a theme beyond the limits.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "model/theme/theme_file.h"
#include "model/theme/themes.h"
#include "model/theme/user_themes.h"
#include "platform/codec/utf8.h"

using namespace korvik;
namespace fs = std::filesystem;

namespace {

const fs::path& scratch() {
  static const fs::path folder = [] {
    std::string base = (fs::temp_directory_path() / "korvik-user-themes-fuzz-XXXXXX").string();
    if (!mkdtemp(base.data())) std::abort();
    return fs::path(base);
  }();
  return folder;
}

// Reads the input front to back; past its end every read gives zeros.
struct Reader {
  const std::uint8_t* data;
  std::size_t size, at = 0;
  bool done() const { return at >= size; }
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
  std::string_view bytes(std::size_t n) {
    n = std::min(n, size - std::min(at, size));
    std::string_view out(reinterpret_cast<const char*>(data) + at, n);
    at += n;
    return out;
  }
};

// One entry: a kind byte, a name (length byte), then what the kind needs. Files have a
// length of two bytes and that many bytes of text, or a size right at or past the
// 64 KiB limit.
// Past the 500 themes read; the 5,000 entries examined would make each input too slow.
constexpr int kCrowd = 700;
void make_entry(Reader& in, const fs::path& folder, int index, int& crowd) {
  const std::uint8_t kind = in.byte();
  std::string name(in.bytes(in.byte() % 48));
  // Names that the file system cannot hold are taken as numbered ones.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    name = "t" + std::to_string(index);
  const fs::path path = folder / name;
  std::error_code ec;
  switch (kind % 8) {
    case 0:
    case 1:
    case 2: {  // a file with the bytes that follow
      const std::size_t length = in.byte() | (static_cast<std::size_t>(in.byte()) << 8);
      std::ofstream(path, std::ios::binary) << in.bytes(length);
      break;
    }
    case 3: {  // a file of 65,536 or 65,537 bytes: the last size kept, the first dropped
      std::string text(in.bytes(in.byte()));
      text.resize(65536 + (kind >> 7), '#');
      std::ofstream(path, std::ios::binary) << text;
      break;
    }
    case 4:  // a folder
      fs::create_directory(path, ec);
      break;
    case 5:  // a link to the previous entry, or to nothing
      fs::create_symlink(kind & 0x10 ? folder / ("t" + std::to_string(index - 1)) : "/nowhere",
                         path, ec);
      break;
    case 6:  // a pipe nobody writes to
      (void)::mkfifo(path.c_str(), 0600);
      break;
    case 7: {  // many empty files at once, past the 500 read over the input
      const int count = std::min<int>(1 + in.byte() * 4, kCrowd - crowd);
      for (int i = 0; i < count; ++i) std::ofstream(folder / (name + std::to_string(i)));
      crowd += std::max(count, 0);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path folder = scratch() / "themes";
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
  Reader in{data, size};
  int crowd = 0;
  for (int i = 0; !in.done() && i < 64; ++i) make_entry(in, folder, i, crowd);

  const std::vector<ThemeEntry> themes = user_themes::load_from(folder);
  if (themes.size() > 500) std::abort();
  std::set<std::string> names;
  for (const ThemeEntry& t : themes) {
    if (t.name.empty() || t.name.front() == '.' || t.text.size() > 65536 ||
        !codec::is_valid_utf8(t.name) || !codec::is_valid_utf8(t.text) ||
        !names.insert(t.name).second)
      std::abort();
    std::error_code status_ec;
    if (!fs::is_regular_file(fs::symlink_status(folder / t.name, status_ec))) std::abort();
  }
  for (std::size_t i = 1; i < themes.size(); ++i)
    if (themes::name_less(themes[i].name, themes[i - 1].name)) std::abort();

  // The reload: the catalogue with the built-in themes, every entry parsed.
  const ThemeCatalog catalog = theme_file::catalog(themes);
  if (catalog.size() < themes.size()) std::abort();
  if (themes::parse_all(catalog).size() != catalog.size()) std::abort();
  fs::remove_all(folder, ec);
  return 0;
}
