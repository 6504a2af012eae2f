/*
 * Ends the process by SIGKILL at a named point, so no destructor or exit handler runs.
 */
#include "quoril_tavrin/core/test_hooks.hpp"

#include <csignal>
#include <cstdlib>

namespace quoril_tavrin::core {

void kill_point(std::string_view point) {
  const char* at = std::getenv("QT_TEST_KILL_AT");
  if (at != nullptr && point == at) std::raise(SIGKILL);
}

}  // namespace quoril_tavrin::core
