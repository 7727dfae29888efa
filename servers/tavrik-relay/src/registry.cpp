#include "tavrik-relay/registry.hpp"

#include <fmt/format.h>

namespace tavrik_relay {

std::string short_key(const RoutingKey& key) {
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", key[0], key[1], key[2], key[3]);
}

namespace registry {

bool Registry::register_machine(const RoutingKey& key, Fd control) {
  Machine fresh{std::make_shared<ControlHandle>(std::move(control)), false};
  auto [it, inserted] = machines_.try_emplace(key);
  it->second = std::move(fresh);
  return !inserted;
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

void Registry::clear_busy(const RoutingKey& key) {
  if (Machine* m = find(key)) m->busy = false;
}

}  // namespace registry
}  // namespace tavrik_relay
