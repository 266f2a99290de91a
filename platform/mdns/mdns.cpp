/*
 * Holds browse events in a first-in, first-out queue behind one mutex, and converts service names
 * between separate parts and dotted text.
 */
#include "platform/mdns/mdns.hpp"

namespace dira::platform::mdns {

void EventQueue::push(BrowseEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

std::optional<BrowseEvent> EventQueue::try_next() {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return std::nullopt;
  BrowseEvent next = std::move(events_.front());
  events_.pop_front();
  return next;
}

std::string full_service_name(std::string_view instance, std::string_view type,
                              std::string_view domain) {
  std::string full;
  // The 8 covers the three added dots and the five letters of "local"; escapes can still make the
  // string grow.
  full.reserve(instance.size() + type.size() + domain.size() + 8);
  for (const char c : instance) {
    if (c == '.' || c == '\\') full += '\\';
    full += c;
  }
  full += '.';
  full += type;
  full += '.';
  // Avahi always names the domain; "local" is what an empty one means.
  full += domain.empty() ? std::string_view("local") : domain;
  // A domain given as "local." already ends in a dot, so it gives the same name as "local".
  if (full.back() != '.') full += '.';
  return full;
}

std::optional<TypeAndDomain> split_service_type(std::string_view service_type) {
  if (service_type.ends_with('.')) service_type.remove_suffix(1);
  const auto first = service_type.find('.');
  if (first == std::string_view::npos || first == 0) return std::nullopt;
  const auto second = service_type.find('.', first + 1);
  // Refuses an empty second label, as in "_http..local". Without a second dot, the npos length
  // below takes the whole text as the type.
  if (second == first + 1) return std::nullopt;
  TypeAndDomain out;
  out.type = std::string(service_type.substr(0, second));
  if (second != std::string_view::npos) out.domain = std::string(service_type.substr(second + 1));
  return out;
}

}  // namespace dira::platform::mdns
