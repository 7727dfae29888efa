/*
 * Checks how Permissions turns its bits into a sentence and how wire values are masked to the six
 * defined bits.
 */
#include "tavrik-proto/access.hpp"

#include <gtest/gtest.h>

namespace {

using tavrik_proto::access::Permissions;

TEST(Permissions, DescribePutsTheSetIntoWords) {
  struct Case {
    std::uint32_t bits;
    const char* phrase;
  };
  // Every phrase after the first is set off by a comma, and the last also gets "and", even when
  // there are only two; an empty set reads "do nothing".
  const Case cases[] = {
      {0x00, "do nothing"},
      {0x01, "see this screen"},
      {0x03, "see this screen, and use the keyboard and mouse"},
      {0x0B, "see this screen, use the keyboard and mouse, and read and write the files on this computer"},
      {0x30, "open network connections through this computer, and control programs that run as an administrator"},
      {0x04, "share the clipboard"},
      // Bits that do not exist say nothing.
      {0x40, "do nothing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Permissions{c.bits}.describe(), c.phrase) << c.bits;
  }
  EXPECT_EQ(Permissions{Permissions::ALL}.describe(),
            "see this screen, use the keyboard and mouse, share the clipboard, read and write the files on this "
            "computer, open network connections through this computer, and control programs that run as an "
            "administrator");
}

// from_wire masks with 0x3F, so 0xFF keeps six bits and 0x40 keeps none; has tests one bit against
// the set.
TEST(Permissions, WireValuesKeepOnlyTheSixBits) {
  EXPECT_EQ(Permissions::from_wire(0xFF).bits, 0x3Fu);
  EXPECT_EQ(Permissions::from_wire(0x40).bits, 0u);
  EXPECT_TRUE((Permissions{0x0B}.has(Permissions::FILES)));
  EXPECT_FALSE((Permissions{0x0B}.has(Permissions::TUNNELS)));
}

}  // namespace
