// Brings a menu that is on screen in line with a new model in place: entries are matched by id
// and changed, moved, added or removed one by one, so that a menu the user holds open stays open
// and shows the new content. Shared by both tray backends, whatever their menu objects are.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "shell/shell.hpp"

namespace dira::shell::detail {

// What a backend does to its own menu objects. `Node` is its handle of one entry (a widget, a
// dbusmenu item), owned by the backend until `remove` gives it up.
template <class Node>
class MenuTarget {
 public:
  virtual ~MenuTarget() = default;
  virtual Node create(const MenuEntry& entry) = 0;
  // Called only for an entry of the same kind and id whose label, enabled or checked state
  // changed.
  virtual void update(Node node, const MenuEntry& entry) = 0;
  virtual void insert(Node node, std::size_t position) = 0;
  virtual void move(Node node, std::size_t position) = 0;
  virtual void remove(Node node) = 0;
};

// The key under which an entry is matched: its kind and id; separators by their count among
// separators, as they have no id.
inline std::string entry_key(const MenuEntry& entry, std::size_t separators_before) {
  return std::visit(
      [&](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, MenuItem>) {
          return "item:" + e.id;
        } else if constexpr (std::is_same_v<E, CheckItem>) {
          return "check:" + e.id;
        } else {
          return "separator:" + std::to_string(separators_before);
        }
      },
      entry);
}

inline bool same_entry(const MenuEntry& a, const MenuEntry& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<MenuItem>(&a)) {
    const auto& y = std::get<MenuItem>(b);
    return x->id == y.id && x->label == y.label && x->enabled == y.enabled;
  }
  if (const auto* x = std::get_if<CheckItem>(&a)) {
    const auto& y = std::get<CheckItem>(b);
    return x->id == y.id && x->label == y.label && x->enabled == y.enabled &&
           x->checked == y.checked;
  }
  return true;
}

// The entries that the backend's menu shows now, in order, with their nodes.
template <class Node>
class MenuMirror {
 public:
  struct Slot {
    std::string key;
    MenuEntry entry;
    Node node;
  };

  void apply(const Menu& menu, MenuTarget<Node>& target) {
    std::vector<std::string> keys;
    keys.reserve(menu.size());
    std::size_t separators = 0;
    for (const auto& entry : menu) {
      keys.push_back(entry_key(entry, separators));
      if (std::holds_alternative<Separator>(entry)) ++separators;
    }

    // Entries that have no place in the new menu go first, so that what stays keeps its order.
    // A menu holds a line per printer, so the keys are looked up by hash, not one by one.
    const std::unordered_set<std::string_view> wanted(keys.begin(), keys.end());
    std::vector<Slot> kept;
    for (auto& slot : slots_) {
      if (!wanted.contains(slot.key)) {
        target.remove(slot.node);
      } else {
        kept.push_back(std::move(slot));
      }
    }
    slots_ = std::move(kept);

    for (std::size_t i = 0; i < menu.size(); ++i) {
      auto found = std::find_if(slots_.begin() + static_cast<std::ptrdiff_t>(i), slots_.end(),
                                [&](const Slot& s) { return s.key == keys[i]; });
      if (found == slots_.end()) {
        Node node = target.create(menu[i]);
        target.insert(node, i);
        slots_.insert(slots_.begin() + static_cast<std::ptrdiff_t>(i),
                      Slot{keys[i], menu[i], node});
        continue;
      }
      const auto at = static_cast<std::size_t>(found - slots_.begin());
      if (at != i) {
        Slot moved = std::move(*found);
        slots_.erase(found);
        target.move(moved.node, i);
        slots_.insert(slots_.begin() + static_cast<std::ptrdiff_t>(i), std::move(moved));
      }
      Slot& slot = slots_[i];
      if (!same_entry(slot.entry, menu[i])) {
        target.update(slot.node, menu[i]);
        slot.entry = menu[i];
      }
    }
    // Only an old menu that held one id twice leaves entries over.
    while (slots_.size() > menu.size()) {
      target.remove(slots_.back().node);
      slots_.pop_back();
    }
  }

  // Gives every node back to the backend, for instance when the menu goes away.
  void clear(MenuTarget<Node>& target) {
    for (auto& slot : slots_) target.remove(slot.node);
    slots_.clear();
  }

  [[nodiscard]] const std::vector<Slot>& slots() const { return slots_; }

 private:
  std::vector<Slot> slots_;
};

}  // namespace dira::shell::detail
