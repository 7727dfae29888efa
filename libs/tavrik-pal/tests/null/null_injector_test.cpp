/*
 * Tests NullInjector, which accepts input events and records them instead of delivering them. It
 * keeps a log of what was injected, a count of everything ever logged, and a set of keys, pointer
 * buttons and touches that are held down. The helpers below build key, button and touch events
 * that are fed through inject or inject_batch, and the tests then read pressed(), log(), logged()
 * and last_release(). release_all generates the matching up or cancel events itself and logs them
 * like injected ones. Each test builds its own injector, so no state carries between them.
 */
#include <gtest/gtest.h>

#include "tavrik-pal/null_backend.hpp"

namespace {

using namespace tavrik_pal::input;
using tavrik_pal::backend::null::NullInjector;

// Each of usb, keysym and text may be left empty, so a test can choose which identifying field a
// stroke carries. Shift is always set, which makes logged strokes differ from the bare strokes
// that release_all produces.
InputEvent key(std::optional<std::uint16_t> usb, std::optional<std::uint32_t> keysym, std::optional<char32_t> text,
               KeyState state) {
  KeyStroke s;
  s.usb = usb;
  s.keysym = keysym;
  s.text = text;
  s.state = state;
  s.modifiers.shift = true;
  return InputEvent::Key{s};
}

// The press carries the absolute position (5, 6). A release made by release_all has no position at
// all, as the expected list in the release test shows.
InputEvent button(PointerButton b, KeyState state) {
  return InputEvent::PointerButton{b, state, PointerPosition::Absolute{5, 6}};
}

// The point sits at the normalized centre (0.5, 0.5) and carries 0.7 as its third field.
InputEvent touch(std::uint32_t id, TouchPhase phase) {
  return InputEvent::Touch{TouchPoint{id, PointerPosition::Normalized{0.5f, 0.5f}, 0.7f}, phase};
}

// Only key, button and touch events change what is held. Scroll, text and pointer moves are logged
// but hold nothing, and a touch Update keeps id 7 held without adding a second entry.
TEST(NullInjector, HoldsWhatIsDownUntilItGoesUp) {
  NullInjector injector;
  const std::vector<InputEvent> events = {
      key(0x04, std::nullopt, std::nullopt, KeyState::Down),
      key(0x04, std::nullopt, std::nullopt, KeyState::Down),  // pressed twice, held once
      button(PointerButton::Right, KeyState::Down),
      touch(7, TouchPhase::Begin),
      touch(7, TouchPhase::Update),
      InputEvent::Scroll{0, -3, true},
      InputEvent::Text{"typed"},
      InputEvent::PointerMove{PointerPosition::Relative{1, 1}},
  };
  ASSERT_TRUE(injector.inject_batch(events));
  // The duplicate Down appears twice in the log (the log equals all eight events) but only once
  // among held keys.
  EXPECT_EQ(injector.pressed().keys, (std::vector<KeyId>{{KeyId::Kind::Usb, 0x04}}));
  EXPECT_EQ(injector.pressed().buttons, std::vector<PointerButton>{PointerButton::Right});
  EXPECT_EQ(injector.pressed().touches, std::vector<std::uint32_t>{7});
  EXPECT_EQ(injector.log(), events);

  // Each release names the same key, button or touch id as its press, which empties the held set.
  // The log grows by three, from 8 to 11 entries.
  ASSERT_TRUE(injector.inject(key(0x04, std::nullopt, std::nullopt, KeyState::Up)));
  ASSERT_TRUE(injector.inject(button(PointerButton::Right, KeyState::Up)));
  ASSERT_TRUE(injector.inject(touch(7, TouchPhase::End)));
  EXPECT_TRUE(injector.pressed().empty());
  EXPECT_EQ(injector.log().size(), events.size() + 3);
}

// A viewer may send input as fast as its link carries it for as long as the host runs: the log
// keeps the newest events and counts the rest, rather than grow with every event.
TEST(NullInjector, ALongRunKeepsTheNewestEventsAndCountsThemAll) {
  NullInjector injector;
  // The run is far longer than the log keeps. logged() still counts every event: the scrolls, the
  // button press and the one button-up that release_all adds, which is why the total is kInjected
  // + 2.
  constexpr std::size_t kInjected = 5 * NullInjector::kLogKept + 3;
  for (std::size_t i = 0; i < kInjected; ++i) {
    ASSERT_TRUE(injector.inject(InputEvent::Scroll{0, static_cast<float>(i), true}));
  }
  ASSERT_TRUE(injector.inject(button(PointerButton::Left, KeyState::Down)));
  ASSERT_TRUE(injector.release_all());

  EXPECT_EQ(injector.logged(), kInjected + 2);
  const auto& log = injector.log();
  // Only bounds are checked, so trimming that leaves anywhere from kLogKept to twice that many
  // entries passes.
  ASSERT_GE(log.size(), NullInjector::kLogKept);
  EXPECT_LE(log.size(), 2 * NullInjector::kLogKept);
  // The newest are there, in order, up to the release that ended the run.
  EXPECT_EQ(log.back(), InputEvent(InputEvent::PointerButton{PointerButton::Left, KeyState::Up, std::nullopt}));
  EXPECT_EQ(log[log.size() - 2], button(PointerButton::Left, KeyState::Down));
  // Worked case: at back = 3 the entry is the last scroll, injected at i = kInjected - 1, and its
  // dy is kInjected + 2 - 3, the same value.
  for (std::size_t back = 3; back <= NullInjector::kLogKept; ++back) {
    const auto* scroll = log[log.size() - back].as<InputEvent::Scroll>();
    ASSERT_NE(scroll, nullptr);
    ASSERT_EQ(scroll->dy, static_cast<float>(kInjected + 2 - back));
  }
}

// The stroke has no usb, so it is held by its keysym 0x61 rather than by its text. An Up that
// carries only text 'a' names a different, unheld key, so the held keysym stays until an Up with
// keysym 0x61 arrives.
TEST(NullInjector, AKeyIsHeldByItsFirstIdentifyingField) {
  NullInjector injector;
  ASSERT_TRUE(injector.inject(key(std::nullopt, 0x61, U'a', KeyState::Down)));
  ASSERT_TRUE(injector.inject(key(std::nullopt, std::nullopt, U'a', KeyState::Up)));  // another key
  EXPECT_EQ(injector.pressed().keys, (std::vector<KeyId>{{KeyId::Kind::Keysym, 0x61}}));
  ASSERT_TRUE(injector.inject(key(std::nullopt, 0x61, std::nullopt, KeyState::Up)));
  EXPECT_TRUE(injector.pressed().keys.empty());
}

TEST(NullInjector, RefusesAStrokeThatNamesNoKey) {
  NullInjector injector;
  // The refused stroke is neither logged nor held, so the log and the held set stay empty.
  auto refused = injector.inject(key(std::nullopt, std::nullopt, std::nullopt, KeyState::Down));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid argument `stroke`: carries no usb, keysym or text");
  EXPECT_TRUE(injector.log().empty());
  EXPECT_TRUE(injector.pressed().empty());
}

// The release order is buttons in press order (Left, then X2), then touches, then keys in press
// order (q, then tab). This holds even though the presses were interleaved.
TEST(NullInjector, ReleaseAllLetsGoOfButtonsThenTouchesThenKeys) {
  NullInjector injector;
  ASSERT_TRUE(injector.inject(key(std::nullopt, std::nullopt, U'q', KeyState::Down)));
  ASSERT_TRUE(injector.inject(button(PointerButton::Left, KeyState::Down)));
  ASSERT_TRUE(injector.inject(key(0x2B, 0xff09, U'\t', KeyState::Down)));
  ASSERT_TRUE(injector.inject(touch(3, TouchPhase::Begin)));
  ASSERT_TRUE(injector.inject(button(PointerButton::X2, KeyState::Down)));
  ASSERT_TRUE(injector.release_all());

  // A generated key-up carries only the field the key is held by, with no modifiers. For q that is
  // its text; for tab, which has usb, keysym and text, it is usb 0x2B.
  KeyStroke q_up;
  q_up.text = U'q';
  q_up.state = KeyState::Up;
  KeyStroke tab_up;
  tab_up.usb = 0x2B;
  tab_up.state = KeyState::Up;
  const std::vector<InputEvent> expected = {
      InputEvent::PointerButton{PointerButton::Left, KeyState::Up, std::nullopt},
      InputEvent::PointerButton{PointerButton::X2, KeyState::Up, std::nullopt},
      InputEvent::Touch{TouchPoint{3, PointerPosition::Relative{0, 0}, 0.0f}, TouchPhase::Cancel},
      InputEvent::Key{q_up},
      InputEvent::Key{tab_up},
  };
  EXPECT_EQ(injector.last_release(), expected);
  // The log holds five presses followed by the five generated releases, so its last five entries
  // are exactly last_release().
  ASSERT_EQ(injector.log().size(), 5u + expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), injector.log().end() - 5));
  EXPECT_TRUE(injector.pressed().empty());

  // With nothing held, release_all still succeeds and leaves last_release() empty.
  ASSERT_TRUE(injector.release_all());  // nothing held: an empty release
  EXPECT_TRUE(injector.last_release().empty());
}

TEST(NullInjector, KeepsTheKeyboardModeAndCapabilities) {
  NullInjector injector;
  EXPECT_EQ(injector.keyboard_mode(), KeyboardMode::Translated);
  // 200 matches no listed mode, yet it is stored and read back unchanged.
  injector.set_keyboard_mode(static_cast<KeyboardMode>(200));
  EXPECT_EQ(static_cast<int>(injector.keyboard_mode()), 200);
  auto caps = injector.capabilities();
  EXPECT_TRUE(caps.keyboard && caps.absolute_pointer && caps.relative_pointer && caps.touch && caps.text_entry);
  EXPECT_FALSE(caps.elevated_targets);
}

}  // namespace
