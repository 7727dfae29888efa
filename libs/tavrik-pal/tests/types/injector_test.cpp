/*
 * Tests what InputInjector builds on top of a backend's inject: inject_batch runs through a
 * scripted double that fails on a chosen call. It then checks how KeyId::of picks a key identity
 * and how check_stroke refuses empty strokes. Static asserts pin the InputEvent variant's order
 * and size.
 */
#include "tavrik-pal/injector.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace tavrik_pal::input;
using tavrik_pal::PalError;

// Records what it performs and fails on the event whose position in the calls is `fail_at`.
class ScriptedInjector : public InputInjector {
 public:
  // fail_at counts calls from 1, so 0 never matches and the injector never fails.
  explicit ScriptedInjector(int fail_at) : fail_at_(fail_at) {}

  std::string_view backend_name() const override { return "scripted"; }
  InputCapabilities capabilities() const override { return {}; }
  void set_keyboard_mode(KeyboardMode mode) override { mode_ = mode; }
  KeyboardMode keyboard_mode() const override { return mode_; }
  std::expected<tavrik_pal::frame::Rect, PalError> pointer_bounds() const override {
    return tavrik_pal::frame::Rect{0, 0, 10, 10};
  }
  std::expected<void, PalError> inject(const InputEvent& event) override {
    // The call is counted before the check, so the failing call is counted but its event is not
    // added to performed.
    ++calls;
    if (calls == fail_at_) return std::unexpected(PalError::Busy{"the keyboard", "call " + std::to_string(calls)});
    performed.push_back(event);
    return {};
  }
  std::expected<void, PalError> release_all() override { return {}; }
  // held_ is never changed, so pressed() always reports nothing held.
  const HeldInput& pressed() const override { return held_; }

  int calls = 0;
  std::vector<InputEvent> performed;

 private:
  int fail_at_;
  KeyboardMode mode_ = KeyboardMode::Translated;
  HeldInput held_;
};

TEST(InputInjector, BatchStopsAtTheFirstError) {
  const std::vector<InputEvent> events = {
      InputEvent::Text{"one"},
      InputEvent::Scroll{1, 2, false},
      InputEvent::PointerMove{PointerPosition::Relative{3, 4}},
  };

  // Fails on the second event: the first is performed, the error is returned, and the third never
  // reaches inject.
  ScriptedInjector failing(2);
  auto done = failing.inject_batch(events);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "the keyboard is in use by something else: call 2");
  EXPECT_EQ(failing.calls, 2);  // the third is never tried
  EXPECT_EQ(failing.performed, std::vector<InputEvent>{events[0]});

  ScriptedInjector fine(0);
  // An empty batch succeeds without calling inject.
  EXPECT_TRUE(fine.inject_batch({}));
  EXPECT_EQ(fine.calls, 0);
  EXPECT_TRUE(fine.inject_batch(events));
  EXPECT_EQ(fine.performed, events);
}

TEST(KeyId, IdentifiesByTheFirstFieldPresentAndKindsNeverMatch) {
  KeyStroke usb_and_char;
  usb_and_char.usb = 0x04;
  usb_and_char.text = U'a';
  KeyStroke keysym_and_char;
  keysym_and_char.keysym = 0x61;
  keysym_and_char.text = U'a';
  KeyStroke char_only;
  char_only.text = U'a';

  // usb wins over text, and keysym wins over text; the id holds the kind plus the raw number.
  EXPECT_EQ(KeyId::of(usb_and_char), (KeyId{KeyId::Kind::Usb, 0x04}));
  EXPECT_EQ(KeyId::of(keysym_and_char), (KeyId{KeyId::Kind::Keysym, 0x61}));
  EXPECT_EQ(KeyId::of(char_only), (KeyId{KeyId::Kind::Char, 0x61}));
  EXPECT_NE(KeyId::of(keysym_and_char), KeyId::of(char_only));  // same number, other kind
  // A stroke with none of usb, keysym or text has no identity.
  EXPECT_EQ(KeyId::of(KeyStroke{}), std::nullopt);
}

TEST(KeyStroke, AStrokeThatNamesNoKeyIsRefused) {
  auto refused = check_stroke(KeyStroke{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid argument `stroke`: carries no usb, keysym or text");
  KeyStroke named;
  // A keysym alone names a key, so the stroke passes.
  named.keysym = 0xff0d;
  EXPECT_TRUE(check_stroke(named));
}

// The variant order is the Input channel's kind numbering.
static_assert(InputEvent::Value{InputEvent::Text{}}.index() == 5);
// Adding or removing an alternative breaks this count at compile time.
static_assert(std::variant_size_v<InputEvent::Value> == 6);

}  // namespace
