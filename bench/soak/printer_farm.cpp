/*
 * Runs a set of fake printers, alternating between Moonraker and OctoPrint, and injects delays
 * into their answers. Each printer's server calls back into the farm, once for the length of a
 * print and once for how long to hold an answer, so those callbacks share the lengths, flags and
 * random generator with the public methods under one mutex. The list of printers is filled in the
 * constructor and keeps its size afterwards, which lets the plain getters index it without the
 * lock.
 */
#include "bench/soak/printer_farm.hpp"

#include <fmt/format.h>

namespace dira::bench {

namespace {

constexpr const char* kOctoPrintKey = "soak-key";

}  // namespace

// Exactly one of the two pointers is set, by the constructor; server() and the getters take a null
// moonraker to mean that octoprint is there.
struct PrinterFarm::Printer {
  std::string id;
  std::unique_ptr<fakes::FakeMoonraker> moonraker;
  std::unique_ptr<fakes::FakeOctoPrint> octoprint;
  bool online = true;
  bool hold_uploads = false;

  [[nodiscard]] fakes::FakeServer& server() const {
    return moonraker ? moonraker->server() : octoprint->server();
  }
};

PrinterFarm::PrinterFarm(std::size_t count, std::uint64_t seed, PrinterFaults faults)
    : random_(seed), faults_(faults) {
  // The length is looked up when a fake asks for it, so set_length also works after construction.
  // A file without an entry prints for 5 seconds.
  const fakes::PrintLength length = [this](const std::string& file) {
    std::lock_guard lock(mutex_);
    const auto it = lengths_.find(file);
    return it == lengths_.end() ? std::chrono::milliseconds(5000) : it->second;
  };
  for (std::size_t i = 0; i < count; ++i) {
    auto printer = std::make_unique<Printer>();
    printer->id = fmt::format("printer-{:02}", i);
    if (i % 2 == 0) {
      printer->moonraker = std::make_unique<fakes::FakeMoonraker>();
      printer->moonraker->run_prints(length);
    } else {
      printer->octoprint = std::make_unique<fakes::FakeOctoPrint>();
      printer->octoprint->accept_key(kOctoPrintKey);
      printer->octoprint->run_prints(length);
    }
    // The callback holds the index, not the printer: i is the slot that push_back fills below, and
    // delay_for looks it up there.
    printer->server().delay_answers(
        [this, i](const fakes::CapturedRequest& request) { return delay_for(i, request); });
    printers_.push_back(std::move(printer));
  }
}

PrinterFarm::~PrinterFarm() {
  // The printers stop before the state their answers look at goes away.
  for (auto& printer : printers_) printer->server().stop();
}

std::string PrinterFarm::id(std::size_t i) const {
  return printers_.at(i)->id;
}

nlohmann::json PrinterFarm::config(std::size_t i) const {
  const Printer& printer = *printers_.at(i);
  const bool moonraker = printer.moonraker != nullptr;
  return {{"id", printer.id},
          {"kind", moonraker ? "moonraker" : "octoprint"},
          {"name", fmt::format("{} {}", moonraker ? "Voron" : "Prusa", i)},
          {"host", "127.0.0.1"},
          {"port", printer.server().port()}};
}

std::map<std::string, std::string> PrinterFarm::api_keys() const {
  std::map<std::string, std::string> keys;
  for (const auto& printer : printers_) {
    if (printer->octoprint) keys[printer->id] = kOctoPrintKey;
  }
  return keys;
}

void PrinterFarm::set_length(const std::string& file, std::chrono::milliseconds length) {
  std::lock_guard lock(mutex_);
  lengths_[file] = length;
}

std::vector<fakes::PrintRun> PrinterFarm::runs(std::size_t i) const {
  const Printer& printer = *printers_.at(i);
  return printer.moonraker ? printer.moonraker->prints() : printer.octoprint->prints();
}

std::size_t PrinterFarm::uploads(std::size_t i) const {
  const Printer& printer = *printers_.at(i);
  return printer.moonraker ? printer.moonraker->count(fakes::MoonrakerCall::kUpload)
                           : printer.octoprint->count(fakes::OctoEndpoint::kUpload);
}

void PrinterFarm::set_faults(bool on) {
  std::lock_guard lock(mutex_);
  faulty_ = on;
}

void PrinterFarm::set_online(std::size_t i, bool online) {
  Printer& printer = *printers_.at(i);
  {
    // The lock covers only the flag. delay_for takes the same non-recursive mutex while answering,
    // so a stop that waits for running answers would deadlock if called under it.
    std::lock_guard lock(mutex_);
    // Asking for the state the printer already has leaves its server untouched.
    if (printer.online == online) return;
    printer.online = online;
  }
  if (online) {
    (void)printer.server().start_again();
  } else {
    printer.server().stop();
  }
}

bool PrinterFarm::online(std::size_t i) const {
  std::lock_guard lock(mutex_);
  return printers_.at(i)->online;
}

void PrinterFarm::hold_uploads(std::size_t i, bool hold) {
  std::lock_guard lock(mutex_);
  printers_.at(i)->hold_uploads = hold;
}

bool PrinterFarm::hanging_now() const {
  std::lock_guard lock(mutex_);
  return std::chrono::steady_clock::now() < hangs_until_;
}

// Held uploads are decided first, so they wait even with faults off. Only status calls made while
// faults are on draw from random_.
std::chrono::milliseconds PrinterFarm::delay_for(std::size_t i,
                                                 const fakes::CapturedRequest& request) {
  std::lock_guard lock(mutex_);
  const Printer& printer = *printers_.at(i);
  const bool upload = request.method == "POST" && (request.path == "/server/files/upload" ||
                                                   request.path == "/api/files/local");
  if (upload && printer.hold_uploads) return std::chrono::minutes(2);
  const bool status = request.method == "GET" &&
                      (request.path == "/printer/objects/query" || request.path == "/api/job");
  if (!status || !faulty_) return std::chrono::milliseconds(0);
  std::uniform_real_distribution<double> draw(0, 1);
  // With the default 0.05, a draw of 0.03 hangs and one of 0.05 does not.
  if (draw(random_) >= faults_.hanging) return std::chrono::milliseconds(0);
  // A second draw picks the length: at a long_share of 0.2, 0.1 gives 11 seconds and 0.6 gives 3.
  const auto hang = draw(random_) < faults_.long_share ? faults_.long_hang : faults_.short_hang;
  // The later end wins. If an 11-second hang starts at 0 and a 3-second one at 5, hanging_now()
  // stays true until 11, not 8.
  hangs_until_ = std::max(hangs_until_, std::chrono::steady_clock::now() + hang);
  return hang;
}

}  // namespace dira::bench
