// The machine name under which history is filed, and the re-filing of records kept under an
// SSH address once the machine's own name is known.
#include "app/desktop.h"
#include "machine/host.h"
#include "machine/target.h"

namespace lorvane::app {

Result<std::string> Desktop::machine() {
  if (auto t = machine::validateTarget(settings); !t) return std::unexpected(t.error());
  if (machine::setting(settings, "access") == "local") return std::string("this computer");
  auto who = machine::remote(settings, "whoami");
  if (!who) return std::unexpected(who.error());
  const std::string address = machine::setting(settings, "ssh_target");
  std::string name = machine::nameFromWhoami(settings, *who);
  if (name == address) return name;

  auto tx = history::Transaction::begin(*db);
  if (!tx) return std::unexpected(tx.error());
  for (const char* table : {"snapshots", "benchmarks", "mtp_prefs", "test_runs", "test_results", "pending_restores"}) {
    auto r = db->run(std::string("UPDATE OR IGNORE ") + table + " SET target=? WHERE target=?", {name, address});
    if (!r) return std::unexpected(r.error());
  }
  // Choices the name already had for the same model win over those left under the address.
  if (auto r = db->run("DELETE FROM mtp_prefs WHERE target=?", {address}); !r) return std::unexpected(r.error());
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return name;
}

}  // namespace lorvane::app
