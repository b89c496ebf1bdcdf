// How a run went: each stage adds what failed, and the exit status (and
// whatever reports the run elsewhere) reads it once, at the end.
//
// Threads: UI thread only.
#pragma once

#include <string>
#include <vector>

namespace kestrune {

class RunOutcome {
 public:
  enum class Kind {
    kEnded,        // a failure ended the run where it happened
    kTransfer,     // an upload (or the marker) did not go through
    kUndelivered,  // the listing after the uploads did not show what was sent
    kAttention,    // something waits for a person, though nothing failed now
  };
  struct Entry {
    Kind kind;
    std::string what;
  };

  void Add(Kind kind, std::string what) { entries_.push_back({kind, std::move(what)}); }
  bool Has(Kind kind) const {
    for (const Entry& e : entries_) {
      if (e.kind == kind) return true;
    }
    return false;
  }
  // Everything the run sent went through and was seen in the bucket: the
  // condition for removing old copies.
  bool AllDelivered() const { return !Has(Kind::kTransfer) && !Has(Kind::kUndelivered); }
  bool Failed() const { return !entries_.empty(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

}  // namespace kestrune
