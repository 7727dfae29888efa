// A viewer that asks for answers it never reads and then leaves: the requests that still wait when
// its session is over are answers for nobody, so the host drops them and is free for the next
// viewer at once, instead of working through every one while it refuses everybody as busy. A
// request for more permissions among them is not put to the person at the host either.

#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/permission_bits.hpp"
#include "support/stoppable_reads.hpp"
#include "support/test_host.hpp"
#include "tavrik-proto/files.hpp"

namespace {

using namespace std::chrono_literals;
using tavrik_proto::files::FileMessage;
using tavrik_session::testing::Control;
using tavrik_session::share::ShareEvent;
using tavrik_session::testing::password_policy;
using tavrik_session::testing::Permissions;
using tavrik_session::testing::ScriptedViewer;
using tavrik_session::testing::StoppableReads;
using tavrik_session::testing::tcp_queues;
using tavrik_session::testing::TempFolder;
using tavrik_session::testing::TestHost;

using namespace tavrik_session::testing::bits;

// Names in the folder asked about: each listing of it takes the host some milliseconds.
constexpr int kNames = 2000;
// Requests left waiting: listings worked through one by one would keep the host busy for a minute
// or more; dropped, for a moment. Below the link's own bound on what waits for the session.
constexpr std::uint64_t kRequests = 20'000;

// A viewer let in with `want` that stops reading and sends `requests` file requests made by
// `request` (ids 0, 2, 4 and on), then what `last` sends, if anything; given back once the host has
// taken all of it in. The answers it never reads fill the connection, so the host's input thread
// waits to send one while the rest wait behind it, until the viewer leaves.
std::expected<ScriptedViewer, std::string> left_asking(TestHost& host, Permissions want, std::uint64_t requests,
                                                       const std::function<FileMessage(std::uint64_t)>& request,
                                                       const std::function<bool(ScriptedViewer&)>& last = {}) {
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto dialled = tavrik_net::tcp::connect(host.address().text(), 10s);
  if (!dialled) return std::unexpected("dialling: " + dialled.error().text());
  auto made = ScriptedViewer::over(std::make_unique<StoppableReads>(std::move(*dialled), stopped));
  if (!made) return std::unexpected(made.error());
  auto result = made->sign_in_with_password("right", want);
  if (!result || result->outcome != tavrik_proto::access::AuthOutcome::Granted) {
    return std::unexpected(std::string("not let in"));
  }
  if (!host.next<ShareEvent::Connected>()) return std::unexpected(std::string("no Connected event"));

  stopped->store(true);
  std::uint64_t sent = made->written();
  for (std::uint64_t id = 0; id < requests; ++id) {
    if (!made->link().send(tavrik_proto::files::frame_file(request(2 * id)).value())) {
      return std::unexpected(fmt::format("request {} was not queued", id));
    }
  }
  sent += requests;
  // Written before what comes last: the writer would put a control message ahead of the file
  // requests still queued.
  if (!made->wait_written(sent, 30s)) return std::unexpected(std::string("the requests were not all written"));
  if (last) {
    if (!last(*made)) return std::unexpected(std::string("the last message was not queued"));
    if (!made->wait_written(++sent, 30s)) return std::unexpected(std::string("the last message was not written"));
  }
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (tcp_queues(host.address().port()).unread != 0) {
    if (std::chrono::steady_clock::now() >= until) return std::unexpected(std::string("the host never took the requests in"));
    std::this_thread::sleep_for(20ms);
  }
  return std::move(*made);
}

TEST(LeftRequests, AViewerThatAskedWithoutReadingAndLeftKeepsNoHostBusy) {
  TempFolder folder;
  for (int i = 0; i < kNames; ++i) std::ofstream(folder.path() / fmt::format("name-{:04}", i)) << i;
  const std::string asked = folder.path().string();
  struct Row {
    const char* name;
    std::function<FileMessage(std::uint64_t)> request;
  };
  const Row rows[] = {
      {"listings", [&](std::uint64_t id) { return FileMessage::ListRequest{id, asked}; }},
      {"files", [&](std::uint64_t id) { return FileMessage::Get{id, fmt::format("{}/name-{:04}", asked, id % kNames)}; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TestHost host(password_policy("right"));
    // Asks and never reads: the host's answers fill the connection, its input thread waits to send
    // one, and meanwhile it takes the requests in, all of them, to wait behind it.
    auto made = left_asking(host, Permissions{VIEW | FILES}, kRequests, row.request);
    ASSERT_TRUE(made) << made.error();
    std::optional<ScriptedViewer> flooding(std::move(*made));
    flooding.reset();  // it leaves, its goodbye behind the requests

    // Dropped, the requests hold the end for no time; answered one by one they would hold it far
    // past this wait.
    ASSERT_TRUE(host.next<ShareEvent::Ended>(8s)) << "the session that ended stayed busy";
    auto next = tavrik_session::testing::let_in(host, "right", Permissions{VIEW});
    ASSERT_TRUE(next) << next.error();
  }
}

// A request for more permissions that waits behind the others when its viewer leaves: by the time
// it is read nobody could take the answer, so the console is asked nothing, and the next viewer's
// request is the one put to the person at the host.
TEST(LeftRequests, AnAccessRequestLeftQueuedIsPutToNobody) {
  TempFolder folder;
  for (int i = 0; i < kNames; ++i) std::ofstream(folder.path() / fmt::format("name-{:04}", i)) << i;
  const std::string asked = folder.path().string();
  TestHost host(password_policy("right"));
  // Far more listings than the connection and the link's queue hold unread.
  constexpr std::uint64_t listings = 1000;
  auto made = left_asking(
      host, Permissions{VIEW | FILES}, listings,
      [&](std::uint64_t id) { return FileMessage::ListRequest{id, asked}; },
      [](ScriptedViewer& viewer) {
        return viewer.link().send_control(Control::AccessRequest{Permissions{CLIPBOARD}, "left behind"}).has_value();
      });
  ASSERT_TRUE(made) << made.error();
  std::optional<ScriptedViewer> leaving(std::move(*made));
  leaving.reset();  // its goodbye behind the listings and the request

  ASSERT_TRUE(host.next<ShareEvent::Ended>(8s));
  for (const auto& event : host.skipped) {
    const auto* question = event.as<ShareEvent::AccessRequest>();
    EXPECT_EQ(question, nullptr) << "the console was asked for a viewer that had gone: " << question->request.note;
  }

  auto next = tavrik_session::testing::let_in(host, "right", Permissions{VIEW});
  ASSERT_TRUE(next) << next.error();
  ASSERT_TRUE(next->link().send_control(Control::AccessRequest{Permissions{CLIPBOARD}, "the next viewer's"}));
  // The first question the console hears of is the next viewer's.
  auto question = host.next<ShareEvent::AccessRequest>();
  ASSERT_TRUE(question);
  EXPECT_EQ(question->request.note, "the next viewer's");
  std::thread([consent = question->request.consent] { consent.answer(Permissions{CLIPBOARD}); }).join();
  auto decision = next->next_control<Control::AccessDecision>();
  ASSERT_TRUE(decision);
  EXPECT_EQ(*decision, (Control::AccessDecision{Permissions{VIEW | CLIPBOARD}, ""}));
}

}  // namespace
