#pragma once
// Points where the interruption tests stop a running program: with the environment variable
// QT_TEST_KILL_AT set to a point's name, the process kills itself (SIGKILL) on reaching it,
// as a power cut or `kill -9` would. Unset, a point costs one lookup.

#include <string_view>

namespace quoril_tavrin::core {

/// Kills the process when QT_TEST_KILL_AT equals `point`.
void kill_point(std::string_view point);

}  // namespace quoril_tavrin::core
