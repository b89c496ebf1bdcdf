/*
 * Chooses what to pack from the last three paths of `found`, newest first. A path that `packed`
 * does not know is taken with an empty reason. A packed path is compared with the newest record
 * naming its base name, using `describe` for its present size and time. It is taken only when one
 * of these differs, and the size is checked first. Records are ranked by the number that
 * ParsePieceName reads from their base.
 */
#include "localfiles/selection.h"

#include "platform/files.h"

namespace kestrune {

namespace {

int64_t BaseNumber(const std::string& base) {
  // The base plus ".exe" is parsed as a piece name; a base that does not parse ranks -1.
  std::optional<PieceName> name = ParsePieceName(base + ".exe");
  return name ? name->number : -1;
}

// What the newest record naming `name` says it packed; nothing when no
// record names it.
std::optional<ArchivedFile> LastPacked(const std::vector<PieceSet>& records,
                                       const std::string& name) {
  std::optional<ArchivedFile> last;
  int64_t last_number = -1;
  for (const PieceSet& set : records) {
    int64_t number = BaseNumber(set.base);
    // Only a record numbered above the best so far can replace it. Since last_number starts at -1,
    // a record whose base does not parse never counts. Within one set, the last matching file
    // wins.
    if (number <= last_number) continue;
    for (const ArchivedFile& f : set.files) {
      if (f.name == name) {
        last = f;
        last_number = number;
      }
    }
  }
  return last;
}

}  // namespace

std::vector<Candidate> SelectCandidates(
    const std::vector<std::string>& found, const std::function<bool(const std::string&)>& packed,
    const std::vector<PieceSet>& records,
    const std::function<std::optional<ArchivedFile>(const std::string&)>& describe) {
  std::vector<Candidate> out;
  size_t m = found.size();
  // i runs from m-1 down to m-3. With 5 paths it visits 4, 3 and 2; with fewer than 3 it visits
  // all of them; with none it visits nothing.
  for (size_t i = m; i-- > 0 && i + 3 >= m;) {
    const std::string& path = found[i];
    if (!packed(path)) {
      out.push_back({path, ""});
      continue;
    }
    std::optional<ArchivedFile> was = LastPacked(records, files::BaseName(path));
    // A packed file that no record names, or that cannot be examined now, is left out.
    if (!was) continue;
    std::optional<ArchivedFile> now = describe(path);
    if (!now) continue;
    // When both size and time differ, only the size is reported.
    if (now->size != was->size) {
      out.push_back({path, "mide " + std::to_string(now->size) + " bytes y su registro dice " +
                               std::to_string(was->size)});
    } else if (now->modified != was->modified) {
      out.push_back({path, "su hora de modificación no es la de su registro"});
    }
  }
  return out;
}

}  // namespace kestrune
