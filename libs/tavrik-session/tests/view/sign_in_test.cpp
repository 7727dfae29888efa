// The viewer signing in to the real host on loopback: every road through the sign-in, with the
// texts the owner sees, the goodbye the host hears, and the history line each side writes.

#include <gtest/gtest.h>

#include <ostream>

#include <fmt/format.h>

#include "support/permission_bits.hpp"
#include "harness.hpp"
#include "tavrik-session/history.hpp"

namespace tavrik_session::view {
std::string_view no_password_given();
std::string_view wrong_password_kept();
}

namespace {

using namespace std::chrono_literals;
using namespace tavrik_session::testing;
using tavrik_session::policy::PolicyConfig;
using tavrik_crypto::identity::DeviceId;
using tavrik_session::settings::KnownPeer;
using Clock = std::chrono::steady_clock;

using namespace tavrik_session::testing::bits;

PolicyConfig password_only(std::string_view password, std::uint32_t attempts = 5) {
  auto c = password_policy(password);
  c.ask = false;
  c.max_attempts = attempts;
  return c;
}

// A host with a password of its own, which it takes without asking anybody.
PolicyConfig permanent_only(std::string_view password) {
  PolicyConfig c;
  c.note = "test host";
  c.permanent = *tavrik_crypto::password::PasswordVerifier::create(password);
  c.salt = c.permanent->salt;
  c.unattended = true;
  c.ceiling = Permissions{Permissions::ALL};
  return c;
}

PolicyConfig knows_viewer() {
  PolicyConfig c;
  c.note = "test host";
  c.ceiling = Permissions{Permissions::ALL};
  c.known_peers.remember(KnownPeer{test_identity(0x51)->device_id, true, Permissions{VIEW | INPUT}, "viewer", ""});
  return c;
}

struct Row {
  std::string name;
  std::function<PolicyConfig()> policy;
  std::optional<std::string> password;          // given in the options
  std::vector<std::optional<std::string>> typed;  // the answers to successive password requests
  std::optional<std::uint32_t> consent;         // the person's answer at the host
  // What the owner is asked, in order: the request's text and whether it is a retry.
  std::vector<std::pair<std::string, bool>> asked;
  bool awaits_consent = false;
  std::string refusal;  // empty: let in
  std::uint32_t granted = 0;
  // Let in with the password the host made for its run, the only one it offered.
  bool for_this_run = false;
  // A password saved for the machine of this test identity, when there is one.
  std::optional<std::pair<std::uint8_t, std::string>> saved = std::nullopt;
};

// Test logs name the row, not its bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class SignIn : public ::testing::TestWithParam<Row> {};

TEST_P(SignIn, EndsAsTheHostDecides) {
  const Row& row = GetParam();
  TestHost host(row.policy());
  auto options = viewer_options(host.address().text());
  options.password = row.password;
  if (row.saved) {
    // Looked up by the key the host proved, as `tavrik connect` looks up its saved passwords.
    options.saved_password = [saved = *row.saved](const DeviceId& id) -> std::optional<std::string> {
      if (id != test_identity(saved.first)->device_id) return std::nullopt;
      return saved.second;
    };
  }
  ViewerClient client = ViewerClient::connect(std::move(options));
  Watcher watcher(client);

  std::vector<std::pair<std::string, bool>> asked;
  bool awaited = false;
  std::size_t typed = 0;
  std::optional<ViewEvent> last;
  std::optional<ViewEvent::SignedIn> signed_in;
  while (auto event = watcher.next_event(20s)) {
    if (const auto* in = event->as<ViewEvent::SignedIn>()) signed_in = *in;
    if (const auto* wanted = event->as<ViewEvent::PasswordWanted>()) {
      asked.emplace_back(wanted->text, wanted->retry);
      client.submit_password(typed < row.typed.size() ? row.typed[typed++] : std::nullopt);
    } else if (event->is<ViewEvent::AwaitingConsent>()) {
      awaited = true;
      auto request = host.next<ShareEvent::AccessRequest>();
      ASSERT_TRUE(request);
      request->request.consent.answer(Permissions{row.consent.value_or(0)});
    } else if (event->is<ViewEvent::Connected>() || event->is<ViewEvent::NotAuthorised>() ||
               event->is<ViewEvent::Failed>()) {
      last = std::move(event);
      break;
    }
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(asked, row.asked);
  EXPECT_EQ(awaited, row.awaits_consent);
  if (row.refusal.empty()) {
    const auto* connected = last->as<ViewEvent::Connected>();
    ASSERT_TRUE(connected) << "ended with event " << last->value.index();
    ASSERT_TRUE(signed_in);
    EXPECT_EQ(signed_in->password_for_this_run, row.for_this_run);
    EXPECT_EQ(connected->info.granted.bits, row.granted);
    EXPECT_EQ(client.granted().bits, row.granted);
    auto let_in = host.next<ShareEvent::Connected>();
    ASSERT_TRUE(let_in);
    EXPECT_EQ(let_in->granted.bits, row.granted);
  } else {
    const auto* refused = last->as<ViewEvent::NotAuthorised>();
    ASSERT_TRUE(refused) << "ended with event " << last->value.index();
    EXPECT_EQ(refused->text, row.refusal);
    // The host hears why, unless it ended the sign-in itself.
    auto host_refused = host.next<ShareEvent::Refused>();
    ASSERT_TRUE(host_refused);
    EXPECT_TRUE(watcher.closes());
  }
}

const std::string no_password(tavrik_session::view::no_password_given());
const std::string wrong_kept(tavrik_session::view::wrong_password_kept());

INSTANTIATE_TEST_SUITE_P(
    Roads, SignIn,
    ::testing::Values(
        Row{"PasswordGiven", [] { return password_policy("right"); }, "right", {}, {}, {}, false, "",
            VIEW | INPUT | CLIPBOARD | FILES, true},
        Row{"WrongThenRight", [] { return password_only("right"); }, "wrong", {"right"}, {},
            {{"that password was not accepted; 4 attempts left", true}}, false, "", VIEW | INPUT | CLIPBOARD | FILES,
            true},
        Row{"AskedAndTyped", [] { return password_only("right"); }, std::nullopt, {"right"}, {}, {{"", false}},
            false, "", VIEW | INPUT | CLIPBOARD | FILES, true},
        // The host's own password, which it takes without anybody there: kept from one run to the next.
        Row{"PermanentPassword", [] { return permanent_only("right"); }, "right", {}, {}, {}, false, "",
            VIEW | INPUT | CLIPBOARD | FILES, false},
        // A machine reached by its address uses what is saved for it once it has proven its key.
        Row{"SavedForTheMachineThatAnswered", [] { return password_only("right"); }, std::nullopt, {}, {}, {}, false,
            "", VIEW | INPUT | CLIPBOARD | FILES, true, std::pair<std::uint8_t, std::string>{0x48, "right"}},
        Row{"SavedForAnotherMachine", [] { return password_only("right"); }, std::nullopt, {"right"}, {},
            {{"", false}}, false, "", VIEW | INPUT | CLIPBOARD | FILES, true,
            std::pair<std::uint8_t, std::string>{0x49, "right"}},
        Row{"GivenOutranksSaved", [] { return password_only("right"); }, "right", {}, {}, {}, false, "",
            VIEW | INPUT | CLIPBOARD | FILES, true, std::pair<std::uint8_t, std::string>{0x48, "wrong"}},
        // The last attempt the host allows was wrong: nothing more is asked, since it would not be tried.
        Row{"NoAttemptsLeft", [] { return password_only("right", 1); }, "wrong", {"right"}, {}, {}, false,
            "that password was not accepted; 0 attempts left", 0},
        Row{"AskedAndDeclined", [] { return password_only("right"); }, std::nullopt, {std::nullopt}, {},
            {{"", false}}, false, no_password, 0},
        // A password was given; when it is refused and no other comes, that is what is said.
        Row{"WrongThenDeclined", [] { return password_only("right"); }, "wrong", {std::nullopt}, {},
            {{"that password was not accepted; 4 attempts left", true}}, false, wrong_kept, 0},
        Row{"ConsentYes", [] { return password_policy("right"); }, std::nullopt, {}, VIEW, {}, true, "", VIEW},
        Row{"ConsentNo", [] { return password_policy("right"); }, std::nullopt, {}, 0u, {}, true,
            "the person at that computer declined", 0},
        Row{"KnownKey", knows_viewer, std::nullopt, {}, {}, {}, false, "", VIEW | INPUT},
        Row{"NothingOffered", [] { return PolicyConfig{}; }, std::nullopt, {}, {}, {}, false,
            "this computer is not accepting connections", 0}),
    [](const auto& info) { return info.param.name; });

TEST(SignInText, TheRefusalsReadAsSentences) {
  EXPECT_EQ(no_password,
            "that computer will not let anybody in without a password, and none was given. Pass --password, or run "
            "Tavrik in a window where it can ask.");
  EXPECT_EQ(wrong_kept,
            "that computer did not accept the password given, and no other was typed. Pass the right one with "
            "--password, or run Tavrik in a window where it can ask.");
}

// The owner is given `password_wait` to type, and disconnecting does not wait for it to pass.
TEST(PasswordPrompt, EndsWhenNobodyTypesAndWhenTheOwnerLeaves) {
  TestHost host(password_only("right"));
  {
    auto options = viewer_options(host.address().text());
    options.password_wait = 300ms;
    ViewerClient client = ViewerClient::connect(std::move(options));
    Watcher watcher(client);
    ASSERT_TRUE(watcher.next<ViewEvent::PasswordWanted>());
    auto refused = watcher.next<ViewEvent::NotAuthorised>();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text, "nobody typed a password");
  }
  ASSERT_TRUE(host.next<ShareEvent::Refused>());

  ViewerClient client = ViewerClient::connect(viewer_options(host.address().text()));
  Watcher watcher(client);
  ASSERT_TRUE(watcher.next<ViewEvent::PasswordWanted>());
  const auto start = Clock::now();
  client.disconnect();
  EXPECT_LT(Clock::now() - start, 30s) << "disconnect sat out the password wait";
  auto refused = watcher.next<ViewEvent::NotAuthorised>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text, "cancelled");
  auto host_refused = host.next<ShareEvent::Refused>();
  ASSERT_TRUE(host_refused);
  EXPECT_EQ(host_refused->reason, "the peer ended the session: Closed, the client ended the session");
}

// Chat between the owner and the person at the real host, each way, once the viewer is in.
TEST(Session, ChatCrossesBothWays) {
  TestHost host(knows_viewer());
  ViewerClient client = ViewerClient::connect(viewer_options(host.address().text()));
  Watcher watcher(client);
  ASSERT_TRUE(watcher.next<ViewEvent::Connected>());
  ASSERT_TRUE(host.next<ShareEvent::Connected>());

  ASSERT_TRUE(client.say("hello from the viewer"));
  auto heard = host.next<ShareEvent::Chat>();
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->text, "hello from the viewer");

  ASSERT_TRUE(host.handle().command(tavrik_session::share::ShareCommand::Say{"hello from the host"}));
  auto answered = watcher.next<ViewEvent::Chat>();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->from, "test host");
  EXPECT_EQ(answered->text, "hello from the host");
}

// A whole session: the events in order, then one history line on each side.
TEST(Session, LeavesOneHistoryLineOnEachSide) {
  TestHost host(password_policy("right"));
  TempFolder data;
  auto options = viewer_options(host.address().text());
  options.password = "right";
  options.history = data.path() / "history.txt";
  ViewerClient client = ViewerClient::connect(std::move(options));
  Watcher watcher(client);
  EXPECT_EQ(watcher.kinds_until<ViewEvent::Displays>(),
            (std::vector<std::size_t>{kind_of<ViewEvent::Dialing>(), kind_of<ViewEvent::Secured>(),
                                      kind_of<ViewEvent::SignedIn>(), kind_of<ViewEvent::Connected>(),
                                      kind_of<ViewEvent::Displays>()}));
  ASSERT_TRUE(host.next<ShareEvent::Connected>());
  client.disconnect();
  auto ended = host.next<ShareEvent::Ended>();
  ASSERT_TRUE(ended);

  const auto host_id = test_identity(0x48)->device_id.short_id();
  const auto viewer_id = test_identity(0x51)->device_id.short_id();
  const auto out = tavrik_session::history::read(data.path() / "history.txt");
  const auto in = tavrik_session::history::read(host.history_path());
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(out[0].way, tavrik_session::history::Way::Out);
  EXPECT_EQ(out[0].identifier, host_id);
  EXPECT_EQ(out[0].machine, "test host");
  EXPECT_EQ(out[0].path, "L0 direct on the local network");
  EXPECT_EQ(out[0].permissions.bits, VIEW | INPUT | CLIPBOARD | FILES);
  EXPECT_EQ(in[0].way, tavrik_session::history::Way::In);
  EXPECT_EQ(in[0].identifier, viewer_id);
  EXPECT_EQ(in[0].path, "L0 direct on the local network");
}

}  // namespace
