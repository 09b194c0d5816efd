#include "model/redact.h"

namespace korvik::redact {

std::string redact(std::string_view text) { return scan(text); }
std::string scan(std::string_view text) { return std::string(text); }
bool has_code_word(std::u32string_view, std::size_t, std::size_t) { return false; }

}  // namespace korvik::redact
