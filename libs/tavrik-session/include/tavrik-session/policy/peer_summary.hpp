#pragma once
// What one side of a session knows of the other once the secure handshake and the link are up.
// Cloned freely: into events, access requests, the session's threads and the history.

#include <string>

#include "tavrik-crypto/identity.hpp"

namespace tavrik_session::policy {

struct PeerSummary {
  std::string short_id;     // the peer's twelve-digit short identifier, grouped as people see it
  std::string fingerprint;  // the peer's 64-digit fingerprint, grouped
  std::string name;         // the machine name the peer announced in its Hello
  std::string address;      // the transport's peer text
  std::string path;         // "L{route} {label}"
  std::string words;        // the six comparison words of the secure transport
  tavrik_crypto::identity::DeviceId device_id;  // the identifier the secure handshake proved
  // The peer's key is vouched for; on the host both flags carry the same value: the address book
  // grants this key something.
  bool known = false;
  bool verified = false;

  friend bool operator==(const PeerSummary&, const PeerSummary&) = default;
};

}  // namespace tavrik_session::policy
