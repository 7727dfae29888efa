// What runs beside the picture in a viewer session: the recording, file transfers, forwarded
// ports and the clipboard, driven by the owner's commands against a host played by hand.

#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/file_size_limit.hpp"
#include "support/permission_bits.hpp"
#include "harness.hpp"
#include "scripted_host.hpp"
#include "support/test_desk.hpp"
#include "tavrik-session/identity.hpp"
#include "tavrik-base/socket.hpp"
#include "tavrik-session/recording/reader.hpp"
#include "tavrik-session/transfer/transfers.hpp"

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

// A disk that fills stops the recording with the file's name and the system's reason; a file that
// never held a whole picture is removed. The session goes on.
TEST(Recording, AFullDiskStopsItWithTheFileAndTheReason) {
  TempFolder folder;
  const auto path = folder.path() / "session.tvrec";
  Signed s([&](ViewOptions& o) { o.record = path; });
  ASSERT_TRUE(s.watcher->next<ViewEvent::OwnRecording>());
  ASSERT_TRUE(s.watcher->next<ViewEvent::Connected>());
  FileSizeLimit full(4096);
  for (std::uint64_t sequence : {0, 1}) {
    (void)s.host.link().send(tavrik_proto::session::frame_video({sequence, 0, tavrik_proto::video::Codec::Tsc1, true},
                                                                std::vector<std::uint8_t>(20'000, 1)));
  }
  auto stopped = s.watcher->next<ViewEvent::OwnRecording>();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->text, path.string() +
                               " could not be written: File too large (os error 27); it held no picture yet, so it "
                               "was removed");
  EXPECT_FALSE(std::filesystem::exists(path));
  // Both pictures still reach the owner, and the recording is reported stopped once.
  ASSERT_TRUE(s.watcher->next<ViewEvent::FrameArrived>());
  ASSERT_TRUE(s.watcher->next<ViewEvent::FrameArrived>());
  s.client->disconnect();
  EXPECT_FALSE(s.watcher->next<ViewEvent::OwnRecording>(1s));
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

// A fetch whose file this side could only refuse once it is offered (a downloads folder that
// cannot take it, files not accepted at all) is refused before the host is asked, with the
// reason, under the owner's request number; it takes no id.
TEST(Transfers, AFetchThatCouldOnlyBeRefusedHereIsRefusedBeforeAsking) {
  using tavrik_session::view::ViewCommand;
  TempFolder place;
  const auto file = place.path() / "a file";
  { std::ofstream(file) << "in the way"; }
  struct Row {
    std::function<void(ViewOptions&)> adjust;
    std::string error;
  };
  const Row rows[] = {
      {[&](ViewOptions& o) { o.downloads = file / "downloads"; },
       "the downloads folder " + (file / "downloads").string() + " cannot be made: Not a directory (os error 20)"},
      {[&](ViewOptions& o) { o.downloads = file; },
       "the downloads folder " + file.string() + " is a file, not a folder"},
      {[](ViewOptions& o) { o.accept_files = false; }, "this machine is set not to accept files"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    Signed s(row.adjust);
    ASSERT_TRUE(s.watcher->next<ViewEvent::Connected>());
    ASSERT_TRUE(s.client->command(ViewCommand::Fetch{"/etc/hostname", 7}));
    auto refused = s.watcher->next<ViewEvent::Transfer>();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->request, 7u);
    const auto* failed = refused->event.as<TransferEvent::Failed>();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->name, "/etc/hostname");
    EXPECT_EQ(failed->error, row.error);
    // The host's first word of files is the listing asked for next, under the first id.
    ASSERT_TRUE(s.client->browse(""));
    auto first = next_file_message(s.host);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->is<FileMessage::ListRequest>());
    EXPECT_EQ(first->id(), 0u);
  }
}

// The number the owner gives a send, a fetch or a listing comes back on every event of it, so
// the owner can tell how each file it asked for ended (refused at once, refused by the host,
// finished, or cut off by the end of the session) and which listing is the answer it waits for;
// a listing under another id is no answer.
TEST(Transfers, EachEventNamesTheRequestItAnswers) {
  using tavrik_session::view::ViewCommand;
  Signed s;
  ASSERT_TRUE(s.watcher->next<ViewEvent::Connected>());
  TempFolder files;
  const auto file = files.path() / "note.txt";
  { std::ofstream(file) << "hello"; }
  ASSERT_TRUE(s.client->command(ViewCommand::SendFile{files.path(), "", 1}));  // a folder: refused here
  ASSERT_TRUE(s.client->command(ViewCommand::SendFile{file, "", 2}));
  ASSERT_TRUE(s.client->command(ViewCommand::Fetch{"/refused", 3}));
  ASSERT_TRUE(s.client->command(ViewCommand::Fetch{"/kept", 4}));
  ASSERT_TRUE(s.client->command(ViewCommand::Browse{"", 5}));

  // The host accepts the offer, refuses the first fetch, offers the second and lists nothing.
  std::map<std::uint64_t, std::string> by_id;
  for (int i = 0; i < 4; ++i) {
    auto message = next_file_message(s.host);
    ASSERT_TRUE(message);
    if (auto* offer = message->as<FileMessage::Offer>()) {
      (void)s.host.link().send(tavrik_proto::files::frame_file(FileMessage::Accept{offer->id}).value());
    } else if (auto* get = message->as<FileMessage::Get>()) {
      const FileMessage answer = get->path == "/refused" ? FileMessage{FileMessage::Cancel{get->id, "no such file"}}
                                                         : FileMessage{FileMessage::Offer{get->id, "kept", "", 10, 0}};
      (void)s.host.link().send(tavrik_proto::files::frame_file(answer).value());
    } else if (auto* list = message->as<FileMessage::ListRequest>()) {
      for (const std::uint64_t id : {list->id + 100, list->id}) {
        const FileMessage listing = FileMessage::Listing{id, "", false, "", {}};
        (void)s.host.link().send(tavrik_proto::files::frame_file(listing).value());
      }
    }
  }
  // The host confirms the file's bytes, which makes it sent.
  for (;;) {
    auto message = next_file_message(s.host);
    ASSERT_TRUE(message);
    if (const auto* chunk = message->as<FileMessage::Chunk>()) {
      const FileMessage ready = FileMessage::Ready{chunk->id, chunk->offset + chunk->data.size()};
      (void)s.host.link().send(tavrik_proto::files::frame_file(ready).value());
      break;
    }
  }
  // Once the offer is done and the fetched file has begun, the session ends.
  std::map<std::uint64_t, std::vector<std::string>> seen;
  std::vector<std::uint64_t> listings;
  bool sent = false, fetching = false;
  while (!(sent && fetching && listings.size() == 2)) {
    auto transfer = s.watcher->next<ViewEvent::Transfer>();
    ASSERT_TRUE(transfer);
    const auto& e = transfer->event;
    if (e.is<TransferEvent::Listing>()) {
      listings.push_back(transfer->request);
      continue;
    }
    if (e.is<TransferEvent::Progress>()) continue;
    seen[transfer->request].push_back(std::string(e.is<TransferEvent::Started>()    ? "started"
                                                  : e.is<TransferEvent::Finished>() ? "finished"
                                                                                     : "failed: ") +
                                      (e.is<TransferEvent::Failed>() ? e.as<TransferEvent::Failed>()->error : ""));
    sent = sent || (transfer->request == 2 && e.is<TransferEvent::Finished>());
    fetching = fetching || (transfer->request == 4 && e.is<TransferEvent::Started>());
  }
  (void)s.host.link().shutdown(tavrik_net::link::ByeReason::Closed, "enough");
  while (auto transfer = s.watcher->next<ViewEvent::Transfer>(5s)) {
    if (const auto* failed = transfer->event.as<TransferEvent::Failed>()) {
      seen[transfer->request].push_back("failed: " + failed->error);
    }
  }
  EXPECT_EQ(seen[1].size(), 1u);
  EXPECT_TRUE(seen[1].front().starts_with("failed: ") && seen[1].front().find("is a folder") != std::string::npos);
  EXPECT_EQ(seen[2], (std::vector<std::string>{"started", "finished"}));
  EXPECT_EQ(seen[3], (std::vector<std::string>{"failed: no such file"}));
  EXPECT_EQ(seen[4], (std::vector<std::string>{"started", "failed: the session ended before the file was complete"}));
  EXPECT_FALSE(seen.contains(0));
  EXPECT_EQ(listings, (std::vector<std::uint64_t>{0, 5}));
}

// A file is sent once the host has confirmed every byte of it, not when its bytes and Done are
// handed to the link. The owner that ends the session while they are on their way lets the
// session wait for the confirmation (here the host gives it only once the owner's release of held
// input, which comes first as it ends, has arrived), and a file never confirmed is not sent.
TEST(Transfers, AFileIsSentOnceTheHostConfirmsItAndTheEndWaitsForThat) {
  using tavrik_session::view::ViewCommand;
  for (const bool confirms : {true, false}) {
    SCOPED_TRACE(confirms ? "confirmed as the session ends" : "never confirmed");
    Signed s;
    ASSERT_TRUE(s.watcher->next<ViewEvent::Connected>());
    TempFolder files;
    { std::ofstream(files.path() / "note.txt") << "hello"; }
    ASSERT_TRUE(s.client->command(ViewCommand::SendFile{files.path() / "note.txt", "", 1}));
    auto offer = next_file_message(s.host);
    ASSERT_TRUE(offer && offer->is<FileMessage::Offer>());
    const std::uint64_t id = offer->id();
    (void)s.host.link().send(tavrik_proto::files::frame_file(FileMessage::Accept{id}).value());
    for (bool done = false; !done;) {
      auto message = next_file_message(s.host);
      ASSERT_TRUE(message);
      done = message->is<FileMessage::Done>();
    }
    std::jthread ending([&] { s.client->disconnect(); });
    for (;;) {
      auto message = s.host.next();
      ASSERT_TRUE(message) << "no release of held input came";
      if (message->is<Incoming::Input>()) break;
    }
    if (confirms) (void)s.host.link().send(tavrik_proto::files::frame_file(FileMessage::Ready{id, 5}).value());
    ending.join();
    // The wait leaves the goodbye its part of the end: a host that reads hears it either way.
    EXPECT_EQ(s.host.ended(), "the peer ended the session: Closed, the client ended the session");
    std::vector<std::string> ends;
    while (auto transfer = s.watcher->next<ViewEvent::Transfer>(1s)) {
      if (transfer->request != 1) continue;
      if (const auto* failed = transfer->event.as<TransferEvent::Failed>()) ends.push_back("failed: " + failed->error);
      if (transfer->event.is<TransferEvent::Finished>()) ends.push_back("finished");
    }
    EXPECT_EQ(ends, std::vector<std::string>{confirms ? "finished" : "failed: " + std::string(tavrik_session::transfer::unconfirmed_at_end)});
  }
}

// A file the host offers that this machine does not take is refused with why, and the owner is
// told, rather than the offer passing in silence.
TEST(Transfers, AnOfferNotTakenIsRefusedAndTold) {
  TempFolder place;
  const auto file = place.path() / "a file";
  { std::ofstream(file) << "in the way"; }
  struct Row {
    std::function<void(ViewOptions&)> adjust;
    std::string why;  // the host hears it; the owner reads it after "refused: "
  };
  const Row rows[] = {
      {[](ViewOptions& o) { o.accept_files = false; }, "this machine is set not to accept files"},
      {[&](ViewOptions& o) { o.downloads = file; }, file.string()},  // "… could not be created: …"
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    Signed s(row.adjust);
    ASSERT_TRUE(s.watcher->next<ViewEvent::Connected>());
    (void)s.host.link().send(
        tavrik_proto::files::frame_file(FileMessage::Offer{1, "offer.txt", "", 5, 0}).value());
    auto told = s.watcher->next<ViewEvent::Transfer>();
    ASSERT_TRUE(told);
    EXPECT_EQ(told->request, 0u);
    const auto* failed = told->event.as<TransferEvent::Failed>();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->id, 1u);
    EXPECT_EQ(failed->name, "offer.txt");
    EXPECT_TRUE(failed->error.starts_with("refused: " + row.why)) << failed->error;
    auto answer = next_file_message(s.host);
    ASSERT_TRUE(answer);
    const auto* cancel = answer->as<FileMessage::Cancel>();
    ASSERT_TRUE(cancel);
    EXPECT_TRUE(cancel->detail.starts_with(row.why)) << cancel->detail;
  }
  std::ifstream kept(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "in the way");
}

TEST(Tunnels, APortGivenInTheOptionsIsForwardedFromTheStart) {
  Signed s([](ViewOptions& o) { o.tunnels = {tavrik_session::view::TunnelSpec{"127.0.0.1", 0, 8000}}; });
  ASSERT_TRUE(s.watcher->next<ViewEvent::Connected>());
  auto listening = s.watcher->next<ViewEvent::Tunnel>();
  ASSERT_TRUE(listening);
  const auto* l = listening->event.as<TunnelEvent::Listening>();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->target, "127.0.0.1:8000");
  EXPECT_FALSE(listening->not_forwarded);
}

// A port that cannot be opened is told apart from the notices of forwarding that works, so that
// the owner knows a port it asked for is not forwarded.
TEST(Tunnels, APortThatCannotBeOpenedIsNotForwarded) {
  auto taken = tavrik_base::listen_on(*tavrik_base::SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(taken);
  const std::uint16_t port = tavrik_base::SocketAddress::local_of(taken->get())->port();
  Signed s([&](ViewOptions& o) { o.tunnels = {tavrik_session::view::TunnelSpec{"127.0.0.1", port, 8000}}; });
  ASSERT_TRUE(s.watcher->next<ViewEvent::Connected>());
  auto refused = s.watcher->next<ViewEvent::Tunnel>();
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->not_forwarded);
  const auto* notice = refused->event.as<TunnelEvent::TunnelNotice>();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->text, fmt::format("port {} could not be opened: Address already in use (os error 98)", port));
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
