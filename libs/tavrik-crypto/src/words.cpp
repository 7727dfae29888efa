/*
 * Turns a handshake hash into six words that two people can read aloud and compare: the hash is
 * hashed again under a fixed label with sha256, and each of the first six digest bytes picks one
 * word from a table of 256. Both sides of one handshake hold the same hash, so they see the same
 * words, and any other hash almost surely gives others. word_list() hands out the same table, so
 * whatever shows or checks the words uses exactly these entries in this order.
 */
#include "tavrik-crypto/words.hpp"

#include <array>

#include "tavrik-crypto/hash.hpp"

namespace tavrik_crypto::noise {
namespace {

// 256 distinct lower-case words of 3 to 8 letters, in alphabetical order; a byte picks one.
constexpr std::array<std::string_view, 256> words = {
    "acid", "admiral", "agent", "alarm", "anchor", "ankle", "arena", "aspen", "avenue", "axis", "badge",
    "balcony", "barrel", "batch", "berry", "black", "board", "bottle", "bronze", "buffalo", "burger",
    "cabin", "candle", "castle", "cement", "cheese", "cinema", "clay", "clover", "coach", "coffee", "copper",
    "cousin", "cradle", "cricket", "cube", "cushion", "dairy", "dance", "decade", "degree", "denim",
    "desert", "dial", "dinner", "dock", "domain", "dozen", "drift", "dune", "dynamo", "easel", "edge",
    "elbow", "elegant", "energy", "envelope", "escape", "ether", "exile", "fabric", "fancy", "feast",
    "fever", "field", "filter", "flame", "flint", "focus", "found", "fresh", "fruit", "future", "garden",
    "gecko", "ghost", "glass", "gospel", "green", "group", "gutter", "hammer", "hasty", "hazel", "herald",
    "highway", "holiday", "hoop", "hotel", "hunter", "ice", "igloo", "index", "invite", "ivory", "jacket",
    "jasmine", "jewel", "jolly", "judge", "jumbo", "kayak", "kettle", "kilo", "kiosk", "knee", "koala",
    "lagoon", "lantern", "lattice", "lawn", "lecture", "legend", "leopard", "lichen", "limit", "lion",
    "little", "lobby", "logic", "lounge", "lunar", "mahogany", "mammoth", "maple", "matrix", "melody",
    "mercy", "mild", "mirror", "moment", "mortar", "mouse", "mulberry", "navy", "needle", "nerve", "network",
    "night", "north", "number", "nutmeg", "oasis", "octave", "olive", "onion", "orange", "order", "ostrich",
    "oval", "oxide", "paddle", "pantry", "parade", "pause", "pelican", "pepper", "petal", "piano", "pilot",
    "pistol", "place", "pocket", "pony", "potato", "precise", "prong", "pulse", "pyramid", "quick", "rabbit",
    "rail", "raven", "rebel", "red", "relay", "reptile", "ridge", "right", "river", "rocket", "rose",
    "round", "rugby", "saddle", "sailor", "sample", "satin", "scene", "screen", "season", "sentry", "settle",
    "shelf", "shrimp", "sierra", "simple", "sketch", "sleep", "slope", "snow", "solar", "sound", "sphere",
    "sprout", "steam", "strait", "style", "sulphur", "super", "swift", "symbol", "table", "talent", "target",
    "teal", "terrace", "thunder", "tiger", "tiny", "tobacco", "tomato", "topaz", "total", "trace", "trophy",
    "tunnel", "twelve", "ultra", "under", "upper", "useful", "vacant", "vault", "venue", "veteran", "video",
    "vinegar", "virtue", "vocal", "volume", "wagon", "warm", "wave", "wedge", "whale", "widget", "wire",
    "wolf", "world", "xenon", "year", "yeti", "young", "zero", "zipper",
};

}  // namespace

// The array converts to a span of fixed extent 256 with no runtime check, because both sizes are
// 256.
std::span<const std::string_view, 256> word_list() { return words; }

// The label goes in front of the hash inside one SHA-256 with nothing between them, as the hash
// tests show, so the words come from a digest of its own; changing the label's text changes every
// word for every handshake.
std::string short_authentication_string(std::span<const std::uint8_t, 32> handshake_hash) {
  const Digest digest = sha256("Tavrik short authentication string v1", handshake_hash);
  std::string out;
  // Six bytes carry 48 bits. A byte ranges over 0..255, which is exactly the table's index range,
  // so no index can fall outside it. For example, a digest starting 0x00, 0xFF gives "acid zipper
  // ...", since words[0] is "acid" and words[255] is "zipper".
  for (std::size_t i = 0; i < 6; ++i) {
    // One space between words and none at either end, so the result is always six words and five
    // spaces.
    if (i != 0) out.push_back(' ');
    out.append(words[digest[i]]);
  }
  return out;
}

}  // namespace tavrik_crypto::noise
