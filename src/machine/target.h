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

namespace lorvane::machine {

// The machine name for access "ssh" from the `whoami` reply ({hostname, user}): user part
// (from `ssh_target` before its "@", else the reply's user) "@" the lower-cased first label of
// the host name; the raw `ssh_target` when that label is empty.
std::string nameFromWhoami(const Json& settings, const Json& whoami);

}  // namespace lorvane::machine
