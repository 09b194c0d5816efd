// The records of signing in, as the account server sends and takes them: password,
// e-mail code and Google sign-in, linking a Google identity, the account's sign-in
// identities and the Google token endpoint's answer. ("session.json" is SessionFile.)
//
// Tokens are credentials: the records holding one wipe it when they go.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records_io.h"
#include "core/state_files.h"

namespace korvik {

struct LoginResponse {
  std::string user_id;
  std::string device_id;
  WipedText token;
};

struct EmailCodeResponse {
  std::string challenge_id;
  std::uint64_t expires_in = 600;
  std::uint64_t resend_in = 60;
  std::string email;
};

struct NonceResponse {
  std::string nonce;
  std::uint64_t expires_in = 0;
};

struct GoogleTokenResponse {
  WipedText id_token;
};

struct GoogleAuthResponse {
  std::string user_id;
  std::string device_id;
  WipedText token;
  std::string email;
};

struct IdentityItem {
  std::string identity_id;
  std::string provider;
  std::string email;
  bool is_private_email = false;
  std::optional<std::string> linked_via_device_name;
  std::uint64_t created_at_unix = 0;

  // The form handed to callers of "account.identities.list": all six keys, none as null.
  codec::Json to_result() const;
};

struct IdentityList {
  std::vector<IdentityItem> identities;
};

RecordError read_fields(codec::Value& v, LoginResponse& out);
RecordError read_fields(codec::Value& v, EmailCodeResponse& out);
RecordError read_fields(codec::Value& v, NonceResponse& out);
RecordError read_fields(codec::Value& v, GoogleTokenResponse& out);
RecordError read_fields(codec::Value& v, GoogleAuthResponse& out);
RecordError read_fields(codec::Value& v, IdentityItem& out);
RecordError read_fields(codec::Value& v, IdentityList& out);

// Request bodies borrow their texts and are written at once; every key always written.
struct DeviceDescriptor {
  std::string_view kind = "desktop";
  std::string_view name;
  std::string_view platform;
  std::string_view public_key;  // 43 characters of base64url
};

struct LoginRequest {
  std::string_view email;
  std::string_view password;
  DeviceDescriptor device;
};

struct EmailCodeRequest {
  std::string_view email;
  std::string_view locale;
};

struct EmailVerifyRequest {
  std::string_view challenge_id;
  std::string_view code;
  DeviceDescriptor device;
};

struct GoogleSignInRequest {
  std::string_view id_token;
  std::string_view nonce;
  DeviceDescriptor device;
};

struct GoogleLinkRequest {
  std::string_view id_token;
  std::string_view nonce;
};

// Compact JSON; none when a text is not valid UTF-8. The caller wipes the text once sent.
std::optional<std::string> write_body(const LoginRequest& r);
std::optional<std::string> write_body(const EmailCodeRequest& r);
std::optional<std::string> write_body(const EmailVerifyRequest& r);
std::optional<std::string> write_body(const GoogleSignInRequest& r);
std::optional<std::string> write_body(const GoogleLinkRequest& r);

}  // namespace korvik
