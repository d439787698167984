// The window's IPC commands: one dispatcher for the 41 commands of the page.
//
// invoke_handler reads a command's arguments (the keys of the request's
// argument object, in the command's fixed order), calls the command and
// answers once through the request's reply: the result in its JSON form
// (records with their keys in declared order, objects built here with their
// keys in alphabetical order), or the error's message alone. A missing,
// null or mistyped argument is answered with the shell's argument error
// before the command runs. check_update and install_update run on the
// asynchronous runtime and answer from there. An unknown command name is
// left to the shell, which rejects it.
#pragma once

#include <array>
#include <string_view>

#include "platform/app.h"
#include "platform/ipc.h"

namespace vellora {

// On the event-loop thread. False for a command name that is not in the
// table (nothing has been answered then).
bool invoke_handler(const platform::AppHandle& app, platform::InvokeRequest& request);

inline constexpr std::size_t COMMAND_COUNT = 41;

// The command names, in the table's order.
const std::array<std::string_view, COMMAND_COUNT>& command_names();

}  // namespace vellora
