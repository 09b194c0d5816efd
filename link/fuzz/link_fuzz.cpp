// libFuzzer target for what a phone or the relay hands the link: each input is taken as
// a phone frame (the units of a "terminal.view.input" also through the input rules), as
// an undecodable frame's call_id source, as a relay ticket and as a relay control message
// (which must come back unchanged from its own encoding).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "link/codec.h"
#include "link/input_keys.h"
#include "link/relay/control.h"
#include "link/ticket_claims.h"

using namespace korvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto frame = link::PhoneFrame::decode(bytes);
  if (frame) {
    if (auto* in = std::get_if<link::phone::ViewInput>(&frame->value)) {
      if (auto units = link::link_input::decode_view_input(in->units)) {
        if (units->size() > link::kMaxInputUnits) std::abort();
        for (const auto& u : *units)
          if (auto* k = std::get_if<link::input::Key>(&u))
            if (!link::link_input::key_spec(k->key, k->ctrl, k->alt, k->shift)) std::abort();
      }
    }
  } else if (auto id = link::recover_call_id(bytes); id && (id->empty() || id->size() > 64)) {
    std::abort();
  }
  (void)link::TicketClaims::decode(bytes);
  if (auto control = link_relay::control_codec::decode(bytes);
      control && !control->get<link_relay::Control::Unknown>()) {
    auto again = link_relay::control_codec::decode(link_relay::control_codec::encode(*control));
    if (!again || !(*again == *control)) std::abort();
  }
  return 0;
}
