// The two outside hosts the application talks to:
//   the maker's host       model manifest "/manifest.json", update feed "/updates/latest.json"
//   the model-hosting one  the model files, "/{account}/{repository}/resolve/main/{file}"
//
// Tests point them at a loopback server with override_for_testing(); the
// override lives only in the test's own process, so no setting, variable or
// argument of the application can redirect a user's downloads.
#pragma once

#include <string>
#include <string_view>

namespace vellora::hosts {

inline constexpr std::string_view kMakerHost = "https://get.vellora.ai";
inline constexpr std::string_view kModelHost = "https://huggingface.co";

// Base URLs in force (no trailing slash).
std::string maker_host();
std::string model_host();

// Replaces both bases for the rest of the process (tests only).
void override_for_testing(std::string maker, std::string model);

}  // namespace vellora::hosts
