#pragma once
// What the transfer unit tests share: scratch folders with files of known bytes, a FIFO, and the
// messages one `Transfers` sends, turned into what the other end receives.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "state/state_test_util.hpp"
#include "support/describe.hpp"
#include "tavrik-crypto/hash.hpp"
#include "tavrik-session/transfer/transfers.hpp"

namespace tavrik_session::testing {

using transfer::Actions;
using transfer::FileMessage;
using transfer::TransferAction;
using transfer::Transfers;

// `n` bytes that never repeat in a way a misplaced chunk could hide, different for each seed.
inline std::string pattern(std::size_t n, std::uint64_t seed = 1) {
  std::string bytes(n, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 8 == 0) {  // xorshift64
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
    }
    bytes[i] = static_cast<char>(x >> (8 * (i % 8)));
  }
  return bytes;
}

inline tavrik_crypto::Digest digest_of(std::string_view bytes) {
  tavrik_crypto::Running running;
  running.update(tavrik_base::as_bytes(bytes));
  return running.finish();
}

inline std::string hex_digest(std::string_view bytes) { return tavrik_base::to_hex(digest_of(bytes)); }

inline void make_fifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }

// The messages among `actions`, as the other end's `handle` receives them (a chunk as a Chunk).
inline std::vector<FileMessage> sent(Actions actions) {
  std::vector<FileMessage> out;
  for (auto& a : actions) {
    if (auto* s = a.as<TransferAction::Send>()) out.push_back(std::move(s->message));
    if (auto* c = a.as<TransferAction::SendChunk>()) out.push_back(FileMessage::Chunk{c->id, c->offset, std::move(c->data)});
  }
  return out;
}

// Hands every message `from` produced to `to` and gives everything `to` answers.
inline Actions deliver(Transfers& to, Actions from) {
  Actions answers;
  for (auto& m : sent(std::move(from))) {
    auto more = to.handle(std::move(m));
    std::move(more.begin(), more.end(), std::back_inserter(answers));
  }
  return answers;
}

// A host end whose viewer's grant holds files.
inline Transfers permitted_host(const fs::path& downloads) {
  auto host = Transfers::host(downloads);
  host.set_files_allowed(true);
  return host;
}

// Sends `bytes` as one file under `id` from a scripted sender: Offer, chunks of at most
// `transfer::chunk_size` bytes, Done; gives everything the receiver did.
inline Actions receive_whole(Transfers& to, std::uint64_t id, std::string name, std::string_view bytes) {
  Actions all = to.handle(FileMessage::Offer{id, std::move(name), "", bytes.size(), 0});
  for (std::size_t at = 0; at < bytes.size(); at += transfer::chunk_size) {
    const auto piece = bytes.substr(at, transfer::chunk_size);
    auto chunk = to.handle(FileMessage::Chunk{id, at, {piece.begin(), piece.end()}});
    std::move(chunk.begin(), chunk.end(), std::back_inserter(all));
  }
  auto done = to.handle(FileMessage::Done{id, digest_of(bytes)});
  std::move(done.begin(), done.end(), std::back_inserter(all));
  return all;
}

// Receives the first half of `bytes` as "big.bin" into `folder` in a child process that is then
// killed, as a crash or a kill -9 does it; gives the names it left in the folder.
inline std::vector<std::string> left_by_killed_receiver(const fs::path& folder, std::string_view bytes) {
  const pid_t child = ::fork();
  if (child == 0) {
    auto viewer = Transfers::viewer(folder, true);
    viewer.handle(FileMessage::Offer{1, "big.bin", "", bytes.size(), 0});
    viewer.handle(FileMessage::Chunk{1, 0, {bytes.begin(), bytes.begin() + bytes.size() / 2}});
    ::raise(SIGKILL);
    ::_exit(0);
  }
  int status = 0;
  EXPECT_TRUE(child > 0 && ::waitpid(child, &status, 0) == child && WIFSIGNALED(status))
      << "the receiver was not killed";
  return names_in(folder);
}

// The lines of only those actions that match `prefix` ("chunk", "send", "report").
inline std::vector<std::string> lines_starting(const Actions& actions, std::string_view prefix) {
  std::vector<std::string> out;
  for (auto& line : describe(actions)) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

}  // namespace tavrik_session::testing
