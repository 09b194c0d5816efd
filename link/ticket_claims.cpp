/*
 * Splits a ticket into three parts at its dots, wants v2 in the first, and reads the claims from
 * the base64url JSON in the second. The first thing that does not fit ends it with an empty
 * result. Neither the third part nor the meaning of the times is judged here.
 */
#include "link/ticket_claims.h"

#include "platform/codec/base64.h"
#include "platform/codec/strict_json.h"

namespace korvik::link {

std::optional<TicketClaims> TicketClaims::decode(std::string_view ticket) {
  const auto first = ticket.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = ticket.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (ticket.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  if (ticket.substr(0, first) != "v2") return std::nullopt;

  // In "v2.AAA.s" the dots are at 2 and 6, so the claims start at 3 and are 3 long.
  auto bytes = codec::base64url_decode(ticket.substr(first + 1, second - first - 1));
  if (!bytes) return std::nullopt;
  // This view points into bytes, which has to stay alive while it is used.
  std::string_view json(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto value = codec::parse_strict(json, {.max_depth = 127});
  if (!value) return std::nullopt;

  TicketClaims c;
  codec::RecordField fields[] = {
      {"slot", codec::Presence::Required, codec::into(c.slot)},
      {"permission", codec::Presence::Required, codec::into(c.permission)},
      {"issued_at_unix", codec::Presence::Required, codec::into(c.issued_at_unix)},
      {"expires_at_unix", codec::Presence::Required, codec::into(c.expires_at_unix)},
  };
  // A true result means failure. The fields are written straight into c, which may be half filled
  // by then and is dropped.
  if (codec::read_record(*value, "TicketClaims", fields)) return std::nullopt;
  return c;
}

}  // namespace korvik::link
