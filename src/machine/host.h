// Host operations: what the application needs from the computer that runs LM Studio, done
// natively on this computer or through the host agent over SSH (chosen by the `access`
// setting; any value but "ssh" is native).
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "machine/target.h"
#include "support/json.h"
#include "support/result.h"

namespace lorvane::machine {

// --- native helpers ---------------------------------------------------------------------

// The LM Studio home: LMSTUDIO_HOME (a leading "~/" expanded) when set and not empty; else
// ~/.lmstudio if it exists; else ~/.cache/lm-studio if it exists; else ~/.lmstudio.
std::filesystem::path homeDir();
// <home>/.internal/user-concrete-model-default-config
std::filesystem::path configDir();
// The `lms` command: bin/lms in the home when that file exists, else "lms" from PATH.
std::string lms();
// Runs a program (no shell) with a time limit; its standard output trimmed. Failures are not
// reported: whatever was printed is returned, often nothing.
std::string command(const std::vector<std::string>& argv, std::chrono::milliseconds limit);
// {total_bytes, unified false, vram_bytes only when NVIDIA tools report more than 0}.
Json memory();

// --- operations ---------------------------------------------------------------------------

// The operations take the target settings decoded (Target, target.h: the form the machine and
// history code pass around) or as the stored settings map, which is then decoded first by
// targetOf: access "ssh" through decodeTarget, whose error is the result; any other access is
// this computer.
Result<Target> targetOf(const Json& settings);

// The probe envelope: machine facts, models, hub map, `lms ls` listing and config files.
// Fails only when the config files cannot be read (natively) or the SSH operation fails.
Result<Json> probe(const Target& target);
Result<Json> probe(const Json& settings);
// Config rel → file text. Natively fails with "linked config path refused: <path>" when any
// entry under the config folder is a symbolic link, or with a read error.
Result<Json> configs(const Target& target);
Result<Json> configs(const Json& settings);
// Why writing `value` (a text, or null to delete) to the config `rel` would be refused:
// "unsafe config path: <rel>" or "invalid JSON in <rel>"; empty when it would be taken.
std::string configWriteProblem(const std::string& rel, const Json& value);
// Why each of `files` (rel → text, or null to delete) would be refused, found before anything
// is written: rel → reason for the refused ones only. The reasons: those of
// configWriteProblem, "linked config path refused: <path>" for a symbolic link on the way to
// the file, "not a folder: <path>" and "not a regular file: <path>" for an entry of the wrong
// kind where a folder or the file goes. Over SSH the local rules run first, then the agent's
// own checks (`write` with `check`). Fails only when the checks cannot run at all.
Result<Json> writeRefusals(const Target& target, const Json& files);
Result<Json> writeRefusals(const Json& settings, const Json& files);
// Writes (text) or deletes (null) config files after checking every key and value first
// ("unsafe config path: <rel>", "invalid JSON in <rel>", "linked config path refused: <path>",
// ...: any refusal fails the whole write before a file is touched); returns the config map
// read afresh. A failure part-way puts back every file already written (old bytes and mode,
// or removed when it was new) before it returns the error.
Result<Json> writeConfigs(const Target& target, const Json& files);
Result<Json> writeConfigs(const Json& settings, const Json& files);

// LM Studio's own memory estimate as a fixed part and a per-token part.
struct Estimate {
  double perToken = 0;
  double base = 0;  // memory at a context of zero
};
// Asks LM Studio at contexts 8192 and 131072. Never fails: no estimate instead.
std::optional<Estimate> estimate(const Json& settings, const std::string& modelKey);
// The totals LM Studio estimated, by model key and then context text ("8192", "131072"); a
// figure lms did not give is missing.
using EstimateTotals = std::map<std::string, std::map<std::string, double>>;
// The contexts every estimate is asked at.
inline const std::vector<std::string> kEstimateContexts = {"8192", "131072"};
// Asks for the totals of every key at kEstimateContexts: natively with at most 4 `lms`
// processes at once, over SSH in one agent call that runs at most 4 on the far side. Keys that
// are empty or begin with "-" get nothing. Never fails: figures are missing instead.
EstimateTotals estimateTotals(const Json& settings, const std::vector<std::string>& keys);
// The `lms` program the estimates come from and its modification time in nanoseconds (0 when
// it cannot be found): {path, modified_ns}. Reported by the probe as `lms_program`.
Json lmsProgram();
// Reads the "Estimated Total Memory" lines of `lms load --estimate-only` output: bytes of the
// last such line, 0 when there is none or its unit is unknown.
double estimatedTotal(const std::string& output);
// The estimate from the totals at 8192 and 131072 tokens, or none when they do not give one.
std::optional<Estimate> estimateFrom(double at8192, double at131072);

// --- SSH ------------------------------------------------------------------------------------

// The argument list of `ssh` for one operation (without the program name), from the decoded
// target settings (decodeTarget); empty when they are invalid.
std::vector<std::string> sshArguments(const Target& target);
std::vector<std::string> sshArguments(const Json& settings);
// The agent's reply in the standard output `out` of one SSH run that holds the begin marker:
// the envelope between the last complete pair of markers (after the last begin marker when
// there is none), its `result` when `ok` is true. Fails with the decoder's error, a
// "json: cannot unmarshal ..." text for an envelope or member of the wrong type, or the
// agent's `error` text ("the host agent failed without saying why" when it has none).
Result<Json> decodeReply(std::string_view out);
// The standard input of `ssh`: the REQUEST line, then the host agent script.
std::string sshInput(const Json& request);
// Runs one operation through the host agent over SSH and returns its `result`. Fails with the
// target check's text, the agent's own error text, the reply decoder's error, or
// "SSH failed: <how ssh ended> <its standard error>". Retries once, after a second, when ssh
// could not resolve the host name.
Result<Json> remote(const Target& target, const std::string& op, Json request = Json::object());
Result<Json> remote(const Json& settings, const std::string& op, Json request = Json::object());

}  // namespace lorvane::machine
