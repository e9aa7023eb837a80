// The SSH settings check shared by the settings save and every SSH operation.
#pragma once

#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace lorvane::machine {

// The target settings decoded and checked, in the form the SSH code uses them. Decoding is the
// one place where the stored map is read, so a port stored as the JSON number 22 and one stored
// as the text "22" both give `-p 22`.
struct Target {
  bool ssh = false;                // access "ssh"; otherwise this computer
  std::string host;                // ssh_target: [user@]host
  int port = 0;                    // ssh_port; 0 leaves ssh's own default
  std::string identity;            // ssh_identity as stored ("~/" not yet expanded); "" for none
  std::string python = "python3";  // remote_python, "python3" when empty
};

// Decodes the target settings (`access`, `ssh_target`, `ssh_identity`, `remote_python`,
// `ssh_port`; a value that is not a text counts as empty, except a whole-number port). Access
// "local" is always valid and gives a Target with `ssh` false. Fails with "invalid SSH host,
// identity or Python command" or "invalid SSH port".
Result<Target> decodeTarget(const Json& settings);

// decodeTarget's check alone.
Status validateTarget(const Json& settings);

// A setting as text: non-text values count as "".
std::string setting(const Json& settings, std::string_view key);

}  // namespace lorvane::machine

namespace lorvane::machine {

// The machine name of access "local".
inline constexpr std::string_view kLocalName = "this computer";

// The machine name for access "ssh" from the `whoami` reply ({hostname, user}): user part
// (from `ssh_target` before its "@", else the reply's user) "@" the lower-cased first label of
// the host name; the raw `ssh_target` when that label is empty, or when the name would be
// kLocalName (no remote machine may take this computer's name).
std::string nameFromWhoami(const Json& settings, const Json& whoami);

}  // namespace lorvane::machine
