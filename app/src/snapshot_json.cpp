/*
 * Writes a snapshot into a JSON object field by field, with the printers as nested objects, and
 * turns JSON values into compact text. Enumerations go out by their wire names and missing values
 * as null, so the page can read a key without first testing that it exists.
 */
#include "app/src/snapshot_json.hpp"

#include "platform/json/optional.hpp"
#include "platform/json/writer.hpp"

namespace dira::app {

namespace {

using platform::json::finite_or_null;
using platform::json::or_null;

shell::Json printer_json(const core::PrinterView& printer) {
  shell::Json out = shell::Json::object();
  out["id"] = printer.id;
  out["name"] = printer.name;
  out["kind"] = core::wire_name(printer.kind);
  out["model"] = or_null(printer.model);
  out["state"] = core::wire_name(printer.state);
  // JSON has no form for infinity or not-a-number, so such a progress is written as null, just
  // like an unknown one.
  out["progress"] = finite_or_null(printer.progress);
  out["timeLeftSeconds"] = or_null(printer.time_left_seconds);
  out["jobName"] = or_null(printer.job_name);
  out["message"] = or_null(printer.message);
  return out;
}

}  // namespace

shell::Json state_snapshot_json(const core::StateSnapshot& snapshot) {
  shell::Json out = shell::Json::object();
  out["server"] = snapshot.server;
  out["deviceName"] = snapshot.device_name;
  out["dira"] = core::wire_name(snapshot.dira);
  out["pairing"] = snapshot.pairing ? core::to_json(*snapshot.pairing) : shell::Json(nullptr);
  out["pairingError"] = or_null(snapshot.pairing_error);
  // Of the account, the name is all that is passed on; without an account the key holds null.
  out["account"] =
      snapshot.account ? shell::Json{{"name", snapshot.account->name}} : shell::Json(nullptr);
  out["connection"] = core::wire_name(snapshot.connection);
  // The array is created before the loop, so a snapshot without printers gives an empty list and
  // not null.
  out["printers"] = shell::Json::array();
  for (const auto& printer : snapshot.printers) out["printers"].push_back(printer_json(printer));
  out["discovered"] = core::write_discovered(snapshot.discovered);
  out["scanning"] = snapshot.scanning;
  out["scannedOnce"] = snapshot.scanned_once;
  out["bambuConnect"] = snapshot.bambu_connect;
  out["bambuConnectForThisOs"] = snapshot.bambu_connect_for_this_os;
  // Adds its keys to the object itself, so the place of this call also decides where they stand in
  // the fixed order.
  core::write_slicers(out, snapshot.slicers);
  out["unlinkedByServer"] = snapshot.unlinked_by_server;
  out["activeJobs"] = snapshot.active_jobs;
  return out;
}

std::string json_text(const shell::Json& value) {
  return platform::json::write_compact(value);
}

}  // namespace dira::app
