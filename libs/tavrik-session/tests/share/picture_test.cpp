// The host's picture road as a viewer sees it: the stream decodes into the host's screen, a key
// frame comes whenever the viewer has nothing to build on, capture that cannot start is reported
// once and recovers by itself, pictures held back for a slow link lose none of their changes,
// and a recording holds exactly what was sent.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/permission_bits.hpp"
#include "picture_support.hpp"
#include "slow_path.hpp"
#include "support/test_host.hpp"
#include "tavrik-session/history.hpp"
#include "tavrik-session/identity.hpp"
#include "tavrik-session/recording/reader.hpp"
#include "tavrik-session/view/client.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavrik_session::testing;
using tavrik_session::share::ShareEvent;
using tavrik_session::share::ShareOptions;
using tavrik_pal::input::InputEvent;
using tavrik_pal::input::InputMessage;

using namespace tavrik_session::testing::bits;

// Pictures that do not show the screen as captured come only where the link shed pictures under
// load (the viewer lacks their tiles until the key frame that follows), and the stream shows the
// screen again in the end.
void expect_true_to_the_screen(Pictures& pictures, ScriptedViewer& viewer, TestHost& host) {
  EXPECT_TRUE(pictures.settle()) << pictures.error;
  viewer.link().shutdown(tavrik_net::link::ByeReason::Closed, "leaving");
  auto ended = host.next<ShareEvent::Ended>();
  ASSERT_TRUE(ended);
  if (pictures.wrong > 0) {
    EXPECT_GT(ended->counters.frames_shed, 0u) << pictures.wrong << " pictures did not show the screen";
  }
}

ScriptedViewer join(TestHost& host, std::uint32_t want) {
  auto viewer = let_in(host, "right", Permissions{want});
  EXPECT_TRUE(viewer) << viewer.error();
  return std::move(*viewer);
}

TEST(Picture, AViewOnlyPeerGetsTheDisplayThenAKeyFrameThenChangesThatDecodeToTheScreen) {
  TestHost host(password_policy("right"));
  auto viewer = join(host, VIEW);
  auto displays = viewer.next_control<Control::Displays>();
  ASSERT_TRUE(displays);
  ASSERT_EQ(displays->displays.size(), 1u);
  EXPECT_EQ(displays->displays[0].id, "null:display:0");

  Pictures pictures(viewer);
  std::uint64_t last = 0;
  int changes = 0;
  for (int n = 0; n < 30; ++n) {
    auto meta = pictures.next();
    ASSERT_TRUE(meta) << "picture " << n << ": " << pictures.error;
    // Later key frames come only when the link sheds pictures under load.
    if (n == 0) {
      EXPECT_TRUE(meta->self_contained);
    }
    changes += !meta->self_contained;
    EXPECT_GT(meta->sequence, last);
    last = meta->sequence;
  }
  EXPECT_GT(changes, 15);
  EXPECT_EQ(pictures.decoder().width(), 1920u);
  EXPECT_EQ(pictures.decoder().height(), 1080u);
  expect_true_to_the_screen(pictures, viewer, host);
}

TEST(Picture, AFullFrameRequestGivesAKeyFrame) {
  TestHost host(password_policy("right"));
  auto viewer = join(host, VIEW);
  Pictures pictures(viewer);
  ASSERT_TRUE(pictures.next());  // the first key frame
  ASSERT_TRUE(viewer.link().send_control(Control::RequestFullFrame{}));
  // Pictures already on their way come first; nothing else makes a key frame on a link that sheds
  // nothing.
  bool key = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!key && std::chrono::steady_clock::now() < deadline) {
    auto meta = pictures.next();
    ASSERT_TRUE(meta) << pictures.error;
    key = meta->self_contained;
  }
  EXPECT_TRUE(key);
}

TEST(Picture, WithoutViewNothingIsSentAndViewGrantedLaterStartsWithAKeyFrame) {
  TestHost host(password_policy("right"), [](ShareOptions& o) { o.tuning.prompt_minimum = 10s; });
  auto viewer = join(host, FILES);
  ASSERT_TRUE(viewer.link().send_control(Control::AccessRequest{Permissions{VIEW}, "to see"}));
  auto asked = host.next<ShareEvent::AccessRequest>();
  ASSERT_TRUE(asked);
  // Capture runs all along; at 60 pictures a second this is plenty that must not be sent.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(host.handle().counters().frames_sent.load(), 0u);
  asked->request.consent.answer(Permissions{VIEW});

  Pictures pictures(viewer);
  auto first = pictures.next();
  ASSERT_TRUE(first) << pictures.error;
  EXPECT_TRUE(first->self_contained);
  EXPECT_TRUE(pictures.shows(first->sequence));
}

TEST(Picture, CaptureThatCannotStartIsReportedOnceAndTheKeyFrameFollowsItsReturn) {
  auto stage = std::make_shared<Stage>();
  stage->refuse_start = true;
  TestHost host(password_policy("right"), [&](ShareOptions& o) {
    o.backend = stage_backend(o.backend, stage);
    o.tuning.capture_retry = 100ms;
  });
  auto viewer = join(host, VIEW);
  const std::string reason = locked_screen().text();
  auto lost = host.next<ShareEvent::Info>();
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->text, fmt::format("the screen cannot be captured ({}); the session carries on without a picture, "
                                    "and capture is tried again every 1 seconds",
                                    reason));
  ASSERT_TRUE(stage->wait_starts(4));  // three more tries, told of none
  stage->refuse_start = false;

  std::vector<Control::Error> notices;
  while (auto notice = viewer.next_control<Control::Error>()) {
    notices.push_back(*notice);
    if (notice->code == 8) break;
  }
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].code, 7);
  EXPECT_EQ(notices[0].detail,
            fmt::format("the screen of that computer cannot be captured right now ({}). The session carries on: "
                        "chat, the clipboard, files and forwarded ports still work, and the picture comes back by "
                        "itself as soon as the screen can be captured again - usually when it is unlocked",
                        reason));
  EXPECT_EQ(notices[1], (Control::Error{8, "the picture is back"}));
  auto back = host.next<ShareEvent::Info>();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text, "the screen can be captured again, so the picture is back");

  Pictures pictures(viewer);
  auto first = pictures.next();
  ASSERT_TRUE(first) << pictures.error;
  EXPECT_TRUE(first->self_contained);
}

TEST(Picture, APictureTheEncoderRefusesIsReportedAndTheNextIsAKeyFrame) {
  auto stage = std::make_shared<Stage>();
  TestHost host(password_policy("right"), [&](ShareOptions& o) { o.backend = stage_backend(o.backend, stage); });
  auto viewer = join(host, VIEW);
  Pictures pictures(viewer);
  ASSERT_TRUE(pictures.next());
  ASSERT_TRUE(pictures.next());
  // Spoiled until one reaches the encoder: capture may drop pictures on the way to keep its pace.
  stage->spoil_pictures = true;
  auto notice = viewer.next_control<Control::Error>();
  stage->spoil_pictures = false;
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->code, 1);
  EXPECT_TRUE(notice->detail.starts_with("encoder refused a frame: ")) << notice->detail;
  // Notices overtake pictures queued before them: those captured before the spoiled ones may follow.
  const std::uint64_t spoiled = stage->spoiled.load();
  for (;;) {
    auto next = pictures.next();
    ASSERT_TRUE(next) << pictures.error;
    ASSERT_NE(next->sequence, spoiled);
    if (next->sequence < spoiled) continue;
    EXPECT_TRUE(next->self_contained);
    EXPECT_TRUE(pictures.shows(next->sequence));
    break;
  }
}

TEST(Picture, NoFrameRateLimitStillGivesPictures) {
  TestHost host(password_policy("right"), [](ShareOptions& o) { o.fps = 0; });
  auto viewer = join(host, VIEW);
  Pictures pictures(viewer);
  for (int n = 0; n < 10; ++n) {
    auto meta = pictures.next();
    ASSERT_TRUE(meta) << "picture " << n << ": " << pictures.error;
  }
  expect_true_to_the_screen(pictures, viewer, host);
}

// Through a path whose round trip is over 100 ms the host holds the picture to ten a second and
// leaves most pictures out; what changed in those must still reach the viewer.
TEST(Picture, ChangesOfPicturesHeldBackReachTheViewer) {
  TestHost host(password_policy("right"));
  SlowPath path(host.address());
  path.set(60ms, 0);
  auto viewer = ScriptedViewer::connect(path.address());
  ASSERT_TRUE(viewer) << viewer.error();
  ASSERT_TRUE(viewer->sign_in_with_password("right", Permissions{VIEW}));
  ASSERT_TRUE(host.next<ShareEvent::Connected>());

  auto held = host.next<ShareEvent::Info>();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->text, "holding the picture to about 10 frames a second and compressing harder, because the link is "
                        "not keeping up");

  Pictures pictures(*viewer);
  const auto& skipped = host.handle().counters().frames_skipped;
  for (int n = 0; n < 20 || skipped.load() < 20; ++n) {
    ASSERT_LT(n, 400) << "the host never held pictures back";
    ASSERT_TRUE(pictures.next()) << "picture " << n << ": " << pictures.error;
  }
  expect_true_to_the_screen(pictures, *viewer, host);
}

// A chat line the host reports: everything the viewer sent before it has been handled.
void mark(ScriptedViewer& viewer, TestHost& host) {
  ASSERT_TRUE(viewer.link().send_control(Control::Chat{"mark"}));
  ASSERT_TRUE(host.next<ShareEvent::Chat>());
}

TEST(SessionEnd, EveryWayASessionEndsGivesOneEndedAndOneHistoryLine) {
  enum class Way { PeerBye, EndRequest, StopFlag, LinkDeath };
  struct Case {
    Way way;
    std::optional<std::string> bye;  // what the viewer is told
  };
  const Case cases[] = {
      {Way::PeerBye, std::nullopt},
      {Way::EndRequest, "the peer ended the session: Closed, the person at that computer disconnected you"},
      {Way::StopFlag, "the peer ended the session: Closed, the host ended the session"},
      {Way::LinkDeath, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.way));
    TestHost host(password_policy("right"));
    SlowPath path(host.address());
    auto viewer = ScriptedViewer::connect(path.address());
    ASSERT_TRUE(viewer) << viewer.error();
    ASSERT_TRUE(viewer->sign_in_with_password("right", Permissions{VIEW}));
    ASSERT_TRUE(host.next<ShareEvent::Connected>());
    // One input the grant does not allow, counted by the input thread before the session ends.
    ASSERT_TRUE(viewer->send_input(InputMessage::Event{InputEvent::PointerMove{
        tavrik_pal::input::PointerPosition::Normalized{0.5f, 0.5f}}}));
    mark(*viewer, host);
    Pictures pictures(*viewer);
    ASSERT_TRUE(pictures.next());

    auto events = std::move(host.handle().events());
    switch (c.way) {
      case Way::PeerBye: viewer->link().shutdown(tavrik_net::link::ByeReason::Closed, "leaving"); break;
      case Way::EndRequest: host.handle().end_session(); break;
      case Way::StopFlag: host.stop(); break;
      case Way::LinkDeath: path.cut(); break;
    }
    if (c.bye) {
      EXPECT_EQ(viewer->ended(), c.bye);
    }

    std::vector<ShareEvent::Ended> ended;
    while (auto event = events.recv_for(10s)) {
      if (auto* e = event->as<ShareEvent::Ended>()) ended.push_back(*e);
      if (event->is<ShareEvent::Waiting>() || event->is<ShareEvent::Stopped>()) break;
    }
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_FALSE(ended[0].reason);
    EXPECT_EQ(ended[0].counters.input_not_permitted, 1u);
    EXPECT_GE(ended[0].counters.frames_sent, 1u);
    EXPECT_GT(ended[0].counters.bytes_out, 0u);
    EXPECT_EQ(tavrik_session::history::read(host.history_path()).size(), 1u);
  }
}

TEST(Recording, TheRecordingHoldsEveryPictureSentAndPlaysBackToTheScreen) {
  TempFolder folder;
  const auto file = folder.path() / "new folder" / "session.tvrec";
  TestHost host(password_policy("right"), [&](ShareOptions& o) { o.record = file; });
  auto viewer = join(host, VIEW);
  auto told = viewer.next_control<Control::Recording>();
  ASSERT_TRUE(told);
  EXPECT_EQ(*told, (Control::Recording{true, tavrik_session::identity::machine_name()}));
  auto info = host.next<ShareEvent::Info>();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->text, "recording this session to " + file.string());
  std::vector<std::vector<std::uint8_t>> received;
  while (received.size() < 5) {
    auto video = viewer.next_message<tavrik_proto::session::Incoming::Video>();
    ASSERT_TRUE(video);
    if (auto* picture = video->message.as<tavrik_proto::video::VideoMessage::Frame>()) {
      received.emplace_back(picture->data.begin(), picture->data.end());
    }
  }
  viewer.link().shutdown(tavrik_net::link::ByeReason::Closed, "leaving");
  auto ended = host.next<ShareEvent::Ended>();
  ASSERT_TRUE(ended);

  auto stream = tavrik_session::recording::Stream::open(file);
  ASSERT_TRUE(stream) << stream.error();
  auto header = tavrik_session::recording::read_header(*stream, file.string());
  ASSERT_TRUE(header) << header.error();
  EXPECT_TRUE(header->made_by_host());
  EXPECT_EQ(header->name, "scripted viewer");
  tavrik_codec::decode::ScreenDecoder decoder;
  std::uint64_t records = 0;
  while (auto record = tavrik_session::recording::next_record(*stream)) {
    if (records == 0) {
      EXPECT_TRUE(record->self_contained());
    }
    if (records < received.size()) {
      EXPECT_EQ(record->payload, received[records]) << "record " << records;
    }
    ASSERT_TRUE(decoder.decode(record->payload)) << "record " << records;
    ++records;
  }
  // A picture being queued as the link ended was recorded but never counted as sent.
  EXPECT_GE(records, ended->counters.frames_sent);
  EXPECT_LE(records, ended->counters.frames_sent + 1);
  EXPECT_GE(records, received.size());
}

// A picture's age is taken as it is handed to the link, so that whatever came between capture
// and sending counts: the encoding, and here a recording whose writes are held up for a while.
TEST(Recording, APicturesAgeCountsEverythingBeforeItIsHandedToTheLink) {
  constexpr auto hold = 300ms;
  TempFolder folder;
  const auto fifo = folder.path() / "slow.tvrec";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  tavrik_base::Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  ASSERT_GE(::fcntl(reader.get(), F_SETPIPE_SZ, 4096), 0);  // a few kilobytes fill it
  // The first bytes of the recording arrive, then nothing is read for a while, then everything.
  std::thread drain([&] {
    pollfd ready{reader.get(), POLLIN, 0};
    if (::poll(&ready, 1, 10'000) != 1) return;
    std::this_thread::sleep_for(hold);
    std::vector<char> block(65536);
    for (;;) {
      const ssize_t n = ::read(reader.get(), block.data(), block.size());
      if (n == 0) return;
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
      if (n < 0 && ::poll(&ready, 1, 10'000) != 1) return;
    }
  });
  {
    TestHost host(password_policy("right"), [&](ShareOptions& o) { o.record = fifo; });
    auto viewer = join(host, VIEW);
    std::uint32_t oldest = 0;
    for (int pictures = 0; pictures < 8;) {
      auto video = viewer.next_message<tavrik_proto::session::Incoming::Video>();
      ASSERT_TRUE(video);
      if (auto* picture = video->message.as<tavrik_proto::video::VideoMessage::Frame>()) {
        oldest = std::max(oldest, picture->meta.capture_age_micros);
        ++pictures;
      }
    }
    EXPECT_GE(oldest, std::chrono::duration_cast<std::chrono::microseconds>(hold).count());
    viewer.link().shutdown(tavrik_net::link::ByeReason::Closed, "leaving");
    EXPECT_TRUE(host.next<ShareEvent::Ended>());
  }
  drain.join();
}

TEST(Recording, ARecordingThatCannotBeMadeOrFinishedIsReported) {
  TempFolder folder;
  std::ofstream(folder.path() / "a file") << "in the way";
  struct Case {
    std::filesystem::path file;
    std::string said;  // the console line, up to the error
    bool recording;    // the viewer is told of a recording
  };
  const Case cases[] = {
      {folder.path() / "a file" / "session.tvrec", "not recording: " + (folder.path() / "a file").string(), false},
      // Nothing is sent without view, so everything recorded waits in the buffer for the end.
      {"/dev/full", "the recording stopped: /dev/full could not be written", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    TestHost host(password_policy("right"), [&](ShareOptions& o) { o.record = c.file; });
    auto viewer = join(host, FILES);
    mark(viewer, host);
    // Sent, when it is, before the session looks at its first picture.
    auto notice = viewer.next_control<Control::Recording>(c.recording ? 10s : 300ms);
    EXPECT_EQ(notice.has_value(), c.recording);
    viewer.link().shutdown(tavrik_net::link::ByeReason::Closed, "leaving");
    ASSERT_TRUE(host.next<ShareEvent::Ended>());
    std::vector<std::string> lines;
    for (auto& e : host.skipped) {
      if (auto* info = e.as<ShareEvent::Info>()) lines.push_back(info->text);
    }
    const auto said = std::ranges::count_if(lines, [&](const auto& l) { return l.starts_with(c.said); });
    EXPECT_EQ(said, 1) << fmt::format("{}", fmt::join(lines, " | "));
  }
}

// The real viewer's own loop against this host: every picture it hands its owner decodes into the
// host's screen.
TEST(Picture, TheViewerClientDecodesTheHostsStreamIntoItsScreen) {
  TestHost host(password_policy("right"));
  tavrik_session::view::ViewOptions options;
  options.address = host.address().text();
  options.identity = test_identity(0x51);
  options.password = "right";
  options.want = Permissions{VIEW};
  auto client = tavrik_session::view::ViewerClient::connect(std::move(options));
  tavrik_codec::decode::ScreenDecoder decoder;
  int frames = 0;
  std::uint64_t last = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (frames < 40 && std::chrono::steady_clock::now() < deadline) {
    auto event = client.events().recv_for(1s);
    if (!event) continue;
    ASSERT_FALSE(event->is<tavrik_session::view::ViewEvent::Ended>());
    ASSERT_FALSE(event->is<tavrik_session::view::ViewEvent::NotAuthorised>());
    auto* arrived = event->as<tavrik_session::view::ViewEvent::FrameArrived>();
    if (!arrived) continue;
    if (frames == 0) {
      EXPECT_TRUE(arrived->frame.self_contained);
    }
    ASSERT_TRUE(decoder.decode(arrived->frame.data)) << "picture " << frames;
    last = arrived->frame.sequence;
    ++frames;
  }
  ASSERT_EQ(frames, 40);
  EXPECT_TRUE(decoder.complete());
  EXPECT_TRUE(decoder.surface() == null_picture(last)) << "the decoded surface is not the last picture sent";
  client.disconnect();
  ASSERT_TRUE(host.next<ShareEvent::Ended>());
}

}  // namespace
