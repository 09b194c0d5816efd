// The probe scope of the diagnostics: every probe runs inside it, so that a panic in a
// probe becomes that probe's failure text instead of ending the run, and no crash
// reporter starts for it (the panic hook reads the scope's depth). A probe thread runs
// one probe and sends exactly one answer.
//
//   std::thread([tx = std::move(tx)] {
//     diagnose::probe_thread(tx, [] { return diagnose::catch_probe(probe_cpu); });
//   }).detach();
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/async/channel_mpsc.h"
#include "platform/os/panic.h"
#include "platform/os/thread.h"

namespace korvik::diagnose {

inline constexpr const char* kProbeThreadName = "diagnose-probe";

// A probe's answer: its value, or its failure text.
template <typename V>
using ProbeResult = std::expected<V, std::string>;

// The open probe scopes on this thread (the caught-panic depth of the OS layer).
std::uint32_t probe_depth();
// A static text copied, an owned text cloned, "<non-string panic payload>" otherwise.
std::string panic_payload_text(const os::PanicPayload& payload);
// The payload of the exception being handled.
os::PanicPayload current_panic_payload();

template <typename F>
using ProbeOutcome = std::variant<std::invoke_result_t<F>, os::PanicPayload>;

// Runs `work` inside the probe scope: its value, or the payload of its panic.
template <typename F>
ProbeOutcome<F> catch_probe(F&& work) {
  os::CaughtPanicScope scope;
  try {
    return ProbeOutcome<F>(std::in_place_index<0>, std::forward<F>(work)());
  } catch (...) {
    return ProbeOutcome<F>(std::in_place_index<1>, current_panic_payload());
  }
}

// The body of one "diagnose-probe" thread: runs the probe (which answers a ProbeOutcome)
// and sends its value or "failed: {payload}" once; a receiver that is gone drops it.
template <typename V, typename Probe>
void probe_thread(async::mpsc::UnboundedSender<ProbeResult<V>> sender, Probe&& probe) {
  os::prepare_thread(kProbeThreadName);
  auto outcome = std::forward<Probe>(probe)();
  ProbeResult<V> answer =
      outcome.index() == 0
          ? ProbeResult<V>(std::move(std::get<0>(outcome)))
          : ProbeResult<V>(std::unexpect, "failed: " + panic_payload_text(std::get<1>(outcome)));
  (void)sender.send(std::move(answer));
}

}  // namespace korvik::diagnose
