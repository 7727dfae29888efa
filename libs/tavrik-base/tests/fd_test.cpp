/*
 * Tests that Fd closes its descriptor exactly once through moves, self-move, reset to the same
 * value and release. Pipe ends serve as descriptors, and fcntl F_GETFD tells whether one is still
 * open.
 */
#include "tavrik-base/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tavrik_base {
namespace {

// F_GETFD fails on a descriptor number that is not open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Fd, ClosesOnceWhateverWayOwnershipMoves) {
  int raw[2];
  ASSERT_EQ(::pipe(raw), 0);
  {
    Fd a(raw[0]);
    Fd b(raw[1]);
    Fd moved(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_TRUE(moved);
    moved = std::move(b);  // closes raw[0], takes raw[1]
    EXPECT_FALSE(is_open(raw[0]));
    EXPECT_EQ(moved.get(), raw[1]);
    moved = std::move(moved);  // self-move keeps it
    EXPECT_TRUE(is_open(raw[1]));
  }
  EXPECT_FALSE(is_open(raw[1]));
}

// Resetting to the descriptor already held must not close it. release hands the number back so
// that the temporary's destructor leaves it open.
TEST(Fd, ReleaseHandsItOverAndResetToTheSameDescriptorKeepsIt) {
  int raw[2];
  ASSERT_EQ(::pipe(raw), 0);
  Fd keep(raw[0]);
  keep.reset(raw[0]);
  EXPECT_TRUE(is_open(raw[0]));
  int given = Fd(raw[1]).release();
  EXPECT_TRUE(is_open(given));
  ::close(given);
}

}  // namespace
}  // namespace tavrik_base
