// An application window with its page, as the system's code sees it.
//
// Every call may come from any thread: the back-end carries it out on the
// event-loop thread while the caller waits (inline when already there).
// Positions and sizes are physical pixels (logical points times the monitor's
// scale factor). The outer position is the window's top-left corner on the
// screen; the size is the window's own area without the frame a window
// manager may add, so that a size read and set again gives the same window.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace vellora::platform {

class AppHandle;

enum class Theme { Light, Dark };

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct Monitor {
  std::optional<std::string> name;
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

// What happened to a window. Delivered to the builder's window-event hook on
// the event-loop thread.
struct WindowEvent {
  enum class Kind { ThemeChanged, Moved, Resized, CloseRequested };
  explicit WindowEvent(Kind k) : kind(k) {}

  Kind kind;
  Theme theme = Theme::Light;  // ThemeChanged: the window's theme now
  PhysicalPosition position;   // Moved: the new outer position
  PhysicalSize size;           // Resized: the new size

  // CloseRequested: keep the window open (the hook then usually hides it).
  void prevent_close() const { close_prevented = true; }
  bool is_close_prevented() const { return close_prevented; }

 private:
  mutable bool close_prevented = false;
};

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;
  virtual AppHandle app() const = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  // Raises the window and gives it the keyboard focus.
  virtual Status set_focus() = 0;
  virtual Result<bool> is_visible() = 0;

  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<PhysicalSize> outer_size() = 0;
  virtual Status set_position(PhysicalPosition position) = 0;
  // Kept within the window's minimum (and maximum) size.
  virtual Status set_size(PhysicalSize size) = 0;
  virtual Result<double> scale_factor() = 0;
  virtual Result<std::vector<Monitor>> available_monitors() = 0;

  // The theme the window shows now; set_theme(nullopt) follows the system.
  virtual Result<Theme> theme() = 0;
  virtual Status set_theme(std::optional<Theme> theme) = 0;
};

using WindowEventHandler = std::function<void(Window& window, const WindowEvent& event)>;

}  // namespace vellora::platform
