/*
 * Turns a missing key into the message of a thrown KeyError.
 */
#include "quoril_tavrin/core/errors.hpp"

#include "quoril_tavrin/core/pytext.hpp"

namespace quoril_tavrin::core {

void throw_key_error(const std::string& key) { throw KeyError(str_repr(key)); }

// Left unquoted, so integer 7 reads differently from text '7'.
void throw_key_error(long long key) { throw KeyError(std::to_string(key)); }

}  // namespace quoril_tavrin::core
