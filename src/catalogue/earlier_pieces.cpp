/*
 * Sorts pieces left on disk without a record into one set per backup number and sets each beside
 * the folder's listing. A piece is a leftover when the bucket lists it at the same size; otherwise
 * it is undelivered, and its disk copy replaces any listed one. The merged, ordered pieces then
 * face the same completeness rule the listing uses. Example: listed _001 at full size, local _001
 * at that size and _002: leftover _001, undelivered _002, and whole on disk.
 */
#include "catalogue/earlier_pieces.h"

#include <algorithm>
#include <map>

#include "localfiles/pieces.h"
#include "platform/text.h"

namespace kestrune {

std::vector<EarlierSet> JudgeEarlierPieces(const std::vector<LocalPiece>& local,
                                           const std::vector<ListedObject>& listed,
                                           const std::string& prefix, uint64_t zip_part_size) {
  // Local names that do not parse as pieces are dropped here, so every group's first name parses
  // again below.
  std::map<int64_t, std::vector<LocalPiece>> by_number;
  for (const LocalPiece& p : local) {
    if (std::optional<PieceName> name = ParsePieceName(p.name))
      by_number[name->number].push_back(p);
  }
  std::vector<EarlierSet> sets;
  for (auto& [number, pieces] : by_number) {
    EarlierSet set;
    // Every piece in a group shares the number, so the first one's base names the set.
    set.base = ParsePieceName(pieces.front().name)->base;
    // The listed pieces of this number, by name.
    std::map<std::string, ListedObject> remote;
    for (const ListedObject& o : listed) {
      if (!text::StartsWith(o.key, prefix)) continue;
      std::string name = o.key.substr(prefix.size());
      std::optional<PieceName> n = ParsePieceName(name);
      // Only direct children of the folder count: a key in a subfolder may end in a name of this
      // number and still belong elsewhere.
      if (n && n->number == number && name.find('/') == std::string::npos) remote[name] = o;
    }
    // Starts from every listed piece of the number, so pieces the bucket holds and the disk lacks
    // still take part in the completeness check.
    std::map<std::string, ListedObject> all = remote;
    for (const LocalPiece& p : pieces) {
      auto found = remote.find(p.name);
      // A name match alone is not enough: a listed copy of another size counts as undelivered.
      if (found != remote.end() && found->second.size == p.size) {
        set.leftovers.push_back(p.name);
        continue;
      }
      set.undelivered.push_back(p);
      // A listed object of another size was cut short on its way: the
      // local piece is the one that counts.
      all[p.name] = ListedObject{prefix + p.name, "", p.size, "", true, ""};
    }
    for (auto& [name, object] : all) set.pieces.push_back(object);
    std::sort(set.pieces.begin(), set.pieces.end(),
              [&](const ListedObject& a, const ListedObject& b) {
                return PieceOrderLess(a.key.substr(prefix.size()), b.key.substr(prefix.size()));
              });
    set.complete = LooksComplete(set.pieces, zip_part_size);
    // The map holds one entry per name, so the counts match only when no piece comes from the
    // listing alone.
    set.whole_on_disk = set.pieces.size() == set.leftovers.size() + set.undelivered.size();
    sets.push_back(std::move(set));
  }
  return sets;
}

}  // namespace kestrune
