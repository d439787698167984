// The update commands of the window: check the maker's feed, download and
// install a newer release, and the constant update facts.
//
//   check_update(app)    UpdateStatus, or the updater's message      (a runtime task)
//   install_update(app)  restarts into the new release; returns only on failure
//                        ("no_update" when nothing newer is offered)  (a runtime task)
//   update_info()        {"endpoint":"(build-time)","version":"0.3.0"}
//
// Both tasks block on the network and run on a worker of the asynchronous
// runtime, never on the event-loop thread. They use the updater that
// start-up registered with the application (platform/updater.h):
//   platform::register_updater(app, platform::make_updater(updater::plugin_config()));
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/app.h"
#include "platform/updater.h"

namespace vellora::updater {

inline constexpr std::string_view NO_UPDATE = "no_update";
inline constexpr std::string_view FEED_PATH = "/updates/latest.json";
inline constexpr std::string_view PROGRESS_EVENT = "update://progress";
// The Minisign public key that verifies update packages: the Base64 text of
// the two-line public-key file.
inline constexpr std::string_view PUBKEY =
    "Zq7Xw2Lp9Rt4Mv8Kc3Nb6Hj1Gf5Ds0AyUe+Wo/Ti7Pk2Qm9Sx4Bn8Vr3Ch6Fl1Jd5Ez0GaYu4Ow7Ix2Ev9At3Sp6Rk1Ql5Mj8Nh0Bg+Cf/"
    "Dd2Ee7Ff4Gg9Hh3Ii6Jj1Kk5Ll8Mm0Nn2Oo7Pp4Qq9Rr3S";

struct UpdateStatus {
  bool available = false;
  std::string current;
  std::optional<std::string> latest;
  std::optional<std::string> notes;

  bool operator==(const UpdateStatus&) const = default;
};

// Keys in declared order, absent values as null.
nlohmann::ordered_json to_json(const UpdateStatus& status);

// The updater's settings: the feed on the maker's host, the key above and
// the running version.
platform::UpdaterConfig plugin_config();

Result<UpdateStatus> check_update(const platform::AppHandle& app);

// Emits "update://progress" {"downloaded","percent","total"} whenever the
// whole percent changes, then restarts into the installed release. Returns
// only when something failed (or a test's updater does not restart).
Status install_update(const platform::AppHandle& app);

nlohmann::json update_info();

}  // namespace vellora::updater
