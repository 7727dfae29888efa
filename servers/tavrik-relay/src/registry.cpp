#include "tavrik-relay/registry.hpp"

#include <fmt/format.h>

#include <utility>

namespace tavrik_relay {

std::string short_key(const RoutingKey& key) {
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", key[0], key[1], key[2], key[3]);
}

namespace registry {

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

bool Registry::begin_request(const RoutingKey& key, const std::string& viewer, std::size_t per_machine,
                             std::size_t per_viewer) {
  Requests& requests = requests_[key];
  std::size_t& from_viewer = requests.by_viewer[viewer];
  if (requests.total >= per_machine || from_viewer >= per_viewer) {
    if (from_viewer == 0) requests.by_viewer.erase(viewer);
    if (requests.total == 0) requests_.erase(key);
    return false;
  }
  ++requests.total;
  ++from_viewer;
  return true;
}

void Registry::end_request(const RoutingKey& key, const std::string& viewer) {
  auto it = requests_.find(key);
  if (it == requests_.end()) return;
  Requests& requests = it->second;
  if (auto v = requests.by_viewer.find(viewer); v != requests.by_viewer.end() && --v->second == 0) {
    requests.by_viewer.erase(v);
  }
  if (requests.total > 0) --requests.total;
  if (requests.total == 0) requests_.erase(it);
}

std::size_t Registry::requests_under_way(const RoutingKey& key) const {
  auto it = requests_.find(key);
  return it == requests_.end() ? 0 : it->second.total;
}

}  // namespace registry
}  // namespace tavrik_relay
