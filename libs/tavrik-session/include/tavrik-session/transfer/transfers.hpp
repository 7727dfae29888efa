#pragma once
// The file transfers of one session, on either end. A `Transfers` value never touches the link or
// an event channel: each operation returns the steps (`TransferAction`s) for the loop that owns it
// to carry out, in order, before its next call. It belongs to that loop's thread and needs no lock;
// file reads, writes and hashing happen inside the calls.
//
// How a session loop drives it (the host's input loop and the viewer's session loop alike):
//
//   Transfers transfers = Transfers::viewer(downloads, accept_files);   // or Transfers::host(downloads)
//   each pass:
//     owner asks to send a file:  if (auto a = transfers.offer(path, into)) carry_out(*a);
//                                 else report Failed{0, path as text, a.error()};
//     owner asks to browse:       carry_out(transfers.browse(folder));
//     owner asks to fetch:        carry_out(transfers.fetch(path));
//     owner cancels:              carry_out(transfers.cancel(id));
//     host grant changes:         transfers.set_files_allowed(grant & 0x08);
//     if (transfers.busy())       carry_out(transfers.pump());
//     a Files message arrived:    carry_out(transfers.handle(std::move(message)));
//   session over:                 report each event of transfers.end_everything(); send nothing.
//
//   carry_out: Send → frame_file(message) and Link::send; SendChunk → a Files frame of kind 5
//   whose 16-byte head is the id and the offset (big-endian) and whose body is the data, then
//   Link::send; Report → the owner's event channel. Failed sends are ignored.
//
// Sending: an offer waits for Accept, then chunks of at most 65,536 bytes flow while the bytes of
// all this side's outgoing transfers that the receiver has not yet confirmed are at most
// 2,097,151 (1,048,575 while this side receives too), and Done with the whole file's SHA-256
// follows the last chunk. A file is reported Finished only once the receiver has confirmed all of
// it: until then it may still be lost with the session (`confirming`), and the owner that ends a
// session gives such a file a little time before it says goodbye. Receiving: an offered name is
// cleaned so that it cannot leave the target folder and tried in the folder at the offer, every
// chunk is written to a file that has no name yet (or a hidden one), hashed and confirmed, and at
// Done the file gets its name (never over something that exists, never through a symbolic link)
// only when its length and digest match: a receiver killed on the way leaves nothing under the
// file's own name. The confirmation that completes a file (an empty file's only one) goes out only
// then; a file not kept at Done is cancelled back to the sender with why.

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tavrik-base/alternatives.hpp"
#include "tavrik-base/fd.hpp"
#include "tavrik-crypto/hash.hpp"
#include "tavrik-proto/files.hpp"
#include "tavrik-session/transfer/events.hpp"

namespace tavrik_session::transfer {

namespace io {
struct Source;
}

namespace fs = std::filesystem;
using tavrik_proto::files::DirEntry;
using tavrik_proto::files::FileMessage;

// Data bytes in one chunk.
inline constexpr std::size_t chunk_size = tavrik_proto::files::kMaxChunk;
// A chunk is produced only while at most this many sent bytes wait for the receiver's
// confirmation, counted over every outgoing transfer of the session together.
inline constexpr std::uint64_t window_bytes = 2'097'151;
// The window while this side also receives. The link refuses a Files frame when 64 already wait
// to be written, and this side's confirmations of what it receives (up to the peer's 32 chunks)
// wait in the same queue as its own chunks: 16 chunks leave room for both and for the offers
// and answers around them.
inline constexpr std::uint64_t window_bytes_receiving = 1'048'575;
// Transfers one session keeps open at once in each direction; each holds an open file, and each
// one's offer and answers share the same queue of 64 frames.
inline constexpr std::size_t max_transfers = 16;
// Entries in one folder listing.
inline constexpr std::size_t max_listing = tavrik_proto::files::kMaxEntries;
// Why a file this side sent failed when every byte and its Done had gone to the link and the
// session ended before the receiver confirmed it had kept it: the receiver may have it whole, so
// the text says only what is known, unlike one cut short mid-way.
inline constexpr std::string_view unconfirmed_at_end =
    "the session ended before the other machine confirmed that it had kept the file";

// One step for the owning loop.
struct TransferAction : tavrik_base::Alternatives<TransferAction> {
  // Frame the message on the Files channel and queue it on the link.
  struct Send {
    FileMessage message;
    friend bool operator==(const Send&, const Send&) = default;
  };
  // Queue one Chunk message built from these three values (id and offset as the frame's head,
  // the data as its body, so the data is not copied again).
  struct SendChunk {
    std::uint64_t id = 0;
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> data;  // at most chunk_size bytes
    friend bool operator==(const SendChunk&, const SendChunk&) = default;
  };
  // Pass the event to the owner.
  struct Report {
    TransferEvent event;
    friend bool operator==(const Report&, const Report&) = default;
  };

  using Value = std::variant<Send, SendChunk, Report>;
  static_assert(std::variant_size_v<Value> == 3);
  Value value;

  template <class Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, TransferAction> && std::is_constructible_v<Value, Kind &&>)
  TransferAction(Kind&& kind) : value(std::forward<Kind>(kind)) {}

  friend bool operator==(const TransferAction&, const TransferAction&) = default;
};

using Actions = std::vector<TransferAction>;

// A file this side sends.
struct Sending {
  std::string name;         // offered to the receiver
  std::uint64_t size = 0;   // when it was offered
  std::uint64_t sent = 0;   // read and handed out as chunks
  std::uint64_t acked = 0;  // confirmed by the receiver, never above `sent`
  tavrik_crypto::Running digest;
  tavrik_base::Fd file;
  bool accepted = false;
  // Chunks and Dones of this session handed out before the Offer: the receiver has taken them all
  // by the time it answers the Offer.
  std::uint64_t offered_after = 0;
  // Every byte and the Done are handed out; it waits only for the receiver's confirmations.
  bool done = false;
};

// A file this side receives.
struct Receiving {
  std::string name;  // the name it is to have on disk: the first one free when it was offered
  fs::path path;     // where it is to be saved; it gets that name (or the next free one) only at Done
  std::string base_name;  // the offered name made safe, which "(2)", "(3)", … are added to
  std::uint64_t size = 0;
  std::uint64_t received = 0;
  tavrik_crypto::Running digest;
  tavrik_base::Fd file;  // written while it has no name
  fs::path temporary;    // its hidden name until then; empty where files can be made without one
};

class Transfers {
 public:
  // Ids 1, 3, 5, …; receives only while the peer's grant holds files (set_files_allowed).
  static Transfers host(fs::path downloads);
  // Ids 0, 2, 4, …; offered files are taken only when `accept_files`.
  static Transfers viewer(fs::path downloads, bool accept_files);

  // Moving leaves the source empty. There is no assignment: the transfers it would replace would
  // have to be ended first, which only their session can report.
  Transfers(Transfers&&) noexcept = default;
  Transfers& operator=(Transfers&&) = delete;
  // Closes every file and deletes the partial ones still being received: only a file whose length
  // and digest were checked is ever left behind.
  ~Transfers();

  // Starts sending the regular file at `path`; `into` names a folder on the other machine (empty
  // for its default). An error text creates nothing and takes no id.
  std::expected<Actions, std::string> offer(const fs::path& path, std::string_view into);
  // Whatever chunks and completions the window allows now.
  Actions pump();
  // One Files message from the peer.
  Actions handle(FileMessage message);
  // The owner cancels one transfer; nothing for an id that is not moving, nor for a file whose
  // bytes and Done are all out (the receiver keeps it whatever this side says now).
  Actions cancel(std::uint64_t id);
  // The session is over: every transfer fails, partial received files are deleted, nothing is sent.
  std::vector<TransferEvent> end_everything();
  // Drops the incoming transfer `id`, closing and deleting its partial file; whether there was one.
  bool abandon(std::uint64_t id);

  // Asks the other machine for a folder listing (empty: its starting points); the answer arrives
  // as a Listing event.
  Actions browse(std::string folder);
  // Asks the other machine for the file at `path`. It arrives as an offer like any other; a
  // refusal is reported as Failed under the request's id, named by the path asked for.
  Actions fetch(std::string path);
  // The id for a request this side starts itself (browse and fetch take theirs here).
  std::uint64_t take_id() { return std::exchange(next_id_, next_id_ + 2); }
  // Whether any transfer is moving (pump has something to do).
  bool busy() const { return !outgoing_.empty() || !incoming_.empty(); }
  // Whether a file whose bytes are all out still waits for the receiver to confirm them: ending
  // the session now would leave it unknown whether the other side has it.
  bool confirming() const;
  // On the host: whether the peer's current grant holds files.
  void set_files_allowed(bool allowed) { files_allowed_ = allowed; }

  bool files_allowed() const { return files_allowed_; }
  bool viewer_side() const { return viewer_side_; }
  const fs::path& downloads() const { return downloads_; }
  std::uint64_t next_id() const { return next_id_; }
  const std::map<std::uint64_t, Sending>& outgoing() const { return outgoing_; }
  const std::map<std::uint64_t, Receiving>& incoming() const { return incoming_; }
  // Bytes sent over all outgoing transfers that the receiver has not confirmed yet.
  std::uint64_t unconfirmed() const { return unconfirmed_bytes_; }
  // Of those, the bytes handed out before the last Done that waits for its confirmation: what the
  // receiver must still confirm before every file whose bytes are all out can be (confirmations
  // come in the order things were handed out). 0 when no Done waits, or only Dones do.
  std::uint64_t owed() const;

 private:
  Transfers(fs::path downloads, std::uint64_t first_id, bool viewer_side, bool accept_files);

  // Sending.
  void start_sending(std::uint64_t id, std::string name, std::string into, io::Source source, Actions& out);
  void send_chunks(std::uint64_t id, Actions& out);
  void on_accept(const FileMessage::Accept& m, Actions& out);
  // `right_after_accept`: the receiver's message before it was its Accept of the same transfer.
  void on_ready(const FileMessage::Ready& m, bool right_after_accept, Actions& out);
  void on_cancel(FileMessage::Cancel m, Actions& out);
  void on_get(const FileMessage::Get& m, Actions& out);
  // Receiving.
  void on_offer(FileMessage::Offer m, Actions& out);
  void on_chunk(FileMessage::Chunk m, Actions& out);
  void on_done(const FileMessage::Done& m, Actions& out);
  void on_list_request(const FileMessage::ListRequest& m, Actions& out);
  // Whether a file still arriving is to have this name.
  bool promised(const fs::path& path) const;
  // The first of `name`, "name (2)" … in `folder` that nothing occupies, no other transfer is to
  // have and the folder lets a file be made under; or why the file cannot be taken there.
  std::expected<fs::path, std::string> choose_path(const fs::path& folder, const std::string& name) const;
  // Names a received file that passed its checks (and left `incoming_`); gives where it went.
  std::expected<fs::path, std::string> name_received(Receiving& r) const;

  // Drops an outgoing entry and whatever of it still counts against the window.
  void drop_outgoing(std::uint64_t id);
  // Abandons a receiving transfer that went wrong: Cancel to the peer, Failed to the owner.
  void fail_incoming(std::uint64_t id, std::string text, Actions& out);

  // A chunk, or a file's Done, handed out and not yet confirmed. The peer handles Files messages in
  // the order they were queued, so a confirmation it can only have sent after reading one of them
  // confirms everything handed out before it. A Done is confirmed by the file's own confirmation of
  // its whole size, which the receiver gives once it has kept the file (a Cancel comes instead when
  // it did not), or by a later one.
  //
  // An empty file's confirmation covers no byte. Receivers built before it waited for the Done send
  // it with their Accept, before reading anything queued since the offer, and always right behind
  // that Accept; ours sends it once it has kept the file, which is proof like any other. One that
  // comes right behind its Accept vouches for its own Done alone, and only once nothing handed out
  // ahead of that Done is left unread: it never confirms what is queued ahead of it.
  struct InFlight {
    std::uint64_t id = 0;
    std::uint64_t end = 0;     // the transfer's offset after this chunk; its size for a Done
    std::uint64_t serial = 0;  // position among everything this value handed out
    std::uint64_t bytes = 0;   // a chunk's, while it counts against the window
    bool done = false;         // a file's Done
    bool vouched = false;      // an empty file's Done that its own early confirmation has come for
    bool dropped = false;      // of a transfer that ended: nothing of its own will confirm it
  };
  // Everything in flight up to and including position `count - 1` is confirmed, and so is each
  // vouched Done that nothing is left ahead of.
  void confirm_through(std::size_t count);
  // Reports Finished for every file whose bytes are all out and confirmed, and lets it go.
  void finish_confirmed(Actions& out);

  fs::path downloads_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Sending> outgoing_;
  std::map<std::uint64_t, Receiving> incoming_;
  // Files asked for with `fetch` that the other machine has neither offered nor refused yet.
  std::map<std::uint64_t, std::string> fetches_;
  bool viewer_side_ = false;
  bool files_allowed_ = false;
  bool accept_files_ = true;
  std::deque<InFlight> in_flight_;
  // The transfer whose Accept was the last Files message handled, while it is.
  std::optional<std::uint64_t> accepted_last_;
  std::uint64_t unconfirmed_bytes_ = 0;
  std::uint64_t chunks_out_ = 0;
};

}  // namespace tavrik_session::transfer
