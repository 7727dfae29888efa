#pragma once
// The Files channel: folder listings and file transfers in both directions. Every message begins
// with the id of the transfer or request it belongs to; the frame's kind is the message's index.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tavrik-base/alternatives.hpp"
#include "tavrik-proto/outgoing.hpp"
#include "tavrik-proto/wire.hpp"

namespace tavrik_proto::files {

inline constexpr std::size_t kMaxEntries = 4096;     // entries in one Listing
inline constexpr std::size_t kMaxChunk = 65'536;     // data bytes in one Chunk
inline constexpr std::size_t kChunkHeadSize = 16;    // id and offset in front of a Chunk's data

struct DirEntry {
  std::string name;  // ≤ 512
  bool is_dir = false;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;  // seconds since the Unix epoch, 0 when unknown
  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

struct FileMessage : tavrik_base::Alternatives<FileMessage> {
  // Asks for the entries of the folder at `path`.
  struct ListRequest {
    std::uint64_t id = 0;
    std::string path;  // ≤ 4096
    friend bool operator==(const ListRequest&, const ListRequest&) = default;
  };
  // Answers a ListRequest; at most 4096 entries are written.
  struct Listing {
    std::uint64_t id = 0;
    std::string path;  // ≤ 4096
    bool truncated = false;
    std::string error;  // ≤ 4096, empty when there is none
    std::vector<DirEntry> entries;
    friend bool operator==(const Listing&, const Listing&) = default;
  };
  // Asks the other side to send the file at `path`.
  struct Get {
    std::uint64_t id = 0;
    std::string path;  // ≤ 4096
    friend bool operator==(const Get&, const Get&) = default;
  };
  // Announces a file the sender is about to send.
  struct Offer {
    std::uint64_t id = 0;
    std::string name;  // ≤ 512
    std::string into;  // ≤ 4096, the receiving folder; empty for the default
    std::uint64_t size = 0;
    std::uint64_t modified = 0;
    friend bool operator==(const Offer&, const Offer&) = default;
  };
  struct Accept {
    std::uint64_t id = 0;
    friend bool operator==(const Accept&, const Accept&) = default;
  };
  // `data` belongs at byte `offset` of the file; at most 65,536 bytes (framing refuses more).
  struct Chunk {
    std::uint64_t id = 0;
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> data;
    friend bool operator==(const Chunk&, const Chunk&) = default;
  };
  // The receiver has `upto` bytes so far.
  struct Ready {
    std::uint64_t id = 0;
    std::uint64_t upto = 0;
    friend bool operator==(const Ready&, const Ready&) = default;
  };
  // The whole file has been sent; `digest` is the SHA-256 of its bytes.
  struct Done {
    std::uint64_t id = 0;
    std::array<std::uint8_t, 32> digest{};
    friend bool operator==(const Done&, const Done&) = default;
  };
  struct Cancel {
    std::uint64_t id = 0;
    std::string detail;  // ≤ 4096
    friend bool operator==(const Cancel&, const Cancel&) = default;
  };

  // In declared order: index() is the message's kind on the Files channel.
  using Value = std::variant<ListRequest, Listing, Get, Offer, Accept, Chunk, Ready, Done, Cancel>;
  static_assert(std::variant_size_v<Value> == 9);
  Value value;

  template <class Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, FileMessage> && std::is_constructible_v<Value, Kind &&>)
  FileMessage(Kind&& kind) : value(std::forward<Kind>(kind)) {}

  std::uint8_t kind() const { return static_cast<std::uint8_t>(value.index()); }
  std::uint64_t id() const;

  friend bool operator==(const FileMessage&, const FileMessage&) = default;
};

// The payload bytes of a message (texts cut to their limits, a listing to 4096 entries). A Chunk
// of more than 65,536 data bytes, which the receiver would refuse and end the session over, is
// refused here with the receiver's own error.
wire::Result<std::vector<std::uint8_t>> encode_file(const FileMessage& message);

// The frame on the Files channel: kind = the message's index, flags 0, the payload as its body.
// Fails only as encode_file does.
wire::Result<scheduler::Outgoing> frame_file(const FileMessage& message);

// A Chunk framed without copying its data: id and offset as the 16-byte head, the data (moved)
// as the body. The bytes on the wire are those of frame_file, and so is the refusal of oversized
// data.
wire::Result<scheduler::Outgoing> frame_chunk(std::uint64_t id, std::uint64_t offset, std::vector<std::uint8_t> data);

// Decodes one Files payload of the given kind (a kind above 8 gives UnknownKind).
wire::Result<FileMessage> decode_file(std::uint8_t kind, std::span<const std::uint8_t> payload);

}  // namespace tavrik_proto::files
