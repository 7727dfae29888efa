// How long a peer waits to be let in on loopback: from its TCP connect to the host's `Connected`
// event, through the secure handshake, the link's Hello/Ready exchange and one sign-in request.
// By known key the host checks an address-book entry; by password the viewer first derives its
// proof with Argon2id (19 MiB, 2 passes), which dominates, and the host checks one HMAC.

#include <benchmark/benchmark.h>

#include "support/test_host.hpp"

namespace {

using namespace std::chrono_literals;
using tavrik_session::share::ShareEvent;
using tavrik_session::testing::AuthMethod;
using tavrik_session::testing::Permissions;
using tavrik_session::testing::ScriptedViewer;
using tavrik_session::testing::TestHost;
using Clock = std::chrono::steady_clock;

tavrik_session::policy::PolicyConfig known_key_policy() {
  auto c = tavrik_session::testing::password_policy("right");
  c.known_peers.remember(tavrik_session::settings::KnownPeer{tavrik_session::testing::test_identity(0x51)->device_id,
                                                             true, Permissions{Permissions::ALL}, "bench", ""});
  return c;
}

template <class SignIn>
void run(benchmark::State& state, tavrik_session::policy::PolicyConfig policy, SignIn sign_in) {
  TestHost host(std::move(policy));
  for (auto _ : state) {
    const auto start = Clock::now();
    auto viewer = host.connect();
    if (!viewer) {
      state.SkipWithError(viewer.error().c_str());
      return;
    }
    sign_in(*viewer);
    if (!host.next<ShareEvent::Connected>()) {
      state.SkipWithError("the host did not let the viewer in");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    viewer = std::unexpected(std::string());  // leaves: the session ends before the next connect
    host.next<ShareEvent::Ended>();
  }
}

void BM_SignInByKnownKey(benchmark::State& state) {
  run(state, known_key_policy(),
      [](ScriptedViewer& v) { (void)v.send_request(AuthMethod::KnownKey, Permissions{Permissions::VIEW}); });
}

void BM_SignInByPassword(benchmark::State& state) {
  run(state, tavrik_session::testing::password_policy("right"), [](ScriptedViewer& v) {
    if (v.challenge()) (void)v.send_request(AuthMethod::Password, Permissions{Permissions::VIEW}, v.proof("right"));
  });
}

BENCHMARK(BM_SignInByKnownKey)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SignInByPassword)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
