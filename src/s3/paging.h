// Paging through an S3 listing, one rule for every shape of listing (keys,
// versions, multipart uploads, an upload's parts): pages are asked for until
// one says it is not truncated. A truncated page whose cursor is empty, or
// the one it was asked with, cannot go on; that listing fails rather than
// end short, since a short listing taken as whole hides what it left out.
// Control flow alone: the caller asks for each page, keeps what it holds and
// says why a page could not be had. Any thread; throws what `ask` throws.
#pragma once

#include <utility>

namespace kestrune::s3 {

enum class PagingEnd {
  kWhole,    // the last page said it was not truncated
  kFailed,   // `ask` could not have a page (it knows why)
  kStuck,    // a truncated page whose cursor does not move
  kEndless,  // more pages than `max_pages`: a service that never ends
};

// What `ask` tells of the page it asked for.
template <class Cursor>
struct PageTurn {
  bool had = false;  // the page came and its entries were taken
  bool truncated = false;
  Cursor next{};  // where the next page starts
};

// `ask(const Cursor&)` asks for the page that starts at the cursor (a
// default Cursor: the first page) and returns a PageTurn<Cursor>.
template <class Cursor, class Ask>
PagingEnd PageThrough(int max_pages, Ask&& ask) {
  Cursor cursor{};
  for (int n = 0; n < max_pages; ++n) {
    PageTurn<Cursor> turn = ask(static_cast<const Cursor&>(cursor));
    if (!turn.had) return PagingEnd::kFailed;
    if (!turn.truncated) return PagingEnd::kWhole;
    if (turn.next == Cursor{} || turn.next == cursor) return PagingEnd::kStuck;
    cursor = std::move(turn.next);
  }
  return PagingEnd::kEndless;
}

// Why a listing that ended kStuck or kEndless is no listing, in its reasons'
// words ("it is truncated without a way to go on", "it does not end").
inline const char* PagingProblem(PagingEnd end) {
  return end == PagingEnd::kStuck ? "it is truncated without a way to go on" : "it does not end";
}

}  // namespace kestrune::s3
