// What a user of the program's own core would meet: the version check, the sign-in and
// the phones this machine trusts. Core errors keep only their code.
#include <chrono>

#include <fmt/format.h>

#include "app/src/core/core_client.h"
#include "app/src/diagnose/probes.h"
#include "app/src/services/sysinfo.h"
#include "link/trust.h"
#include "model/core_api/typed_client.h"

namespace korvik::diagnose {

// The maker builds a new client on each call, so probes running on different threads do not share
// one.
CoreMaker default_core_maker() {
  return []() -> std::unique_ptr<CoreApi> {
    return services::new_core_client(sysinfo::windows_version(), sysinfo::computer_name());
  };
}

ProbeCheck probe_version_check(const CoreMaker& make_core) {
  auto core = make_core();
  auto start = std::chrono::steady_clock::now();
  auto answer = core_api::version_check(*core);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  // The time covers the request alone, because the client is made before the clock starts; it is
  // kept for a failed request too. The check passes on any answer, whatever its status says.
  ProbeCheck check{static_cast<std::uint64_t>(ms < 0 ? 0 : ms), "version check", {}, false};
  if (answer) {
    check.detail = fmt::format("status {}", answer->status);
    check.passed = true;
  } else {
    check.detail = answer.error().code;
  }
  return check;
}

std::string probe_sign_in(const CoreMaker& make_core) {
  auto core = make_core();
  auto session = core_api::auth_session(*core);
  if (session) return fmt::format("signed in with {}", session->auth_method);
  // Being signed out is an ordinary state and gets its own wording; any other error code x reads
  // "unknown (x)".
  if (session.error().code == "not_logged_in") return "signed out";
  return fmt::format("unknown ({})", session.error().code);
}

std::optional<std::string> probe_phones(const CoreMaker& make_core,
                                        const std::optional<std::filesystem::path>& data_dir) {
  // Checked first, so no core is made when there is nowhere to look.
  if (!data_dir) return std::nullopt;
  auto core = make_core();
  auto session = core_api::auth_session(*core);
  if (!session) return std::nullopt;
  // The store is opened for one user id, which is why a session is needed first. A store that
  // loads empty gives "trusted 0", while a failed load gives no value.
  link::TrustStore store(*data_dir / "link", session->user_id);
  auto phones = store.load();
  if (!phones) return std::nullopt;
  return fmt::format("trusted {}", phones->size());
}

}  // namespace korvik::diagnose
