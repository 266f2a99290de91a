// The snapshot's JSON text exactly as the page reads it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/src/snapshot_json.hpp"

namespace dira::app {
namespace {

// Compares the text made by state_snapshot_json and json_text with literal JSON, so key order,
// spelling and number format are all part of what is checked. The first test fixes the defaults,
// the second fills most fields and the third looks at single values inside the tree. A renamed or
// reordered key in the snapshot has to be changed here as well.
TEST(SnapshotJson, UnlinkedAgentWritesEveryKeyInOrderWithNulls) {
  core::StateSnapshot snapshot;
  snapshot.server = "https://tillerform.com";
  snapshot.device_name = "Workbench";
  // Absent optionals are written as null instead of being left out, and empty lists as [], so the
  // set of keys stays the same whatever the state.
  EXPECT_EQ(json_text(state_snapshot_json(snapshot)),
            R"({"server":"https://tillerform.com","deviceName":"Workbench","dira":"unlinked",)"
            R"("pairing":null,"pairingError":null,"account":null,"connection":"offline",)"
            R"("printers":[],"discovered":[],"scanning":false,"scannedOnce":false,)"
            R"("bambuConnect":false,"bambuConnectForThisOs":false,"slicers":[],)"
            R"("unlinkedByServer":false,"activeJobs":0})");
}

TEST(SnapshotJson, LinkedAgentWithPrintersPairingAndFinds) {
  core::StateSnapshot s;
  s.server = "https://x.test";
  s.device_name = "Ada's \"desk\"\n\u00e9t\u00e9";
  s.dira = core::DiraState::Linked;
  s.pairing = core::PairingInfo{"WXYZ", "https://x.test/dira/link?code=WXYZ", "<svg/>", 1700000000};
  s.pairing_error = "expired";
  s.account = core::Account{"Ada"};
  s.connection = core::ConnectionState::Online;
  // The three printers differ in what they leave out. This one has everything but a message, and
  // its progress of 0.5 and 3720 seconds are written as plain numbers, with no rounding or
  // conversion to text.
  s.printers.push_back(core::PrinterView{.id = "p1",
                                         .name = "Half",
                                         .kind = core::PrinterKind::Moonraker,
                                         .model = "Voron",
                                         .state = core::PrinterState::Printing,
                                         .progress = 0.5,
                                         .time_left_seconds = 3720,
                                         .job_name = "cube.gcode",
                                         .message = std::nullopt});
  // A whole progress keeps its decimal point: 1.0 is written as 1.0, not 1. The state also shows
  // the naming rule for values, where NeedsApproval becomes needs_approval although the keys are
  // in camel case.
  s.printers.push_back(core::PrinterView{.id = "p2",
                                         .name = "Whole",
                                         .kind = core::PrinterKind::Octoprint,
                                         .model = std::nullopt,
                                         .state = core::PrinterState::NeedsApproval,
                                         .progress = 1.0,
                                         .time_left_seconds = std::nullopt,
                                         .job_name = std::nullopt,
                                         .message = "Checking"});
  // JSON has no form for NaN, so this progress must come out as null, the same text as a progress
  // that is absent.
  s.printers.push_back(core::PrinterView{.id = "p3",
                                         .name = "Odd",
                                         .kind = core::PrinterKind::BambuConnect,
                                         .model = std::nullopt,
                                         .state = core::PrinterState::Idle,
                                         .progress = std::numeric_limits<double>::quiet_NaN(),
                                         .time_left_seconds = std::nullopt,
                                         .job_name = std::nullopt,
                                         .message = std::nullopt});
  // Vendor, port and serial are absent here and become null; the last test fills them in.
  // PrinterNeeds::Nothing is a value of its own and is written as "nothing", not as null.
  s.discovered.push_back(core::DiscoveredPrinter{.key = "k1",
                                                 .kind = core::PrinterKind::Prusalink,
                                                 .vendor = std::nullopt,
                                                 .model = "MK4",
                                                 .name = "Prusa",
                                                 .host = "10.0.0.5",
                                                 .port = std::nullopt,
                                                 .serial = std::nullopt,
                                                 .needs = core::PrinterNeeds::Nothing});
  s.scanning = true;
  // The slicers must appear in the order of this list, each as a lower-case name.
  s.slicers = {core::Slicer::Orcaslicer, core::Slicer::Cura};
  s.active_jobs = 2;

  // One comparison of the whole text, so a failure can come from any field set above. The fields
  // left alone, such as scannedOnce and bambuConnect, must still appear with their defaults.
  EXPECT_EQ(
      json_text(state_snapshot_json(s)),
      "{\"server\":\"https://x.test\",\"deviceName\":\"Ada's \\\"desk\\\"\\n\u00e9t\u00e9\","
      "\"dira\":\"linked\",\"pairing\":{\"code\":\"WXYZ\",\"verificationUrl\":"
      "\"https://x.test/dira/link?code=WXYZ\",\"qrSvg\":\"<svg/>\",\"expiresAtUnix\":1700000000},"
      "\"pairingError\":\"expired\",\"account\":{\"name\":\"Ada\"},\"connection\":\"online\","
      "\"printers\":["
      "{\"id\":\"p1\",\"name\":\"Half\",\"kind\":\"moonraker\",\"model\":\"Voron\",\"state\":"
      "\"printing\",\"progress\":0.5,\"timeLeftSeconds\":3720,\"jobName\":\"cube.gcode\","
      "\"message\":null},"
      "{\"id\":\"p2\",\"name\":\"Whole\",\"kind\":\"octoprint\",\"model\":null,\"state\":"
      "\"needs_approval\",\"progress\":1.0,\"timeLeftSeconds\":null,\"jobName\":null,"
      "\"message\":\"Checking\"},"
      "{\"id\":\"p3\",\"name\":\"Odd\",\"kind\":\"bambu_connect\",\"model\":null,\"state\":"
      "\"idle\",\"progress\":null,\"timeLeftSeconds\":null,\"jobName\":null,\"message\":null}],"
      "\"discovered\":[{\"key\":\"k1\",\"kind\":\"prusalink\",\"vendor\":null,\"model\":\"MK4\","
      "\"name\":\"Prusa\",\"host\":\"10.0.0.5\",\"port\":null,\"serial\":null,\"needs\":"
      "\"nothing\"}],"
      "\"scanning\":true,\"scannedOnce\":false,\"bambuConnect\":false,"
      "\"bambuConnectForThisOs\":false,\"slicers\":[\"orcaslicer\",\"cura\"],"
      "\"unlinkedByServer\":false,\"activeJobs\":2}");
}

TEST(SnapshotJson, ControlCharactersAreEscapedAndPortsWritten) {
  core::StateSnapshot s;
  // The length of 4 counts a, the tab, b and the byte 0x01, and leaves out the literal's closing
  // zero.
  s.device_name = std::string("a\tb\x01", 4);
  s.discovered.push_back(core::DiscoveredPrinter{.key = "k",
                                                 .kind = core::PrinterKind::Moonraker,
                                                 .vendor = "Voron",
                                                 .model = std::nullopt,
                                                 .name = "V",
                                                 .host = "h",
                                                 .port = 65535,
                                                 .serial = "S1",
                                                 .needs = core::PrinterNeeds::Approval});
  auto json = state_snapshot_json(s);
  EXPECT_EQ(json_text(json["deviceName"]), R"("a\tb\u0001")");
  EXPECT_EQ(json_text(json["discovered"][0]),
            R"({"key":"k","kind":"moonraker","vendor":"Voron","model":null,"name":"V",)"
            R"("host":"h","port":65535,"serial":"S1","needs":"approval"})");
}

}  // namespace
}  // namespace dira::app
