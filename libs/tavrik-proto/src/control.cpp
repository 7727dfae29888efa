/*
 * Encodes and decodes the payloads of Control channel messages and renders them as one-line debug
 * text. Encoder is visited over the message variant and appends each field, big-endian, into one
 * caller-owned buffer; read_control switches on the frame's kind and reads the same fields in the
 * same order through a wire::Reader, so a layout change must be made on both sides. Text fields
 * are cut on write to the same limits the reader enforces, and enumerated bytes are checked on
 * read and refused as Malformed. Describer gives each message its log form.
 */
#include "tavrik-proto/control.hpp"

#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "tavrik-base/bytes.hpp"
#include "tavrik-base/text.hpp"
#include "try.hpp"

namespace tavrik_proto::control {

using tavrik_base::put_be16;
using tavrik_base::put_be32;
using tavrik_base::put_be64;
using wire::ProtoError;
using wire::Reader;
using wire::Result;
using wire::write_text;

wire::Result<Role> role_from_id(std::uint8_t id) {
  // Only 0 and 1 are roles; any other byte fails the whole message as Malformed "role".
  if (id > 1) return std::unexpected(ProtoError::malformed("role", fmt::format("{} is not a role", id)));
  return static_cast<Role>(id);
}

// Any value other than Host prints as "Client".
std::string_view name(Role role) { return role == Role::Host ? "Host" : "Client"; }

std::string_view name(ByeReason reason) {
  switch (reason) {
    case ByeReason::Closed: return "Closed";
    case ByeReason::Refused: return "Refused";
    case ByeReason::CaptureLost: return "CaptureLost";
    case ByeReason::ProtocolError: return "ProtocolError";
    case ByeReason::Timeout: return "Timeout";
    case ByeReason::Restarting: return "Restarting";
  }
  // Reached only for a value outside the six named reasons.
  return "?";
}

namespace {

void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Sends the float's IEEE bit pattern as a big-endian u32; Reader::f32 reads it back and refuses a
// non-finite value.
void put_f32(std::vector<std::uint8_t>& out, float f) { put_be32(out, std::bit_cast<std::uint32_t>(f)); }

// Holds a reference to the caller's buffer; each operator appends one message's payload, with no
// frame header, in exactly the field order read_control expects.
struct Encoder {
  std::vector<std::uint8_t>& out;

  void operator()(const Control::Hello& m) {
    // Written raw with no length in front; the reader takes exactly 32 bytes here.
    put_bytes(out, m.device_id);
    // write_text cuts the name to 128 bytes on a character boundary, matching the reader's
    // kText128 limit so the peer does not refuse it.
    write_text(out, m.name, wire::kText128);
    out.push_back(static_cast<std::uint8_t>(m.role));
    put_be32(out, m.capabilities);
  }
  void operator()(const Control::Ready& m) {
    put_be64(out, m.session_id);
    put_be32(out, m.capabilities);
  }
  void operator()(const Control::Ping& m) {
    put_be64(out, m.token);
    put_be64(out, m.sent_micros);
  }
  void operator()(const Control::Pong& m) {
    put_be64(out, m.token);
    put_be64(out, m.sent_micros);
  }
  void operator()(const Control::Displays& m) {
    // Displays beyond kMaxDisplays are dropped rather than sent, because the reader refuses a
    // larger count and would fail the whole message.
    std::size_t count = std::min(m.displays.size(), kMaxDisplays);
    put_be16(out, static_cast<std::uint16_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
      const DisplayInfo& d = m.displays[i];
      write_text(out, d.id, wire::kText128);
      write_text(out, d.name, wire::kText128);
      // Signed coordinates travel as their two's-complement bits: x = -1920 is written as
      // 0xFFFFF880 and Reader::i32 restores -1920.
      put_be32(out, std::bit_cast<std::uint32_t>(d.bounds.x));
      put_be32(out, std::bit_cast<std::uint32_t>(d.bounds.y));
      put_be32(out, d.bounds.width);
      put_be32(out, d.bounds.height);
      // The receiver refuses a non-finite scale and would end the session over it.
      put_f32(out, std::isfinite(d.scale) ? d.scale : 1.0f);
      out.push_back(d.is_primary ? 1 : 0);
    }
  }
  void operator()(const Control::SelectDisplay& m) { write_text(out, m.id, wire::kText128); }
  // A kind with no fields: its payload is empty.
  void operator()(const Control::RequestFullFrame&) {}
  void operator()(const Control::Error& m) {
    put_be16(out, m.code);
    write_text(out, m.detail, wire::kText1024);
  }
  void operator()(const Control::Bye& m) {
    // The reason byte is the enum value; the reader refuses anything above 5.
    out.push_back(static_cast<std::uint8_t>(m.reason));
    write_text(out, m.detail, wire::kText1024);
  }
  void operator()(const Control::AuthChallenge& m) {
    put_be32(out, m.methods.bits);
    // The salt is written raw; the reader takes exactly 16 bytes for it.
    put_bytes(out, m.password.salt);
    put_be32(out, m.password.m_cost);
    put_be32(out, m.password.t_cost);
    put_be32(out, m.password.p_cost);
    put_be16(out, m.prompt_seconds);
    write_text(out, m.note, wire::kText128);
  }
  void operator()(const Control::AuthRequest& m) {
    out.push_back(static_cast<std::uint8_t>(m.method));
    // The proof is written raw; the reader takes exactly 32 bytes for it.
    put_bytes(out, m.proof);
    put_be32(out, m.want.bits);
    write_text(out, m.note, wire::kText128);
  }
  void operator()(const Control::AuthResult& m) {
    out.push_back(static_cast<std::uint8_t>(m.outcome));
    put_be32(out, m.granted.bits);
    put_be32(out, m.retry_after);
    write_text(out, m.detail, wire::kText1024);
  }
  void operator()(const Control::AccessRequest& m) {
    put_be32(out, m.want.bits);
    write_text(out, m.reason, wire::kText1024);
  }
  void operator()(const Control::AccessDecision& m) {
    put_be32(out, m.granted.bits);
    write_text(out, m.detail, wire::kText1024);
  }
  void operator()(const Control::Recording& m) {
    out.push_back(m.on ? 1 : 0);
    write_text(out, m.by, wire::kText128);
  }
  void operator()(const Control::Chat& m) { write_text(out, m.text, wire::kText4096); }
};

// Reads exactly N raw bytes into a fixed array; if fewer than N remain, the reader's error is
// passed on and nothing is copied.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> read_array(Reader& r, std::string_view what) {
  PROTO_TRY(auto bytes, r.bytes(what, N));
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Reads one display in the order the Displays encoder writes it; the first failing field abandons
// the whole message.
Result<DisplayInfo> read_display(Reader& r) {
  DisplayInfo d;
  PROTO_TRY(d.id, r.string("display id", wire::kText128));
  PROTO_TRY(d.name, r.string("display name", wire::kText128));
  PROTO_TRY(d.bounds.x, r.i32("display x"));
  PROTO_TRY(d.bounds.y, r.i32("display y"));
  PROTO_TRY(d.bounds.width, r.u32("display width"));
  PROTO_TRY(d.bounds.height, r.u32("display height"));
  PROTO_TRY(d.scale, r.f32("display scale"));
  PROTO_TRY(d.is_primary, r.boolean("display primary"));
  return d;
}

// The case label is the message's kind on the Control channel. Each PROTO_TRY hands back the first
// field error at once, so later fields are never read; bytes left after the last field are not
// checked and so are ignored.
Result<Control> read_control(std::uint8_t kind, Reader& r) {
  switch (kind) {
    case 0: {
      Control::Hello m;
      PROTO_TRY(m.device_id, read_array<32>(r, "device id"));
      PROTO_TRY(m.name, r.string("name", wire::kText128));
      PROTO_TRY(auto role, r.u8("role"));
      PROTO_TRY(m.role, role_from_id(role));
      PROTO_TRY(m.capabilities, r.u32("capabilities"));
      return m;
    }
    case 1: {
      Control::Ready m;
      PROTO_TRY(m.session_id, r.u64("session id"));
      PROTO_TRY(m.capabilities, r.u32("capabilities"));
      return m;
    }
    case 2: {
      Control::Ping m;
      PROTO_TRY(m.token, r.u64("token"));
      PROTO_TRY(m.sent_micros, r.u64("sent micros"));
      return m;
    }
    case 3: {
      Control::Pong m;
      PROTO_TRY(m.token, r.u64("token"));
      PROTO_TRY(m.sent_micros, r.u64("sent micros"));
      return m;
    }
    case 4: {
      Control::Displays m;
      PROTO_TRY(auto count, r.u16("display count"));
      // Checked before the reserve below, so it never asks for more than kMaxDisplays entries; a
      // count of 65535 fails here without reading any display.
      if (count > kMaxDisplays) {
        return std::unexpected(
            ProtoError::malformed("display count", fmt::format("{} exceeds the {} supported", count, kMaxDisplays)));
      }
      m.displays.reserve(count);  // at most 64
      for (std::uint16_t i = 0; i < count; ++i) {
        PROTO_TRY(auto d, read_display(r));
        m.displays.push_back(std::move(d));
      }
      return m;
    }
    case 5: {
      Control::SelectDisplay m;
      PROTO_TRY(m.id, r.string("display id", wire::kText128));
      return m;
    }
    case 6: return Control::RequestFullFrame{};
    case 7: {
      Control::Error m;
      PROTO_TRY(m.code, r.u16("code"));
      PROTO_TRY(m.detail, r.string("detail", wire::kText1024));
      return m;
    }
    case 8: {
      Control::Bye m;
      PROTO_TRY(auto reason, r.u8("bye reason"));
      // Six reasons with ids 0 to 5; the check comes before the cast so the enum never holds an
      // unnamed value.
      if (reason > 5) return std::unexpected(ProtoError::malformed("bye reason", fmt::format("{} is not a reason", reason)));
      m.reason = static_cast<ByeReason>(reason);
      PROTO_TRY(m.detail, r.string("detail", wire::kText1024));
      return m;
    }
    case 9: {
      Control::AuthChallenge m;
      PROTO_TRY(m.methods.bits, r.u32("auth methods"));
      PROTO_TRY(m.password.salt, read_array<16>(r, "salt"));
      PROTO_TRY(m.password.m_cost, r.u32("m cost"));
      PROTO_TRY(m.password.t_cost, r.u32("t cost"));
      PROTO_TRY(m.password.p_cost, r.u32("p cost"));
      PROTO_TRY(m.prompt_seconds, r.u16("prompt seconds"));
      PROTO_TRY(m.note, r.string("note", wire::kText128));
      return m;
    }
    case 10: {
      Control::AuthRequest m;
      PROTO_TRY(auto method, r.u8("auth method"));
      // auth_method_from_id knows only 0 to 2; its nullopt becomes Malformed "auth method".
      auto known = access::auth_method_from_id(method);
      if (!known) return std::unexpected(ProtoError::malformed("auth method", fmt::format("{} is not a method", method)));
      m.method = *known;
      PROTO_TRY(m.proof, read_array<32>(r, "proof"));
      PROTO_TRY(auto want, r.u32("want"));
      m.want = access::Permissions::from_wire(want);
      PROTO_TRY(m.note, r.string("note", wire::kText128));
      return m;
    }
    case 11: {
      Control::AuthResult m;
      PROTO_TRY(auto outcome, r.u8("auth outcome"));
      // Outcome ids 0 to 5 are known; any other byte fails as Malformed "auth outcome".
      auto known = access::auth_outcome_from_id(outcome);
      if (!known) {
        return std::unexpected(ProtoError::malformed("auth outcome", fmt::format("{} is not an outcome", outcome)));
      }
      m.outcome = *known;
      PROTO_TRY(auto granted, r.u32("granted"));
      m.granted = access::Permissions::from_wire(granted);
      PROTO_TRY(m.retry_after, r.u32("retry after"));
      PROTO_TRY(m.detail, r.string("detail", wire::kText1024));
      return m;
    }
    case 12: {
      Control::AccessRequest m;
      PROTO_TRY(auto want, r.u32("want"));
      m.want = access::Permissions::from_wire(want);
      PROTO_TRY(m.reason, r.string("reason", wire::kText1024));
      return m;
    }
    case 13: {
      Control::AccessDecision m;
      PROTO_TRY(auto granted, r.u32("granted"));
      m.granted = access::Permissions::from_wire(granted);
      PROTO_TRY(m.detail, r.string("detail", wire::kText1024));
      return m;
    }
    case 14: {
      Control::Recording m;
      PROTO_TRY(m.on, r.boolean("on"));
      PROTO_TRY(m.by, r.string("by", wire::kText128));
      return m;
    }
    case 15: {
      Control::Chat m;
      PROTO_TRY(m.text, r.string("text", wire::kText4096));
      return m;
    }
    // An unrecognised kind is UnknownKind on the Control channel rather than Malformed, so it
    // stays distinguishable from a known message with a broken field.
    default: return std::unexpected(ProtoError::unknown_kind(wire::Channel::Control, kind));
  }
}

// Hex text of the raw byte fields (device id, salt, proof), used only by Describer.
std::string hex(std::span<const std::uint8_t> bytes) { return tavrik_base::to_hex(bytes); }

// One-line debug text per message; {:?} prints strings quoted and escaped, and the doubled braces
// in the format strings are literal braces.
struct Describer {
  std::string operator()(const Control::Hello& m) const {
    return fmt::format("Hello {{ device_id: {}, name: {:?}, role: {}, capabilities: {:#x} }}", hex(m.device_id),
                       m.name, name(m.role), m.capabilities);
  }
  std::string operator()(const Control::Ready& m) const {
    return fmt::format("Ready {{ session_id: {:#x}, capabilities: {:#x} }}", m.session_id, m.capabilities);
  }
  std::string operator()(const Control::Ping& m) const {
    return fmt::format("Ping {{ token: {}, sent_micros: {} }}", m.token, m.sent_micros);
  }
  std::string operator()(const Control::Pong& m) const {
    return fmt::format("Pong {{ token: {}, sent_micros: {} }}", m.token, m.sent_micros);
  }
  std::string operator()(const Control::Displays& m) const {
    std::string list;
    for (const DisplayInfo& d : m.displays) {
      if (!list.empty()) list += ", ";
      list += fmt::format("{{ id: {:?}, name: {:?}, bounds: {}x{} at ({}, {}), scale: {}, primary: {} }}", d.id, d.name,
                          d.bounds.width, d.bounds.height, d.bounds.x, d.bounds.y, wire::float_text(d.scale),
                          d.is_primary);
    }
    // A message with no displays prints as "Displays []".
    return fmt::format("Displays [{}]", list);
  }
  std::string operator()(const Control::SelectDisplay& m) const {
    return fmt::format("SelectDisplay {{ id: {:?} }}", m.id);
  }
  std::string operator()(const Control::RequestFullFrame&) const { return "RequestFullFrame"; }
  std::string operator()(const Control::Error& m) const {
    return fmt::format("Error {{ code: {}, detail: {:?} }}", m.code, m.detail);
  }
  std::string operator()(const Control::Bye& m) const {
    return fmt::format("Bye {{ reason: {}, detail: {:?} }}", name(m.reason), m.detail);
  }
  std::string operator()(const Control::AuthChallenge& m) const {
    return fmt::format(
        "AuthChallenge {{ methods: {:#x}, salt: {}, m_cost: {}, t_cost: {}, p_cost: {}, prompt_seconds: {}, note: {:?} "
        "}}",
        m.methods.bits, hex(m.password.salt), m.password.m_cost, m.password.t_cost, m.password.p_cost,
        m.prompt_seconds, m.note);
  }
  std::string operator()(const Control::AuthRequest& m) const {
    return fmt::format("AuthRequest {{ method: {}, proof: {}, want: {:#x}, note: {:?} }}", access::name(m.method),
                       hex(m.proof), m.want.bits, m.note);
  }
  std::string operator()(const Control::AuthResult& m) const {
    return fmt::format("AuthResult {{ outcome: {}, granted: {:#x}, retry_after: {}, detail: {:?} }}",
                       access::name(m.outcome), m.granted.bits, m.retry_after, m.detail);
  }
  std::string operator()(const Control::AccessRequest& m) const {
    return fmt::format("AccessRequest {{ want: {:#x}, reason: {:?} }}", m.want.bits, m.reason);
  }
  std::string operator()(const Control::AccessDecision& m) const {
    return fmt::format("AccessDecision {{ granted: {:#x}, detail: {:?} }}", m.granted.bits, m.detail);
  }
  std::string operator()(const Control::Recording& m) const {
    return fmt::format("Recording {{ on: {}, by: {:?} }}", m.on, m.by);
  }
  std::string operator()(const Control::Chat& m) const { return fmt::format("Chat {{ text: {:?} }}", m.text); }
};

}  // namespace

// Returns payload bytes only; the frame header with kind and length is not part of it.
std::vector<std::uint8_t> Control::encode() const {
  std::vector<std::uint8_t> out;
  std::visit(Encoder{out}, value);
  return out;
}

std::string Control::describe() const { return std::visit(Describer{}, value); }

// A fresh Reader starts at offset 0 of the payload; the kind comes from the frame header, not from
// the payload itself.
wire::Result<Control> decode_control(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  Reader r(payload);
  return read_control(kind, r);
}

}  // namespace tavrik_proto::control
