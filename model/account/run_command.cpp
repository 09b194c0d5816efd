/*
 * Maps each command that needs the core to one typed call and wraps the result, success or error
 * alike, in the event the reducer expects. Keys such as flow_id, challenge_id and identity_id
 * travel from the command into the event, which is how the model matches an answer to its request.
 */
#include "model/account/run_command.h"

#include "model/core_api/typed_client.h"

namespace korvik::account {

std::optional<AccountEvent> run_command(CoreApi& core, const AccountDevice& device,
                                        AccountCommand command) {
  using C = AccountCommand;
  using E = AccountEvent;
  // The branch is picked at compile time for each command type, so `c` has its concrete type. It
  // is a non-const reference into `command`, which is what allows the moves below.
  return std::visit(
      [&]<typename T>(T& c) -> std::optional<AccountEvent> {
        if constexpr (std::is_same_v<T, C::ListMachines>) {
          return E::MachinesLoaded{core_api::machines_list(core)};
        } else if constexpr (std::is_same_v<T, C::Login>) {
          return E::PasswordSignInDone{core_api::auth_login(core, c.email, c.password)};
        } else if constexpr (std::is_same_v<T, C::RegisterMachine>) {
          return E::MachineRegistered{core_api::machines_register(
              core, device.device_name, device.os_version, device.app_version)};
        } else if constexpr (std::is_same_v<T, C::Heartbeat>) {
          return E::HeartbeatDone{core_api::machines_heartbeat(core)};
        } else if constexpr (std::is_same_v<T, C::Logout>) {
          return E::SignOutDone{core_api::auth_logout(core)};
        } else if constexpr (std::is_same_v<T, C::GoogleBegin>) {
          return E::GoogleStarted{
              c.purpose, core_api::auth_google_begin(core, c.purpose == GooglePurpose::Link)};
        } else if constexpr (std::is_same_v<T, C::GoogleFinish>) {
          // The call reads the id first; only then is it moved into the event.
          auto outcome = core_api::auth_google_finish(core, c.flow_id);
          return E::GoogleFinished{std::move(outcome), std::move(c.flow_id)};
        } else if constexpr (std::is_same_v<T, C::GoogleCancel>) {
          (void)core_api::auth_google_cancel(core, c.flow_id);
          // The result is dropped on purpose: the attempt ends through the event of its
          // GoogleFinish call.
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, C::LoadSession>) {
          return E::SessionLoaded{core_api::auth_session(core)};
        } else if constexpr (std::is_same_v<T, C::ListIdentities>) {
          return E::IdentitiesLoaded{core_api::account_identities_list(core)};
        } else if constexpr (std::is_same_v<T, C::RemoveIdentity>) {
          auto outcome = core_api::account_identities_remove(core, c.identity_id);
          return E::IdentityRemoved{std::move(outcome), std::move(c.identity_id)};
        } else if constexpr (std::is_same_v<T, C::EmailBegin>) {
          // No key goes back with this event, so the model counts abandoned sends instead of
          // matching them.
          return E::CodeSent{core_api::auth_email_begin(core, c.email, c.locale)};
        } else if constexpr (std::is_same_v<T, C::EmailFinish>) {
          auto outcome = core_api::auth_email_finish(core, c.challenge_id, c.code);
          return E::CodeVerified{std::move(outcome), std::move(c.challenge_id)};
        } else {
          // A command type added without a branch of its own also lands here and would be ignored
          // without a compile error.
          return std::nullopt;  // WakeAt and OpenUrl are the service's own
        }
      },
      command.value);
}

}  // namespace korvik::account
