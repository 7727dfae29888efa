// What runs beside the picture in a viewer session: the recording, file transfers, forwarded
// ports and the clipboard, driven by the owner's commands against a host played by hand.

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/permission_bits.hpp"
#include "harness.hpp"
#include "scripted_host.hpp"
#include "support/test_desk.hpp"
#include "tavrik-session/identity.hpp"
#include "tavrik-session/recording/reader.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavrik_session::testing;
using tavrik_proto::files::FileMessage;
using tavrik_session::transfer::TransferEvent;
using tavrik_session::tunnel::TunnelEvent;

using namespace tavrik_session::testing::bits;

// A viewer signed in to a scripted host with `granted`; `adjust` changes the options first.
struct Signed {
  explicit Signed(const std::function<void(ViewOptions&)>& adjust = {}, std::uint32_t granted = VIEW | FILES) {
    auto options = viewer_options(host.address());
    options.downloads = data.path() / "downloads";
    if (adjust) adjust(options);
    client.emplace(ViewerClient::connect(std::move(options)));
    watcher.emplace(*client);
    EXPECT_TRUE(host.accept());
    EXPECT_TRUE(host.let_in(Permissions{granted}));
  }
  TempFolder data;
  ScriptedHost host;
  std::optional<ViewerClient> client;
  std::optional<Watcher> watcher;
};

// The next clipboard text the viewer sends, skipping other messages.
std::optional<std::string> next_clipboard_text(ScriptedHost& host) {
  while (auto message = host.next()) {
    if (auto* clipboard = message->as<Incoming::Clipboard>()) return std::move(clipboard->text);
  }
  return std::nullopt;
}

std::optional<FileMessage> next_file_message(ScriptedHost& host) {
  while (auto message = host.next()) {
    if (auto* files = message->as<Incoming::Files>()) return std::move(files->message);
  }
  return std::nullopt;
}

TEST(Recording, KeepsThePicturesAsTheyArrivedAndTellsTheHost) {
  TempFolder folder;
  const auto path = folder.path() / "session.tvrec";
  Signed s([&](ViewOptions& o) { o.record = path; });
  auto started = s.watcher->next<ViewEvent::OwnRecording>();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->text, path.string());
  ASSERT_TRUE(s.watcher->next<ViewEvent::Connected>());
  auto told = s.host.next_control<Control::Recording>();
  ASSERT_TRUE(told);
  EXPECT_TRUE(told->on);
  EXPECT_EQ(told->by, tavrik_session::identity::machine_name());

  const std::vector<std::vector<std::uint8_t>> pictures = {{1, 2, 3}, {4, 5}, {6}};
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    (void)s.host.link().send(tavrik_proto::session::frame_video({i, 0, tavrik_proto::video::Codec::Tsc1, i == 0},
                                                                std::vector<std::uint8_t>(pictures[i])));
    ASSERT_TRUE(s.watcher->next<ViewEvent::FrameArrived>());
  }
  s.client->disconnect();

  auto stream = tavrik_session::recording::Stream::open(path);
  ASSERT_TRUE(stream);
  auto header = tavrik_session::recording::read_header(*stream, path.string());
  ASSERT_TRUE(header);
  EXPECT_FALSE(header->made_by_host());
  EXPECT_EQ(header->name, "scripted host");
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    auto record = tavrik_session::recording::next_record(*stream);
    ASSERT_TRUE(record) << i;
    EXPECT_EQ(record->payload, pictures[i]);
    EXPECT_EQ(record->self_contained(), i == 0);
  }
  EXPECT_FALSE(tavrik_session::recording::next_record(*stream));
}

TEST(Recording, APlaceThatCannotBeWrittenLeavesTheSessionRunning) {
  Signed s([](ViewOptions& o) { o.record = std::filesystem::path("/proc/self/no/session.tvrec"); });
  auto failed = s.watcher->next<ViewEvent::Failed>();
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->text.starts_with("not recording: ")) << failed->text;
  ASSERT_TRUE(s.watcher->next<ViewEvent::Connected>());
}

// Requests and offers take this side's ids 0, 2, 4; a refused offer is a failed transfer.
TEST(Transfers, CommandsTakeTheViewersIdsAndARefusedOfferIsReported) {
  Signed s;
  ASSERT_TRUE(s.watcher->next<ViewEvent::Connected>());
  TempFolder files;
  const auto file = files.path() / "note.txt";
  { std::ofstream(file) << "hello"; }
  ASSERT_TRUE(s.client->browse(""));
  ASSERT_TRUE(s.client->browse("/tmp"));
  ASSERT_TRUE(s.client->command(tavrik_session::view::ViewCommand::SendFile{file, ""}));
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 3; ++i) {
    auto message = next_file_message(s.host);
    ASSERT_TRUE(message);
    ids.push_back(message->id());
  }
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{0, 2, 4}));

  ASSERT_TRUE(s.client->command(tavrik_session::view::ViewCommand::SendFile{files.path(), ""}));
  std::optional<TransferEvent::Failed> failed;
  while (!failed) {
    auto transfer = s.watcher->next<ViewEvent::Transfer>();
    ASSERT_TRUE(transfer);
    if (auto* f = transfer->event.as<TransferEvent::Failed>()) failed = *f;
  }
  EXPECT_EQ(failed->id, 0u);
  EXPECT_EQ(failed->name, files.path().string());
  EXPECT_FALSE(failed->error.empty());

  // A listing from the host becomes an event.
  (void)s.host.link().send(tavrik_proto::files::frame_file(FileMessage::Listing{0, "", false, "", {}}).value());
  auto listing = s.watcher->next<ViewEvent::Transfer>();
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->event.is<TransferEvent::Listing>());
}

TEST(Tunnels, APortGivenInTheOptionsIsForwardedFromTheStart) {
  Signed s([](ViewOptions& o) { o.tunnels = {tavrik_session::view::TunnelSpec{"127.0.0.1", 0, 8000}}; });
  ASSERT_TRUE(s.watcher->next<ViewEvent::Connected>());
  auto listening = s.watcher->next<ViewEvent::Tunnel>();
  ASSERT_TRUE(listening);
  const auto* l = listening->event.as<TunnelEvent::Listening>();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->target, "127.0.0.1:8000");
}

// The viewer's clipboard is a desk the test sees; the host is played by hand.
struct Sharing : Signed {
  explicit Sharing(std::shared_ptr<TestDesk> d)
      : Signed([&](ViewOptions& o) { o.tuning.clipboard_backend = desk_backend(d); }, VIEW | CLIPBOARD),
        desk(std::move(d)) {}
  void host_copies(std::string_view text) {
    ASSERT_TRUE(host.link().send(tavrik_proto::session::frame_clipboard(text).value()));
  }
  std::shared_ptr<TestDesk> desk;
};

std::shared_ptr<TestDesk> desk_holding(std::string text) {
  auto desk = std::make_shared<TestDesk>();
  desk->copy(std::move(text));
  return desk;
}

TEST(Clipboard, TextGoesBothWaysWithinTheGrantAndIsNeverSentBack) {
  Sharing s(desk_holding("copied on the viewer"));
  EXPECT_EQ(next_clipboard_text(s.host), "copied on the viewer");

  s.host_copies("copied on the host");
  ASSERT_TRUE(s.desk->wait_set(1));
  EXPECT_EQ(s.desk->set_texts(), std::vector<std::string>{"copied on the host"});
  // The next text the host gets is the next one copied here, not its own coming back.
  s.desk->copy("copied on the host");
  s.desk->copy("copied again on the viewer");
  EXPECT_EQ(next_clipboard_text(s.host), "copied again on the viewer");

  // Withdrawn: the host's text is not set, and this clipboard is not read.
  ASSERT_TRUE(s.host.link().send_control(Control::AccessDecision{Permissions{VIEW}, ""}));
  ASSERT_TRUE(s.watcher->next<ViewEvent::PermissionsChanged>());
  const auto reads = s.desk->reads();
  s.desk->copy("private");
  s.host_copies("while not permitted");
  ASSERT_TRUE(s.host.link().send_control(Control::Chat{"after the text"}));
  ASSERT_TRUE(s.watcher->next<ViewEvent::Chat>());
  EXPECT_EQ(s.desk->set_texts().size(), 1u);
  // Longer than the clipboard's look interval: a viewer still sharing would have read by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(s.desk->reads(), reads);

  // Granted again: the text copied meanwhile is sent at once.
  ASSERT_TRUE(s.host.link().send_control(Control::AccessDecision{Permissions{VIEW | CLIPBOARD}, ""}));
  EXPECT_EQ(next_clipboard_text(s.host), "private");
}

TEST(Clipboard, ATextTooLongToShareIsANoticeAndTheSessionGoesOn) {
  Sharing s(desk_holding(std::string(1'048'577, 'x')));
  auto notice = s.watcher->next<ViewEvent::Notice>();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->text, "the clipboard text is too large to share (1,048,577 bytes; the limit is 1,048,576)");
  EXPECT_EQ(notice->code, 0);
  s.desk->copy("small enough");
  EXPECT_EQ(next_clipboard_text(s.host), "small enough");
}

}  // namespace
