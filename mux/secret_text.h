// A text that holds a credential (an invitation secret, a relay ticket). Its bytes are
// overwritten when it goes away or is moved from, so a record that carries one leaves
// nothing behind; it is reached through view() only and never printed.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/crypto/secure_bytes.h"

namespace korvik::mux {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(const SecretText&) = default;
  SecretText& operator=(const SecretText& other) {
    if (this != &other) {
      wipe();
      text_ = other.text_;
    }
    return *this;
  }
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe();
      text_ = std::move(other.text_);
      other.wipe();
    }
    return *this;
  }
  ~SecretText() { wipe(); }

  std::string_view view() const { return text_; }
  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }

  friend bool operator==(const SecretText& a, const SecretText& b) { return a.text_ == b.text_; }

 private:
  void wipe() {
    crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(text_.data()), text_.size()));
    text_.clear();
  }
  std::string text_;
};

}  // namespace korvik::mux
