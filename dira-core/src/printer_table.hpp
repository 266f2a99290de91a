// The agent's configured printers by id, kept in the order in which the window lists them, with
// the views of those that changed since the snapshot last took them.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dira-core/src/agent_records.hpp"
#include "dira-core/src/snapshot.hpp"

namespace dira::core {

// The window lists printers by their name in lower case (full Unicode lower-casing), printers
// whose lowered names are equal by id. That order and each lowered name are kept here as printers
// are added, renamed and removed, so that a printer's new status costs the snapshot one view
// rather than a new sort of every printer. Every change goes through the operations below; reading
// is as from a map by id.
class PrinterTable {
 public:
  using Entries = std::map<std::string, PrinterEntry, std::less<>>;
  using const_iterator = Entries::const_iterator;

  [[nodiscard]] const_iterator begin() const { return entries_.begin(); }
  [[nodiscard]] const_iterator end() const { return entries_.end(); }
  [[nodiscard]] const_iterator find(std::string_view id) const { return entries_.find(id); }
  [[nodiscard]] const PrinterEntry& at(std::string_view id) const;
  [[nodiscard]] bool contains(std::string_view id) const { return entries_.contains(id); }
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }

  // Adds the entry under its configuration's id, or replaces the entry there.
  void put(PrinterEntry entry);
  // False when no printer has the id.
  bool erase(std::string_view id);
  void clear();

  // Lets `change` edit one entry in place; false when no printer has the id. A new name moves the
  // printer to its new place.
  template <class F>
  bool update(std::string_view id, F&& change) {
    const auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    std::forward<F>(change)(it->second);
    changed(it);
    return true;
  }
  template <class F>
  void update_all(F&& change) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      change(it->second);
      changed(it);
    }
  }

  // What the snapshot's list of printers needs to catch up with the table since the last call:
  // the whole list again after printers came, went or were renamed, else the new view of each
  // printer that may have changed, with its place in the list.
  struct Views {
    bool whole = false;
    std::vector<PrinterView> all{};
    std::vector<std::pair<std::size_t, PrinterView>> changed{};
  };
  Views take_views();

  // Every view, in the window's order.
  [[nodiscard]] std::vector<PrinterView> views() const;

 private:
  // A printer's place: its lowered name, then its id.
  using Place = std::pair<std::string, std::string>;
  // The name a printer was placed by, its lowered form, and whether it is in `marked_`.
  struct Placed {
    std::string name{};
    std::string lowered{};
    bool marked = false;
  };

  void changed(Entries::iterator it);
  void place(const std::string& id, const std::string& name);
  void unplace(std::string_view id);

  Entries entries_;
  std::map<std::string, Placed, std::less<>> placed_;  // by id
  // Every printer's place, in order.
  std::vector<Place> order_;
  // Printers whose views may have changed since the last `take_views`, each once.
  std::vector<std::string> marked_;
  // Printers came, went or moved since the last `take_views`.
  bool reordered_ = true;
};

// The window's view of one printer.
PrinterView view_of(const PrinterEntry& entry);

}  // namespace dira::core
