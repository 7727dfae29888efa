// A viewer that asks for answers it never reads and then leaves: the requests that still wait when
// its session is over are answers for nobody, so the host drops them and is free for the next
// viewer at once, instead of working through every one while it refuses everybody as busy.

#include <gtest/gtest.h>

#include <atomic>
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
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    auto dialled = tavrik_net::tcp::connect(host.address().text(), 10s);
    ASSERT_TRUE(dialled);
    auto made = ScriptedViewer::over(std::make_unique<StoppableReads>(std::move(*dialled), stopped));
    ASSERT_TRUE(made) << made.error();
    std::optional<ScriptedViewer> flooding(std::move(*made));
    auto result = flooding->sign_in_with_password("right", Permissions{VIEW | FILES});
    ASSERT_TRUE(result && result->outcome == tavrik_proto::access::AuthOutcome::Granted);
    ASSERT_TRUE(host.next<ShareEvent::Connected>());

    // Asks and never reads: the host's answers fill the connection, its input thread waits to send
    // one, and meanwhile it takes the requests in, all of them, to wait behind it.
    stopped->store(true);
    const std::uint64_t before = flooding->written();
    for (std::uint64_t id = 0; id < kRequests; ++id) {
      ASSERT_TRUE(flooding->link().send(tavrik_proto::files::frame_file(row.request(2 * id)).value()));
    }
    ASSERT_TRUE(flooding->wait_written(before + kRequests, 30s));
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (tcp_queues(host.address().port()).unread != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the host never took the requests in";
      std::this_thread::sleep_for(20ms);
    }
    flooding.reset();  // it leaves, its goodbye behind the requests

    // Dropped, the requests hold the end for no time; answered one by one they would hold it far
    // past this wait.
    ASSERT_TRUE(host.next<ShareEvent::Ended>(8s)) << "the session that ended stayed busy";
    auto next = tavrik_session::testing::let_in(host, "right", Permissions{VIEW});
    ASSERT_TRUE(next) << next.error();
  }
}

}  // namespace
