// An error with its chain of causes, as the self-tests and the window start report
// them: the text, then each cause after ": ".
#pragma once

#include <string>
#include <vector>

namespace korvik::app {

struct ChainError {
    std::string text;
    std::vector<std::string> causes;

    std::string full_text() const {
        std::string out = text;
        for (const auto& cause : causes) out += ": " + cause;
        return out;
    }
};

}  // namespace korvik::app
