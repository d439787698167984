// Whether this process may send synthetic keyboard input into other
// applications (the desktop's accessibility trust). On X11 that is the case
// when an X display with the XTest extension is reachable. Asks anew on every
// call and answers at once; it never brings up a request to the user.
#pragma once

namespace vellora::platform {

bool accessibility_trusted();

}  // namespace vellora::platform
