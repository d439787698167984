// Whether this process may send synthetic keyboard input into other
// applications (the desktop's accessibility trust). On X11 that is the case
// when an X display with the XTest extension is reachable. Asks anew on every
// call and answers at once; it never brings up a request to the user.
#pragma once

namespace vellora::platform {

bool accessibility_trusted();

namespace headless {

// The answer of accessibility_trusted (true until set). While it is false,
// create_keyboard fails too.
void set_accessibility_trusted(bool trusted);

}  // namespace headless
}  // namespace vellora::platform
