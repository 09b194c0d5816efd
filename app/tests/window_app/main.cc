// korvik-window-app: the real program for window tests, with a core that the test
// configures. `--core-config FILE` names a JSON object that goes to the core's
// "config.set" before the start (the test's server as the service base, its fake
// Google endpoints and client); every other argument reaches the program as it would
// korvik-desktop. The shipped program keeps its built-in base.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/src/program_main.h"
#include "core/core_service.h"
#include "platform/codec/json.h"
#include "platform/os/console.h"

int main(int argc, char** argv) {
  korvik::os::ignore_broken_pipe();
  std::vector<char*> rest;
  std::string config_path;
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]) == "--core-config" && i + 1 < argc) {
      config_path = argv[++i];
      continue;
    }
    rest.push_back(argv[i]);
  }
  auto core = std::make_shared<korvik::CoreService>();
  if (!config_path.empty()) {
    std::ifstream in(config_path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto params = korvik::codec::Json::parse(text, nullptr, false);
    if (!in || params.is_discarded() || !params.is_object()) {
      std::fprintf(stderr, "korvik-window-app: %s is no JSON object\n", config_path.c_str());
      return 2;
    }
    auto set = core->dispatch("config.set", std::move(params));
    if (!set) {
      std::fprintf(stderr, "korvik-window-app: config.set: %s\n", set.error().message.c_str());
      return 2;
    }
  }
  rest.push_back(nullptr);
  return korvik::app::program_main(static_cast<int>(rest.size() - 1), rest.data(), core);
}
