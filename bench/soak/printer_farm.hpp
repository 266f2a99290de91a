// The printers of the soak: fake Moonraker and OctoPrint printers whose prints run by themselves,
// with status calls that now and then hang, printers that go offline, and uploads whose answer
// can be held back once the printer has started the print.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "tests/fakes/moonraker.hpp"
#include "tests/fakes/octoprint.hpp"
#include "tests/fakes/prints.hpp"

namespace dira::bench {

struct PrinterFaults {
  // The share of status calls that hang, and for how long: most past the agent's limit on a
  // status reading, some also past the printers' own request limit.
  double hanging = 0.05;
  std::chrono::milliseconds short_hang{3000};
  std::chrono::milliseconds long_hang{11000};
  double long_share = 0.2;
};

class PrinterFarm {
 public:
  // `count` printers, every other one a Moonraker, the others OctoPrint.
  PrinterFarm(std::size_t count, std::uint64_t seed, PrinterFaults faults);
  PrinterFarm(const PrinterFarm&) = delete;
  PrinterFarm& operator=(const PrinterFarm&) = delete;
  ~PrinterFarm();

  [[nodiscard]] std::size_t size() const { return printers_.size(); }
  [[nodiscard]] std::string id(std::size_t i) const;
  // As the service lists it.
  [[nodiscard]] nlohmann::json config(std::size_t i) const;
  // The OctoPrint printers' API keys, by printer id.
  [[nodiscard]] std::map<std::string, std::string> api_keys() const;

  // How long the print of `file` will take, wherever it is sent.
  void set_length(const std::string& file, std::chrono::milliseconds length);
  // Every print the printer started, oldest first.
  [[nodiscard]] std::vector<fakes::PrintRun> runs(std::size_t i) const;
  [[nodiscard]] std::size_t uploads(std::size_t i) const;

  void set_faults(bool on);
  void set_online(std::size_t i, bool online);
  [[nodiscard]] bool online(std::size_t i) const;
  // The printer's next upload starts its print and then holds its answer back until released.
  void hold_uploads(std::size_t i, bool hold);
  // Some status answer is being held back right now.
  [[nodiscard]] bool hanging_now() const;

 private:
  struct Printer;
  std::chrono::milliseconds delay_for(std::size_t i, const fakes::CapturedRequest& request);

  mutable std::mutex mutex_;
  std::mt19937_64 random_;
  PrinterFaults faults_;
  bool faulty_ = false;
  std::map<std::string, std::chrono::milliseconds> lengths_{};
  std::chrono::steady_clock::time_point hangs_until_{};
  std::vector<std::unique_ptr<Printer>> printers_;
};

}  // namespace dira::bench
