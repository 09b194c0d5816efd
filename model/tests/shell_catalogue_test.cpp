/*
 * Checks how a shell choice becomes a program with its arguments, on a machine described in memory
 * instead of the real disk. Machine supplies the file test and env_with the PATH and login shell,
 * so results do not depend on what is installed where the tests run. The tests go from the JSON
 * form and the fixed arguments of each kind, through splitting a line and finding its program, to
 * detection. The list that detect_shells returns is then the input of both resolve and
 * picker_options.
 */
#include "model/shell/shell_catalogue.h"

#include <gtest/gtest.h>

#include <set>

namespace korvik::shell {
namespace {

// A described machine: the files that exist.
struct Machine {
  std::set<std::string> files;
  FileTest test() const {
    // The returned function holds a pointer to this Machine, so the Machine must outlive it. Paths
    // are compared letter for letter, with no clean-up of doubled slashes or quotes.
    return [this](const std::string& p) { return files.contains(p); };
  }
};

ShellEnvironment env_with(std::string path, std::string login = "/bin/bash") {
  ShellEnvironment env;
  env.path = std::move(path);
  env.login_shell = std::move(login);
  // Only a string here: no Machine lists a file under it, yet detection still builds bash's
  // --rcfile argument from it.
  env.integration_dir = "/data/shell-integration";
  return env;
}

TEST(ShellCatalogue, KindAndChoiceJson) {
  for (auto kind : kAllKinds) EXPECT_EQ(kind_from_json(to_json(kind)), kind);
  // Names are matched with their case: "pwsh" reads, "PWSH" does not.
  EXPECT_FALSE(kind_from_json("PWSH"));
  // The error text lists names that would have been accepted, so a rejected "bash" mentions
  // `windows_powershell`.
  EXPECT_NE(kind_from_json("bash").error().text().find("`windows_powershell`"), std::string::npos);
  EXPECT_EQ(kind_from_json("bash").error().kind, codec::ReadErrorKind::UnknownVariant);

  const ShellChoice choices[] = {ShellChoice::automatic(), ShellChoice::known(ShellKind::GitBash),
                                 ShellChoice::custom("bash -l")};
  for (const auto& c : choices) {
    auto json = to_json(c);
    // This pins the member order. With sorted keys a custom choice would begin with
    // "command_line", not "kind".
    EXPECT_EQ(json.begin().key(), "kind");
    EXPECT_EQ(choice_from_json(json), c);
  }
  struct Case {
    const char* json;
    std::optional<codec::ReadErrorKind> error;  // none: it reads
  };
  using K = codec::ReadErrorKind;
  // Member order and unknown members do not matter, as the first row shows. A missing "kind" is an
  // error even when "shell" is valid, and a wrong case in either value is an unknown variant, not
  // a missing field.
  const Case cases[] = {
      {R"({"shell":"cmd","kind":"known","extra":1})", std::nullopt},
      {R"({"kind":"known"})", K::MissingField},
      {R"({"kind":"Known","shell":"cmd"})", K::UnknownVariant},
      {R"({"kind":"known","shell":"PWSH"})", K::UnknownVariant},
      {R"({"kind":"custom","command_line":5})", K::InvalidType},
      {R"("auto")", K::InvalidType},
      {R"({"shell":"cmd"})", K::MissingField},
  };
  for (const auto& c : cases) {
    // The parse result is dereferenced unchecked, so each row must be valid JSON; the errors
    // compared come from choice_from_json alone.
    auto choice = choice_from_json(*codec::parse_json(c.json));
    EXPECT_EQ(choice.has_value(), !c.error) << c.json;
    if (!choice && c.error) EXPECT_EQ(choice.error().kind, *c.error) << c.json;
  }
  // Reads the first row again for its value, so that row has to stay first.
  EXPECT_EQ(*choice_from_json(*codec::parse_json(cases[0].json)),
            ShellChoice::known(ShellKind::Cmd));
}

TEST(ShellCatalogue, LaunchArgumentsPerKind) {
  using V = std::vector<std::string>;
  struct Case {
    ShellKind kind;
    const char* json;
    const char* display;
    V args_before_hook;
    bool integration;
  };
  const Case cases[] = {
      {ShellKind::Pwsh, "pwsh", "PowerShell 7", {"-NoLogo", "-NoExit", "-Command"}, true},
      {ShellKind::WindowsPowershell,
       "windows_powershell",
       "Windows PowerShell",
       {"-NoLogo", "-NoExit", "-Command"},
       true},
      {ShellKind::Cmd, "cmd", "Command Prompt", {}, false},
      {ShellKind::GitBash, "git_bash", "Git Bash", {"--login", "-i"}, false},
      {ShellKind::Wsl, "wsl", "WSL", {}, false},
  };
  for (const auto& c : cases) {
    auto entry = ShellEntry::make(c.kind, "/x/prog");
    EXPECT_EQ(json_name(c.kind), c.json);
    EXPECT_EQ(display_name(entry), c.display);
    EXPECT_EQ(entry.shell_integration, c.integration) << c.json;
    V expected = c.args_before_hook;
    // PowerShell takes everything after -Command as the script, so the hook must be the last
    // argument.
    if (c.integration) expected.push_back(std::string(powershell_prompt_hook()));
    EXPECT_EQ(entry.args, expected) << c.json;
  }
  // The hook reports the location as an OSC 7 URL ended by ST and keeps the user's prompt.
  auto hook = powershell_prompt_hook();
  EXPECT_EQ(hook.find('\n'), std::string_view::npos);
  EXPECT_NE(hook.find("']7;file://'"), std::string_view::npos);
  EXPECT_NE(hook.find("$__korvikPrompt = $function:prompt"), std::string_view::npos);
  EXPECT_TRUE(hook.ends_with("\"PS $($l.Path)> \" } }"));
}

TEST(ShellCatalogue, SplitsCommandLinesByTheCRunTimeRules) {
  using K = CommandLineError::Kind;
  struct Case {
    std::string line;
    std::vector<std::string> words;
    std::optional<K> error;
  };
  // Q is a double quote, B a backslash, as in the rules' own table.
  auto q = [](std::string s) {
    // Every capital Q and B is replaced, so the rows must spell their ordinary text with other
    // letters.
    for (auto& c : s) c = c == 'Q' ? '"' : c == 'B' ? '\\' : c;
    return s;
  };
  // A backslash before a quote makes the quote literal, and a doubled quote inside quotes gives
  // one. In gBBQh iQ the two backslashes become one and the quote still opens, so the space stays
  // in the word; backslashes with no quote after them stay as they are. The program word has its
  // own rules: CBBQprogQ keeps both backslashes and its quotes.
  const Case cases[] = {
      {q("Qa bQ cBQd"), {"a b", q("cQd")}, {}},
      {q("x QeQQfQ"), {"x", q("eQf")}, {}},
      {q("x gBBQh iQ"), {"x", q("gBh i")}, {}},
      {q("x aBBb"), {"x", q("aBBb")}, {}},
      {q("x QQ"), {"x", ""}, {}},
      {"  \t ", {}, K::Empty},
      {q("QQ rest"), {}, K::Empty},
      {q("Qprog rest"), {}, K::UnclosedQuote},
      {q("prog Qopen"), {}, K::UnclosedQuote},
      {q("CBBQprogQ x"), {q("CBBQprogQ"), "x"}, {}},
  };
  for (const auto& c : cases) {
    auto words = split_command_line(c.line);
    if (c.error) {
      ASSERT_FALSE(words) << c.line;
      EXPECT_EQ(words.error().kind, *c.error) << c.line;
    } else {
      ASSERT_TRUE(words) << c.line;
      EXPECT_EQ(*words, c.words) << c.line;
    }
  }
}

TEST(ShellCatalogue, FindsProgramsOnPathOnly) {
  Machine m{{"/usr/bin/pwsh", "/opt/my tools/run", "/home/bob/bin/x"}};
  // The blank, the quotes and the trailing slash must all go from the first entry, or the lookup
  // would not match "/usr/bin/pwsh" exactly. The relative "bin" and the empty entry do not stop
  // the search, which goes on to /home/bob/bin.
  auto env = env_with(" \"/usr/bin/\" :bin::/home/bob/bin");
  EXPECT_EQ(find_program("pwsh", env, m.test()), "/usr/bin/pwsh");
  EXPECT_EQ(find_program("x", env, m.test()), "/home/bob/bin/x");
  EXPECT_EQ(find_program("bin/x", env, m.test()), std::nullopt)
      << "relative paths are never searched";
  // An absolute path is tested directly; its folder is not on this PATH.
  EXPECT_EQ(find_program("/opt/my tools/run", env, m.test()), "/opt/my tools/run");
  EXPECT_EQ(find_program("", env, m.test()), std::nullopt);

  // A custom line naming an absolute path with a space starts it whole; a missing one
  // is split at the space.
  auto whole = parse_custom_command_line("  /opt/my tools/run ", env, m.test());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->program, "/opt/my tools/run");
  EXPECT_TRUE(whole->args.empty());
  auto missing = parse_custom_command_line("/opt/other tools/run", env, m.test());
  ASSERT_FALSE(missing);
  // The error names the first word after the split, not the whole line.
  EXPECT_EQ(missing.error(),
            (CommandLineError{CommandLineError::Kind::ProgramNotFound, "/opt/other"}));
  auto with_args = parse_custom_command_line("pwsh -NoProfile -c \"echo hi\"", env, m.test());
  ASSERT_TRUE(with_args);
  EXPECT_EQ(with_args->args, (std::vector<std::string>{"-NoProfile", "-c", "echo hi"}));
  // A custom line gets no kind even when it finds pwsh, so its display name is the program's name
  // and not "PowerShell 7".
  EXPECT_FALSE(with_args->kind);
  EXPECT_EQ(display_name(*with_args), "pwsh");
}

TEST(ShellCatalogue, DetectionResolutionAndFallback) {
  Machine both{{"/usr/bin/pwsh", "/bin/bash", "/bin/sh"}};
  Machine login_only{{"/bin/bash", "/bin/sh"}};
  auto env = env_with("/usr/bin");

  auto detected = detect_shells(env, both.test());
  // PowerShell from PATH comes first, then the login shell. /bin/sh exists as well but is not
  // listed while the login shell is found.
  ASSERT_EQ(detected.size(), 2u);
  EXPECT_EQ(detected[0].kind, ShellKind::Pwsh);
  EXPECT_TRUE(detected[0].shell_integration);
  EXPECT_EQ(detected[0].args[2], "-Command");
  EXPECT_FALSE(detected[1].kind);
  EXPECT_EQ(detected[1].args,
            (std::vector<std::string>{"--rcfile", "/data/shell-integration/bashrc", "-i"}));
  EXPECT_EQ(display_name(detected[1]), "bash");

  // The automatic choice takes the first detected shell and keeps the next as its fallback.
  auto autopick = resolve(ShellChoice::automatic(), std::nullopt, detected, env, both.test());
  ASSERT_TRUE(autopick);
  EXPECT_EQ(autopick->entry.kind, ShellKind::Pwsh);
  ASSERT_TRUE(autopick->fallback);
  EXPECT_EQ(autopick->fallback->program, "/bin/bash");

  // Without PowerShell the login shell is the automatic pick, with nothing to fall back to.
  auto only = detect_shells(env, login_only.test());
  // WSL is not among the detected shells, so the choice gives way to the automatic pick instead of
  // failing.
  auto pick =
      resolve(ShellChoice::known(ShellKind::Wsl), std::nullopt, only, env, login_only.test());
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->entry.program, "/bin/bash");
  EXPECT_FALSE(pick->fallback);

  // A missing $SHELL falls back to /bin/sh, started without our bash rc.
  auto sh_env = env_with("/usr/bin", "/usr/bin/zsh");
  auto sh_only = detect_shells(sh_env, login_only.test());
  ASSERT_EQ(sh_only.size(), 1u);
  EXPECT_EQ(sh_only[0].program, "/bin/sh");
  EXPECT_EQ(sh_only[0].args, std::vector<std::string>{"-i"});
  // resolve does not search by itself: with an empty list it reports NoShell, although this
  // machine has pwsh on the PATH.
  EXPECT_EQ(resolve(ShellChoice::automatic(), std::nullopt, {}, env, both.test()).error().kind,
            ResolveError::Kind::NoShell);

  // The override wins over every choice; blank overrides are ignored.
  auto over =
      resolve(ShellChoice::known(ShellKind::Pwsh), "  /bin/sh -l ", detected, env, both.test());
  ASSERT_TRUE(over);
  EXPECT_EQ(over->entry.program, "/bin/sh");
  // With the override in front, PowerShell moves from pick to fallback.
  EXPECT_EQ(over->fallback->kind, ShellKind::Pwsh);
  EXPECT_EQ(resolve(ShellChoice::automatic(), "   ", detected, env, both.test())->entry.kind,
            ShellKind::Pwsh);
  // An override that cannot start is an error here, not a quiet switch to another shell. Its kind,
  // Override or Choice, tells the caller which line was wrong.
  auto bad = resolve(ShellChoice::automatic(), "nope", detected, env, both.test());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ResolveError::Kind::Override);
  EXPECT_EQ(bad.error().line.program, "nope");
  EXPECT_EQ(
      resolve(ShellChoice::custom("\"x"), std::nullopt, detected, env, both.test()).error(),
      (ResolveError{ResolveError::Kind::Choice, {CommandLineError::Kind::UnclosedQuote, {}}}));

  auto options = picker_options(detected);
  // Two shells were detected but there are three options: automatic, PowerShell and custom. The
  // login shell has no kind and gets no option of its own.
  ASSERT_EQ(options.size(), 3u);
  EXPECT_EQ(options[0].automatic_name, "PowerShell 7");
  EXPECT_EQ(options[1].shell, ShellKind::Pwsh);
  EXPECT_EQ(options[2].kind, ShellOption::Kind::Custom);
}

}  // namespace
}  // namespace korvik::shell
