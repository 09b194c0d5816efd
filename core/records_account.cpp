/*
 * Reads the account server's sign-in answers into structs and writes the matching request bodies.
 * Each read_fields overload gives the shared record reader a table of names, presence and targets.
 * IdentityItem instead has one table of member pointers, which serves both its reading and
 * to_result. The write_body overloads add members in order to a JsonBodyWriter, and its finish
 * yields the text or none.
 */
#include "core/records_account.h"

namespace korvik {

using codec::into;
using codec::Value;

namespace {
using records::record;
constexpr auto R = codec::Presence::Required;
constexpr auto D = codec::Presence::Defaulted;

void device(JsonBodyWriter& w, const DeviceDescriptor& d) {
  w.begin_object("device");
  w.string("kind", d.kind);
  w.string("name", d.name);
  w.string("platform", d.platform);
  w.string("public_key", d.public_key);
  // Closes the object at once, so that a member the caller adds later lands beside "device" and
  // not inside it.
  w.end_object();
}
}  // namespace

RecordError read_fields(Value& v, LoginResponse& o) {
  // The count is spelt out because the array's size cannot be deduced from a braced list. It
  // changes with the table: more entries than the count do not compile.
  return record<3>(v, "LoginResponse",
                   {{{"user_id", R, into(o.user_id)},
                     {"device_id", R, into(o.device_id)},
                     {"token", R, into(o.token)}}});
}

RecordError read_fields(Value& v, EmailCodeResponse& o) {
  return record<4>(v, "EmailCodeResponse",
                   {{{"challenge_id", R, into(o.challenge_id)},
                     {"expires_in", D, into(o.expires_in)},
                     {"resend_in", D, into(o.resend_in)},
                     {"email", D, into(o.email)}}});
}

RecordError read_fields(Value& v, NonceResponse& o) {
  return record<2>(v, "NonceResponse",
                   {{{"nonce", R, into(o.nonce)}, {"expires_in", D, into(o.expires_in)}}});
}

RecordError read_fields(Value& v, GoogleTokenResponse& o) {
  return record<1>(v, "GoogleTokenResponse", {{{"id_token", D, into(o.id_token)}}});
}

RecordError read_fields(Value& v, GoogleAuthResponse& o) {
  return record<4>(v, "GoogleAuthResponse",
                   {{{"user_id", R, into(o.user_id)},
                     {"device_id", R, into(o.device_id)},
                     {"token", R, into(o.token)},
                     {"email", D, into(o.email)}}});
}

namespace {
using records::field;
// Holds member pointers, not addresses, so this one constant table fits every IdentityItem. A
// field added here is both read and handed out.
constexpr std::tuple kIdentityItem{
    field("identity_id", R, &IdentityItem::identity_id),
    field("provider", D, &IdentityItem::provider),
    field("email", D, &IdentityItem::email),
    field("is_private_email", D, &IdentityItem::is_private_email),
    field("linked_via_device_name", D, &IdentityItem::linked_via_device_name),
    field("created_at_unix", D, &IdentityItem::created_at_unix)};
}  // namespace

RecordError read_fields(Value& v, IdentityItem& o) {
  return records::read_by(v, "IdentityItem", o, kIdentityItem);
}

RecordError read_fields(Value& v, IdentityList& o) {
  // The elements come back through the IdentityItem overload above, by way of records::element.
  return record<1>(v, "IdentityList", {{{"identities", R, records::into_records(o.identities)}}});
}

// An identity without linked_via_device_name still gets that key, with JSON null as its value.
codec::Json IdentityItem::to_result() const { return records::json_by(*this, kIdentityItem); }

std::optional<std::string> write_body(const LoginRequest& r) {
  // 128 is starting room, not a limit; a longer body makes the buffer grow.
  JsonBodyWriter w(128);
  w.string("email", r.email);
  w.string("password", r.password);
  device(w, r.device);
  return w.finish();
}

std::optional<std::string> write_body(const EmailCodeRequest& r) {
  JsonBodyWriter w;
  // No write is checked by itself. A text that is not valid UTF-8 marks the writer, and finish
  // then returns none for the whole body.
  w.string("email", r.email);
  w.string("locale", r.locale);
  return w.finish();
}

std::optional<std::string> write_body(const EmailVerifyRequest& r) {
  JsonBodyWriter w;
  w.string("challenge_id", r.challenge_id);
  w.string("code", r.code);
  device(w, r.device);
  return w.finish();
}

std::optional<std::string> write_body(const GoogleSignInRequest& r) {
  JsonBodyWriter w;
  w.string("id_token", r.id_token);
  w.string("nonce", r.nonce);
  device(w, r.device);
  return w.finish();
}

// Linking carries no device object, unlike signing in with the same two texts.
std::optional<std::string> write_body(const GoogleLinkRequest& r) {
  JsonBodyWriter w;
  w.string("id_token", r.id_token);
  w.string("nonce", r.nonce);
  return w.finish();
}

}  // namespace korvik
