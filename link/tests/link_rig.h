// A running link host for session tests: a runtime, the fake UI side, a host state and
// test phones connected to run_host_session over in-memory circuits.
#pragma once

#include <chrono>
#include <memory>

#include "link/host_session.h"
#include "link/host_state.h"
#include "platform/async/runtime.h"
#include "testing/fake_surfaces.h"
#include "testing/test_phone.h"

namespace korvik::link {

using namespace std::chrono_literals;
using testing::PhoneJson;
using testing::TestPhone;

inline LinkTimings short_timings() {
  LinkTimings t;
  t.handshake_timeout = 400ms;
  t.silence_timeout = 600ms;
  t.ping_interval = 150ms;
  t.stop_wait = 300ms;
  return t;
}

struct LinkRig {
  async::Runtime rt{"link-host", 2};
  std::shared_ptr<testing::FakeSurfaces> surfaces = std::make_shared<testing::FakeSurfaces>();
  crypto::Bytes32 host_key = TestPhone::random_key();
  std::shared_ptr<HostState> host = HostState::create("1.7.3", "desk", surfaces, host_key, {});
  LinkTimings timings = short_timings();

  // A phone on a fresh circuit whose host session is running (not yet shaken hands).
  std::unique_ptr<TestPhone> phone(const crypto::Bytes32& key, TestPhone::Options options = {}) {
    auto circuit = testing::memory_circuit();
    rt.spawn(run_host_session(host, std::move(circuit.host), timings));
    return std::make_unique<TestPhone>(std::move(circuit.phone), key, std::move(options));
  }
  crypto::Bytes32 trusted_key() {
    auto k = TestPhone::random_key();
    host->trust_key(TestPhone::public_key_of(k));
    return k;
  }
};

inline PhoneJson hello() {
  return PhoneJson{{"v", 1}, {"t", "hello"}, {"client_version", "2.0"}, {"device_name", "pixel"}};
}

}  // namespace korvik::link
