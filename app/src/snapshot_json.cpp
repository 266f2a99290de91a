#include "snapshot_json.hpp"

#include <cmath>

#include "platform/json/writer.hpp"

namespace dira::app {

namespace {

template <class T>
shell::Json or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return shell::Json(*value);
}

shell::Json progress_json(const std::optional<double>& progress) {
  if (!progress || !std::isfinite(*progress)) return nullptr;
  return *progress;
}

shell::Json printer_json(const core::PrinterView& printer) {
  shell::Json out = shell::Json::object();
  out["id"] = printer.id;
  out["name"] = printer.name;
  out["kind"] = core::wire_name(printer.kind);
  out["model"] = or_null(printer.model);
  out["state"] = core::wire_name(printer.state);
  out["progress"] = progress_json(printer.progress);
  out["timeLeftSeconds"] = or_null(printer.time_left_seconds);
  out["jobName"] = or_null(printer.job_name);
  out["message"] = or_null(printer.message);
  return out;
}

shell::Json discovered_json(const core::DiscoveredPrinter& printer) {
  shell::Json out = shell::Json::object();
  out["key"] = printer.key;
  out["kind"] = core::wire_name(printer.kind);
  out["vendor"] = or_null(printer.vendor);
  out["model"] = or_null(printer.model);
  out["name"] = printer.name;
  out["host"] = printer.host;
  out["port"] = or_null(printer.port);
  out["serial"] = or_null(printer.serial);
  out["needs"] = core::wire_name(printer.needs);
  return out;
}

}  // namespace

shell::Json pairing_info_json(const core::PairingInfo& pairing) {
  shell::Json out = shell::Json::object();
  out["code"] = pairing.code;
  out["verificationUrl"] = pairing.verification_url;
  out["qrSvg"] = pairing.qr_svg;
  out["expiresAtUnix"] = pairing.expires_at_unix;
  return out;
}

shell::Json state_snapshot_json(const core::StateSnapshot& snapshot) {
  shell::Json out = shell::Json::object();
  out["server"] = snapshot.server;
  out["deviceName"] = snapshot.device_name;
  out["dira"] = core::wire_name(snapshot.dira);
  out["pairing"] = snapshot.pairing ? pairing_info_json(*snapshot.pairing) : shell::Json(nullptr);
  out["pairingError"] = or_null(snapshot.pairing_error);
  out["account"] =
      snapshot.account ? shell::Json{{"name", snapshot.account->name}} : shell::Json(nullptr);
  out["connection"] = core::wire_name(snapshot.connection);
  out["printers"] = shell::Json::array();
  for (const auto& printer : snapshot.printers) out["printers"].push_back(printer_json(printer));
  out["discovered"] = shell::Json::array();
  for (const auto& printer : snapshot.discovered) {
    out["discovered"].push_back(discovered_json(printer));
  }
  out["scanning"] = snapshot.scanning;
  out["scannedOnce"] = snapshot.scanned_once;
  out["bambuConnect"] = snapshot.bambu_connect;
  out["bambuConnectForThisOs"] = snapshot.bambu_connect_for_this_os;
  out["slicers"] = shell::Json::array();
  for (auto slicer : snapshot.slicers) out["slicers"].push_back(core::wire_name(slicer));
  out["unlinkedByServer"] = snapshot.unlinked_by_server;
  out["activeJobs"] = snapshot.active_jobs;
  return out;
}

std::string json_text(const shell::Json& value) {
  return platform::json::write_compact(value);
}

}  // namespace dira::app
