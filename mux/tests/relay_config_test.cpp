// The relay transport's settings, credential sources and WebSocket URLs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "mux/relay/relay_config.h"
#include "mux/relay_url.h"
#include "platform/async/async.h"

namespace korvik::mux {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const RelayCredentialSource> fixed(std::string text) {
  return RelayCredentialSource::fixed(SecretText(std::move(text)));
}

TEST(RelayConfig, SlotsLimitsAndCredentials) {
  const std::string bad_slot = "invalid transport configuration: relay slot is invalid";
  // The flag says whether the slot is accepted. A length of 256 passes and 257 does not.
  // Whitespace is refused outside ASCII too (U+3000, U+00A0), while a letter such as U+00F6 is
  // allowed.
  const std::vector<std::pair<std::string, bool>> slots = {
      {std::string(256, 's'), true},
      {std::string(257, 's'), false},
      {"", false},
      {"a\u3000b", false},
      {"a b", false},
      {"a\u00a0b", false},
      {"sl\u00f6t", true},
  };
  for (const auto& [slot, ok] : slots) {
    auto c = RelayTransportConfig::make(slot, 15s, 65535, fixed("t"));
    EXPECT_EQ(bool(c), ok) << slot;
    if (!c) EXPECT_EQ(c.error().text(), bad_slot);
  }
  EXPECT_TRUE(RelayTransportConfig::make("s", 1ns, 1, fixed("t")));
  const std::string limits =
      "invalid transport configuration: relay frame limit and control timeout must be positive";
  EXPECT_EQ(RelayTransportConfig::make("s", 0ns, 1, fixed("t")).error().text(), limits);
  EXPECT_EQ(RelayTransportConfig::make("s", 1s, 0, fixed("t")).error().text(), limits);

  // An empty second value stands for a refusal. Whitespace at both ends is trimmed, Unicode spaces
  // included, but a space inside is refused. The limit of 4,096 applies before trimming: a space
  // and 4,096 letters are 4,097 bytes and fail.
  const std::vector<std::pair<std::string, std::string>> bytes = {
      {"  abc\n", "abc"},
      {"\u3000v2.x\u2028", "v2.x"},
      {std::string(4096, 'k'), std::string(4096, 'k')},
      {std::string(4097, 'k'), ""},
      {" " + std::string(4096, 'k'), ""},
      {"a b", ""},
      {"", ""},
      {"caf\u00e9", ""},
  };
  for (const auto& [in, out] : bytes) {
    auto c = mux_relay::credential_from_bytes(in);
    if (out.empty()) {
      ASSERT_FALSE(c) << in.size();
      EXPECT_EQ(c.error().text(),
                "invalid transport configuration: relay credential must be 1-4096 visible ASCII "
                "bytes");
    } else {
      ASSERT_TRUE(c) << in;
      EXPECT_EQ(c->view(), out);
    }
  }
  auto header = mux_relay::authorization_value(SecretText("v2.abc"));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->view(), "Bearer v2.abc");
  // The header value is checked on its own, because a secret need not have passed
  // credential_from_bytes: the fixed source in CredentialSources hands out its line feed as it is.
  // A line feed let through here would end the header early.
  auto unsafe = mux_relay::authorization_value(SecretText("v2\nabc"));
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().text(),
            "invalid transport configuration: relay credential is not header-safe");
}

struct Temp {
  std::filesystem::path dir;
  Temp() {
    std::string pattern = (std::filesystem::temp_directory_path() / "relay-cred-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
  }
  ~Temp() { std::filesystem::remove_all(dir); }
  std::filesystem::path write(const std::string& name, const std::string& text, mode_t mode) {
    auto p = dir / name;
    // The temporary stream closes at the end of this statement, so the text is written before the
    // mode changes. The mode is set by chmod because one given at creation would be cut by the
    // umask.
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }
};

// What a credential command left behind: a child of this process (running or a zombie),
// or any process whose command line holds `marker`.
// A file of /proc as it reads now; empty once the process is gone.
std::string proc_file(const std::filesystem::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[4096];
  // Files in /proc report a size of 0, so this reads until nothing more comes. Appending by length
  // keeps the NUL bytes that separate the arguments in `cmdline`.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(fd);
  return out;
}

std::vector<std::string> leftovers(std::string_view marker) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = proc_file(entry.path() / "stat");
    std::string cmdline = proc_file(entry.path() / "cmdline");
    std::ranges::replace(cmdline, '\0', ' ');
    // The name in `stat` stands in parentheses and may itself hold spaces or a parenthesis, so the
    // last one marks its end: "12 (a) b) S 7" gives state S and parent 7. A process that has gone
    // reads as empty and is skipped.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid);
    // The parent check finds zombies, whose command line is empty; the marker finds processes that
    // have passed to another parent.
    if (ppid == ::getpid() || cmdline.find(marker) != std::string::npos)
      out.push_back(pid + " " + state + " " + cmdline);
  }
  return out;
}

// Until nothing is left over (a killed process takes a moment to go), for at most 2 s.
std::vector<std::string> settled_leftovers(std::string_view marker) {
  auto left = leftovers(marker);
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    left = leftovers(marker);
  }
  return left;
}

TEST(RelayConfig, CredentialSources) {
  async::Runtime rt{"relay-cred", 2};
  Temp temp;
  // Value and error both become text, so one column of the table can hold either outcome.
  auto load = [&](std::shared_ptr<const RelayCredentialSource> s) {
    auto r = *rt.block_on([s]() { return s->load(); });
    return r ? std::string(r->view()) : r.error().text();
  };
  auto command = [](std::string script, Duration timeout = 2s) {
    return RelayCredentialSource::command({"sh", {"-c", std::move(script)}, timeout});
  };
  const std::string source = "transport provider failed: relay credential source ";
  struct Case {
    std::string name;
    std::shared_ptr<const RelayCredentialSource> source;
    std::string result;
  };
  auto link = temp.dir / "link";
  // The target alone would be accepted, being owner-only and valid, so the refusal comes from the
  // link.
  std::filesystem::create_symlink(temp.write("target", "v2.linked", 0600), link);
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so the
  // load must refuse it without waiting.
  const auto fifo = temp.dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto folder = temp.dir / "folder";
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0700);
  const auto foreign = temp.write("foreign", "v2.file", 0600);
  // Giving the file away needs root. For another user it stays the tester's own, and the table
  // expects its content instead of an error.
  const bool made_foreign = ::geteuid() == 0 && ::chown(foreign.c_str(), 65534, 65534) == 0;
  // A descriptor of this program that is not close-on-exec: the command must not get it.
  const int inherited = ::open("/dev/null", O_RDONLY);
  // Above 2 it cannot be mistaken for a standard stream. If the command did inherit it, ls would
  // list one number more than "0,1,2,3,".
  ASSERT_GE(inherited, 3);
  // What commands start is marked with this sleep, to find what outlives the command.
  const std::string marker = "97.31";
  // In the "too large" case with a child, the background sleep holds the output open, so the
  // answer must come from passing 4,096 bytes and not from the end of the output. In the UTF-8
  // case the sleep writes to /dev/null, and the output ends with the shell.
  const std::vector<Case> cases = {
      {"static with a line feed", fixed("a\nb"), "a\nb"},
      {"callback", RelayCredentialSource::callback([]() -> async::Task<std::optional<SecretText>> {
         // The spaces and line feed are trimmed here, whereas the static source above returns its
         // text unchanged.
         co_return SecretText("  abc\n");
       }),
       "abc"},
      {"callback with nothing",
       RelayCredentialSource::callback(
           []() -> async::Task<std::optional<SecretText>> { co_return std::nullopt; }),
       source + "callback failed"},
      {"callback with a space",
       RelayCredentialSource::callback(
           []() -> async::Task<std::optional<SecretText>> { co_return SecretText("a b"); }),
       source + "returned invalid data"},
      {"command ticket", command("printf 'v2.ticket\\n'"), "v2.ticket"},
      {"command exit 1", command("printf v2.ticket; exit 1"), source + "command was unsuccessful"},
      {"command 4096 bytes", command("head -c 4096 /dev/zero | tr '\\0' k"),
       std::string(4096, 'k')},
      {"command 4097 bytes", command("head -c 4097 /dev/zero | tr '\\0' k"),
       source + "was too large"},
      {"command 0xFF", command("printf 'v2\\377'"), source + "was not UTF-8"},
      {"command past its time-out", command("sleep 5", 100ms), source + "command timed out"},
      {"command past its time-out, with a child of its own", command("sleep 97.31; true", 100ms),
       source + "command timed out"},
      {"command too large, with a child of its own",
       command("sleep 97.31 & head -c 4097 /dev/zero | tr '\\0' k; wait"),
       source + "was too large"},
      {"command not UTF-8, with a child of its own",
       command("sleep 97.31 >/dev/null & printf 'v2\\377'"), source + "was not UTF-8"},
      // ls's own directory is the 3.
      {"command's descriptors", command("ls /proc/self/fd | tr '\\n' ,"), "0,1,2,3,"},
      {"command zero time-out", command("true", 0s), source + "command timeout is invalid"},
      {"command missing", RelayCredentialSource::command({"/nonexistent/credential-tool", {}, 1s}),
       source + "command could not be started"},
      {"owner-only file", RelayCredentialSource::file(temp.write("ok", "v2.file\n", 0600)),
       "v2.file"},
      {"group-readable file", RelayCredentialSource::file(temp.write("open", "v2.file", 0640)),
       source + "file could not be read"},
      {"link to a file", RelayCredentialSource::file(link), source + "file could not be read"},
      {"file of 4,097 bytes",
       RelayCredentialSource::file(temp.write("big", std::string(4097, 'k'), 0600)),
       source + "returned invalid data"},
      {"missing file", RelayCredentialSource::file(temp.dir / "none"),
       source + "file could not be read"},
      {"FIFO", RelayCredentialSource::file(fifo), source + "file could not be read"},
      {"folder", RelayCredentialSource::file(folder), source + "file could not be read"},
      {"file of another owner", RelayCredentialSource::file(foreign),
       made_foreign ? source + "file could not be read" : "v2.file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(load(c.source), c.result) << c.name;
    // Checked after each case, so that a leftover process is blamed on the case that started it.
    EXPECT_EQ(settled_leftovers(marker), std::vector<std::string>{}) << c.name;
  }
  ::close(inherited);
}

TEST(RelayUrl, EndpointUrls) {
  struct Case {
    std::string route;
    std::string slot;
    std::string result;  // the URL, or the error text
  };
  const std::string invalid = "invalid transport configuration: ";
  const std::vector<Case> cases = {
      {"relay+ws://localhost", "s", "ws://localhost/v1/relay"},
      {"relay+ws://127.0.0.1:9000/", "s", "ws://127.0.0.1:9000/v1/relay"},
      {"relay+ws://relay.example", "s", invalid + "relay URL would send the ticket unencrypted"},
      {"wss://relay.example/custom/path?q=1#f", "s", "wss://relay.example/custom/path"},
      {"https://relay.example:8443/", "s", "wss://relay.example:8443/v1/relay"},
      {"relay+do://do.example/any/path?x=1", "ab_C-9", "wss://do.example/v1/slots/ab_C-9/connect"},
      {"relay+do://do.example", std::string(129, 'a'),
       invalid + "Durable Object relay slots must be 1-128 base64url characters"},
      {"relay+do://do.example", "a=b",
       invalid + "Durable Object relay slots must be 1-128 base64url characters"},
      {"relay+do://do.example", "a.b",
       invalid + "Durable Object relay slots must be 1-128 base64url characters"},
      {"http://relay.example", "s", "no transport provider handles scheme http"},
      {"relay+http://relay.example", "s", "no transport provider handles scheme relay+http"},
  };
  for (const auto& c : cases) {
    auto route = net::Url::parse(c.route);
    ASSERT_TRUE(route) << c.route;
    auto url = mux_relay::endpoint_url(*route, c.slot);
    EXPECT_EQ(url ? url->text() : url.error().text(), c.result) << c.route;
  }
  EXPECT_TRUE(mux_relay::is_durable_object_url("relay+do://x/y"));
  EXPECT_FALSE(mux_relay::is_durable_object_url("relay+wss://x/y"));
  EXPECT_FALSE(mux_relay::is_durable_object_url("not a url"));

  const std::string refused =
      "transport provider failed: relay rejected the authenticated operation";
  // `unauthorized` and `ticket-expired` give the fixed text even with `true`, and `overloaded`
  // gives it with `false`. The message "busy" comes through only in the last of the four calls.
  EXPECT_EQ(mux_relay::map_relay_error("unauthorized", true, "busy").text(), refused);
  EXPECT_EQ(mux_relay::map_relay_error("ticket-expired", true, "busy").text(), refused);
  EXPECT_EQ(mux_relay::map_relay_error("overloaded", false, "busy").text(), refused);
  EXPECT_EQ(mux_relay::map_relay_error("overloaded", true, "busy").text(),
            "link transport failed: busy");
}

}  // namespace
}  // namespace korvik::mux
