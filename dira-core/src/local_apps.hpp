// Finding Bambu Connect and the slicers installed on this computer: on the search path, as
// Flatpak applications, or as AppImage files in the usual home folders.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dira-core/src/agent.hpp"
#include "dira-core/src/launcher.hpp"
#include "dira-core/src/records.hpp"

namespace dira::core {

// One detection on the calling thread (it waits for the xdg-mime query). Only when the result
// differs from the agent's record is the record replaced, the state published and the report
// loop woken.
void refresh_local_apps(Agent& agent);

// A detection every `timings.local_apps_every` until the root token is cancelled; none at its
// start, since the agent's creation has just made one.
Task<> local_apps_loop(std::shared_ptr<Agent> agent);

// Where and how the slicer is installed: its program on the search path, else its Flatpak, else
// the newest of its AppImage files; nothing when none is there. Reads the environment and the
// file system and treats whatever cannot be read as not there.
std::optional<SlicerLaunch> find_slicer(Slicer slicer);

// The file name's ASCII letters and digits, letters in lower case, everything else left out:
// "UltiMaker-Cura-5.7.2-linux-X64.AppImage" gives "ultimakercura572linuxx64appimage".
std::string normalised_app_name(std::string_view file_name);

// The slicer an AppImage file name belongs to by the start of its normalised form.
std::optional<Slicer> appimage_slicer(std::string_view file_name);

}  // namespace dira::core
