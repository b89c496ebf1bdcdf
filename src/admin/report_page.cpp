// The report as one self-contained page: a sortable table, marked rows that
// stand out, and a small chart of each installation's backup sizes.
#include <algorithm>
#include <cstdio>
#include <map>

#include "admin/admin.h"
#include "app/command_line.h"
#include "platform/text.h"

namespace kestrune::admin {

namespace {

// Control characters (a folder code a service lists raw) are shown as
// escapes first: nothing of a key can break the page.
std::string Escape(const std::string& raw) {
  std::string out;
  // Each character is escaped after ShowableText has made control characters visible. Only the
  // four characters below are rewritten and a single quote passes as is, so every attribute this
  // page builds must stay in double quotes.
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

// Formats with a fixed number of decimals, e.g. Fixed(12.0, 1) gives "12.0". The age is written
// both with one decimal for display and with three for sorting.
std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// The sizes of an installation's backups, oldest to newest, as a line over
// the same scale for every row: a change shows at a glance.
std::string Chart(const InstallationRow& row, uint64_t largest) {
  // One scale serves every row. The caller passes the largest size of any installation, so equal
  // sizes sit at equal heights across the page.
  constexpr int kWidth = 160, kHeight = 28;
  std::string svg = "<svg class=\"chart\" width=\"" + std::to_string(kWidth) + "\" height=\"" +
                    std::to_string(kHeight) + "\" viewBox=\"0 0 " + std::to_string(kWidth) + " " +
                    std::to_string(kHeight) + "\" role=\"img\" aria-label=\"sizes of " +
                    std::to_string(row.sizes.size()) + " backups\">";
  // With no sizes, or a largest of zero, an empty chart is returned. This also keeps the division
  // below from dividing by zero.
  if (row.sizes.empty() || largest == 0) return svg + "</svg>";
  std::string points;
  for (size_t i = 0; i < row.sizes.size(); ++i) {
    // A single backup is centred at x=80. Otherwise the points spread from 4 to 156: with three
    // sizes, x is 4, 80 and 156.
    double x = row.sizes.size() == 1
                   ? kWidth / 2.0
                   : 4 + (kWidth - 8) * static_cast<double>(i) / (row.sizes.size() - 1);
    // SVG's y grows downward, so the largest size lands at y=3 and a zero size at y=25, keeping 3
    // units of margin at top and bottom.
    double y =
        kHeight - 3 -
        (kHeight - 6) * static_cast<double>(row.sizes[i].second) / static_cast<double>(largest);
    // Each point goes both into the polyline and into a circle whose tooltip gives its name and
    // its size in MiB.
    points += (points.empty() ? "" : " ") + Fixed(x, 1) + "," + Fixed(y, 1);
    svg += "<circle cx=\"" + Fixed(x, 1) + "\" cy=\"" + Fixed(y, 1) + "\" r=\"2\"><title>" +
           Escape(row.sizes[i].first) + ": " +
           Fixed(static_cast<double>(row.sizes[i].second) / 1048576.0, 1) + " MiB</title></circle>";
  }
  // The polyline comes after the circles, so it is drawn over them.
  return svg + "<polyline points=\"" + points + "\"/></svg>";
}

// The page is handed on in pieces of about this size.
constexpr size_t kWriteAt = 64 * 1024;

}  // namespace

void ReportPage(const std::vector<InstallationRow>& rows, const std::string& bucket,
                const std::string& generated, int stale_days,
                const std::function<void(const std::string&)>& write) {
  // The chart scale and the mark counts need every row, so they are gathered before any HTML is
  // written. Only rows with a non-empty mark are counted, one per row under its mark.
  uint64_t largest = 0;
  std::map<std::string, size_t> counts;
  for (const InstallationRow& r : rows) {
    for (const auto& s : r.sizes) largest = std::max(largest, s.second);
    if (!r.mark.empty()) ++counts[r.mark];
  }
  // Since each marked row is counted once, this sum is the number of marked rows and never exceeds
  // rows.size().
  size_t marked = 0;
  for (const auto& [mark, n] : counts) marked += n;
  std::string html = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<title>Kestrune: backups of every installation</title>
<style>
body { font: 14px/1.4 system-ui, sans-serif; margin: 24px; color: #222; }
h1 { font-size: 20px; margin: 0 0 4px; }
p.summary { margin: 0 0 8px; color: #555; }
ul.counts { list-style: none; padding: 0; margin: 0 0 12px; display: flex; gap: 16px; }
ul.counts li { padding: 2px 10px; border-radius: 10px; background: #eee; }
ul.counts li.some { background: #fde8e8; color: #b00; font-weight: bold; }
div.tools { margin: 0 0 12px; display: flex; gap: 16px; align-items: center; }
input#search { padding: 4px 8px; width: 18em; }
table { border-collapse: collapse; }
th, td { padding: 4px 10px; border-bottom: 1px solid #ddd; text-align: left; white-space: nowrap; }
th { background: #f3f3f3; user-select: none; }
th[data-sort] { cursor: pointer; }
th[data-sort] span.arrow { color: #aaa; padding-left: 4px; }
th[aria-sort] span.arrow { color: #222; }
td.number { text-align: right; font-variant-numeric: tabular-nums; }
tr.marked { background: #fde8e8; }
tr.marked td.mark { color: #b00; font-weight: bold; }
tr.hidden { display: none; }
svg.chart polyline { fill: none; stroke: #36c; stroke-width: 1.5; }
svg.chart circle { fill: #36c; }
tr.marked svg.chart polyline, tr.marked svg.chart circle { stroke: #b00; fill: #b00; }
tr.marked svg.chart polyline { fill: none; }
</style></head><body>
)";
  // Bucket and time come from outside the page, so they are escaped. The id "marked" lets the
  // figure be found in the page.
  html += "<h1>Backups of every installation</h1>\n<p class=\"summary\">Bucket " + Escape(bucket) +
          ", " + Escape(generated) + ": " + std::to_string(rows.size()) +
          " installations, <span id=\"marked\">" + std::to_string(marked) +
          "</span> marked (tampering, an anomaly, a failed verification, no healthy backup for " +
          std::to_string(stale_days) +
          " days, incomplete, none). Marked ones come first, the oldest first; "
          "click a column's "
          "head to "
          "sort by it.</p>\n<ul class=\"counts\">";
  // A mark outside this fixed list still counts toward `marked` and the healthy figure but gets no
  // entry of its own. Checking count() first keeps operator[] from adding a zero entry to the map.
  for (const char* mark : {"tampering", "unproven", "anomaly", "verification failed", "no backup",
                           "incomplete", "not healthy", "stale"}) {
    size_t n = counts.count(mark) ? counts[mark] : 0;
    html += std::string("<li") + (n > 0 ? " class=\"some\"" : "") + " data-mark=\"" + mark + "\">" +
            mark + ": " + std::to_string(n) + "</li>";
  }
  // Healthy is every row without a mark. Because marked never exceeds rows.size(), this
  // subtraction cannot wrap.
  html += "<li>healthy: " + std::to_string(rows.size() - marked) + "</li></ul>\n";
  // The ids search, marked-only and shown are looked up by the script at the end of the page.
  // Renaming them here breaks filtering.
  html +=
      "<div class=\"tools\"><input id=\"search\" type=\"search\" placeholder=\"Find an "
      "installation\" "
      "aria-label=\"Find an installation\"><label><input id=\"marked-only\" type=\"checkbox\"> "
      "marked only</label>"
      "<span id=\"shown\">" +
      std::to_string(rows.size()) + " shown</span></div>\n";
  // The script sorts by cell index, so these heads must stay in the same order as the cells each
  // row writes. Only heads with data-sort are clickable, and a data-sort of "number" sorts
  // numerically. Age starts out as the descending column, matching the order the rows arrive in.
  html +=
      "<table id=\"report\"><thead><tr>"
      "<th data-sort=\"text\">Installation<span class=\"arrow\">&#x2195;</span></th>"
      "<th data-sort=\"number\">Newest<span class=\"arrow\">&#x2195;</span></th>"
      "<th data-sort=\"text\">Date (UTC)<span class=\"arrow\">&#x2195;</span></th>"
      "<th data-sort=\"number\" aria-sort=\"descending\">Age (days)<span "
      "class=\"arrow\">&#x25BC;</span></th>"
      "<th data-sort=\"number\">Size (MiB)<span class=\"arrow\">&#x2195;</span></th>"
      "<th data-sort=\"text\">Complete<span class=\"arrow\">&#x2195;</span></th>"
      "<th data-sort=\"text\">Encrypted<span class=\"arrow\">&#x2195;</span></th>"
      "<th data-sort=\"number\">Backups<span class=\"arrow\">&#x2195;</span></th>"
      "<th data-sort=\"text\">Last verified<span class=\"arrow\">&#x2195;</span></th>"
      "<th data-sort=\"text\">Mark<span class=\"arrow\">&#x2195;</span></th>"
      "<th>Sizes over time</th></tr></thead>\n<tbody>\n";
  for (const InstallationRow& r : rows) {
    // Without a newest backup, the number, age, size, complete and encrypted cells stay empty
    // rather than showing zeros.
    bool has = r.newest_number != 0;
    // The age sorts "no backup" as the oldest.
    html += std::string("<tr") + (r.mark.empty() ? "" : " class=\"marked\"") + " data-folder=\"" +
            Escape(r.folder) + "\" data-mark=\"" + Escape(r.mark) + "\" data-age=\"" +
            (has ? Fixed(r.age_days, 3) : "1e9") + "\">";
    html += "<td>" + Escape(r.folder) + "</td>";
    html += "<td class=\"number\">" + (has ? text::ZeroPad(r.newest_number, 5) : "") + "</td>";
    html += "<td>" + Escape(r.newest_date) + "</td>";
    html += "<td class=\"number\">" + (has ? Fixed(r.age_days, 1) : "") + "</td>";
    html += "<td class=\"number\">" +
            (has ? Fixed(static_cast<double>(r.size) / 1048576.0, 1) : "") + "</td>";
    html += std::string("<td>") + (has ? (r.complete ? "yes" : "no") : "") + "</td>";
    html += std::string("<td>") + (has ? (r.encrypted ? "yes" : "no") : "") + "</td>";
    html += "<td class=\"number\">" + std::to_string(r.backups) + "</td>";
    // The verified cell shows the first ten characters of the verification, the backup number, and
    // whether it held or FAILED.
    html += std::string("<td>") +
            (r.verified.empty()
                 ? ""
                 : Escape(r.verified.substr(0, 10)) + " (" + text::ZeroPad(r.verified_number, 5) +
                       (r.verified_passed ? ", held)" : ", FAILED)")) +
            "</td>";
    // The problems are joined into a tooltip for the mark cell, e.g. {"stale", "incomplete"} gives
    // "stale; incomplete".
    std::string why;
    for (const std::string& s : r.problems) why += (why.empty() ? "" : "; ") + s;
    html += "<td class=\"mark\"" + (why.empty() ? "" : " title=\"" + Escape(why) + "\"") + ">" +
            Escape(r.mark) + "</td>";
    html += "<td>" + Chart(r, largest) + "</td></tr>\n";
    // The page is passed to `write` once it reaches 64 KiB and the buffer then starts over. The
    // first piece carries the head. A piece can run past kWriteAt by up to one row.
    if (html.size() >= kWriteAt) {
      write(html);
      html.clear();
    }
  }
  // The script filters rows by a case-insensitive substring of data-folder and by the marked-only
  // box. It also takes q and marked from the link's hash. A click sorts descending first, or flips
  // direction when that head is already descending. Empty numeric cells sort as -1. Age sorts by
  // data-age, so rows with no backup (1e9) come first when descending. The rows are then
  // re-appended in the new order.
  html += R"(</tbody></table>
<script>
(function () {
  var table = document.getElementById('report');
  var body = table.tBodies[0];
  var search = document.getElementById('search');
  var markedOnly = document.getElementById('marked-only');
  var shown = document.getElementById('shown');
  function filter() {
    var needle = search.value.trim().toLowerCase();
    var count = 0;
    Array.prototype.forEach.call(body.rows, function (row) {
      var show = (!markedOnly.checked || row.dataset.mark !== '') &&
                 (needle === '' || row.dataset.folder.toLowerCase().indexOf(needle) !== -1);
      row.classList.toggle('hidden', !show);
      if (show) count++;
    });
    shown.textContent = count + ' shown';
  }
  search.addEventListener('input', filter);
  markedOnly.addEventListener('change', filter);
  // A link may carry the view: "report.html#q=S0042" or "#marked".
  location.hash.replace(/^#/, '').split('&').forEach(function (part) {
    var kv = part.split('=');
    if (kv[0] === 'q') search.value = decodeURIComponent(kv[1] || '');
    if (kv[0] === 'marked') markedOnly.checked = true;
  });
  if (location.hash) filter();
  var heads = table.tHead.rows[0].cells;
  Array.prototype.forEach.call(heads, function (th, column) {
    if (!th.dataset.sort) return;
    th.addEventListener('click', function () {
      var down = th.getAttribute('aria-sort') !== 'descending';
      Array.prototype.forEach.call(heads, function (other) {
        if (!other.dataset.sort) return;
        other.removeAttribute('aria-sort');
        other.querySelector('.arrow').textContent = '\u2195';
      });
      th.setAttribute('aria-sort', down ? 'descending' : 'ascending');
      th.querySelector('.arrow').textContent = down ? '\u25BC' : '\u25B2';
      var numeric = th.dataset.sort === 'number';
      var age = th.textContent.indexOf('Age') === 0;
      var rows = Array.prototype.slice.call(body.rows);
      var keys = rows.map(function (r) {
        var t = r.cells[column].textContent;
        return age ? parseFloat(r.dataset.age) : numeric ? (parseFloat(t) || -1) : t;
      });
      var order = rows.map(function (r, i) { return i; });
      order.sort(function (a, b) {
        var x = keys[a], y = keys[b];
        var c = numeric ? x - y : String(x).localeCompare(String(y));
        return down ? -c : c;
      });
      var fragment = document.createDocumentFragment();
      order.forEach(function (i) { fragment.appendChild(rows[i]); });
      body.appendChild(fragment);
    });
  });
})();
</script>
</body></html>
)";
  // The rest always goes out here, and it is never empty because the script and closing tags were
  // just appended.
  write(html);
}

}  // namespace kestrune::admin
