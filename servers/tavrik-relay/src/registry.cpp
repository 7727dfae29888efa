#include "tavrik-relay/registry.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace tavrik_relay {

std::string short_key(const RoutingKey& key) {
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", key[0], key[1], key[2], key[3]);
}

namespace registry {
namespace {

// A request that came to nothing, faded below this, no longer tells its address from one never seen.
constexpr double kFaded = 1.0 / 64;

// Whether a place's viewer has sent something. A paired viewer speaks the moment it hears it may,
// before its request's thread has seen that: what already waits in its connection counts.
bool has_spoken(const Place& place) {
  if (place.stage == Stage::spoken) return true;
  if (place.stage != Stage::paired || !place.connection) return false;
  pollfd waiting{place.connection.get(), POLLIN, 0};
  return ::poll(&waiting, 1, 0) == 1;
}

// Whether the host's end of a pair is still open: one it has closed cannot carry a session.
bool host_still_there(int host) {
  pollfd end{host, POLLRDHUP, 0};
  return ::poll(&end, 1, 0) == 0;
}

}  // namespace

bool settled(const Place& place, const Limits& limits) {
  if (place.stage != Stage::spoken) return false;
  const std::uint64_t from_host = place.carried.from_host.load(std::memory_order_relaxed);
  const std::uint64_t from_viewer = place.carried.from_viewer.load(std::memory_order_relaxed);
  return from_host >= limits.settled_from_host &&
         from_viewer <= from_host / std::max<std::uint64_t>(limits.settled_share, 1);
}

std::shared_ptr<ControlHandle> Registry::register_machine(const RoutingKey& key, Fd control) {
  auto fresh = std::make_shared<ControlHandle>(std::move(control));
  auto [it, inserted] = machines_.try_emplace(key);
  std::shared_ptr<ControlHandle> replaced = std::exchange(it->second.control, std::move(fresh));
  return replaced;
}

bool Registry::forget(const RoutingKey& key, const std::shared_ptr<ControlHandle>& control) {
  auto it = machines_.find(key);
  if (it == machines_.end() || it->second.control != control) return false;
  machines_.erase(it);
  return true;
}

Machine* Registry::find(const RoutingKey& key) {
  auto it = machines_.find(key);
  return it == machines_.end() ? nullptr : &it->second;
}

void Registry::park(const Ticket& ticket, const RoutingKey& key, HandOverSender sender, Clock::time_point since) {
  pending_.insert_or_assign(ticket, Pending{std::move(sender), since, key});
}

std::optional<HandOverSender> Registry::claim(const Ticket& ticket, const RoutingKey& key) {
  auto it = pending_.find(ticket);
  if (it == pending_.end() || it->second.key != key) return std::nullopt;
  HandOverSender sender = std::move(it->second.sender);
  pending_.erase(it);
  return sender;
}

bool Registry::remove_pending(const Ticket& ticket) { return pending_.erase(ticket) > 0; }

std::size_t Registry::sweep(Clock::time_point now, Clock::duration max_age) {
  return std::erase_if(pending_, [&](const auto& entry) { return now - entry.second.since >= max_age; });
}

void Registry::forget_faded(Clock::time_point now, const Limits& limits) {
  for (auto it = requests_.begin(); it != requests_.end();) {
    std::erase_if(it->second.viewers, [&](const auto& entry) {
      return entry.second.places == 0 && entry.second.faded(now, limits) < kFaded;
    });
    it = it->second.places.empty() && it->second.viewers.empty() ? requests_.erase(it) : std::next(it);
  }
}

double Registry::Viewer::faded(Clock::time_point now, const Limits& limits) const {
  if (fruitless == 0 || now <= at) return fruitless;
  if (limits.fruitless_half_life <= Clock::duration::zero()) return 0;
  using Seconds = std::chrono::duration<double>;
  return fruitless * std::exp2(-Seconds(now - at).count() / Seconds(limits.fruitless_half_life).count());
}

void Registry::remember_fruitless(Viewer& viewer, const Limits& limits, Clock::time_point now) {
  viewer.fruitless = viewer.faded(now, limits) + 1;
  viewer.at = std::max(viewer.at, now);
}

Registry::Viewer& Registry::viewer_of(Requests& requests, const std::string& viewer, const Limits& limits,
                                      Clock::time_point now) {
  if (auto it = requests.viewers.find(viewer); it != requests.viewers.end()) return it->second;
  // Addresses come from the network: a stranger with many of them must not grow this without
  // end. The one dropped is the one that would weigh least.
  if (requests.viewers.size() >= limits.remembered) {
    auto lightest = requests.viewers.end();
    for (auto it = requests.viewers.begin(); it != requests.viewers.end(); ++it) {
      if (it->second.places > 0) continue;
      if (lightest == requests.viewers.end() || it->second.faded(now, limits) < lightest->second.faded(now, limits)) {
        lightest = it;
      }
    }
    if (lightest != requests.viewers.end()) requests.viewers.erase(lightest);
  }
  return requests.viewers[viewer];
}

void Registry::take_over(Place& victim, Place& newcomer, HandOverSender& sender, Taken& taken) {
  victim.replaced_by = newcomer.viewer;
  if ((victim.stage == Stage::asking || victim.stage == Stage::waiting) && victim.ticket) {
    // The host was told of this ticket, or is being told by the victim's thread right now, and
    // comes back with it: the newcomer waits for it in the victim's stead. Dropping the victim's
    // sender wakes the victim (once its Wanted message is written, should it still be at it).
    if (auto it = pending_.find(*victim.ticket); it != pending_.end()) {
      it->second.sender = std::move(sender);
      taken.ticket = victim.ticket;
    }
    victim.ticket.reset();
  }
  if (victim.stage == Stage::paired && victim.host && host_still_there(victim.host.get())) {
    // Nothing has been carried yet: whatever the host sent first waits in its connection for
    // whichever viewer is joined to it, and the host cannot tell one viewer from another before
    // the secure handshake. Its connection goes to the newcomer, so the host sees no change at
    // all; the victim's own connection alone is shut, which wakes its thread.
    newcomer.host = std::move(victim.host);
    taken.paired = true;
  }
  // A pair is cut at both ends (a request whose host is already on the way sees that it was
  // taken over when the connection arrives, and closes it).
  if (victim.stage == Stage::paired || victim.stage == Stage::spoken) {
    if (victim.connection) ::shutdown(victim.connection.get(), SHUT_RDWR);
    if (victim.host) ::shutdown(victim.host.get(), SHUT_RDWR);
  }
}

std::optional<Taken> Registry::take_place(const RoutingKey& key, const std::shared_ptr<Place>& place,
                                          HandOverSender& sender, const Limits& limits, Clock::time_point now) {
  Requests& requests = requests_[key];
  Viewer& me = viewer_of(requests, place->viewer, limits, now);
  auto refuse = [&]() -> std::optional<Taken> {
    remember_fruitless(me, limits, now);
    return std::nullopt;
  };
  if (me.places >= limits.per_viewer) return refuse();

  Taken taken;
  if (requests.places.size() >= limits.per_machine) {
    // The heaviest address other than the requester's; among equals a place whose viewer has
    // sent nothing beats a spliced pair. Of those that have sent nothing the oldest goes first,
    // having waited longest; of spliced pairs the youngest, since a session that has gone on for
    // a while is the likelier to be somebody's real one. A settled session is somebody's real
    // one: what its address asked for since, or anybody else, takes nothing from it.
    const double mine = me.weight(now, limits);
    double heaviest = mine;
    auto victim = requests.places.end();
    auto consider = [&](auto it) {
      const Place& candidate = **it;
      if (candidate.viewer == place->viewer || settled(candidate, limits)) return;
      const double weight = requests.viewers[candidate.viewer].weight(now, limits);
      if (weight > heaviest) {
        heaviest = weight;
        victim = it;
      }
    };
    for (auto it = requests.places.begin(); it != requests.places.end(); ++it) {
      if (!has_spoken(**it)) consider(it);
    }
    for (auto it = requests.places.end(); it != requests.places.begin();) {
      --it;
      if (has_spoken(**it)) consider(it);
    }
    if (victim == requests.places.end()) return refuse();
    std::shared_ptr<Place> taken_from = std::move(*victim);
    requests.places.erase(victim);
    Viewer& loser = requests.viewers[taken_from->viewer];
    --loser.places;
    // Counted once its viewer had its turn, whatever it carried since: a crowd that trades
    // pairs among itself grows heavier than a viewer who keeps the one it has. A request still
    // waiting for its host had no turn yet, and a viewer taken over there through no doing of
    // its own asks again as light as before.
    if (taken_from->stage == Stage::paired || taken_from->stage == Stage::spoken) {
      remember_fruitless(loser, limits, now);
    }
    taken.replaced = taken_from->viewer;
    take_over(*taken_from, *place, sender, taken);
  }
  ++me.places;
  place->ticket = taken.ticket;
  place->stage = taken.paired ? Stage::paired : taken.ticket ? Stage::waiting : Stage::asking;
  requests.places.push_back(place);
  return taken;
}

void Registry::end_place(const RoutingKey& key, const Place& place, bool fruitless, const Limits& limits,
                         Clock::time_point now) {
  if (!place.replaced_by.empty()) return;  // counted off when it was taken over
  auto it = requests_.find(key);
  if (it == requests_.end()) return;
  auto& places = it->second.places;
  auto at = std::find_if(places.begin(), places.end(), [&](const auto& p) { return p.get() == &place; });
  if (at == places.end()) return;
  places.erase(at);
  if (auto v = it->second.viewers.find(place.viewer); v != it->second.viewers.end()) {
    if (v->second.places > 0) --v->second.places;
    if (fruitless) remember_fruitless(v->second, limits, now);
  }
}

std::size_t Registry::requests_under_way(const RoutingKey& key) const {
  auto it = requests_.find(key);
  return it == requests_.end() ? 0 : it->second.places.size();
}

double Registry::weight(const RoutingKey& key, const std::string& viewer, const Limits& limits,
                        Clock::time_point now) const {
  auto it = requests_.find(key);
  if (it == requests_.end()) return 0;
  auto v = it->second.viewers.find(viewer);
  return v == it->second.viewers.end() ? 0 : v->second.weight(now, limits);
}

}  // namespace registry
}  // namespace tavrik_relay
