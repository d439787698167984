// The two outside hosts the application talks to:
//   the maker's host       model manifest "/manifest.json", update feed "/updates/latest.json"
//   the model-hosting one  the model files, "/{account}/{repository}/resolve/main/{file}"
// and the rules for every transfer from them or from an address they hand
// out (a manifest's "url", a redirect): HTTPS only, and a transfer that
// receives nothing for a minute fails.
//
// Tests point them at a loopback server with override_for_testing(); the
// override lives only in the test's own process (in its shell state), so no setting, variable,
// argument, file or server answer can redirect a user's downloads or let
// them fall back to plain HTTP.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/http.h"

namespace vellora::hosts {

inline constexpr std::string_view kMakerHost = "https://get.vellora.ai";
inline constexpr std::string_view kModelHost = "https://huggingface.co";

struct TransferRules {
  // Whether plain http:// is allowed besides https://.
  bool plain_http = false;
  // A long transfer (a model file) that receives no byte for this long fails.
  std::chrono::seconds stall_limit = http::kStallLimit;

  http::Schemes schemes() const { return plain_http ? http::Schemes::HttpOrHttps : http::Schemes::HttpsOnly; }
};

// Base URLs in force (no trailing slash).
std::string maker_host();
std::string model_host();

// The rules in force.
TransferRules transfer_rules();

// Replaces both bases and the rules until the shell state is reset (tests
// only). The loopback servers of the tests speak plain HTTP, so that is
// allowed unless the test says otherwise.
void override_for_testing(std::string maker, std::string model, TransferRules rules = {.plain_http = true});

}  // namespace vellora::hosts
