// korvik-fake-browser: what a browser does with the address of a Google sign-in, for
// window tests that put it first on the program's PATH as "xdg-open". It waits until the
// file named by KORVIK_FAKE_BROWSER_GO exists (so the test can look at the waiting
// dialog first), asks the authorization endpoint for the page (the user has picked an
// account: the answer is the redirect), follows the redirect to the listener on this
// machine and reads its page. Each step is appended as a line to the file named by
// KORVIK_FAKE_BROWSER_LOG. The test CA comes in SSL_CERT_FILE, as the program has it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/net/http_client.h"
#include "testing/loopback_client.h"

namespace {

void note(const std::string& line) {
  if (const char* path = std::getenv("KORVIK_FAKE_BROWSER_LOG")) {
    std::ofstream(path, std::ios::app) << line << '\n';
  }
}

bool wait_for_go() {
  const char* go = std::getenv("KORVIK_FAKE_BROWSER_GO");
  if (!go) return true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(go)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    note("usage: xdg-open URL");
    return 2;
  }
  const std::string url = argv[1];
  note("opened " + url);
  if (!wait_for_go()) {
    note("never told to go on");
    return 1;
  }
  korvik::net::HttpClient browser;
  korvik::net::HttpRequest request;
  request.url = url;
  auto page = browser.send(request);
  if (!page || page->status != 302 || !page->header("Location")) {
    note("no redirect from the authorization page");
    return 1;
  }
  const std::string location(*page->header("Location"));
  if (!location.starts_with("http://127.0.0.1:")) {
    note("redirect away from this machine: " + location);
    return 1;
  }
  note("redirected to " + location);
  auto [port, target] = korvik::testing::loopback_target(location);
  korvik::testing::RawClient tab(port);
  if (!tab.connected() || !tab.send(korvik::testing::http_get(target))) {
    note("the listener took no connection");
    return 1;
  }
  const std::string answer = tab.read_all(std::chrono::seconds(30));
  note("page " + answer.substr(0, answer.find("\r\n")) +
       (answer.find("You can close this tab") != std::string::npos ? " closable" : ""));
  return 0;
}
