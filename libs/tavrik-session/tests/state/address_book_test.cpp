/*
 * Checks that KnownPeers::parse turns each tab-separated line into at most one KnownPeer keyed by
 * device, and that get, size and entries report what was kept.
 */
#include "tavrik-session/address_book.hpp"

#include <gtest/gtest.h>

#include <cctype>

namespace tavrik_session::settings {
namespace {

using tavrik_crypto::identity::DeviceId;
using tavrik_crypto::identity::Identity;

// Returns the device id of an identity whose seed bytes all equal n. The same n always gives the
// same id, and different values of n give different ids.
DeviceId machine(std::uint8_t n) {
  tavrik_crypto::identity::Key seed{};
  seed.fill(n);
  return Identity::from_seed(seed).device_id;
}

// Returns the fingerprint with its spaces removed, to show that parse accepts that form too.
std::string bare(const DeviceId& id) {
  std::string f = id.fingerprint();
  std::erase(f, ' ');
  return f;
}

TEST(AddressBook, LinesAndWhatTheyGive) {
  const DeviceId a = machine(1);
  const std::string spaced = a.fingerprint();
  std::string upper = bare(a);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Each case pairs one line with the entry it should give, or with nullopt where parse must skip
  // it. The fingerprint may be spaced, bare or upper case, and white space around the line is
  // dropped. Only the exact word verified sets the flag. A permission word parse does not know, an
  // empty permission or name field, a short or altered fingerprint, or a leading # drops the line.
  struct Case {
    std::string line;
    std::optional<KnownPeer> entry;
  } cases[] = {
      {spaced + "\tverified\tview, input\tAna's laptop", KnownPeer{a, true, {0x03}, "Ana's laptop", ""}},
      {upper + "\tverified\tview, input\tAna's laptop", KnownPeer{a, true, {0x03}, "Ana's laptop", ""}},
      {"  " + spaced + "\tverified\tall\tx  ", KnownPeer{a, true, {0x3F}, "x", ""}},
      {spaced + "\tVerified\tview\tx", KnownPeer{a, false, {0x01}, "x", ""}},
      {spaced + "\t verified\tview\tx", KnownPeer{a, false, {0x01}, "x", ""}},
      {spaced + "\t\tview\tx", KnownPeer{a, false, {0x01}, "x", ""}},
      {spaced + "\tverified\tnone\tx", KnownPeer{a, true, {0x00}, "x", ""}},
      {spaced + "\tverified\tview\t\tkept\twith\ttabs", KnownPeer{a, true, {0x01}, "", "kept\twith\ttabs"}},
      {spaced + "\tverified\tview, sing\tx", std::nullopt},
      {spaced + "\tverified\t\tx", std::nullopt},
      {spaced + "\tverified\tview", std::nullopt},
      {spaced + "\tverified\tview\t", std::nullopt},  // the trailing tab goes with the white space
      {spaced.substr(0, 77) + "\tverified\tview\tx", std::nullopt},
      {"zz" + bare(a).substr(2) + "\tverified\tview\tx", std::nullopt},
      {"# " + spaced + "\tverified\tview\tx", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each line is parsed alone, so size shows whether that line was kept.
    KnownPeers book = KnownPeers::parse(c.line + "\n");
    EXPECT_EQ(book.get(a), c.entry) << c.line;
    EXPECT_EQ(book.size(), c.entry ? 1u : 0u) << c.line;
  }
}

// This also shows that a \r\n ending is accepted, and that any second field other than verified
// leaves the peer unverified.
TEST(AddressBook, ALaterLineForTheSameMachineWins) {
  const DeviceId a = machine(1), b = machine(2);
  KnownPeers book = KnownPeers::parse(a.fingerprint() + "\tverified\tall\tfirst\r\n" +  //
                                      bare(b) + "\tno\tview\tother\n" +                 //
                                      bare(a) + "\tlater\tview\tsecond\n");
  ASSERT_EQ(book.size(), 2u);
  EXPECT_EQ(book.get(a), (KnownPeer{a, false, {0x01}, "second", ""}));
  // Keys in entries() are 64 characters long, whichever fingerprint form the line used.
  EXPECT_EQ(book.entries().begin()->first.size(), 64u);
  EXPECT_FALSE(book.get(machine(3)));
  // Empty text gives an empty book.
  EXPECT_FALSE(KnownPeers::parse("").get(a));
}

}  // namespace
}  // namespace tavrik_session::settings
