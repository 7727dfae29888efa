/*
 * Converts file-transfer messages to and from their byte payloads on the Files channel. Each
 * payload starts with the message id as a big-endian 64-bit value, then fields in a fixed order
 * that Encoder writes and read_file reads back. The message kind travels outside the payload, is
 * passed to scheduler::Outgoing by frame_file and frame_chunk, and selects the read_file case when
 * decoding. Chunks over kMaxChunk are refused both before encoding and on decoding.
 */
#include "tavrik-proto/files.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "tavrik-base/bytes.hpp"
#include "try.hpp"

namespace tavrik_proto::files {

using tavrik_base::put_be32;
using tavrik_base::put_be64;
using wire::ProtoError;
using wire::Reader;
using wire::Result;
using wire::write_text;

std::uint64_t FileMessage::id() const {
  // Every alternative of the variant carries an id field, so one generic lambda serves them all.
  return std::visit([](const auto& m) { return m.id; }, value);
}

namespace {

// resize + memcpy rather than insert: GCC 12 at -O3 misreads an insert that follows the big-endian
// writers as reading past the vector (a false -Warray-bounds).
void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  // memcpy with a null pointer is undefined even for zero bytes, and an empty span may hold one,
  // so empty input returns here.
  if (bytes.empty()) return;
  const std::size_t at = out.size();
  out.resize(at + bytes.size());
  std::memcpy(out.data() + at, bytes.data(), bytes.size());
}

// Writes one message's fields in the order read_file expects for its kind; a change to one side
// must be matched on the other.
struct Encoder {
  std::vector<std::uint8_t>& out;

  void operator()(const FileMessage::ListRequest& m) {
    put_be64(out, m.id);
    write_text(out, m.path, wire::kText4096);
  }
  void operator()(const FileMessage::Listing& m) {
    put_be64(out, m.id);
    write_text(out, m.path, wire::kText4096);
    out.push_back(m.truncated ? 1 : 0);
    write_text(out, m.error, wire::kText4096);
    // Entries past kMaxEntries are left off, so the count written never exceeds what read_file
    // accepts; the truncated byte is written from the message as given.
    std::size_t count = std::min(m.entries.size(), kMaxEntries);
    put_be32(out, static_cast<std::uint32_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
      const DirEntry& e = m.entries[i];
      write_text(out, e.name, wire::kText512);
      out.push_back(e.is_dir ? 1 : 0);
      put_be64(out, e.size);
      put_be64(out, e.modified);
    }
  }
  void operator()(const FileMessage::Get& m) {
    put_be64(out, m.id);
    write_text(out, m.path, wire::kText4096);
  }
  void operator()(const FileMessage::Offer& m) {
    put_be64(out, m.id);
    write_text(out, m.name, wire::kText512);
    write_text(out, m.into, wire::kText4096);
    put_be64(out, m.size);
    put_be64(out, m.modified);
  }
  void operator()(const FileMessage::Accept& m) { put_be64(out, m.id); }
  void operator()(const FileMessage::Chunk& m) {
    put_be64(out, m.id);
    put_be64(out, m.offset);
    // Chunk data has no length prefix and runs to the end of the payload, which is why the reader
    // takes r.rest() for it.
    append(out, m.data);
  }
  void operator()(const FileMessage::Ready& m) {
    put_be64(out, m.id);
    put_be64(out, m.upto);
  }
  void operator()(const FileMessage::Done& m) {
    put_be64(out, m.id);
    // The digest goes out raw, with no length, and is read back as exactly 32 bytes.
    append(out, m.digest);
  }
  void operator()(const FileMessage::Cancel& m) {
    put_be64(out, m.id);
    write_text(out, m.detail, wire::kText4096);
  }
};

// The receiver's refusal of a chunk with more data than it takes; the sender gives the same.
std::optional<ProtoError> oversized_chunk(std::size_t data_size) {
  if (data_size <= kMaxChunk) return std::nullopt;
  return ProtoError::malformed("chunk", fmt::format("{} bytes exceeds the {}-byte chunk limit", data_size, kMaxChunk));
}

// The smallest entry on the wire: empty name (2), is_dir (1), size (8), modified (8).
constexpr std::size_t kMinEntrySize = 19;

Result<FileMessage> read_file(std::uint8_t kind, Reader& r) {
  // Kinds 0 to 8 name the nine message types, with 8 (Cancel) reached through the default case; a
  // higher kind is refused before the id is read.
  if (kind > 8) return std::unexpected(ProtoError::unknown_kind(wire::Channel::Files, kind));
  PROTO_TRY(std::uint64_t id, r.u64("id"));
  switch (kind) {
    case 0: {
      FileMessage::ListRequest m{id, {}};
      PROTO_TRY(m.path, r.string("path", wire::kText4096));
      return m;
    }
    case 1: {
      FileMessage::Listing m;
      m.id = id;
      PROTO_TRY(m.path, r.string("path", wire::kText4096));
      PROTO_TRY(m.truncated, r.boolean("truncated"));
      PROTO_TRY(m.error, r.string("error", wire::kText4096));
      PROTO_TRY(auto count, r.u32("entry count"));
      if (count > kMaxEntries) {
        return std::unexpected(
            ProtoError::malformed("entry count", fmt::format("{} entries exceeds the {} limit", count, kMaxEntries)));
      }
      // Reserve only what the bytes present can hold; the count alone is the peer's word.
      m.entries.reserve(std::min<std::size_t>(count, r.remaining() / kMinEntrySize));
      // Each entry decodes in full or the whole message fails. With 190 bytes left and a count of
      // 100, the reserve above took 10, and the vector grows past that only as real entries
      // decode.
      for (std::uint32_t i = 0; i < count; ++i) {
        DirEntry e;
        PROTO_TRY(e.name, r.string("entry name", wire::kText512));
        PROTO_TRY(e.is_dir, r.boolean("is dir"));
        PROTO_TRY(e.size, r.u64("size"));
        PROTO_TRY(e.modified, r.u64("modified"));
        m.entries.push_back(std::move(e));
      }
      return m;
    }
    case 2: {
      FileMessage::Get m{id, {}};
      PROTO_TRY(m.path, r.string("path", wire::kText4096));
      return m;
    }
    case 3: {
      FileMessage::Offer m;
      m.id = id;
      PROTO_TRY(m.name, r.string("name", wire::kText512));
      PROTO_TRY(m.into, r.string("into", wire::kText4096));
      PROTO_TRY(m.size, r.u64("size"));
      PROTO_TRY(m.modified, r.u64("modified"));
      return m;
    }
    case 4: return FileMessage::Accept{id};
    case 5: {
      FileMessage::Chunk m;
      m.id = id;
      PROTO_TRY(m.offset, r.u64("offset"));
      auto data = r.rest();
      // The same limit as on encoding, applied before the chunk's bytes are copied into the
      // message.
      if (auto refused = oversized_chunk(data.size())) return std::unexpected(std::move(*refused));
      m.data.assign(data.begin(), data.end());
      return m;
    }
    case 6: {
      FileMessage::Ready m{id, 0};
      PROTO_TRY(m.upto, r.u64("upto"));
      return m;
    }
    case 7: {
      FileMessage::Done m;
      m.id = id;
      PROTO_TRY(auto digest, r.bytes("digest", 32));
      std::copy(digest.begin(), digest.end(), m.digest.begin());
      return m;
    }
    default: {
      FileMessage::Cancel m{id, {}};
      PROTO_TRY(m.detail, r.string("detail", wire::kText4096));
      return m;
    }
  }
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_file(const FileMessage& message) {
  // Checked before encoding, so no payload is built for a chunk the receiver would refuse.
  if (const auto* chunk = message.as<FileMessage::Chunk>()) {
    if (auto refused = oversized_chunk(chunk->data.size())) return std::unexpected(std::move(*refused));
  }
  std::vector<std::uint8_t> out;
  std::visit(Encoder{out}, message.value);
  return out;
}

Result<scheduler::Outgoing> frame_file(const FileMessage& message) {
  auto payload = encode_file(message);
  if (!payload) return std::unexpected(std::move(payload.error()));
  return scheduler::Outgoing(wire::Channel::Files, message.kind(), 0, std::move(*payload));
}

Result<scheduler::Outgoing> frame_chunk(std::uint64_t id, std::uint64_t offset, std::vector<std::uint8_t> data) {
  if (auto refused = oversized_chunk(data.size())) return std::unexpected(std::move(*refused));
  // Only id and offset go into head; the data vector is handed on separately as the body, together
  // making the Chunk layout that Encoder writes as one payload.
  std::vector<std::uint8_t> head;
  head.reserve(kChunkHeadSize);
  put_be64(head, id);
  put_be64(head, offset);
  constexpr auto kChunkKind = static_cast<std::uint8_t>(5);
  // If kind 5 stops naming Chunk in FileMessage::Value, this fails to compile instead of
  // mislabelling frames.
  static_assert(std::is_same_v<std::variant_alternative_t<kChunkKind, FileMessage::Value>, FileMessage::Chunk>);
  return scheduler::Outgoing(wire::Channel::Files, kChunkKind, 0, std::move(data), std::move(head));
}

wire::Result<FileMessage> decode_file(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  Reader r(payload);
  return read_file(kind, r);
}

}  // namespace tavrik_proto::files
