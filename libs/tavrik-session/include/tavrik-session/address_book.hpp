#pragma once
// peers.txt: the machines this one knows, by fingerprint, with what each may do. The user edits it
// by hand; the system only reads it.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tavrik-crypto/identity.hpp"
#include "tavrik-session/permission_words.hpp"

namespace tavrik_session::settings {

struct KnownPeer {
  tavrik_crypto::identity::DeviceId device_id;
  bool verified = false;
  Permissions permissions;
  std::string label;    // carried for the user
  std::string comment;  // everything after the fourth tab, tabs included

  friend bool operator==(const KnownPeer&, const KnownPeer&) = default;
};

class KnownPeers {
 public:
  // The entry listed for a machine, if any.
  std::optional<KnownPeer> get(const tavrik_crypto::identity::DeviceId& id) const;
  // Adds an entry, replacing one for the same machine.
  void remember(KnownPeer peer);

  // Keyed by the fingerprint without spaces (64 lower-case hex digits).
  const std::map<std::string, KnownPeer>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  // The book a peers.txt text describes: one entry per line of tab-separated fields
  // (fingerprint, "verified" or anything else, permission words, label, optional comment).
  // Lines that break a rule are skipped silently; a later line for the same machine wins.
  static KnownPeers parse(std::string_view text);

  friend bool operator==(const KnownPeers&, const KnownPeers&) = default;

 private:
  std::map<std::string, KnownPeer> entries_;
};

}  // namespace tavrik_session::settings
