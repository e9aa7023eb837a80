// The SSH settings check shared by the settings save and every SSH operation.
#pragma once

#include "support/json.h"
#include "support/result.h"

namespace lorvane::machine {

// Checks the target settings (`access`, `ssh_target`, `ssh_identity`, `remote_python`,
// `ssh_port`). Access "local" is always valid. Fails with "invalid SSH host, identity or Python
// command" or "invalid SSH port".
Status validateTarget(const Json& settings);

// A setting as text: non-text values count as "".
std::string setting(const Json& settings, std::string_view key);

}  // namespace lorvane::machine
