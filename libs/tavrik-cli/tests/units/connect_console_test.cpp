// The console of `tavrik connect` against a stand-in session: what it prints for each event, the
// password prompt, what it does once connected and once the picture is whole, and when it ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <deque>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "connect/console.hpp"
#include "tavrik-session/transfer/transfers.hpp"
#include "tavrik-base/utf8.hpp"
#include "tavrik-codec/encoder.hpp"

namespace tavrik::connect {
namespace {

using namespace std::chrono_literals;
using tavrik_pal::input::InputEvent;
using tavrik_proto::access::Permissions;
using tavrik_pal::input::KeyState;
using tavrik_session::policy::PeerSummary;
using tavrik_session::secrets::Saved;
using tavrik_session::view::ChatOffer;
using tavrik_session::view::ReceivedFrame;
using tavrik_session::view::SessionInfo;
using Lines = std::vector<std::string>;
using E = ViewEvent;

// Records what the console asks of the session; events come from a channel the test fills.
class StandIn final : public SessionLink {
 public:
  StandIn() {
    auto [tx, rx] = tavrik_base::unbounded_channel<ViewEvent>();
    events = std::move(tx);
    rx_ = std::move(rx);
  }
  std::expected<ViewEvent, tavrik_base::RecvError> next_event(Clock::time_point deadline) override {
    if (++waits >= room_from_wait) chat_room = SIZE_MAX;
    return rx_.recv_until(deadline);
  }
  void submit_password(std::optional<std::string> password) override { passwords.push_back(std::move(password)); }
  std::expected<void, std::string> command(ViewCommand command) override {
    commands.push_back(std::move(command));
    if (refuse_commands) return std::unexpected("there is no session");
    return {};
  }
  std::expected<ChatOffer, std::string> offer_chat(std::string text) override {
    if (refuse_commands) return std::unexpected("there is no session");
    if (chat_room == 0) return ChatOffer::full;
    if (chat_room != SIZE_MAX) --chat_room;
    said.push_back(std::move(text));
    return ChatOffer::sent;
  }
  bool send_input(const InputEvent& event) override {
    inputs.push_back(event);
    return inputs.size() <= accept_inputs;
  }
  void request_full_frame() override { ++full_frames; }
  LinkCounters counters() const override { return {}; }

  tavrik_base::Sender<ViewEvent> events;
  std::vector<std::optional<std::string>> passwords;
  std::vector<ViewCommand> commands;
  std::vector<std::string> said;  // chat lines the link took
  std::size_t chat_room = SIZE_MAX;  // lines the link takes before it is full
  int room_from_wait = INT32_MAX;   // from this wait on, the link takes every line again
  std::vector<InputEvent> inputs;
  std::size_t accept_inputs = 1000;
  bool refuse_commands = false;
  int full_frames = 0;
  int waits = 0;

 private:
  tavrik_base::Receiver<ViewEvent> rx_;
};

// A console whose lines and prompts the test sees.
struct Harness {
  explicit Harness(ConsoleOptions options = {}) {
    console.emplace(std::move(options), [this](std::string_view line) { out.emplace_back(line); },
                    [this](std::string_view question) {
                      out.emplace_back(question);
                      console::ReadLine read;
                      if (!answers.empty()) {
                        read = std::move(answers.front());
                        answers.pop_front();
                      }
                      return read;
                    });
  }
  std::optional<LoopEnd> handle(ViewEvent event) { return console->handle(std::move(event), session); }

  StandIn session;
  Lines out;
  std::deque<console::ReadLine> answers;  // the end of input once used up
  std::optional<ConnectConsole> console;
};

console::ReadLine typed(std::string bytes) { return {console::ReadLine::Kind::Line, std::move(bytes), {}}; }

PeerSummary peer(bool verified = false) {
  PeerSummary p;
  p.short_id = "1234 5678 9012";
  p.fingerprint = "abcd ef01";
  p.name = "their desk";
  p.address = "127.0.0.1:7707";
  p.path = "L0 direct on the local network";
  p.words = "one two three four five six";
  p.device_id.bytes.fill(0x5A);
  p.verified = verified;
  return p;
}

E::Connected connected(Permissions granted = Permissions{0x0F}) {
  SessionInfo info;
  info.session_id = 0xbeef;
  info.peer = peer();
  info.granted = granted;
  info.protocol_version = 1;
  return E::Connected{info};
}

// A session carried through a relay, as the viewer's own connection names its path.
E::Connected relayed() {
  E::Connected event = connected();
  event.info.peer.path = "L9 relayed through a server, end to end encrypted";
  return event;
}

// The host's goodbye, as the link reports it; an Ended without one is a lost connection.
E::Ended goodbye() { return E::Ended{"the peer ended the session: Closed, the host stopped sharing"}; }

// The chat's lines as the reader thread sends them, through the bounded channel.
struct Typing {
  Typing() {
    auto [sender, lines] = chat_channel();
    tx = std::move(sender);
    rx = std::move(lines);
  }
  tavrik_base::Sender<std::string> tx;
  ChatLines rx;
};

// The codec frames of a small picture: a key frame, then one change.
std::vector<ReceivedFrame> pictures() {
  constexpr std::uint32_t width = 64, height = 32;
  tavrik_codec::encode::ScreenEncoder encoder;
  std::vector<ReceivedFrame> frames;
  for (std::uint8_t shade : {0x30, 0x90}) {
    tavrik_pal::frame::Frame frame;
    frame.storage = tavrik_pal::frame::FrameStorage::Cpu{std::vector<std::uint8_t>(width * height * 4, shade),
                                                         std::uint64_t{width} * 4};
    frame.damage = tavrik_pal::frame::DamageSet::whole_frame();
    frame.area = {0, 0, width, height};
    frame.sequence = frames.size() + 1;
    auto encoded = encoder.encode(frame);
    EXPECT_TRUE(encoded.has_value());
    frames.push_back({encoded->bytes, frame.sequence, 120, encoded->key_frame()});
  }
  return frames;
}

TEST(ConnectConsole, SecureBlockWarnsOnlyWhenNotChecked) {
  Harness h;
  h.handle(E::Secured{peer(false)});
  h.handle(E::Secured{peer(true)});
  const Lines block{
      "SECURE",
      "  host           their desk (1234 5678 9012)",
      "  fingerprint    abcd ef01",
      "  words          one two three four five six   <- these must match what the other end shows",
      "  encryption     Noise XX, X25519, ChaCha20-Poly1305, SHA-256",
  };
  Lines expected = block;
  expected.insert(expected.end(), {"  NOTE: this machine was not checked against an identifier you gave, so",
                                   "        the words above are the only thing proving you reached the right",
                                   "        computer. Pass --expect <fingerprint> to have Tavrik check it for you.",
                                   ""});
  expected.insert(expected.end(), block.begin(), block.end());
  expected.emplace_back("");
  EXPECT_EQ(h.out, expected);
}

// The CONNECTED block every time; the displays only the first time.
TEST(ConnectConsole, ConnectedBlockAndDisplaysOnce) {
  Harness h;
  tavrik_proto::control::DisplayInfo display;
  display.id = "null:display:0";
  display.bounds = {0, 0, 1920, 1080};
  display.is_primary = true;
  h.handle(connected());
  h.handle(E::Displays{{display}});
  h.handle(E::Displays{{display, display}});
  EXPECT_EQ(h.out, (Lines{
                       "CONNECTED",
                       "  address        127.0.0.1:7707",
                       "  session        0xbeef",
                       "  carried by     L0 direct on the local network",
                       "  protocol       version 1",
                       "  you may        " + Permissions{0x0F}.describe(),
                       "",
                       "HOST DISPLAYS (1)",
                       "  null:display:0        1920x1080  at (0,0)  scale 1.00  [primary]",
                       "",
                   }));
}

// The host's reason shows only on a retry; each answer is trimmed, and an empty line or the end of
// input tells the session no password is coming.
TEST(ConnectConsole, PasswordPrompt) {
  Harness h;
  h.answers = {typed("  correct horse \r\n"), typed(" \n"), typed("\xff\xfe\n")};
  h.handle(E::PasswordWanted{"ignored without retry", false, 0});
  h.handle(E::PasswordWanted{"wrong password, 2 attempts left", true, 1});
  h.handle(E::PasswordWanted{"", true, 0});
  h.handle(E::PasswordWanted{"", true, 0});
  const std::string question(kPasswordQuestion);
  EXPECT_EQ(h.out, (Lines{question, "  wrong password, 2 attempts left", question, question, question}));
  EXPECT_EQ(h.session.passwords,
            (std::vector<std::optional<std::string>>{"correct horse", std::nullopt, std::nullopt, std::nullopt}));
}

// --save-password keeps the password that got in: one typed at the prompt outranks the one given,
// and with none at all it says so. A password the host made for its run alone is kept too, with
// the warning that it will not work once that host stops.
TEST(ConnectConsole, SavePasswordKeepsWhatGotIn) {
  struct Row {
    std::optional<std::string> given;
    std::optional<std::string> typed;
    bool keeper_fails;
    std::optional<std::string> kept;
    Lines said;
    bool for_this_run = false;
  };
  const Row rows[] = {
      {"given", std::nullopt, false, "given", {"  password       saved for next time"}},
      {"given", "typed", false, "typed", {"  password       saved for next time"}},
      {std::nullopt, "typed", false, "typed", {"  password       saved for next time"}},
      {std::nullopt, std::nullopt, false, std::nullopt,
       {"  password       nothing to save: this machine let you in without one"}},
      {"given", std::nullopt, true, "given", {"  password       not saved: the disk is full"}},
      {"x7kq2m9a",
       std::nullopt,
       false,
       "x7kq2m9a",
       {"  password       saved, but it is the password that host made for this run only: it will not",
        "                 work once that host stops"},
       true},
  };
  for (const auto& row : rows) {
    std::optional<std::string> kept;
    tavrik_crypto::identity::DeviceId kept_for;
    ConsoleOptions options;
    options.save_password = true;
    options.password = row.given;
    options.keep_password = [&](const tavrik_crypto::identity::DeviceId& id,
                                const std::string& password) -> std::expected<void, std::string> {
      kept = password;
      kept_for = id;
      if (row.keeper_fails) return std::unexpected("the disk is full");
      return {};
    };
    Harness h(std::move(options));
    if (row.typed) {
      h.answers = {typed(*row.typed + "\n")};
      h.handle(E::PasswordWanted{"", false, 0});
      h.out.clear();
    }
    h.handle(E::SignedIn{tavrik_proto::access::AuthMethod::Password, row.for_this_run});
    h.handle(connected());
    EXPECT_EQ(kept, row.kept);
    if (kept) {
      EXPECT_EQ(kept_for, peer().device_id);
    }
    // Said before the CONNECTED block.
    EXPECT_EQ(Lines(h.out.begin(), std::find(h.out.begin(), h.out.end(), "CONNECTED")), row.said);
  }
}

// --say, --ls, each --send, each --get, in that order, once; each failure is one line.
TEST(ConnectConsole, FirstConnectedRunsTheActionsOnce) {
  const auto asked = [] {
    ConsoleOptions options;
    options.say = "hello";
    options.ls = "";
    options.send = {"a.txt", "b.txt"};
    options.send_to = "inbox";
    options.get = {"c.txt"};
    return options;
  };
  Harness h(asked());
  h.handle(connected());
  EXPECT_EQ(h.session.said, Lines{"hello"});  // handed to the link straight away
  ASSERT_EQ(h.session.commands.size(), 4u);
  EXPECT_EQ(h.session.commands[0].as<ViewCommand::Browse>()->folder, "");
  EXPECT_EQ(h.session.commands[0].as<ViewCommand::Browse>()->request, kListingRequest);
  EXPECT_EQ(h.session.commands[1].as<ViewCommand::SendFile>()->path, "a.txt");
  EXPECT_EQ(h.session.commands[1].as<ViewCommand::SendFile>()->folder, "inbox");
  EXPECT_EQ(h.session.commands[2].as<ViewCommand::SendFile>()->path, "b.txt");
  EXPECT_EQ(h.session.commands[3].as<ViewCommand::Fetch>()->path, "c.txt");

  Harness refused(asked());
  refused.session.refuse_commands = true;
  refused.handle(connected());
  refused.handle(connected());
  const Lines failures(refused.out.begin() + 7, refused.out.begin() + 12);
  EXPECT_EQ(failures, (Lines{"  chat not sent: there is no session", "  listing not asked for: there is no session",
                             "  a.txt not sent: there is no session", "  b.txt not sent: there is no session",
                             "  c.txt not fetched: there is no session"}));
  EXPECT_EQ(refused.out.size(), 12u + 7u);  // the second block, and nothing more
}

// Typing waits for a whole picture; --type outranks --sign-in and runs once.
TEST(ConnectConsole, TypesOnceThePictureIsWhole) {
  ConsoleOptions options;
  options.type_text = "hi \"there\"\n";
  options.sign_in = true;
  Saved saved;
  saved.sign_in_password = "secret";
  options.saved = saved;
  Harness h(std::move(options));
  h.handle(connected());
  h.out.clear();
  auto frames = pictures();
  ASSERT_TRUE(frames[0].self_contained);
  ASSERT_FALSE(frames[1].self_contained);

  h.handle(E::FrameArrived{frames[1]});  // a change before any key frame: painted, but not whole
  EXPECT_TRUE(h.session.inputs.empty());
  h.handle(E::FrameArrived{ReceivedFrame{{1, 2, 3}, 3, 0, true}});  // refused: a whole picture is asked for
  EXPECT_EQ(h.session.full_frames, 1);
  EXPECT_TRUE(h.session.inputs.empty());
  h.handle(E::FrameArrived{frames[0]});
  h.handle(E::FrameArrived{frames[1]});
  ASSERT_EQ(h.session.inputs.size(), 1u);
  EXPECT_EQ(h.session.inputs[0].as<InputEvent::Text>()->text, "hi \"there\"\n");
  ASSERT_EQ(h.out.size(), 2u);
  EXPECT_TRUE(h.out[0].starts_with("  decode failed: ")) << h.out[0];
  EXPECT_EQ(h.out[1], R"(  typing "hi \"there\"\n" into the host)");
  EXPECT_EQ(h.console->stats().frames_decoded, 3u);
  EXPECT_EQ(h.console->stats().decode_failures, 1u);
}

TEST(ConnectConsole, TextThatCannotBeSent) {
  ConsoleOptions options;
  options.type_text = "x";
  Harness h(std::move(options));
  h.handle(connected());
  h.out.clear();
  h.session.accept_inputs = 0;
  h.handle(E::FrameArrived{pictures()[0]});
  EXPECT_EQ(h.out, (Lines{R"(  typing "x" into the host)", "  the text could not be sent"}));
}

// A text longer than one message carries is typed as several, each cut between two characters,
// so that all of it arrives in order; when the link takes only some, the console says how much.
TEST(ConnectConsole, ALongTextIsTypedInPiecesThatAllArrive) {
  std::string text = "a";
  for (int i = 0; i < 5000; ++i) text += "\xC3\xA9";  // é: the 4096th byte falls inside one
  ConsoleOptions options;
  options.type_text = text;
  Harness h(options);
  h.handle(connected());
  h.out.clear();
  h.handle(E::FrameArrived{pictures()[0]});
  std::string arrived;
  for (const auto& input : h.session.inputs) {
    const std::string& piece = input.as<InputEvent::Text>()->text;
    EXPECT_LE(piece.size(), kTextBytes);
    EXPECT_TRUE(tavrik_base::is_utf8(piece));
    arrived += piece;
  }
  EXPECT_EQ(h.session.inputs.size(), 3u);
  EXPECT_EQ(arrived, text);
  EXPECT_EQ(h.out.size(), 1u);  // "typing ..." and nothing more
  EXPECT_EQ(h.console->unfinished(), std::nullopt);

  Harness partly(options);
  partly.handle(connected());
  partly.session.accept_inputs = 1;
  partly.handle(E::FrameArrived{pictures()[0]});
  EXPECT_EQ(partly.out.back(), "  only the first 2048 of its 5001 characters could be sent");
  EXPECT_EQ(partly.console->unfinished(), "only the first 2048 of the 5001 characters of the text were typed");
}

// A chat line longer than one message carries would be cut: it is not sent, and the console says
// why.
TEST(ConnectConsole, AChatLineLongerThanAMessageIsNotSent) {
  Harness h;
  Typing typing;
  h.console->chat_from(std::move(typing.rx));
  h.handle(connected());
  typing.tx.send(std::string(kChatBytes + 1, 'x'));
  typing.tx.send(std::string(kChatBytes, 'y'));
  typing.tx.send(std::string(1 << 20, 'z'));  // past what waits for the link: only its length is kept
  h.session.events.send(goodbye());
  (void)h.console->run(h.session, std::nullopt);
  EXPECT_EQ(h.session.said, Lines{std::string(kChatBytes, 'y')});
  for (const std::string refused : {"  not sent: it is 4097 bytes, and one chat message carries at most 4096",
                                    "  not sent: it is 1048576 bytes, and one chat message carries at most 4096"}) {
    EXPECT_NE(std::find(h.out.begin(), h.out.end(), refused), h.out.end()) << refused;
  }
}

// What the options asked for and what did not come of it: the recording, a forwarded port, the
// listing and the text to type are each named, and make the command fail; notices of forwarding
// that works, and a listing that came, do not.
TEST(ConnectConsole, WhatWasAskedForAndNotDoneFailsTheCommand) {
  using T = tavrik_session::transfer::TransferEvent;
  using TE = tavrik_session::tunnel::TunnelEvent;
  const std::string full = "/full/v.tvrec could not be written: No space left on device (os error 28)";
  const std::string taken = "port 8080 could not be opened: Address already in use (os error 98)";
  const std::string missing = "could not be opened: No such file or directory (os error 2)";
  struct Row {
    std::string what;
    std::function<void(ConsoleOptions&)> options;
    std::vector<ViewEvent> events;
    bool watch_runs_out;  // else the session ends
    std::optional<std::string> unfinished;
    std::optional<std::string> line;  // printed for the last event
  };
  const auto ls = [](std::string folder) { return [folder](ConsoleOptions& o) { o.ls = folder; }; };
  const std::vector<Row> rows = {
      {"a recording that stopped", {}, {E::OwnRecording{full, true}}, false, "the recording stopped: " + full,
       "  the recording stopped: " + full},
      {"a recording that goes on", {}, {E::OwnRecording{"v.tvrec"}}, false, std::nullopt, "  recording to v.tvrec"},
      {"a port not forwarded", {}, {E::Tunnel{TE::TunnelNotice{taken}, true}}, false, taken, "  " + taken},
      {"a notice of a forwarded port", {}, {E::Tunnel{TE::TunnelNotice{"127.0.0.1:22: refused"}}}, false,
       std::nullopt, "  127.0.0.1:22: refused"},
      {"a listing refused", ls("/no/such"), {E::Transfer{T::Listing{"/no/such", {}, false, missing}, kListingRequest}}, false,
       "/no/such was not listed: " + missing, "  /no/such: " + missing},
      {"a listing that came", ls(""), {E::Transfer{T::Listing{"", {}, false, ""}, kListingRequest}}, false, std::nullopt,
       std::nullopt},
      {"a listing the session ended before", ls("/x"), {}, false,
       "/x was not listed: the session ended before the answer came", std::nullopt},
      {"a listing nobody asked for", ls("/x"), {E::Transfer{T::Listing{"/x", {}, false, ""}, 0}}, false,
       "/x was not listed: the session ended before the answer came", "/x"},
      {"a listing the watch ran out before", ls(""), {}, true,
       "the other machine's drives were not listed: --seconds ran out before the answer came", std::nullopt},
      {"a text never typed", [](ConsoleOptions& o) { o.type_text = "hi"; }, {}, true,
       "the text was not typed: --seconds ran out before a whole picture arrived", std::nullopt},
      {"two of them", ls("/no/such"),
       {E::Tunnel{TE::TunnelNotice{taken}, true}, E::Transfer{T::Listing{"/no/such", {}, false, missing}, kListingRequest}},
       false,
       "2 things asked for were not done:\n  " + taken + "\n  /no/such was not listed: " + missing, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ConsoleOptions options;
    if (row.options) row.options(options);
    Harness h(std::move(options));
    h.session.events.send(connected());
    for (const auto& event : row.events) h.session.events.send(event);
    if (!row.watch_runs_out) h.session.events.send(goodbye());
    (void)h.console->run(h.session, row.watch_runs_out ? std::optional<Clock::duration>(50ms) : std::nullopt);
    h.session.events = {};
    h.console->finish(h.session);
    EXPECT_EQ(h.console->unfinished(), row.unfinished);
    if (row.line) {
      EXPECT_NE(std::find(h.out.begin(), h.out.end(), *row.line), h.out.end())
          << fmt::format("{}", fmt::join(h.out, "\n"));
    }
  }

  // What the session says as it ends counts too: a recording whose last pictures could not be
  // written.
  Harness late;
  late.session.events.send(connected());
  late.session.events.send(goodbye());
  (void)late.console->run(late.session, std::nullopt);
  late.session.events.send(E::OwnRecording{full, true});
  late.session.events = {};
  late.console->finish(late.session);
  EXPECT_EQ(late.console->unfinished(), "the recording stopped: " + full);
}

// What the saved sign-in types, and the line it prints.
TEST(ConnectSignIn, TypesWhatIsSaved) {
  const auto key = [](std::uint16_t usage, KeyState state) {
    tavrik_pal::input::KeyStroke stroke;
    stroke.usb = usage;
    stroke.state = state;
    return InputEvent{InputEvent::Key{stroke}};
  };
  const auto text = [](std::string t) { return InputEvent{InputEvent::Text{std::move(t)}}; };
  const std::string done = "  sign-in        typed the saved name and password";
  Saved name_and_password;
  name_and_password.sign_in_name = "ann";
  name_and_password.sign_in_password = "pw";
  Saved password_only;
  password_only.sign_in_password = "pw";
  Saved no_sign_in;
  no_sign_in.password = "tavrik";
  struct Row {
    std::optional<Saved> saved;
    std::size_t accept;
    std::vector<InputEvent> typed;
    Lines out;
  };
  const std::vector<Row> rows = {
      {std::nullopt, 100, {}, {"  sign-in        nothing is saved for this machine"}},
      {no_sign_in,
       100,
       {},
       {"  sign-in        no sign-in password is saved for this machine",
        "                 save one with:  tavrik saved os <machine>"}},
      {name_and_password,
       100,
       {text("ann"), key(0x2B, KeyState::Down), key(0x2B, KeyState::Up), text("pw"), key(0x28, KeyState::Down),
        key(0x28, KeyState::Up)},
       {done}},
      {password_only, 100, {text("pw"), key(0x28, KeyState::Down), key(0x28, KeyState::Up)}, {done}},
      {name_and_password, 0, {text("ann")}, {"  sign-in        the name could not be sent"}},
      {name_and_password, 2, {text("ann"), key(0x2B, KeyState::Down), key(0x2B, KeyState::Up)},
       {"  sign-in        tab could not be sent"}},
      {password_only, 0, {text("pw")}, {"  sign-in        the password could not be sent"}},
      {password_only, 2, {text("pw"), key(0x28, KeyState::Down), key(0x28, KeyState::Up)},
       {"  sign-in        enter could not be sent"}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    StandIn session;
    session.accept_inputs = rows[i].accept;
    Lines out;
    sign_in(session, rows[i].saved, [&](std::string_view line) { out.emplace_back(line); });
    EXPECT_EQ(out, rows[i].out) << "row " << i;
    EXPECT_EQ(session.inputs, rows[i].typed) << "row " << i;
  }
}

TEST(ConnectConsole, LinesOfTheEventsThatOnlyPrint) {
  Harness h;
  h.handle(E::Dialing{});
  h.handle(E::TryingRelay{"relay:7708"});
  h.handle(E::AwaitingConsent{30});
  h.handle(E::PermissionsChanged{Permissions{0x01}});
  h.handle(E::PeerRecording{"their desk", true});
  h.handle(E::PeerRecording{"their desk", false});
  h.handle(E::OwnRecording{"v.tvrec"});
  h.handle(E::Chat{"ann", "hi\x1b[2J"});
  h.handle(E::Notice{"the screen is locked", 7});
  h.handle(E::Notice{"files are off", 2});
  h.handle(E::Notice{"clipboard unavailable", 0});
  h.handle(E::Notice{"out of memory", 5});
  h.handle(E::CursorArrived{});
  h.handle(E::CursorArrived{{}, 41});  // the newest of 41, which it stands for
  h.handle(E::NotShown{tavrik_session::Unshown::chat, 12480});
  h.handle(E::PermissionsChanged{Permissions{0x03}, 3});
  h.handle(E::PeerRecording{"their desk", true, 1});
  EXPECT_EQ(h.out, (Lines{
                       "  waiting for somebody at that computer to allow it (30s) ...",
                       "  you may now: " + Permissions{0x01}.describe(),
                       "  ** their desk is RECORDING this session **",
                       "  their desk stopped recording",
                       "  recording to v.tvrec",
                       R"(  [ann] "hi\u{1b}[2J")",
                       "  no picture: the screen is locked",
                       "  files are off",
                       "  clipboard unavailable",
                       "  host reported an error (5): out of memory",
                       "  ... 12,480 chat lines from the host were not shown",
                       "  ... 3 earlier permission changes were not shown",
                       "  you may now: " + Permissions{0x03}.describe(),
                       "  ... 1 earlier recording notice was not shown",
                       "  ** their desk is RECORDING this session **",
                   }));
  EXPECT_EQ(h.console->stats().cursor_updates, 42u);
}

// What ends the loop, and how the command ends: a goodbye from the host ends the session, and so
// does the watch; a link that stops without one, or a session thread that goes without a word,
// was a connection lost, which fails the command after the report.
TEST(ConnectConsole, WhatEndsTheLoop) {
  struct Row {
    std::string what;
    std::vector<ViewEvent> events;
    bool sender_gone = false;
    std::optional<std::string> ended;
    std::optional<std::string> fatal;
    std::optional<std::string> unfinished;
  };
  const std::string lost = "the connection was lost: the other machine closed it without ending the session";
  const std::string relayed_lost =
      "the connection was lost: the other machine or the relay between closed it without ending the session";
  const std::vector<Row> rows = {
      {"the host's goodbye", {connected(), E::Chat{"ann", "hi"}, goodbye()}, false,
       "the peer ended the session: Closed, the host stopped sharing", std::nullopt, std::nullopt},
      {"a link that stops", {connected(), E::Chat{"ann", "hi"}, E::Ended{std::nullopt}}, false, lost, std::nullopt,
       lost},
      // Through a relay, the relay may have closed it as well: this end cannot tell which.
      {"a relayed link that stops", {relayed(), E::Ended{std::nullopt}}, false, relayed_lost, std::nullopt,
       relayed_lost},
      {"a relayed link cut with a reason", {relayed(), E::Ended{"nothing heard from the peer for 45 seconds"}}, false,
       "the connection was lost: nothing heard from the peer for 45 seconds", std::nullopt,
       "the connection was lost: nothing heard from the peer for 45 seconds"},
      {"a link cut with a reason", {connected(), E::Ended{"nothing heard from the peer for 45 seconds"}}, false,
       "the connection was lost: nothing heard from the peer for 45 seconds", std::nullopt,
       "the connection was lost: nothing heard from the peer for 45 seconds"},
      {"a session thread gone without a word", {connected()}, true,
       "the connection was lost: the session ended without the other machine ending it", std::nullopt,
       "the connection was lost: the session ended without the other machine ending it"},
      {"a thread gone before the session was let in", {E::Dialing{}}, true, std::nullopt,
       "the session ended before it was let in", std::nullopt},
      {"refused", {E::NotAuthorised{"wrong password"}}, false, std::nullopt, "wrong password", std::nullopt},
      {"failed", {E::Failed{"wrong password"}}, false, std::nullopt, "wrong password", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Harness h;
    for (const auto& event : row.events) h.session.events.send(event);
    if (row.sender_gone) h.session.events = {};
    const LoopEnd end = h.console->run(h.session, std::nullopt);
    EXPECT_EQ(end.ended, row.ended);
    EXPECT_EQ(end.fatal, row.fatal);
    EXPECT_EQ(end.lost, row.unfinished.has_value());
    EXPECT_EQ(h.console->unfinished(), row.unfinished);
    EXPECT_LE(h.session.waits, 8);  // a closed channel is not waited on again and again
  }
  {
    // The watch ends a quiet session, which is no failure.
    Harness h;
    h.session.events.send(connected());
    const LoopEnd end = h.console->run(h.session, 50ms);
    EXPECT_FALSE(end.fatal);
    EXPECT_FALSE(end.ended);
    EXPECT_FALSE(end.lost);
    ASSERT_TRUE(end.connected_at);
    EXPECT_GE(Clock::now() - *end.connected_at, 50ms);
    EXPECT_EQ(h.console->unfinished(), std::nullopt);
  }
  {
    // What else was not done comes after the lost connection.
    ConsoleOptions options;
    options.get = {"c.txt"};
    Harness h(std::move(options));
    h.session.events.send(connected());
    h.session.events.send(E::Ended{std::nullopt});
    (void)h.console->run(h.session, std::nullopt);
    EXPECT_EQ(h.console->unfinished(), lost + "\nc.txt was not fetched: the session ended before it was complete");
  }
}

// The watch counts from the moment the session is let in: a person at the other machine who
// takes longer to answer than the watch lasts still lets a session in that is then watched.
TEST(ConnectConsole, TheWatchBeginsWhenTheSessionIsLetIn) {
  Harness h;
  h.session.events.send(E::AwaitingConsent{30});
  // Before the person's thread starts, whose 300 ms may otherwise begin before it.
  const auto start = Clock::now();
  std::thread person([tx = h.session.events] {
    std::this_thread::sleep_for(300ms);  // answers late
    tx.send(connected());
  });
  const LoopEnd end = h.console->run(h.session, 100ms);
  person.join();
  EXPECT_FALSE(end.fatal);
  ASSERT_TRUE(end.connected_at);
  EXPECT_GE(*end.connected_at - start, 300ms);
  EXPECT_GE(Clock::now() - *end.connected_at, 100ms);
  EXPECT_NE(std::find(h.out.begin(), h.out.end(), "CONNECTED"), h.out.end());
}

// Lines typed for the chat go out as the link takes them, and only those are shown as said; when
// it takes no more, the lines typed meanwhile wait within a bound, and those past it are counted.
// Lines of spaces alone are not sent.
TEST(ConnectConsole, ChatLinesGoOutAsTheLinkTakesThem) {
  Harness h;
  Typing typing;
  h.console->chat_from(std::move(typing.rx));
  h.handle(connected());
  typing.tx.send("hello there");
  typing.tx.send("   ");
  h.session.events.send(goodbye());
  (void)h.console->run(h.session, std::nullopt);
  EXPECT_EQ(h.session.said, Lines{"hello there"});
  EXPECT_NE(std::find(h.out.begin(), h.out.end(), "  [you] hello there"), h.out.end());

  Harness refused;
  refused.session.refuse_commands = true;
  Typing late;
  refused.console->chat_from(std::move(late.rx));
  refused.handle(connected());
  late.tx.send("too late");
  refused.session.events.send(goodbye());
  (void)refused.console->run(refused.session, std::nullopt);
  EXPECT_NE(std::find(refused.out.begin(), refused.out.end(), "  not sent: there is no session"), refused.out.end());

  // A host that stops reading: the link takes three lines and then none. 21 lines of 3,000 bytes
  // fit the 64 KiB that wait; the other 179 typed are not kept.
  for (const bool takes_again : {false, true}) {
    SCOPED_TRACE(takes_again ? "the host reads again" : "the host never reads again");
    Harness stuck;
    stuck.session.chat_room = 3;
    if (takes_again) stuck.session.room_from_wait = 2;
    Typing flood;
    stuck.console->chat_from(std::move(flood.rx));
    for (int i = 0; i < 200; ++i) flood.tx.send(fmt::format("{:03} {}", i, std::string(2996, 'y')));
    stuck.session.events.send(connected());
    (void)stuck.console->run(stuck.session, takes_again ? 1s : 200ms);
    const auto you = std::count_if(stuck.out.begin(), stuck.out.end(),
                                   [](const std::string& line) { return line.starts_with("  [you] "); });
    EXPECT_EQ(static_cast<std::size_t>(you), stuck.session.said.size());
    // Told once, at the end: those not kept, and those still waiting.
    if (!takes_again) {
      EXPECT_EQ(stuck.session.said.size(), 3u);
      EXPECT_EQ(stuck.out.back(), "  197 typed chat lines were not sent: they came faster than the session could send them");
    } else {
      ASSERT_EQ(stuck.session.said.size(), 21u);  // those that waited, in order
      EXPECT_TRUE(stuck.session.said.back().starts_with("020 ")) << stuck.session.said.back();
      EXPECT_EQ(stuck.out.back(), "  179 typed chat lines were not sent: they came faster than the session could send them");
    }
  }
}

// The end of the chat's input (Ctrl+D) ends the session once what was typed before it has gone
// out; before the session is up it waits for it.
TEST(ConnectConsole, TheEndOfTheChatsInputEndsTheSession) {
  Harness h;
  Typing typing;
  h.console->chat_from(std::move(typing.rx));
  typing.tx.send("goodbye");
  typing.tx = {};  // the end of input
  h.session.events.send(E::Dialing{});
  h.session.events.send(connected());
  const LoopEnd end = h.console->run(h.session, std::nullopt);
  EXPECT_FALSE(end.fatal);
  EXPECT_FALSE(end.ended);
  EXPECT_FALSE(end.lost);
  EXPECT_EQ(h.session.said, Lines{"goodbye"});
  EXPECT_EQ(h.out.back(), "  the chat's input ended, so the session ends");
  EXPECT_EQ(h.console->unfinished(), std::nullopt);
}

// A signal ends the session in order, as the watch's end does, and says so; what it cut short is
// named. Before the session is let in there is nothing to end in order.
TEST(ConnectConsole, ASignalEndsTheSessionInOrder) {
  int looks = 0;
  ConsoleOptions options;
  options.get = {"c.txt"};
  // Ctrl+C comes as the loop begins its third turn.
  options.stop_signal = [&looks] { return ++looks >= 3 ? SIGINT : 0; };
  Harness h(options);
  h.session.events.send(connected());
  h.session.events.send(E::Transfer{tavrik_session::transfer::TransferEvent::Started{false, 0, 9, "c.txt"}, 1});
  const LoopEnd end = h.console->run(h.session, std::nullopt);
  EXPECT_FALSE(end.fatal);
  EXPECT_FALSE(end.lost);
  EXPECT_EQ(h.out.back(), "  stopping on SIGINT: ending the session in order (a second signal stops at once)");
  EXPECT_EQ(h.console->unfinished(), "c.txt was not fetched: SIGINT stopped the session before it was complete");

  looks = 0;
  Harness waiting(options);
  waiting.session.events.send(E::AwaitingConsent{30});
  EXPECT_EQ(waiting.console->run(waiting.session, std::nullopt).fatal,
            "stopped on SIGINT before the session was let in");
}

// Chat lines typed before the session is up wait for it, in order and up to a bound,
// and go out once it is in; lines typed before a password question never go out, since the
// password typed ahead of its question would be among them.
TEST(ConnectConsole, ChatTypedBeforeTheSessionIsUpWaitsForIt) {
  Harness h;
  Typing typing;
  // The password question is answered, and then more lines are typed than are kept, all before
  // the session is in.
  h.console.emplace(
      ConsoleOptions{}, [&h](std::string_view line) { h.out.emplace_back(line); },
      [&h, &typing](std::string_view) {
        for (int i = 0; i < static_cast<int>(kHeldChatLines) + 2; ++i) typing.tx.send(fmt::format("line {}", i));
        h.session.events.send(connected());
        h.session.events.send(goodbye());
        return typed("right\n");
      });
  h.console->chat_from(std::move(typing.rx));
  typing.tx.send("secret");
  h.session.events.send(E::Secured{peer()});
  h.session.events.send(E::PasswordWanted{"", false, 0});
  (void)h.console->run(h.session, std::nullopt);
  ASSERT_EQ(h.session.said.size(), kHeldChatLines);
  EXPECT_EQ(h.session.said.front(), "line 0");
  EXPECT_EQ(h.session.said.back(), fmt::format("line {}", kHeldChatLines - 1));
  EXPECT_EQ(h.out.back(), "  2 typed chat lines were not sent: they came faster than the session could send them");
  EXPECT_NE(std::find(h.out.begin(), h.out.end(),
                      "  1 chat line typed before this question was not sent, in case it was the password"),
            h.out.end());
  EXPECT_EQ(std::find(h.out.begin(), h.out.end(), "  [you] secret"), h.out.end());
  // The lines waiting go out after the CONNECTED block.
  const auto block = std::find(h.out.begin(), h.out.end(), "CONNECTED");
  const auto first = std::find(h.out.begin(), h.out.end(), "  [you] line 0");
  EXPECT_LT(block, first);
}

// As the command ends, what a flood left waiting is not printed past the patience, only counted,
// so the command ends about when it was told to; what the files asked for came to, and a history
// not written, are told all the same.
TEST(ConnectConsole, FinishingCountsWhatThereIsNoTimeToPrint) {
  using T = tavrik_session::transfer::TransferEvent;
  using tavrik_session::tunnel::TunnelEvent;
  ConsoleOptions options;
  options.get = {"c.txt"};
  options.ls = "/home";
  Harness h(std::move(options));
  h.handle(connected());
  auto [tx, rx] = tavrik_session::view::event_channel();
  for (int i = 0; i < 5000; ++i) tx.send(E::Chat{"their desk", fmt::format("line {}", i)});
  tx.send(E::Notice{"out of memory", 5});
  tx.send(E::Transfer{T::Failed{2, "c.txt", "the session ended before the file was complete"}, 1});
  tx.send(E::Transfer{T::Listing{"/home", {}, false, "no such folder"}, kListingRequest});  // the answer to --ls
  tx.send(E::Transfer{T::Listing{"/tmp", {}, false, ""}, 0});                 // and one nobody asked for
  tx.send(E::Tunnel{TunnelEvent::TunnelNotice{"port 2222 is taken"}, true});
  tx.send(E::Tunnel{TunnelEvent::ConnectionEnded{1, 10, 20}});
  tx.send(E::OwnRecording{"v.tvrec: the disk is full", true});
  tx.send(E::PermissionsChanged{Permissions{0x01}, 4});
  tx.send(E::Failed{"the history was not written: the disk is full"});
  tx = {};
  // The session's own channel, as the client has it.
  struct Client final : SessionLink {
    explicit Client(tavrik_base::Receiver<ViewEvent> events) : events(std::move(events)) {}
    std::expected<ViewEvent, tavrik_base::RecvError> next_event(Clock::time_point deadline) override {
      return events.recv_until(deadline);
    }
    void submit_password(std::optional<std::string>) override {}
    std::expected<void, std::string> command(ViewCommand) override { return {}; }
    std::expected<ChatOffer, std::string> offer_chat(std::string) override { return ChatOffer::sent; }
    bool send_input(const InputEvent&) override { return false; }
    void request_full_frame() override {}
    LinkCounters counters() const override { return {}; }
    tavrik_base::Receiver<ViewEvent> events;
  } client(std::move(rx));
  const auto before = h.out.size();
  h.console->finish(client, 0s);
  EXPECT_EQ(Lines(h.out.begin() + static_cast<std::ptrdiff_t>(before), h.out.end()),
            (Lines{"  c.txt: the session ended before the file was complete",
                   "  /home: no such folder",
                   "  port 2222 is taken",
                   "  the recording stopped: v.tvrec: the disk is full",
                   "  the history was not written: the disk is full",
                   "  ... 5,000 chat lines from the host were not shown",
                   "  ... 1 notice from the host was not shown",
                   "  ... 1 file transfer message was not shown",
                   "  ... 1 port forwarding message was not shown",
                   "  ... 5 earlier permission changes were not shown"}));
  EXPECT_EQ(h.console->unfinished(),
            "4 things asked for were not done:\n"
            "  /home was not listed: no such folder\n"
            "  port 2222 is taken\n"
            "  the recording stopped: v.tvrec: the disk is full\n"
            "  c.txt was not fetched: the session ended before the file was complete");
}

// Each --send and --get is followed to its end; those that did not complete are named with why,
// whether the host refused them, the session ended under them, or the watch ran out.
TEST(ConnectConsole, FilesAskedForThatDidNotCompleteAreNamed) {
  using T = tavrik_session::transfer::TransferEvent;
  ConsoleOptions options;
  options.send = {"a.bin", "folder"};
  options.get = {"c.txt"};
  Harness h(std::move(options));
  h.handle(connected());
  ASSERT_EQ(h.session.commands.size(), 3u);
  EXPECT_EQ(h.session.commands[0].as<ViewCommand::SendFile>()->request, 1u);
  EXPECT_EQ(h.session.commands[1].as<ViewCommand::SendFile>()->request, 2u);
  EXPECT_EQ(h.session.commands[2].as<ViewCommand::Fetch>()->request, 3u);
  h.handle(E::Transfer{T::Started{true, 0, 10, "a.bin"}, 1});
  h.handle(E::Transfer{T::Failed{0, "folder", "folder is a folder"}, 2});
  h.handle(E::Transfer{T::Started{false, 2, 10, "c.txt"}, 3});
  h.handle(E::Transfer{T::Finished{true, 0, "a.bin", ""}, 1});
  h.handle(E::Transfer{T::Failed{7, "other", "not ours"}, 0});
  EXPECT_EQ(h.console->incomplete_transfers(),
            "2 of the 3 files asked for were not transferred:\n"
            "  folder was not sent: it is a folder\n"
            "  c.txt was not fetched: the session ended before it was complete");

  // The session's last words come after the loop: the transfer it cut off, the history it could
  // not write.
  h.session.events.send(E::Transfer{T::Failed{2, "c.txt", "the session ended before the file was complete"}, 3});
  h.session.events.send(E::Failed{"the history was not written: the disk is full"});
  h.session.events.send(E::FrameArrived{pictures()[0]});
  h.session.events = {};
  const auto before = h.out.size();
  h.console->finish(h.session);
  EXPECT_EQ(Lines(h.out.begin() + static_cast<std::ptrdiff_t>(before), h.out.end()),
            (Lines{"  c.txt: the session ended before the file was complete",
                   "  the history was not written: the disk is full"}));
  EXPECT_EQ(h.console->stats().frames_decoded, 0u);  // a picture after the end is not counted
  EXPECT_EQ(h.console->incomplete_transfers(),
            "2 of the 3 files asked for were not transferred:\n"
            "  folder was not sent: it is a folder\n"
            "  c.txt was not fetched: the session ended before the file was complete");

  // One file cut off by the watch says so; all complete, nothing is said.
  ConsoleOptions one;
  one.send = {"big.bin"};
  Harness cut(std::move(one));
  cut.session.events.send(connected());
  cut.session.events.send(E::Transfer{T::Started{true, 0, 1 << 30, "big.bin"}, 1});
  (void)cut.console->run(cut.session, 50ms);
  cut.session.events.send(E::Transfer{T::Failed{0, "big.bin", "the session ended"}, 1});
  cut.session.events = {};
  cut.console->finish(cut.session);
  EXPECT_EQ(cut.console->incomplete_transfers(), "big.bin was not sent: --seconds ran out before it was complete");

  ConsoleOptions fine;
  fine.get = {"x"};
  Harness done(std::move(fine));
  done.handle(connected());
  done.handle(E::Transfer{T::Started{false, 0, 1, "x"}, 1});
  done.handle(E::Transfer{T::Finished{false, 0, "x", "/tmp/x"}, 1});
  EXPECT_EQ(done.console->incomplete_transfers(), std::nullopt);
}

// A file sent whole whose keeping the other machine had not confirmed when the session ended may
// be there whole: it is told not sent for want of the confirmation, under whatever ended the
// session, never as cut short. One that was still moving is cut short as before.
TEST(ConnectConsole, AFileNotConfirmedAtTheEndIsToldWithoutClaimingItWasCutShort) {
  using T = tavrik_session::transfer::TransferEvent;
  const std::string unconfirmed(tavrik_session::transfer::unconfirmed_at_end);
  struct Row {
    const char* name;
    std::optional<Clock::duration> watch;
    int signal;                      // asked as the loop begins its third turn; 0 for none
    std::optional<E::Ended> ended;   // the other machine ends the session first
    std::string failed;              // how the session reports the file as it ends
    std::string told;
  };
  const Row rows[] = {
      {"the watch ran out", 50ms, 0, {}, unconfirmed,
       "big.bin was not sent: --seconds ran out before the other machine confirmed that it had kept the file"},
      {"a signal", std::nullopt, SIGTERM, {}, unconfirmed,
       "big.bin was not sent: SIGTERM stopped the session before the other machine confirmed that it had kept the "
       "file"},
      {"the other machine ended it", std::nullopt, 0, goodbye(), unconfirmed, "big.bin was not sent: " + unconfirmed},
      {"the watch ran out mid-way", 50ms, 0, {}, "the session ended",
       "big.bin was not sent: --seconds ran out before it was complete"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int looks = 0;
    ConsoleOptions options;
    options.send = {"big.bin"};
    options.stop_signal = [&] { return row.signal != 0 && ++looks >= 3 ? row.signal : 0; };
    Harness h(std::move(options));
    h.session.events.send(connected());
    h.session.events.send(E::Transfer{T::Started{true, 0, 1 << 20, "big.bin"}, 1});
    if (row.ended) h.session.events.send(*row.ended);
    (void)h.console->run(h.session, row.watch);
    h.session.events.send(E::Transfer{T::Failed{0, "big.bin", row.failed}, 1});
    h.session.events = {};
    h.console->finish(h.session);
    EXPECT_EQ(h.console->incomplete_transfers(), row.told);
  }
}

}  // namespace
}  // namespace tavrik::connect
