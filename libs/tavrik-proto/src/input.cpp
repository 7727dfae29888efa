/*
 * Converts input messages to and from payloads on the Input channel. A message's kind is its
 * event's index in the InputEvent variant, or kReleaseAllKind for a release-all message, whose
 * payload is empty. Encoder checks each event (finite floats, a named key, a valid scalar value)
 * before writing its bytes. read_event reads the same fields back in the same order and refuses
 * values Encoder never writes. write_position and read_position handle the tagged positions that
 * moves, buttons and touches share.
 */
#include "tavrik-proto/input.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "tavrik-base/bytes.hpp"
#include "try.hpp"

namespace tavrik_proto::input {

namespace pal = tavrik_pal::input;
using tavrik_base::put_be16;
using tavrik_base::put_be32;
using wire::ProtoError;
using wire::Reader;
using wire::Result;

namespace {

// Floats travel as their 32-bit pattern, sent big-endian like the integers.
void put_f32(std::vector<std::uint8_t>& out, float f) { put_be32(out, std::bit_cast<std::uint32_t>(f)); }
void put_i32(std::vector<std::uint8_t>& out, std::int32_t v) { put_be32(out, std::bit_cast<std::uint32_t>(v)); }

// One bit per modifier, 0x01 for shift up to 0x40 for num lock; with shift and alt held the byte
// is 0x05, and the top bit is never set.
std::uint8_t modifier_byte(const pal::Modifiers& m) {
  return static_cast<std::uint8_t>((m.shift ? 0x01 : 0) | (m.ctrl ? 0x02 : 0) | (m.alt ? 0x04 : 0) |
                                   (m.meta ? 0x08 : 0) | (m.alt_gr ? 0x10 : 0) | (m.caps_lock ? 0x20 : 0) |
                                   (m.num_lock ? 0x40 : 0));
}

pal::Modifiers modifiers_from(std::uint8_t b) {
  // Positional initialisation, so pal::Modifiers must declare its fields in the order of these
  // bits; the top bit is ignored.
  return {(b & 0x01) != 0, (b & 0x02) != 0, (b & 0x04) != 0, (b & 0x08) != 0,
          (b & 0x10) != 0, (b & 0x20) != 0, (b & 0x40) != 0};
}

std::string point_text(float x, float y) { return fmt::format("({}, {})", wire::float_text(x), wire::float_text(y)); }

bool in_unit_range(float v) { return v >= 0.0f && v <= 1.0f; }

Result<void> check_finite(std::string_view what, float v) {
  if (!std::isfinite(v)) return std::unexpected(ProtoError::malformed(what, wire::float_text(v) + " is not a finite number"));
  return {};
}

// Only normalised positions hold floats. The check must precede write_position, because std::clamp
// passes NaN through unchanged, since every comparison with it is false.
Result<void> check_position(const pal::PointerPosition& p) {
  if (const auto* n = p.as<pal::PointerPosition::Normalized>()) {
    PROTO_CHECK(check_finite("position x", n->x));
    PROTO_CHECK(check_finite("position y", n->y));
  }
  return {};
}

struct Encoder {
  std::vector<std::uint8_t>& out;

  Result<void> operator()(const pal::InputEvent::Key& e) {
    const pal::KeyStroke& k = e.stroke;
    // Refused before the flags byte is pushed, so nothing of this event reaches out.
    if (!k.names_key()) return std::unexpected(ProtoError::malformed("keystroke", "names no key, keysym or character"));
    // Surrogates 0xD800 to 0xDFFF and anything above 0x10FFFF are not scalar values: 0xD800 is
    // refused, 0x10FFFF passes.
    if (k.text && ((*k.text >= 0xD800 && *k.text <= 0xDFFF) || *k.text > 0x10FFFF)) {
      return std::unexpected(ProtoError::malformed(
          "key text", fmt::format("{:#x} is not a Unicode scalar value", static_cast<std::uint32_t>(*k.text))));
    }
    // The flags tell the reader which optional fields follow; they come in the fixed order usb (16
    // bits), keysym (32), text (32).
    std::uint8_t flags = static_cast<std::uint8_t>((k.usb ? kKeyUsb : 0) | (k.keysym ? kKeyKeysym : 0) |
                                                   (k.text ? kKeyText : 0) |
                                                   (k.state == pal::KeyState::Down ? kKeyDown : 0) |
                                                   (k.repeat ? kKeyRepeat : 0));
    out.push_back(flags);
    out.push_back(modifier_byte(k.modifiers));
    if (k.usb) put_be16(out, *k.usb);
    if (k.keysym) put_be32(out, *k.keysym);
    if (k.text) put_be32(out, static_cast<std::uint32_t>(*k.text));
    return {};
  }
  Result<void> operator()(const pal::InputEvent::PointerMove& e) {
    PROTO_CHECK(check_position(e.position));
    write_position(out, e.position);
    return {};
  }
  Result<void> operator()(const pal::InputEvent::PointerButton& e) {
    if (e.position) PROTO_CHECK(check_position(*e.position));
    out.push_back(static_cast<std::uint8_t>(e.button));
    out.push_back(e.state == pal::KeyState::Down ? 1 : 0);
    out.push_back(e.position ? 1 : 0);
    if (e.position) write_position(out, *e.position);
    return {};
  }
  Result<void> operator()(const pal::InputEvent::Scroll& e) {
    PROTO_CHECK(check_finite("scroll dx", e.dx));
    PROTO_CHECK(check_finite("scroll dy", e.dy));
    put_f32(out, e.dx);
    put_f32(out, e.dy);
    out.push_back(e.precise ? 1 : 0);
    return {};
  }
  Result<void> operator()(const pal::InputEvent::Touch& e) {
    PROTO_CHECK(check_position(e.point.position));
    PROTO_CHECK(check_finite("touch pressure", e.point.pressure));
    put_be32(out, e.point.id);
    write_position(out, e.point.position);
    // Clamped after the finiteness check; 1.5 goes out as 1, matching the 0 to 1 range the reader
    // requires.
    put_f32(out, std::clamp(e.point.pressure, 0.0f, 1.0f));
    out.push_back(static_cast<std::uint8_t>(e.phase));
    return {};
  }
  Result<void> operator()(const pal::InputEvent::Text& e) {
    wire::write_text(out, e.text, wire::kText4096);
    return {};
  }
};

Result<pal::InputEvent> read_event(std::uint8_t kind, Reader& r) {
  switch (kind) {
    case 0: {
      pal::KeyStroke k;
      PROTO_TRY(auto flags, r.u8("key flags"));
      // The same rule Encoder enforces: a key event must name a usb usage, a keysym or a
      // character.
      if ((flags & (kKeyUsb | kKeyKeysym | kKeyText)) == 0) {
        return std::unexpected(ProtoError::malformed("keystroke", "names no key, keysym or character"));
      }
      PROTO_TRY(auto modifiers, r.u8("modifiers"));
      k.modifiers = modifiers_from(modifiers);
      k.state = (flags & kKeyDown) ? pal::KeyState::Down : pal::KeyState::Up;
      k.repeat = (flags & kKeyRepeat) != 0;
      // Optional fields are read in Encoder's order; any other order would misread every later
      // byte.
      if (flags & kKeyUsb) {
        PROTO_TRY(k.usb, r.u16("usb usage"));
      }
      if (flags & kKeyKeysym) {
        PROTO_TRY(k.keysym, r.u32("keysym"));
      }
      if (flags & kKeyText) {
        PROTO_TRY(k.text, r.character());
      }
      return pal::InputEvent::Key{std::move(k)};
    }
    case 1: {
      PROTO_TRY(auto position, read_position(r));
      return pal::InputEvent::PointerMove{std::move(position)};
    }
    case 2: {
      pal::InputEvent::PointerButton e;
      PROTO_TRY(auto button, r.u8("pointer button"));
      // Only ids 0 to 4 are accepted before the cast to pal::PointerButton.
      if (button > 4) return std::unexpected(ProtoError::malformed("pointer button", fmt::format("{} is not a button", button)));
      e.button = static_cast<pal::PointerButton>(button);
      PROTO_TRY(bool down, r.boolean("button state"));
      e.state = down ? pal::KeyState::Down : pal::KeyState::Up;
      PROTO_TRY(bool has_position, r.boolean("has position"));
      if (has_position) {
        PROTO_TRY(e.position, read_position(r));
      }
      return e;
    }
    case 3: {
      pal::InputEvent::Scroll e;
      PROTO_TRY(e.dx, r.f32("scroll dx"));
      PROTO_TRY(e.dy, r.f32("scroll dy"));
      PROTO_TRY(e.precise, r.boolean("scroll precise"));
      return e;
    }
    case 4: {
      pal::InputEvent::Touch e;
      PROTO_TRY(e.point.id, r.u32("touch id"));
      PROTO_TRY(e.point.position, read_position(r));
      PROTO_TRY(e.point.pressure, r.f32("touch pressure"));
      // Encoder always clamps pressure, so only a payload it did not write is refused here; NaN
      // fails too, since both comparisons in in_unit_range are false.
      if (!in_unit_range(e.point.pressure)) {
        return std::unexpected(
            ProtoError::malformed("touch pressure", wire::float_text(e.point.pressure) + " is outside 0 to 1"));
      }
      PROTO_TRY(auto phase, r.u8("touch phase"));
      PROTO_TRY(e.phase, phase_from_id(phase));
      return e;
    }
    // Reached for any kind below kReleaseAllKind that no case above names; decode_input has
    // already handled kReleaseAllKind and refused larger kinds.
    default: {
      PROTO_TRY(auto text, r.string("text", wire::kText4096));
      return pal::InputEvent::Text{std::move(text)};
    }
  }
}

}  // namespace

// Tag 0 is a float pair clamped to 0 to 1, 1 an absolute and 2 a relative pair of signed 32-bit
// integers; read_position uses the same tags.
void write_position(std::vector<std::uint8_t>& out, const pal::PointerPosition& position) {
  if (const auto* n = position.as<pal::PointerPosition::Normalized>()) {
    out.push_back(0);
    put_f32(out, std::clamp(n->x, 0.0f, 1.0f));
    put_f32(out, std::clamp(n->y, 0.0f, 1.0f));
  } else if (const auto* a = position.as<pal::PointerPosition::Absolute>()) {
    out.push_back(1);
    put_i32(out, a->x);
    put_i32(out, a->y);
  } else if (const auto* d = position.as<pal::PointerPosition::Relative>()) {
    out.push_back(2);
    put_i32(out, d->dx);
    put_i32(out, d->dy);
  }
}

Result<pal::PointerPosition> read_position(Reader& r) {
  PROTO_TRY(auto kind, r.u8("position kind"));
  switch (kind) {
    case 0: {
      PROTO_TRY(float x, r.f32("position x"));
      PROTO_TRY(float y, r.f32("position y"));
      // Encoder clamps these, so only a payload it did not write fails here; NaN fails
      // in_unit_range as well.
      if (!in_unit_range(x) || !in_unit_range(y)) {
        return std::unexpected(ProtoError::malformed("normalised position", point_text(x, y) + " is outside the surface"));
      }
      return pal::PointerPosition::Normalized{x, y};
    }
    case 1: {
      PROTO_TRY(auto x, r.i32("position x"));
      PROTO_TRY(auto y, r.i32("position y"));
      return pal::PointerPosition::Absolute{x, y};
    }
    case 2: {
      PROTO_TRY(auto dx, r.i32("position dx"));
      PROTO_TRY(auto dy, r.i32("position dy"));
      return pal::PointerPosition::Relative{dx, dy};
    }
    default:
      return std::unexpected(ProtoError::malformed("position kind", fmt::format("{} is not a pointer position", kind)));
  }
}

Result<pal::TouchPhase> phase_from_id(std::uint8_t id) {
  // Only phases 0 to 3 are accepted before the cast to pal::TouchPhase.
  if (id > 3) return std::unexpected(ProtoError::malformed("touch phase", fmt::format("{} is not a touch phase", id)));
  return static_cast<pal::TouchPhase>(id);
}

std::uint8_t kind_of(const pal::InputMessage& message) {
  // Uses the variant index, so the case numbers in read_event must follow the order of
  // InputEvent's alternatives.
  if (const auto* e = message.as<pal::InputMessage::Event>()) return static_cast<std::uint8_t>(e->event.value.index());
  return kReleaseAllKind;
}

Result<std::vector<std::uint8_t>> encode_input(const pal::InputMessage& message) {
  std::vector<std::uint8_t> out;
  if (const auto* e = message.as<pal::InputMessage::Event>()) {
    PROTO_CHECK(std::visit(Encoder{out}, e->event.value));
  }
  return out;
}

Result<pal::InputMessage> decode_input(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  if (kind == kReleaseAllKind) return pal::InputMessage::ReleaseAll{};
  if (kind > kReleaseAllKind) return std::unexpected(ProtoError::unknown_kind(wire::Channel::Input, kind));
  Reader r(payload);
  PROTO_TRY(auto event, read_event(kind, r));
  return pal::InputMessage::Event{std::move(event)};
}

}  // namespace tavrik_proto::input
