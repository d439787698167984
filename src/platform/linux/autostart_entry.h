// The freedesktop autostart entry behind platform/autostart_entry.h: a
// Desktop Entry file in the user's autostart folder, which GNOME, KDE, Xfce
// and the other XDG desktops start at login.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/autostart_entry.h"

namespace vellora::platform::linux {

// $XDG_CONFIG_HOME/autostart when that variable holds an absolute path (the
// base-directory rules ignore a relative one), else $HOME/.config/autostart,
// relative to the working directory when HOME is unset.
std::filesystem::path autostart_folder();

// <autostart folder>/<id>.desktop
std::filesystem::path autostart_entry_path(std::string_view id);

// The entry's text: an Application that runs the executable, with the path
// quoted and escaped as the Exec key requires.
std::string desktop_entry_text(const AutostartEntry& entry);

}  // namespace vellora::platform::linux
