// An error with its chain of causes: its own fixed text, then each cause after ": ".
// Callers that show only the message show `message`; reports show `text()`.
#pragma once

#include <string>
#include <vector>

namespace korvik {

struct ChainError {
  std::string message;
  std::vector<std::string> causes;

  std::string text() const {
    std::string out = message;
    for (const auto& cause : causes) out += ": " + cause;
    return out;
  }
};

}  // namespace korvik
