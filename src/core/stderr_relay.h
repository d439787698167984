// Standard error as one ordered stream of whole lines, with the lines some
// libraries print (and offer no way to turn off) left out.
//
// Once installed, file descriptor 2 is the writing end of a pipe for the
// rest of the run. Whatever any thread or library writes to standard error
// goes into the pipe in the order written, and one thread copies it on to
// the real standard error line by line, leaving out the lines a filter
// names. The `stderr` stream itself is never replaced, so nothing races on
// it. A pipe never splits a write of up to 4096 bytes, so a line printed
// with one write (fmt::print, fprintf on the unbuffered `stderr`) arrives
// whole, however many threads print at once.
//
//   stderr_relay::drop_lines(is_library_chatter);  // installs, once
//   ...
//   stderr_relay::flush();                          // before std::_Exit
//   std::_Exit(code);
//
// What is still in the pipe when the process ends is copied on by an
// atexit handler, by `flush` where the program ends with std::_Exit or
// after a panic report, and by a handler of the fatal signals (abort,
// crashes), which then lets the signal take its usual course. Children
// started by `process` get the real standard error, and `Bypass` puts it
// back on descriptor 2 around an exec.
#pragma once

#include <string_view>

namespace vellora::stderr_relay {

// Whether a line (without its newline) is to be left out.
using LineFilter = bool (*)(std::string_view line);

// Routes standard error through the relay for the rest of the run; later
// calls do nothing. False when it cannot be set up: standard error then
// stays as it was.
bool install();

// Installs, and from now on leaves out the lines `filter` names. Each
// filter is added once, however often it is passed.
void drop_lines(LineFilter filter);

bool installed();

// Copies on everything written so far, an unfinished last line included,
// and returns once it is written. Does nothing when not installed.
void flush();

// The descriptor of the real standard error: what children get as their
// descriptor 2. It is 2 itself when the relay is not installed.
int real_stderr_fd();

// While it lives, descriptor 2 is the real standard error again, with
// everything written before copied on: for an exec, which would otherwise
// leave the new program writing into a pipe that nobody reads.
class Bypass {
 public:
  Bypass();
  ~Bypass();
  Bypass(const Bypass&) = delete;
  Bypass& operator=(const Bypass&) = delete;
};

}  // namespace vellora::stderr_relay
