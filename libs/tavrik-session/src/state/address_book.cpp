/*
 * Keeps known peers keyed by device fingerprint, and builds the book from text with one
 * tab-separated peer per line: fingerprint, a "verified" mark, permissions, a fourth field and an
 * optional comment.
 */
#include "tavrik-session/address_book.hpp"

#include <algorithm>
#include <vector>

#include "state/lines.hpp"
#include "tavrik-base/text.hpp"

namespace tavrik_session::settings {

namespace {

// Spaces are dropped from the fingerprint, so get and remember always agree on one key per device.
std::string key_of(const tavrik_crypto::identity::DeviceId& id) {
  std::string key = id.fingerprint();
  std::erase(key, ' ');
  return key;
}

std::optional<KnownPeer> parse_line(std::string_view line) {
  // At most five fields: the comment keeps any further tabs.
  std::vector<std::string_view> f;
  // With five tabs the loop takes four fields and leaves the last two pieces, tab included, as the
  // comment. With fewer than three tabs, fewer than four fields come out and the line is rejected.
  while (f.size() < 4) {
    std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) break;
    f.push_back(line.substr(0, tab));
    line.remove_prefix(tab + 1);
  }
  f.push_back(line);
  if (f.size() < 4) return std::nullopt;

  auto id = tavrik_crypto::identity::DeviceId::parse_fingerprint(f[0]);
  if (!id) return std::nullopt;
  auto permissions = parse_permissions(f[2]);
  if (!permissions) return std::nullopt;
  // Any second field other than exactly "verified" reads as unverified.
  return KnownPeer{*id, f[1] == "verified", *permissions, std::string(f[3]),
                   f.size() > 4 ? std::string(f[4]) : std::string()};
}

}  // namespace

std::optional<KnownPeer> KnownPeers::get(const tavrik_crypto::identity::DeviceId& id) const {
  auto it = entries_.find(key_of(id));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void KnownPeers::remember(KnownPeer peer) {
  std::string key = key_of(peer.device_id);
  // A later entry for the same device replaces the earlier one, so in parse the last line for a
  // device wins and malformed lines are dropped silently.
  entries_.insert_or_assign(std::move(key), std::move(peer));
}

KnownPeers KnownPeers::parse(std::string_view text) {
  KnownPeers book;
  tavrik_base::for_each_line(text, [&](std::size_t, std::string_view raw) {
    auto content = state::content_of(raw);
    if (!content) return;
    if (auto peer = parse_line(*content)) book.remember(std::move(*peer));
  });
  return book;
}

}  // namespace tavrik_session::settings
