/*
 * Turns the exception being handled into a panic payload, by rethrowing it and matching its type,
 * and reads a payload back as text.
 */
#include "app/src/diagnose/probe_scope.h"

#include <stdexcept>

namespace korvik::diagnose {

std::uint32_t probe_depth() { return os::caught_panic_depth(); }

std::string panic_payload_text(const os::PanicPayload& payload) { return payload.text(); }

// Call it only while an exception is being handled: a bare rethrow without one ends the process
// through std::terminate.
os::PanicPayload current_panic_payload() {
  try {
    throw;
  } catch (const os::Panic& panic) {
    return panic.payload();
  } catch (const std::exception& e) {
    return os::PanicPayload::of_owned(e.what());
  } catch (const std::string& text) {
    return os::PanicPayload::of_owned(text);
  } catch (const char* text) {
    return os::PanicPayload::of_static(text ? text : "");
  } catch (...) {
    return os::PanicPayload::other();
  }
}

}  // namespace korvik::diagnose
