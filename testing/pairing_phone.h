// The phone's side of a pairing by QR code: it reads the pairing link it scanned and
// computes its proof, HMAC-SHA256 keyed with the link's one-time code over the proof
// label, the machine id, the slot, the host key and the phone's own key (zero bytes
// between the texts). Written apart from the desktop's offer code (its own link reader,
// base64url and HMAC from OpenSSL), so a fault in one is not mirrored in the other.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvik::testing {

struct ScannedLink {
  std::string machine_id, slot, device_name;
  std::vector<std::uint8_t> host_key, code;
};

namespace pairing_phone_detail {

inline std::string percent_decoded(std::string_view s) {
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

inline std::optional<std::vector<std::uint8_t>> base64url(std::string_view s) {
  std::string std_text(s);
  for (char& c : std_text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (std_text.size() % 4) std_text.push_back('=');
  std::vector<std::uint8_t> out(std_text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(std_text.data()),
                                static_cast<int>(std_text.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = 0;
  for (auto it = std_text.rbegin(); it != std_text.rend() && *it == '='; ++it) ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace pairing_phone_detail

// None unless it is a "korvik-link://pair?" link with all five parameters.
inline std::optional<ScannedLink> read_pairing_link(std::string_view link) {
  constexpr std::string_view prefix = "korvik-link://pair?";
  if (link.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::map<std::string, std::string> params;
  std::string_view rest = link.substr(prefix.size());
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos)
      params[std::string(pair.substr(0, eq))] = std::string(pair.substr(eq + 1));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  for (const char* k : {"v", "m", "s", "k", "c", "n"})
    if (!params.contains(k)) return std::nullopt;
  auto key = pairing_phone_detail::base64url(params["k"]);
  auto code = pairing_phone_detail::base64url(params["c"]);
  if (params["v"] != "1" || !key || key->size() != 32 || !code || code->size() != 16)
    return std::nullopt;
  return ScannedLink{pairing_phone_detail::percent_decoded(params["m"]),
                     pairing_phone_detail::percent_decoded(params["s"]),
                     pairing_phone_detail::percent_decoded(params["n"]), *key, *code};
}

inline std::array<std::uint8_t, 32> pairing_proof(const ScannedLink& link,
                                                  const std::array<std::uint8_t, 32>& phone_key) {
  std::string data = "korvik-pair-proof1";
  data.push_back('\0');
  data += link.machine_id;
  data.push_back('\0');
  data += link.slot;
  data.push_back('\0');
  data.append(link.host_key.begin(), link.host_key.end());
  data.append(phone_key.begin(), phone_key.end());
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), link.code.data(), static_cast<int>(link.code.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return out;
}

}  // namespace korvik::testing
