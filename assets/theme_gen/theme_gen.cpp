// Build-time generator of the built-in theme table: reads every theme file of a folder
// (the file name is the theme name) and writes a .cpp holding them as (name, text)
// pairs in catalogue order. Names are written byte by byte as escapes, so spaces,
// quotes, '+', backslashes and UTF-8 in file names need no care anywhere else.
//
//   theme_gen <themes folder> <output .cpp>
//
// A file that is not a complete theme (the 22 "key = #rrggbb" lines) fails the build
// rather than shipping a theme that silently falls back to the default colours.
#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Theme {
  std::string name;
  std::string text;
};

// Files in the folder that are not themes.
constexpr std::array<std::string_view, 1> kNotThemes = {"LICENSE.txt"};

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool is_hex_colour(std::string_view v) {
  if (v.size() != 7 || v[0] != '#') return false;
  return std::all_of(v.begin() + 1, v.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The exact 22-line form every built-in theme has.
std::string check_theme(const std::string& text) {
  static const std::array<std::string, 6> keys = {"background",           "foreground",
                                                  "cursor-color",         "cursor-text",
                                                  "selection-background", "selection-foreground"};
  std::istringstream in(text);
  std::string line;
  int index = 0;
  while (std::getline(in, line)) {
    std::string prefix;
    if (index < 16) {
      prefix = "palette = " + std::to_string(index) + "=";
    } else if (index < 22) {
      prefix = keys[static_cast<std::size_t>(index - 16)] + " = ";
    } else {
      return "more than 22 lines";
    }
    if (line.rfind(prefix, 0) != 0 || !is_hex_colour(std::string_view(line).substr(prefix.size())))
      return "line " + std::to_string(index + 1) + " is not \"" + prefix + "#rrggbb\"";
    ++index;
  }
  if (index != 22) return "fewer than 22 lines";
  if (text.empty() || text.back() != '\n') return "no line break after the last line";
  return {};
}

// A C++ string literal with every byte outside a plain set written as an octal escape.
std::string literal(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == ' ' || c == '#' || c == '=' || c == '-' || c == '.' || c == '(' || c == ')' ||
                 c == ',' || c == '_';
    if (plain) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  out += '"';
  return out;
}

}  // namespace

// A theme file name may spell a byte as "%XX" (hexadecimal), so a name can be stored
// even where a plain spelling is unwelcome in a file name.
std::string decode_file_name(const std::string& file) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (file[i] == '%' && i + 2 < file.size() && hex(file[i + 1]) >= 0 && hex(file[i + 2]) >= 0) {
      out += static_cast<char>(hex(file[i + 1]) * 16 + hex(file[i + 2]));
      i += 2;
    } else {
      out += file[i];
    }
  }
  return out;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: theme_gen <themes folder> <output .cpp>\n";
    return 2;
  }
  const fs::path folder = argv[1];
  const fs::path output = argv[2];

  std::vector<Theme> themes;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (!entry.is_regular_file()) continue;
    std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    if (std::find(kNotThemes.begin(), kNotThemes.end(), name) != kNotThemes.end()) continue;
    name = decode_file_name(name);
    std::ifstream in(entry.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::cerr << "theme_gen: cannot read " << entry.path() << "\n";
      return 1;
    }
    if (auto problem = check_theme(text); !problem.empty()) {
      std::cerr << "theme_gen: " << entry.path() << ": " << problem << "\n";
      return 1;
    }
    themes.push_back({std::move(name), std::move(text)});
  }
  if (ec) {
    std::cerr << "theme_gen: cannot list " << folder << ": " << ec.message() << "\n";
    return 1;
  }
  // Catalogue order: lower-cased names byte by byte, then the exact names.
  std::sort(themes.begin(), themes.end(), [](const Theme& a, const Theme& b) {
    auto la = ascii_lower(a.name), lb = ascii_lower(b.name);
    if (la != lb) return la < lb;
    return a.name < b.name;
  });

  std::ostringstream out;
  out << "// Generated by theme_gen from assets/themes; do not edit.\n"
      << "#include \"assets/builtin_themes.h\"\n\n"
      << "namespace korvik::assets {\n\nnamespace {\n\n"
      << "constexpr BuiltinTheme kThemes[] = {\n";
  for (const auto& theme : themes) {
    out << "    {" << literal(theme.name) << ",\n";
    std::istringstream lines(theme.text);
    std::string line;
    while (std::getline(lines, line)) out << "     " << literal(line + "\n") << "\n";
    out << "    },\n";
  }
  out << "};\n\n}  // namespace\n\n"
      << "std::span<const BuiltinTheme> builtin_themes() { return kThemes; }\n\n"
      << "}  // namespace korvik::assets\n";

  // Rewrite only on change, so an unchanged table does not recompile.
  const std::string generated = out.str();
  {
    std::ifstream old(output, std::ios::binary);
    std::string existing((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    if (existing == generated) return 0;
  }
  fs::create_directories(output.parent_path(), ec);
  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  file << generated;
  file.close();
  if (!file) {
    std::cerr << "theme_gen: cannot write " << output << "\n";
    return 1;
  }
  return 0;
}
