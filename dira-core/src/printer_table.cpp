/*
 * Keeps the printers by id together with a sorted list of their places, so that a new status needs
 * one new view and no sort. Edits go through `changed`, `place` and `unplace`, which hold
 * `placed_` and `order_` in step and either mark the id or set `reordered_`. `take_views` turns
 * these notes into what the snapshot needs and resets them, so the next call starts from nothing.
 */
#include "dira-core/src/printer_table.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace dira::core {

PrinterView view_of(const PrinterEntry& entry) {
  return PrinterView{.id = entry.config.id,
                     .name = entry.config.name,
                     .kind = entry.config.kind,
                     .model = entry.config.model,
                     .state = entry.status.state,
                     .progress = entry.status.progress,
                     .time_left_seconds = entry.status.time_left,
                     .job_name = entry.status.job_name,
                     .message = entry.status.message};
}

const PrinterEntry& PrinterTable::at(std::string_view id) const {
  const auto it = entries_.find(id);
  if (it == entries_.end()) throw std::out_of_range("no printer with this id");
  return it->second;
}

void PrinterTable::put(PrinterEntry entry) {
  // Copied because the entry that holds the id is moved away below.
  std::string id = entry.config.id;
  if (auto it = entries_.find(id); it != entries_.end()) {
    it->second = std::move(entry);
    changed(it);
    return;
  }
  const auto it = entries_.emplace(id, std::move(entry)).first;
  place(id, it->second.config.name);
}

bool PrinterTable::erase(std::string_view id) {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  unplace(id);
  entries_.erase(it);
  return true;
}

void PrinterTable::clear() {
  entries_.clear();
  placed_.clear();
  order_.clear();
  marked_.clear();
  reordered_ = true;
}

void PrinterTable::changed(Entries::iterator it) {
  const std::string& id = it->first;
  const std::string& name = it->second.config.name;
  Placed& placed = placed_.at(id);
  // `placed.name` still holds the name from the last placement, so a rename shows even when the
  // entry was edited in place.
  if (placed.name != name) {
    unplace(id);
    place(id, name);
    return;
  }
  // `exchange` returns the earlier mark: three status changes between two takes list the id once.
  if (!std::exchange(placed.marked, true)) marked_.push_back(id);
}

void PrinterTable::place(const std::string& id, const std::string& name) {
  Placed placed{.name = name, .lowered = lower_case(name)};
  Place spot{placed.lowered, id};
  order_.insert(std::ranges::upper_bound(order_, spot), std::move(spot));
  placed_.insert_or_assign(id, std::move(placed));
  reordered_ = true;
}

void PrinterTable::unplace(std::string_view id) {
  const auto it = placed_.find(id);
  if (it == placed_.end()) return;
  const Place spot{it->second.lowered, std::string(id)};
  // Searches by the lowered name saved at placement, since the entry may already carry a new one.
  if (const auto at = std::ranges::lower_bound(order_, spot); at != order_.end() && *at == spot) {
    order_.erase(at);
  }
  placed_.erase(it);
  reordered_ = true;
}

PrinterTable::Views PrinterTable::take_views() {
  Views taken;
  if (reordered_) {
    taken.whole = true;
    taken.all = views();
    // Marks of printers that have gone or moved since are stale; the whole list covers them all.
    for (const std::string& id : marked_) {
      if (auto it = placed_.find(id); it != placed_.end()) it->second.marked = false;
    }
  } else {
    taken.changed.reserve(marked_.size());
    for (const std::string& id : marked_) {
      Placed& placed = placed_.at(id);
      placed.marked = false;
      // Without a reorder, every marked id is still in the table and places are as the snapshot
      // last saw them: with "alpha" and "beta" listed, a change to "beta" gives index 1.
      const Place spot{placed.lowered, id};
      const auto index =
          static_cast<std::size_t>(std::ranges::lower_bound(order_, spot) - order_.begin());
      taken.changed.emplace_back(index, view_of(entries_.at(id)));
    }
  }
  marked_.clear();
  reordered_ = false;
  return taken;
}

std::vector<PrinterView> PrinterTable::views() const {
  std::vector<PrinterView> all;
  all.reserve(order_.size());
  for (const auto& [lowered, id] : order_) all.push_back(view_of(entries_.find(id)->second));
  return all;
}

}  // namespace dira::core
