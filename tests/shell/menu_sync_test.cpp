// The menu mirror against a recording target: what it does to the menu on screen for each change
// of the model, so that a menu held open changes in place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/menu_sync.hpp"

namespace dira::shell::detail {
namespace {

// Nodes are numbers; the target keeps the order the menu shows and a log of what was done.
class Recorder final : public MenuTarget<int> {
 public:
  // Numbers run up from 1 and are not reused, so a number in an expected list tells whether an
  // entry was kept or made anew.
  int create(const MenuEntry&) override {
    log.push_back("create " + std::to_string(next));
    return next++;
  }
  void update(int node, const MenuEntry&) override {
    log.push_back("update " + std::to_string(node));
  }
  // Insertions are left out of the log; where a new node lands is checked through `shown` alone.
  void insert(int node, std::size_t position) override {
    shown.insert(shown.begin() + static_cast<std::ptrdiff_t>(position), node);
  }
  // The position counts in the list without the moved node, because the node is taken out first.
  // Moving 6 to position 2 in {1, 2, 3, 6, 4, 5} goes through {1, 2, 3, 4, 5} and ends as {1, 2,
  // 6, 3, 4, 5}.
  void move(int node, std::size_t position) override {
    log.push_back("move " + std::to_string(node));
    std::erase(shown, node);
    shown.insert(shown.begin() + static_cast<std::ptrdiff_t>(position), node);
  }
  void remove(int node) override {
    log.push_back("remove " + std::to_string(node));
    std::erase(shown, node);
  }

  std::vector<int> shown;
  std::vector<std::string> log;
  int next = 1;
};

MenuItem item(std::string id, std::string label, bool enabled = true) {
  return MenuItem{.id = std::move(id), .label = std::move(label), .enabled = enabled};
}

// One mirror and one target live through the whole table, so each case starts from the menu the
// case before it left. Adding, dropping or reordering a case changes the node numbers expected
// after it.
TEST(MenuMirror, ChangesTheMenuOnScreenOnlyWhereTheModelChanged) {
  Recorder target;
  MenuMirror<int> mirror;
  const Menu start{item("header", "Linked as Ada", false), Separator{}, item("p:1", "A: ready"),
                   Separator{}, item("quit", "Quit")};
  mirror.apply(start, target);
  // Separators take nodes too: here they are 2 and 4, and "p:1" is 3.
  EXPECT_EQ(target.shown, (std::vector<int>{1, 2, 3, 4, 5}));
  target.log.clear();

  struct Case {
    const char* name;
    Menu menu;
    std::vector<int> shown;
    std::vector<std::string> log;
  };
  // Later nodes follow in order of creation: 6 is "p:2", 7 the check item and 8 the second
  // "header". In the swap one move of 6 is enough, and 3 stays untouched. With "header" given
  // twice, the first keeps node 1 and is updated, the second gets node 8, and the removals come
  // before both. The last case leaves node 1 as it is, because its label is "x" already.
  const Case cases[] = {
      {"the same menu again does nothing", start, {1, 2, 3, 4, 5}, {}},
      {"a new label changes that entry alone",
       Menu{item("header", "Linked as Ada", false), Separator{}, item("p:1", "A: printing 5%"),
            Separator{}, item("quit", "Quit")},
       {1, 2, 3, 4, 5},
       {"update 3"}},
      {"a new printer comes in its place",
       Menu{item("header", "Linked as Ada", false), Separator{}, item("p:1", "A: printing 5%"),
            item("p:2", "B: ready"), Separator{}, item("quit", "Quit")},
       {1, 2, 3, 6, 4, 5},
       {"create 6"}},
      {"printers swap places",
       Menu{item("header", "Linked as Ada", false), Separator{}, item("p:2", "B: ready"),
            item("p:1", "A: printing 5%"), Separator{}, item("quit", "Quit")},
       {1, 2, 6, 3, 4, 5},
       {"move 6"}},
      {"one goes",
       Menu{item("header", "Linked as Ada", false), Separator{}, item("p:1", "A: printing 5%"),
            Separator{}, item("quit", "Quit")},
       {1, 2, 3, 4, 5},
       {"remove 6"}},
      {"a check item of the same id is a new entry",
       Menu{item("header", "Linked as Ada", false), Separator{},
            CheckItem{.id = "p:1", .label = "A", .enabled = true, .checked = true}, Separator{},
            item("quit", "Quit")},
       {1, 2, 7, 4, 5},
       {"remove 3", "create 7"}},
      {"a check mark that changes is an update",
       Menu{item("header", "Linked as Ada", false), Separator{},
            CheckItem{.id = "p:1", .label = "A", .enabled = true, .checked = false}, Separator{},
            item("quit", "Quit")},
       {1, 2, 7, 4, 5},
       {"update 7"}},
      {"a menu with one id twice keeps no extra entry",
       Menu{item("header", "x", false), item("header", "y", false)},
       {1, 8},
       {"remove 2", "remove 7", "remove 4", "remove 5", "update 1", "create 8"}},
      {"and back to one", Menu{item("header", "x", false)}, {1}, {"remove 8"}},
  };
  for (const auto& c : cases) {
    target.log.clear();
    mirror.apply(c.menu, target);
    // `shown` proves the final order and `log` proves that no needless work was done to reach it.
    EXPECT_EQ(target.shown, c.shown) << c.name;
    EXPECT_EQ(target.log, c.log) << c.name;
  }
  mirror.clear(target);
  EXPECT_TRUE(target.shown.empty());
}

}  // namespace
}  // namespace dira::shell::detail
