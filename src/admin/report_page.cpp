// The report as one self-contained page: a sortable table, marked rows that
// stand out, and a small chart of each installation's backup sizes.
#include <algorithm>
#include <cstdio>

#include "admin/admin.h"
#include "app/command_line.h"
#include "platform/text.h"

namespace kestrune::admin {

namespace {

// Control characters (a folder code a service lists raw) are shown as
// escapes first: nothing of a key can break the page.
std::string Escape(const std::string& raw) {
  std::string out;
  for (char c : ShowableText(raw)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// The sizes of an installation's backups, oldest to newest, as a line over
// the same scale for every row: a change shows at a glance.
std::string Chart(const InstallationRow& row, uint64_t largest) {
  constexpr int kWidth = 160, kHeight = 28;
  std::string svg = "<svg class=\"chart\" width=\"" + std::to_string(kWidth) + "\" height=\"" +
                    std::to_string(kHeight) + "\" viewBox=\"0 0 " + std::to_string(kWidth) + " " +
                    std::to_string(kHeight) + "\" role=\"img\" aria-label=\"sizes of " +
                    std::to_string(row.sizes.size()) + " backups\">";
  if (row.sizes.empty() || largest == 0) return svg + "</svg>";
  std::string points;
  for (size_t i = 0; i < row.sizes.size(); ++i) {
    double x = row.sizes.size() == 1
                   ? kWidth / 2.0
                   : 4 + (kWidth - 8) * static_cast<double>(i) / (row.sizes.size() - 1);
    double y =
        kHeight - 3 -
        (kHeight - 6) * static_cast<double>(row.sizes[i].second) / static_cast<double>(largest);
    points += (points.empty() ? "" : " ") + Fixed(x, 1) + "," + Fixed(y, 1);
    svg += "<circle cx=\"" + Fixed(x, 1) + "\" cy=\"" + Fixed(y, 1) + "\" r=\"2\"><title>" +
           Escape(row.sizes[i].first) + ": " +
           Fixed(static_cast<double>(row.sizes[i].second) / 1048576.0, 1) + " MiB</title></circle>";
  }
  return svg + "<polyline points=\"" + points + "\"/></svg>";
}

}  // namespace

std::string ReportPage(const std::vector<InstallationRow>& rows, const std::string& bucket,
                       const std::string& generated, int stale_days) {
  uint64_t largest = 0;
  size_t marked = 0;
  for (const InstallationRow& r : rows) {
    for (const auto& s : r.sizes) largest = std::max(largest, s.second);
    marked += !r.mark.empty();
  }
  std::string html = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<title>Kestrune: backups of every installation</title>
<style>
body { font: 14px/1.4 system-ui, sans-serif; margin: 24px; color: #222; }
h1 { font-size: 20px; margin: 0 0 4px; }
p.summary { margin: 0 0 16px; color: #555; }
table { border-collapse: collapse; }
th, td { padding: 4px 10px; border-bottom: 1px solid #ddd; text-align: left; white-space: nowrap; }
th { cursor: pointer; background: #f3f3f3; user-select: none; }
th[data-sort]:after { content: " \2195"; color: #aaa; }
td.number { text-align: right; font-variant-numeric: tabular-nums; }
tr.marked { background: #fde8e8; }
tr.marked td.mark { color: #b00; font-weight: bold; }
svg.chart polyline { fill: none; stroke: #36c; stroke-width: 1.5; }
svg.chart circle { fill: #36c; }
tr.marked svg.chart polyline, tr.marked svg.chart circle { stroke: #b00; fill: #b00; }
tr.marked svg.chart polyline { fill: none; }
</style></head><body>
)";
  html += "<h1>Backups of every installation</h1>\n<p class=\"summary\">Bucket " + Escape(bucket) +
          ", " + Escape(generated) + ": " + std::to_string(rows.size()) +
          " installations, <span id=\"marked\">" + std::to_string(marked) +
          "</span> marked (newest backup older than " + std::to_string(stale_days) +
          " days, incomplete, or none). Click a column's head to sort.</p>\n";
  html +=
      "<table id=\"report\"><thead><tr><th data-sort=\"text\">Installation</th><th "
      "data-sort=\"number\">Newest</th>"
      "<th data-sort=\"text\">Date (UTC)</th><th data-sort=\"number\">Age (days)</th><th "
      "data-sort=\"number\">Size (MiB)</th>"
      "<th data-sort=\"text\">Complete</th><th data-sort=\"number\">Backups</th><th "
      "data-sort=\"text\">Mark</th>"
      "<th>Sizes over time</th></tr></thead>\n<tbody>\n";
  for (const InstallationRow& r : rows) {
    bool has = r.newest_number != 0;
    html += std::string("<tr") + (r.mark.empty() ? "" : " class=\"marked\"") + " data-folder=\"" +
            Escape(r.folder) + "\" data-mark=\"" + Escape(r.mark) + "\">";
    html += "<td>" + Escape(r.folder) + "</td>";
    html += "<td class=\"number\">" + (has ? text::ZeroPad(r.newest_number, 5) : "") + "</td>";
    html += "<td>" + Escape(r.newest_date) + "</td>";
    html += "<td class=\"number\">" + (has ? Fixed(r.age_days, 1) : "") + "</td>";
    html += "<td class=\"number\">" +
            (has ? Fixed(static_cast<double>(r.size) / 1048576.0, 1) : "") + "</td>";
    html += std::string("<td>") + (has ? (r.complete ? "yes" : "no") : "") + "</td>";
    html += "<td class=\"number\">" + std::to_string(r.backups) + "</td>";
    html += "<td class=\"mark\">" + Escape(r.mark) + "</td>";
    html += "<td>" + Chart(r, largest) + "</td></tr>\n";
  }
  html += R"(</tbody></table>
<script>
document.querySelectorAll('#report th[data-sort]').forEach(function (th, column) {
  th.addEventListener('click', function () {
    var body = document.querySelector('#report tbody');
    var rows = Array.prototype.slice.call(body.rows);
    var numeric = th.dataset.sort === 'number';
    var down = th.dataset.down !== 'true';
    th.dataset.down = down;
    rows.sort(function (a, b) {
      var x = a.cells[column].textContent, y = b.cells[column].textContent;
      var c = numeric ? (parseFloat(x) || -1) - (parseFloat(y) || -1) : x.localeCompare(y);
      return down ? c : -c;
    });
    rows.forEach(function (r) { body.appendChild(r); });
  });
});
</script>
</body></html>
)";
  return html;
}

}  // namespace kestrune::admin
