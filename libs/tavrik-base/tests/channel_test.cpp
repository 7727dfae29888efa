/*
 * Tests the channel: items arrive in order and disconnect is reported only once the queue is
 * empty, timeouts hold while any sender copy remains, and bounded try_send refuses without
 * consuming. Further cases cover dropping the receiver (which destroys queued items and fails
 * blocked senders), per-producer ordering with several producers, and waiting without taking. A
 * last sender or the receiver is dropped by moving it into a local that goes out of scope.
 */
#include "tavrik-base/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace tavrik_base {
namespace {

using namespace std::chrono_literals;

// recv still yields the five queued items after the last sender is gone; only after them does it
// report disconnected.
TEST(Channel, DeliversInOrderAndDisconnectsOnlyWhenDrained) {
  auto [tx, rx] = unbounded_channel<int>();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(i));
  { auto drop = std::move(tx); }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rx.recv().value(), i);
  EXPECT_EQ(rx.recv().error(), RecvError::disconnected);
  EXPECT_EQ(rx.try_recv().error(), RecvError::disconnected);
}

TEST(Channel, TimeoutWhileSendersRemain) {
  auto [tx, rx] = unbounded_channel<int>();
  EXPECT_EQ(rx.try_recv().error(), RecvError::timeout);
  EXPECT_EQ(rx.recv_for(1ms).error(), RecvError::timeout);
  // The copy keeps the sender count at one after the original is dropped.
  auto copy = tx;
  { auto drop = std::move(tx); }
  EXPECT_EQ(rx.recv_for(1ms).error(), RecvError::timeout);  // one sender still counted
}

// try_send takes the item by reference and moves from it only when it is queued.
TEST(Channel, BoundedTrySendReportsFullAndKeepsTheItem) {
  auto [tx, rx] = bounded_channel<std::unique_ptr<int>>(2);
  auto a = std::make_unique<int>(1), b = std::make_unique<int>(2), c = std::make_unique<int>(3);
  EXPECT_EQ(tx.try_send(a), TrySend::queued);
  EXPECT_EQ(tx.try_send(b), TrySend::queued);
  EXPECT_EQ(tx.try_send(c), TrySend::full);
  ASSERT_TRUE(c);  // not moved from when refused
  EXPECT_EQ(*rx.recv().value(), 1);
  EXPECT_EQ(tx.try_send(c), TrySend::queued);
}

TEST(Channel, DroppingTheReceiverDestroysQueuedItemsAndWakesBlockedSenders) {
  // Capacity 1 with one item already queued means the thread's send has to wait. The thread holds
  // its own copy of tx, so the main thread's tx stays valid.
  auto [tx, rx] = bounded_channel<std::shared_ptr<int>>(1);
  auto tracked = std::make_shared<int>(7);
  std::weak_ptr<int> watch = tracked;
  ASSERT_TRUE(tx.send(std::move(tracked)));

  std::atomic<int> result{-1};
  std::thread blocked([&, tx = tx] { result = tx.send(std::make_shared<int>(8)) ? 1 : 0; });
  // The sender blocks on the full queue until the receiver goes away.
  { auto drop = std::move(rx); }
  // Whether the receiver is dropped before or after the thread starts waiting, its send has to
  // return false, which result 0 records.
  blocked.join();
  EXPECT_EQ(result, 0);
  // The expired weak_ptr shows that the queued item was destroyed together with the receiver.
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(tx.connected());
  EXPECT_FALSE(tx.send(std::make_shared<int>(9)));
  EXPECT_EQ(tx.try_send(std::make_shared<int>(9)), TrySend::disconnected);
}

TEST(Channel, ManyProducersOneConsumer) {
  // Capacity 8 is far below the 8000 items, which forces producers to wait on each other. Each
  // value p * each + i encodes its producer and sequence number.
  auto [tx, rx] = bounded_channel<int>(8);
  constexpr int producers = 4, each = 2000;
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([tx = tx, p] {
      for (int i = 0; i < each; ++i) ASSERT_TRUE(tx.send(p * each + i));
    });
  }
  { auto drop = std::move(tx); }
  std::vector<int> last(producers, -1);
  long count = 0;
  // The loop ends only after every producer's copy of tx is gone and the queue is empty.
  while (auto v = rx.recv()) {
    int p = *v / each;
    EXPECT_GT(*v, last[p]);  // each producer's items stay in order
    last[p] = *v;
    ++count;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, producers * each);
}

TEST(Channel, RecvUntilWakesOnSend) {
  auto [tx, rx] = unbounded_channel<int>();
  // tx is moved into the thread, so after join no sender is left and the 30 s wait returns
  // disconnected at once.
  std::thread t([tx = std::move(tx)] { tx.send(42); });
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 30s).value(), 42);
  t.join();
  EXPECT_EQ(rx.recv_for(30s).error(), RecvError::disconnected);
}

// A receiver that waits without taking leaves the item queued, so that whoever looks at the
// queue meanwhile still sees it there.
TEST(Channel, WaitForLeavesTheItemQueued) {
  auto [tx, rx] = unbounded_channel<int>();
  // Empty with a sender still alive, so the wait runs out.
  EXPECT_FALSE(rx.wait_for(1ms));
  std::thread t([&tx] { tx.send(7); });
  EXPECT_TRUE(rx.wait_for(30s));
  t.join();
  EXPECT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx.try_recv().value(), 7);
  { auto drop = std::move(tx); }
  EXPECT_TRUE(rx.wait_for(30s));  // every sender gone: nothing more to wait for
  EXPECT_EQ(rx.try_recv().error(), RecvError::disconnected);
}

}  // namespace
}  // namespace tavrik_base
