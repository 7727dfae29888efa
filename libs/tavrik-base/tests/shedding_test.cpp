// A channel held to a rule, and the shedding rule that keeps what waits for a console small.

#include "tavrik-base/shedding.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tavrik_base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Odd numbers are absorbed into a running sum; even ones queue, at most two at a time.
class OddsSummed final : public QueueRule<int> {
 public:
  explicit OddsSummed(std::shared_ptr<int> sum) : sum_(std::move(sum)) {}
  Admit admit(int& item) override {
    if (item % 2 != 0) {
      *sum_ += item;
      return Admit::absorb;
    }
    if (evens_ == 2) return Admit::wait;
    ++evens_;
    return Admit::queue;
  }
  void taking(int&) override { --evens_; }

 private:
  std::shared_ptr<int> sum_;
  int evens_ = 0;
};

TEST(RuledChannel, TheRuleDecidesWhatEachSendDoes) {
  auto sum = std::make_shared<int>(0);
  auto [tx, rx] = ruled_channel<int>(std::make_unique<OddsSummed>(sum));
  int two = 2, four = 4, six = 6;
  EXPECT_EQ(tx.try_send(two), TrySend::queued);
  EXPECT_EQ(tx.try_send(1), TrySend::queued);  // absorbed counts as done
  EXPECT_EQ(tx.try_send(four), TrySend::queued);
  EXPECT_EQ(tx.try_send(six), TrySend::full);
  EXPECT_EQ(tx.send_until(six, Clock::now() + 1ms), TrySend::full);
  EXPECT_EQ(six, 6);  // kept for another try
  EXPECT_TRUE(tx.send(3));
  EXPECT_EQ(*sum, 4);
  EXPECT_EQ(rx.size(), 2u);

  // A waiting send goes through once the receiver has taken one.
  std::thread sender([tx = tx] { EXPECT_TRUE(tx.send(8)); });
  EXPECT_EQ(rx.recv().value(), 2);
  sender.join();
  EXPECT_EQ(rx.recv().value(), 4);
  EXPECT_EQ(rx.recv().value(), 8);

  // And a waiting send fails once the receiver is gone.
  EXPECT_TRUE(tx.send(10));
  EXPECT_TRUE(tx.send(12));
  std::atomic<int> result{-1};
  std::thread blocked([&, tx = tx] { result = tx.send(14) ? 1 : 0; });
  { auto drop = std::move(rx); }
  blocked.join();
  EXPECT_EQ(result, 0);
}

// Events of a small console: a pointer position (state), chat lines, notices, pictures (held),
// the end (keep), and the markers of lines not shown.
struct Event {
  enum Kind { end, pointer, grant, chat, notice, picture, not_shown } kind = end;
  std::string text;          // chat and notices; a picture's bytes
  std::uint64_t count = 1;   // pointer updates, or the lines a marker stands for
  int line_class = 0;        // of a marker
};

struct EventTraits {
  using Item = Event;
  static constexpr std::size_t states = 2;
  static constexpr std::size_t line_classes = 2;
  static Lane lane(const Event& e) {
    switch (e.kind) {
      case Event::pointer: return Lane::state(0);
      case Event::grant: return Lane::state(1, 2);
      case Event::chat: return Lane::line(0, e.text.size());
      case Event::notice: return Lane::line(1, e.text.size());
      case Event::picture: return Lane::held(e.text.size());
      case Event::not_shown: return Lane::marker(static_cast<std::size_t>(e.line_class));
      case Event::end: break;
    }
    return Lane::keep();
  }
  static void merge(Event& into, Event&& later) {
    into.text = std::move(later.text);
    into.count += later.count;
  }
  static Event not_shown(std::size_t line_class) {
    return Event{Event::not_shown, {}, 0, static_cast<int>(line_class)};
  }
  static void count_not_shown(Event& marker, std::uint64_t lines) { marker.count = lines; }
};

auto console_channel(SheddingLimits limits) {
  return ruled_channel<Event>(std::make_unique<SheddingRule<EventTraits>>(limits));
}

Event chat(std::string text) { return Event{Event::chat, std::move(text)}; }

// What the receiver gets, one word per event: "chat:a", "marker0:3", "pointer:x/2", "end".
std::vector<std::string> drain(Receiver<Event>& rx) {
  std::vector<std::string> seen;
  while (auto e = rx.try_recv()) {
    switch (e->kind) {
      case Event::chat: seen.push_back("chat:" + e->text); break;
      case Event::notice: seen.push_back("notice:" + e->text); break;
      case Event::pointer: seen.push_back("pointer:" + e->text + "/" + std::to_string(e->count)); break;
      case Event::grant: seen.push_back("grant:" + e->text + "/" + std::to_string(e->count)); break;
      case Event::picture: seen.push_back("picture:" + e->text); break;
      case Event::not_shown:
        seen.push_back("marker" + std::to_string(e->line_class) + ":" + std::to_string(e->count));
        break;
      case Event::end: seen.push_back("end"); break;
    }
  }
  return seen;
}

// Lines past the bound become one marker with the exact count, in the place the first of them
// would have had; what must arrive arrives, and a state waits once (or as often as its lane
// allows), with the newest value and the count of every update it stands for.
TEST(SheddingRule, LinesPastTheBoundAreCountedWhereTheyWouldHaveBeen) {
  auto [tx, rx] = console_channel({3, 1000, 1, 1000});
  tx.send(Event{Event::pointer, "p1"});
  for (const char* t : {"g1", "g2", "g3", "g4"}) tx.send(Event{Event::grant, t});
  for (const char* t : {"a", "b", "c", "d", "e"}) tx.send(chat(t));
  tx.send(Event{Event::notice, "n"});                 // another class has room of its own
  tx.send(Event{Event::pointer, "p2"});
  tx.send(Event{Event::pointer, "p3"});
  tx.send(Event{Event::end, {}});                     // kept whatever waits
  tx.send(chat("f"));                                 // still the same marker
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"pointer:p3/3", "grant:g1/1", "grant:g4/3", "chat:a", "chat:b",
                                                 "chat:c", "marker0:3", "notice:n", "end"}));

  // Room again: lines queue. Once a marker waits, every line of its class goes into it, room or
  // not, until the receiver has taken it.
  for (const char* t : {"g", "h", "i", "j", "k"}) tx.send(chat(t));
  tx.send(Event{Event::pointer, "p4"});
  EXPECT_EQ(rx.try_recv()->text, "g");
  tx.send(chat("l"));
  for (const char* t : {"n2", "n3", "n4", "n5"}) tx.send(Event{Event::notice, t});
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"chat:h", "chat:i", "marker0:3", "pointer:p4/1", "notice:n2",
                                                 "notice:n3", "notice:n4", "marker1:1"}));
  tx.send(chat("o"));
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"chat:o"}));
}

// The bytes of the lines waiting are bounded too; a line longer than the bound still goes when
// nothing else waits.
TEST(SheddingRule, LineBytesAreBounded) {
  auto [tx, rx] = console_channel({100, 10, 1, 1000});
  tx.send(chat(std::string(20, 'x')));
  tx.send(chat("y"));
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"chat:" + std::string(20, 'x'), "marker0:1"}));
  for (const char* t : {"1234", "5678", "90", "z"}) tx.send(chat(t));
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"chat:1234", "chat:5678", "chat:90", "marker0:1"}));
}

// Pictures are not dropped: the sender waits while the bound is reached, and goes on as the
// receiver takes them; one larger than the bound goes alone.
TEST(SheddingRule, HeldEventsHoldTheSenderBack) {
  auto [tx, rx] = console_channel({10, 1000, 2, 100});
  Event big{Event::picture, std::string(500, 'b')};
  EXPECT_EQ(tx.try_send(big), TrySend::queued);
  Event small{Event::picture, "s1"};
  EXPECT_EQ(tx.try_send(small), TrySend::full);
  tx.send(chat("a"));  // lines are not held back by pictures
  std::thread sender([tx = tx] {
    for (int i = 1; i <= 4; ++i) EXPECT_TRUE(tx.send(Event{Event::picture, "s" + std::to_string(i)}));
  });
  std::vector<std::string> seen;
  while (seen.size() < 6) {
    auto e = rx.recv_for(30s);
    ASSERT_TRUE(e.has_value());
    EXPECT_LE(rx.size(), 3u);  // two pictures and the line
    seen.push_back(e->kind == Event::picture ? e->text.substr(0, 2) : "chat:" + e->text);
  }
  sender.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"bb", "chat:a", "s1", "s2", "s3", "s4"}));
}

}  // namespace
}  // namespace tavrik_base
