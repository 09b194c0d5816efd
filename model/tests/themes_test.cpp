/*
 * Follows a theme from its stored text to the gallery. The catalogue merges user entries into the
 * built-in list, lookup and resolve turn a name into parsed colours, and the gallery helpers
 * filter names, size the cards and choose the rows to show. The name table fixes both the content
 * and the order of the built-ins, so adding or renaming a theme means changing the table and the
 * expected counts together. The loader tests read from the data folder that ScopedDataFolder
 * supplies, which must therefore exist as an object before load is called.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "assets/builtin_themes.h"
#include "model/tests/settings_test_support.h"
#include "model/theme/theme_file.h"
#include "model/theme/themes.h"
#include "model/theme/user_themes.h"

namespace korvik {
namespace {

namespace fs = std::filesystem;

// Every built-in theme, in catalogue order.
constexpr std::string_view kBuiltinNames[] = {
    "0x96f",
    "12-bit Rainbow",
    "3024 Day",
    "3024 Night",
    "Aardvark Blue",
    "Abernathy",
    "Adventure",
    "Adventure Time",
    "Adwaita",
    "Adwaita Dark",
    "Afterglow",
    "Aizen Dark",
    "Aizen Light",
    "Alabaster",
    "Alien Blood",
    "Andromeda",
    "Apple Classic",
    "Apple System Colors",
    "Apple System Colors Light",
    "Arcoiris",
    "Ardoise",
    "Argonaut",
    "Arthur",
    "Atelier Sulphurpool",
    "Atom",
    "Atom One Dark",
    "Atom One Light",
    "Aura",
    "Aurora",
    "Ayu",
    "Ayu Light",
    "Ayu Mirage",
    "Banana Blueberry",
    "Batman",
    "Belafonte Day",
    "Belafonte Night",
    "Birds Of Paradise",
    "Black Metal",
    "Black Metal (Bathory)",
    "Black Metal (Burzum)",
    "Black Metal (Dark Funeral)",
    "Black Metal (Gorgoroth)",
    "Black Metal (Immortal)",
    "Black Metal (Khold)",
    "Black Metal (Marduk)",
    "Black Metal (Mayhem)",
    "Black Metal (Nile)",
    "Black Metal (Venom)",
    "Blazer",
    "Blue Berry Pie",
    "Blue Dolphin",
    "Blue Matrix",
    "Bluloco Dark",
    "Bluloco Light",
    "Borland",
    "Box",
    "branch",
    "Breadog",
    "Breeze",
    "Bright Lights",
    "Broadcast",
    "Brogrammer",
    "Builtin Dark",
    "Builtin Light",
    "Builtin Pastel Dark",
    "Builtin Tango Dark",
    "Builtin Tango Light",
    "C64",
    "Calamity",
    "Carbonfox",
    "Catppuccin Frappe",
    "Catppuccin Latte",
    "Catppuccin Macchiato",
    "Catppuccin Mocha",
    "CGA",
    "Chalk",
    "Chalkboard",
    "Challenger Deep",
    "Chester",
    "Ciapre",
    "Citruszest",
    "CLRS",
    "Cobalt Neon",
    "Cobalt Next",
    "Cobalt Next Dark",
    "Cobalt Next Minimal",
    "Cobalt2",
    "Coffee Theme",
    "Crayon Pony Fish",
    "Cursor Dark",
    "Cutie Pro",
    "Cyberdyne",
    "Cyberpunk",
    "Cyberpunk Scarlet Protocol",
    "Dark Modern",
    "Dark Pastel",
    "Dark+",
    "Darkermatrix",
    "Darkmatrix",
    "Darkside",
    "Dawnfox",
    "Dayfox",
    "Deep",
    "Desert",
    "Detuned",
    "Dimidium",
    "Dimmed Monokai",
    "Django",
    "Django Reborn Again",
    "Django Smooth",
    "Doom One",
    "Doom Peacock",
    "Dot Gov",
    "Dracula",
    "Dracula+",
    "Duckbones",
    "Duotone Dark",
    "Duskfox",
    "Earthsong",
    "Electron Highlighter",
    "Elegant",
    "Elemental",
    "Elementary",
    "Embark",
    "Embers Dark",
    "ENCOM",
    "Espresso",
    "Espresso Libre",
    "Everblush",
    "Everforest Dark Hard",
    "Everforest Light Med",
    "Fahrenheit",
    "Fairyfloss",
    "Farmhouse Dark",
    "Farmhouse Light",
    "Fideloper",
    "Firefly Traditional",
    "Firefox Dev",
    "Firewatch",
    "Fish Tank",
    "Flat",
    "Flatland",
    "Flexoki Dark",
    "Flexoki Light",
    "Floraverse",
    "Forest Blue",
    "Framer",
    "Front End Delight",
    "Fun Forrest",
    "Galaxy",
    "Galizur",
    "Ghostty Default Style Dark",
    "GitHub",
    "GitHub Dark",
    "GitHub Dark Colorblind",
    "GitHub Dark Default",
    "GitHub Dark Dimmed",
    "GitHub Dark High Contrast",
    "GitHub Light Colorblind",
    "GitHub Light Default",
    "GitHub Light High Contrast",
    "GitLab Dark",
    "GitLab Dark Grey",
    "GitLab Light",
    "Glacier",
    "Grape",
    "Grass",
    "Grey Green",
    "Gruber Darker",
    "Gruvbox Dark",
    "Gruvbox Dark Hard",
    "Gruvbox Light",
    "Gruvbox Light Hard",
    "Gruvbox Material",
    "Gruvbox Material Dark",
    "Gruvbox Material Light",
    "Guezwhoz",
    "Hacktober",
    "Hardcore",
    "Harper",
    "Havn Daggry",
    "Havn Skumring",
    "HaX0R Blue",
    "HaX0R Gr33N",
    "HaX0R R3D",
    "Heeler",
    "Highway",
    "Hipster Green",
    "Hivacruz",
    "Homebrew",
    "Hopscotch",
    "Hopscotch.256",
    "Horizon",
    "Horizon Bright",
    "Hot Dog Stand",
    "Hot Dog Stand (Mustard)",
    "Hurtado",
    "Hybrid",
    "IBM 5153 CGA",
    "IBM 5153 CGA (Black)",
    "IC Green PPL",
    "IC Orange PPL",
    "Iceberg Dark",
    "Iceberg Light",
    "Idea",
    "Idle Toes",
    "IR Black",
    "IRIX Console",
    "IRIX Terminal",
    "iTerm2 Dark Background",
    "iTerm2 Default",
    "iTerm2 Light Background",
    "iTerm2 Pastel Dark Background",
    "iTerm2 Smoooooth",
    "iTerm2 Solarized Dark",
    "iTerm2 Solarized Light",
    "iTerm2 Tango Dark",
    "iTerm2 Tango Light",
    "Jackie Brown",
    "Japanesque",
    "Jellybeans",
    "JetBrains Darcula",
    "Jubi",
    "Kanagawa Dragon",
    "Kanagawa Lotus",
    "Kanagawa Wave",
    "Kanagawabones",
    "Kanso Ink",
    "Kanso Mist",
    "Kanso Pearl",
    "Kanso Zen",
    "Kibble",
    "Kitty Default",
    "Kitty Low Contrast",
    "Kolorit",
    "Konsolas",
    "Korvik",
    "Kurokula",
    "Lab Fox",
    "Laser",
    "Later This Evening",
    "Lavandula",
    "Light Owl",
    "Liquid Carbon",
    "Liquid Carbon Transparent",
    "Lovelace",
    "Man Page",
    "Mariana",
    "Material",
    "Material Dark",
    "Material Darker",
    "Material Design Colors",
    "Material Ocean",
    "Mathias",
    "Matrix",
    "Matte Black",
    "Medallion",
    "Melange Dark",
    "Melange Light",
    "Mellifluous",
    "Mellow",
    "Miasma",
    "Midnight In Mojave",
    "Mirage",
    "Misterioso",
    "Modus Operandi",
    "Modus Operandi Tinted",
    "Modus Vivendi",
    "Modus Vivendi Tinted",
    "Molokai",
    "Mona Lisa",
    "Monokai Classic",
    "Monokai Pro",
    "Monokai Pro Light",
    "Monokai Pro Light Sun",
    "Monokai Pro Machine",
    "Monokai Pro Octagon",
    "Monokai Pro Ristretto",
    "Monokai Pro Spectrum",
    "Monokai Remastered",
    "Monokai Soda",
    "Monokai Vivid",
    "Moonfly",
    "N0Tch2K",
    "Neobones Dark",
    "Neobones Light",
    "Neon",
    "Neopolitan",
    "Neutron",
    "Night Lion V1",
    "Night Lion V2",
    "Night Owl",
    "Night Owlish Light",
    "Nightfox",
    "Niji",
    "No Clown Fiesta",
    "No Clown Fiesta Light",
    "Nocturnal Winter",
    "Nord",
    "Nord Light",
    "Nord Wave",
    "Nordfox",
    "Novel",
    "novmbr",
    "Nvim Dark",
    "Nvim Light",
    "Obsidian",
    "Ocean",
    "Oceanic Material",
    "Oceanic Next",
    "Ollie",
    "One Dark Two",
    "One Double Dark",
    "One Double Light",
    "One Half Dark",
    "One Half Light",
    "Onenord",
    "Onenord Light",
    "Operator Mono Dark",
    "Overnight Slumber",
    "owl",
    "Oxocarbon",
    "Pale Night Hc",
    "Pandora",
    "Paraiso Dark",
    "Paul Millr",
    "Pencil Dark",
    "Pencil Light",
    "Peppermint",
    "Phala Green Dark",
    "Piatto Light",
    "Pnevma",
    "Poimandres",
    "Poimandres Darker",
    "Poimandres Storm",
    "Poimandres White",
    "Popping And Locking",
    "Powershell",
    "Primary",
    "Pro",
    "Pro Light",
    "Purple Rain",
    "Purplepeter",
    "Rapture",
    "Raycast Dark",
    "Raycast Light",
    "Rebecca",
    "Red Alert",
    "Red Planet",
    "Red Sands",
    "Relaxed",
    "Retro",
    "Retro Legends",
    "Rippedcasts",
    "Rose Pine",
    "Rose Pine Dawn",
    "Rose Pine Moon",
    "Rouge 2",
    "Royal",
    "Ryuuko",
    "Sakura",
    "Scarlet Protocol",
    "Sea Shells",
    "Seafoam Pastel",
    "Selenized Black",
    "Selenized Dark",
    "Selenized Light",
    "Seoulbones Dark",
    "Seoulbones Light",
    "Seti",
    "Shades Of Purple",
    "Shaman",
    "Slate",
    "Sleepy Hollow",
    "Smyck",
    "Snazzy",
    "Snazzy Soft",
    "Soft Server",
    "Solarized Darcula",
    "Solarized Dark Higher Contrast",
    "Solarized Dark Patched",
    "Solarized Osaka Night",
    "Sonokai",
    "Spacedust",
    "Spacegray",
    "Spacegray Bright",
    "Spacegray Eighties",
    "Spacegray Eighties Dull",
    "Spiderman",
    "Spring",
    "Square",
    "Squirrelsong Dark",
    "Srcery",
    "Starlight",
    "Sublette",
    "Subliminal",
    "Sugarplum",
    "Sundried",
    "Sunset Drive",
    "Symfonic",
    "Synthwave",
    "Synthwave Alpha",
    "Synthwave Everything",
    "Tango Adapted",
    "Tango Half Adapted",
    "Tearout",
    "Teerb",
    "Terafox",
    "Terminal Basic",
    "Terminal Basic Dark",
    "Thayer Bright",
    "The Hulk",
    "Tinacious Design Dark",
    "Tinacious Design Light",
    "TokyoNight",
    "TokyoNight Day",
    "TokyoNight Moon",
    "TokyoNight Night",
    "TokyoNight Storm",
    "Tomorrow",
    "Tomorrow Night",
    "Tomorrow Night Blue",
    "Tomorrow Night Bright",
    "Tomorrow Night Burns",
    "Tomorrow Night Eighties",
    "Toy Chest",
    "traffic",
    "Treehouse",
    "Twilight",
    "Ubuntu",
    "Ultra Dark",
    "Ultra Violent",
    "Under The Sea",
    "Unikitty",
    "urban",
    "Urple",
    "Vague",
    "Vaughn",
    "Vercel",
    "Vesper",
    "Vibrant Ink",
    "Vimbones",
    "Violet Dark",
    "Violet Light",
    "Violite",
    "Warm Neon",
    "Wez",
    "Whimsy",
    "Wild Cherry",
    "Wilmersdorf",
    "Wombat",
    "Wryan",
    "Xcode Dark",
    "Xcode Dark hc",
    "Xcode Light",
    "Xcode Light hc",
    "Xcode WWDC",
    "Zenbones",
    "Zenbones Dark",
    "Zenbones Light",
    "Zenburn",
    "Zenburned",
    "Zenwritten Dark",
    "Zenwritten Light",
};

// Copies the names in catalogue order, so a position in the result is the same position in the
// catalogue and neighbours can be checked through it.
std::vector<std::string> names_of(const ThemeCatalog& catalog) {
  std::vector<std::string> names;
  for (const auto& entry : catalog) names.push_back(entry.name);
  return names;
}

TEST(ThemeCatalogue, BuiltinsInCatalogueOrder) {
  // Checked at compile time so that the loop below, which runs over 464 catalogue entries, cannot
  // index past the end of the table.
  static_assert(std::size(kBuiltinNames) == 464);
  auto catalog = theme_file::catalog({});
  ASSERT_EQ(catalog.size(), 464u);
  auto builtins = assets::builtin_themes();
  // Both size checks stop the test on failure, because the loop indexes the two lists and the
  // table with the same i.
  ASSERT_EQ(builtins.size(), 464u);
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    EXPECT_EQ(catalog[i].name, kBuiltinNames[i]) << i;
    // With no user themes the catalogue must keep the order of the embedded assets, so both lists
    // are held against the same table entry.
    EXPECT_EQ(builtins[i].name, kBuiltinNames[i]) << i;
    // Each built-in text has the same length in bytes, so a theme with a missing or longer line
    // shows up here by name, even though its colours are not compared.
    EXPECT_EQ(catalog[i].text.size(), 475u) << catalog[i].name;
  }
  // Every built-in text sets all 22 keys: parsed with no base, nothing is left black
  // unless the theme itself says so.
  auto dracula = themes::find(catalog, "dracula");
  ASSERT_TRUE(dracula);
  // The query was in lower case, but the theme found carries the spelling of the catalogue entry.
  EXPECT_EQ(dracula->name, "Dracula");
  EXPECT_EQ(dracula->background, RgbColor::hex(0x282a36));
  EXPECT_EQ(dracula->selection_background, RgbColor::hex(0x44475a));
  auto latte = themes::find(catalog, "Catppuccin Latte");
  ASSERT_TRUE(latte);
  EXPECT_EQ(latte->background, RgbColor::hex(0xeff1f5));
  EXPECT_EQ(latte->cursor_color, RgbColor::hex(0xdc8a78));
  EXPECT_EQ(latte->palette[12], RgbColor::hex(0x456eff));
  // Parsing yields one theme for each catalogue entry, so none is dropped on the way.
  EXPECT_EQ(themes::parse_all(catalog).size(), 464u);
}

TEST(ThemeCatalogue, UserThemesReplaceBuiltinsIgnoringCase) {
  // Each pair is a user theme's name and its text. The four cover a clash with a built-in, a name
  // that only resembles one, and two user names that clash with each other.
  auto catalog = theme_file::catalog({{"dracula", "background = #010101"},
                                      {"Dracula.txt", ""},
                                      {"MY THEME", "background = #020202"},
                                      {"my theme", "background = #030303"}});
  auto names = names_of(catalog);
  // The user's dracula takes the place of Dracula, and the two spellings of my theme count once,
  // so the sum is 464 - 1 + 3 = 466.
  EXPECT_EQ(catalog.size(), 464u + 2u);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Dracula"), 0);
  auto at = std::find(names.begin(), names.end(), "dracula");
  // The test must stop if the name is missing, since the next lines step forward from this
  // iterator.
  ASSERT_NE(at, names.end());
  // Sorting ignores case and puts a name before longer ones that begin with it. After the shared
  // letters, + (0x2B) comes before . (0x2E), so Dracula+ precedes Dracula.txt.
  EXPECT_EQ(*(at + 1), "Dracula+");
  EXPECT_EQ(*(at + 2), "Dracula.txt");
  // The query differs in case from the user's entry, yet it finds that entry: the background is
  // its 0x010101 and not the built-in 0x282a36.
  EXPECT_EQ(themes::find(catalog, "DRACULA")->background, RgbColor::hex(0x010101));
  // Of two user names that differ only in case, the later one stays.
  EXPECT_EQ(std::count(names.begin(), names.end(), "MY THEME"), 0);
  EXPECT_EQ(themes::find(catalog, "My Theme")->name, "my theme");
  // An empty user file is the built-in default's colours under its own name.
  auto empty = themes::find(catalog, "Dracula.txt");
  EXPECT_EQ(empty->background, RgbColor::hex(0x0b0716));
  // This is the default's foreground. A theme that sets no cursor colour follows its foreground,
  // so the default's own cursor 0x60a5fa does not appear.
  EXPECT_EQ(empty->cursor_color, RgbColor::hex(0xcdc7e0));
}

TEST(ThemeCatalogue, ResolveFallsBack) {
  auto catalog = theme_file::catalog({});
  // The arguments are the light name, the dark name and whether the dark one is wanted. Swapping
  // the flag on the same two names gives the other theme.
  EXPECT_EQ(themes::resolve(catalog, "Nord Light", "Nord", true).name, "Nord");
  EXPECT_EQ(themes::resolve(catalog, "Nord Light", "Nord", false).name, "Nord Light");
  // An unknown name falls back according to the flag, to Korvik for dark and Catppuccin Latte for
  // light; the name given for the other mode is not tried.
  EXPECT_EQ(themes::resolve(catalog, "x", "No Such Theme", true).name, "Korvik");
  EXPECT_EQ(themes::resolve(catalog, "No Such Theme", "x", false).name, "Catppuccin Latte");
  // An empty catalogue does not hold Catppuccin Latte either, so even a light request ends at the
  // built-in default, which needs no catalogue entry.
  EXPECT_EQ(themes::resolve({}, "a", "b", false), themes::builtin_default());
}

TEST(ThemeCatalogue, GalleryHelpers) {
  // The gallery passes lower-cased names; the query is trimmed and lower-cased here.
  std::vector<std::string_view> names = {"nord", "nord light", "dracula", "nordfox", "ölige"};
  // The result holds indices into names, in ascending order, so the caller can map each hit back
  // to its catalogue entry.
  EXPECT_EQ(themes::search(names, "  NORD "), (std::vector<std::size_t>{0, 1, 3}));
  // An empty query matches every name, which leaves the gallery unfiltered.
  EXPECT_EQ(themes::search(names, ""), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(themes::search(names, "ÖL"), (std::vector<std::size_t>{4}));
  // The names are compared as passed in, so one with a capital letter cannot match the lower-cased
  // query.
  EXPECT_EQ(themes::search({"Nord"}, "nord").size(), 0u);
  // Case is ignored beyond ASCII too: Ö and ö count as the same letter.
  EXPECT_TRUE(themes::name_eq_ignore_case("ÖLIGE", "ölige"));

  struct Grid {
    float width;
    std::size_t columns;
    float card;
  };
  // The figures fit cards at least 128 wide with gaps of 10. A width of 1000 holds 7 cards,
  // because 7 * 128 + 6 * 10 = 956 while 8 would need 1094, and each card gets (1000 - 60) / 7 =
  // 134.2857. Zero, negative, NaN and infinite widths all give a single card of 128.
  for (auto [width, columns, card] :
       {Grid{0, 1, 128}, Grid{286, 2, 138}, Grid{10000, 72, 129.0278f}, Grid{-5, 1, 128},
        Grid{NAN, 1, 128}, Grid{INFINITY, 1, 128}, Grid{300, 2, 145}, Grid{1000, 7, 134.2857f}}) {
    auto [n, w] = themes::gallery_columns(width);
    EXPECT_EQ(n, columns) << width;
    // The expected fractions are rounded to four decimals, so an exact comparison would fail.
    EXPECT_NEAR(w, card, 0.01f) << width;
  }

  // Each row is a start and a height, so these are 100 high with gaps of 10: 0 to 100, 110 to 210,
  // 220 to 320 and 330 to 430.
  std::vector<themes::RowExtent> rows = {{0, 100}, {110, 100}, {220, 100}, {330, 100}};
  // The two numbers after rows are the top and bottom of the window, not a top and a height. The
  // result is a half-open range of row indices, so {0, 1} means row 0 alone.
  EXPECT_EQ(themes::visible_range(rows, 0, 50, 0, 0), (std::pair<std::size_t, std::size_t>{0, 1}));
  EXPECT_EQ(themes::visible_range(rows, 150, 250, 0, 0),
            (std::pair<std::size_t, std::size_t>{1, 3}));
  // The last argument widens the window on both sides, here to 86 and 314. Row 0 ends at 100 and
  // comes in; row 3 starts at 330 and stays out.
  EXPECT_EQ(themes::visible_range(rows, 150, 250, 0, 64),
            (std::pair<std::size_t, std::size_t>{0, 3}));
  // The fourth argument is where the list itself starts. Subtracting 100 puts the window at 400 to
  // 500 among the rows, which touches only row 3.
  EXPECT_EQ(themes::visible_range(rows, 500, 600, 100, 0),
            (std::pair<std::size_t, std::size_t>{3, 4}));
  // A window beyond the last row gives the empty range {0, 0}, not one placed at the end of the
  // list.
  EXPECT_EQ(themes::visible_range(rows, 1000, 1100, 0, 0),
            (std::pair<std::size_t, std::size_t>{0, 0}));
}

TEST(ThemeCatalogue, UserThemeLoaderLimits) {
  testing::ScopedDataFolder data;
  const fs::path folder = data.data() / "themes";
  EXPECT_TRUE(user_themes::load().empty());  // no folder yet
  // This creates the themes folder and, inside it, a subfolder that the loader has to skip.
  fs::create_directories(folder / "a folder");
  // The names run from t000 to t500, padded to three digits so that their text order is also their
  // numeric order.
  for (int i = 0; i < 501; ++i)
    testing::write_file(folder / fmt::format("t{:03}", i), "background = #000000");
  testing::write_file(folder / ".hidden", "");
  // One byte over the limit of 65536, so this file is left out.
  testing::write_file(folder / "big", std::string(65537, ' '));
  testing::write_file(folder / "Atlas", std::string(65536, ' '));  // exactly the limit is kept
  testing::write_file(folder / "Bad", "\xff\xfe");
  // The link points to a valid theme, so it can only be skipped for being a link and not for its
  // content.
  fs::create_symlink(folder / "t000", folder / "link");

  auto loaded = user_themes::load();
  // Sorted: Atlas, Bad, t000 ... t497: 500 kept, of which Bad is not valid UTF-8.
  ASSERT_EQ(loaded.size(), 499u);
  EXPECT_EQ(loaded.front().name, "Atlas");
  EXPECT_EQ(loaded[1].name, "t000");
  // Atlas, Bad and t000 to t497 make 2 + 498 = 500. The hidden file, the big one, the folder and
  // the link take no place; all of them sort before t000, so counting one would move this last
  // name down.
  EXPECT_EQ(loaded.back().name, "t497");
  // The loader hands over the text as it stands in the file; turning it into colours is left to
  // the catalogue functions.
  EXPECT_EQ(loaded[1].text, "background = #000000");
}

TEST(ThemeCatalogue, UserThemeLoaderWithoutDataFolder) {
  // Passing false leaves the data folder unset, and the loader answers with an empty list instead
  // of an error.
  testing::ScopedDataFolder none(false);
  EXPECT_TRUE(user_themes::load().empty());
}

}  // namespace
}  // namespace korvik
