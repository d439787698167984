/*
 * Polls the X root window with ImageMagick until a region has painted. Each try saves a full
 * screenshot with import, then uses convert's %k format to count the unique colours in the cropped
 * area. Polling ends once the count passes a small threshold or the time limit runs out.
 */
#include "support/screen_picture.h"

#include <string>

#include "support/run.h"
#include "support/wait.h"

namespace vellora::testing_support {

namespace {
// A window before its page paints has one or two.
constexpr long kFewColours = 16;
}  // namespace

Status save_screen_once_painted(const std::filesystem::path& path, const std::string& area,
                                std::chrono::milliseconds limit) {
  std::filesystem::create_directories(path.parent_path());
  // Reset to success only when both tools succeed on a try, and set again by any later failing
  // try.
  Status last = fail("nothing taken");
  long colours = 0;
  const bool painted = wait_until(
      [&] {
        if (auto taken = run_ok("import", {"-window", "root", path.string()}); !taken) {
          last = fail(taken.error());
          return false;
        }
        auto counted = run_ok("convert", {path.string(), "-crop", area, "-format", "%k", "info:"});
        if (!counted) {
          last = fail(counted.error());
          return false;
        }
        last = {};
        colours = std::stol(*counted);
        return colours > kFewColours;
      },
      limit, std::chrono::milliseconds(200));
  if (painted) return {};
  // If the final try failed in a tool, that error is answered. Otherwise the message carries the
  // last count, e.g. "the window did not paint: 2 colours in 640x480+0+0".
  if (!last) return last;
  return fail("the window did not paint: " + std::to_string(colours) + " colours in " + area);
}

}  // namespace vellora::testing_support
