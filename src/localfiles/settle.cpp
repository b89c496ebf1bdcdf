/*
 * Decides whether a backup file has stopped changing. SettleWatch keeps, for each path, its latest
 * look and the steady-clock time since which it has looked the same. UnsettledReason turns that
 * look and span into a reason for the log, and ChangedWhilePacked compares the looks taken before
 * and after packing.
 */
#include "localfiles/settle.h"

namespace kestrune {

std::string UnsettledReason(const files::FileLook& look, int64_t unchanged_ms, int64_t now_unix_ns,
                            const SettleRule& rule) {
  if (look.held_by_writer) return "otro programa lo tiene abierto para escribir";
  if (unchanged_ms < rule.recheck_ms) return "su tamaño o su hora acaban de cambiar";
  int64_t quiet_ms = rule.quiet_seconds * 1000;
  int64_t age_ms = (now_unix_ns - look.modified_ns) / 1000000;
  // The file stays unsettled only while both spans are short. With quiet_seconds 30, a file
  // modified 10 s ago but seen unchanged for 40 s counts as settled. A time in the future gives a
  // negative age that is always below quiet_ms, so only the run's own span can settle such a file.
  if (age_ms < quiet_ms && unchanged_ms < quiet_ms) {
    return age_ms < 0 ? "su hora de modificación está en el futuro"
                      : "se modificó hace " + std::to_string(age_ms / 1000) + " s";
  }
  return "";
}

const files::FileLook& SettleWatch::Look(const std::string& path, int64_t steady_ms) {
  files::FileLook now = files::LookAtFile(path);
  auto found = looks_.find(path);
  if (found == looks_.end()) {
    return looks_.emplace(path, Entry{now, steady_ms}).first->second.look;
  }
  Entry& e = found->second;
  if (!now.SameContents(e.look)) e.since_ms = steady_ms;
  e.look = now;
  return e.look;
}

int64_t SettleWatch::UnchangedMs(const std::string& path, int64_t steady_ms) const {
  auto found = looks_.find(path);
  return found == looks_.end() ? 0 : steady_ms - found->second.since_ms;
}

std::string ChangedWhilePacked(const files::FileLook& before, const files::FileLook& after) {
  if (after.size != before.size) {
    return "medía " + std::to_string(before.size) + " bytes y ahora mide " +
           std::to_string(after.size);
  }
  if (after.modified_ns != before.modified_ns) return "se modificó mientras se empaquetaba";
  if (after.held_by_writer) return "otro programa lo abrió para escribir";
  return "";
}

}  // namespace kestrune
