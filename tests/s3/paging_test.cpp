/*
 * Checks PageThrough, the one loop every paged listing uses. It asks for the first page with an
 * empty cursor and for each later page with the previous page's next cursor. It ends as whole,
 * stuck, failed or endless, and never asks for more pages than the limit passed in.
 */
#include "s3/paging.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::s3 {
namespace {

// Each case: the pages a service gives (truncated?, next cursor), how the
// listing ends and how many pages were asked for.
TEST(Paging, OneRuleForEveryListing) {
  struct Case {
    const char* what;
    std::vector<PageTurn<std::string>> pages;
    PagingEnd end;
    int asked;
  } cases[] = {
      {"one page", {{true, false, ""}}, PagingEnd::kWhole, 1},
      {"three pages",
       {{true, true, "a"}, {true, true, "b"}, {true, false, ""}},
       PagingEnd::kWhole,
       3},
      {"truncated without a cursor", {{true, true, ""}}, PagingEnd::kStuck, 1},
      {"a cursor that does not move", {{true, true, "a"}, {true, true, "a"}}, PagingEnd::kStuck, 2},
      {"a page that could not be had", {{true, true, "a"}, {}}, PagingEnd::kFailed, 2},
      {"more pages than allowed",
       {{true, true, "a"}, {true, true, "b"}, {true, true, "c"}, {true, true, "d"}},
       PagingEnd::kEndless,
       3},
  };
  for (const Case& c : cases) {
    std::vector<std::string> cursors;
    // The limit is 3. The callback records each cursor and returns the scripted page, and at()
    // throws if a page beyond the script is asked for.
    PagingEnd end = PageThrough<std::string>(3, [&](const std::string& cursor) {
      cursors.push_back(cursor);
      return c.pages.at(cursors.size() - 1);
    });
    EXPECT_EQ(end, c.end) << c.what;
    EXPECT_EQ(static_cast<int>(cursors.size()), c.asked) << c.what;
    EXPECT_EQ(cursors.front(), "") << c.what << ": the first page is asked without a cursor";
    for (size_t i = 1; i < cursors.size(); ++i)
      EXPECT_EQ(cursors[i], c.pages[i - 1].next)
          << c.what << ": each page starts where the last said";
  }
}

}  // namespace
}  // namespace kestrune::s3
