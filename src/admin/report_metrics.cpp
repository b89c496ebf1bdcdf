// The report in Prometheus' text exposition format, for the node exporter's
// textfile collector: one gauge a fact, one sample an installation, no
// sample timestamps (the collector stamps them when it reads the file).
#include <cstdint>
#include <string>
#include <vector>

#include "admin/admin.h"

namespace kestrune::admin {

namespace {

// A label value as the format quotes it: backslash, double quote and line
// feed escaped. A folder code comes from the bucket's keys, so it may hold any.
std::string LabelValue(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

struct Metric {
  const char* name;
  const char* help;
  std::string (*value)(const InstallationRow& row);
};

std::string Integer(int64_t n) {
  return std::to_string(n);
}

const Metric kMetrics[] = {
    {"kestrune_last_backup_timestamp_seconds",
     "When the installation's newest backup last changed in the bucket (Unix time; 0: no backup).",
     [](const InstallationRow& r) {
       return Integer(r.newest_number != 0 && r.newest_time > 0 ? r.newest_time : 0);
     }},
    {"kestrune_backup_complete",
     "1 when the installation's newest backup looks complete from the listing, else 0.",
     [](const InstallationRow& r) {
       return std::string(r.newest_number != 0 && r.complete ? "1" : "0");
     }},
    {"kestrune_backups", "The backups the installation's folder holds.",
     [](const InstallationRow& r) { return Integer(r.backups); }},
    {"kestrune_marked",
     "1 when the report marks the installation (kestrune_mark says why), else 0.",
     [](const InstallationRow& r) { return std::string(r.mark.empty() ? "0" : "1"); }},
};

}  // namespace

std::string PrometheusText(const std::vector<InstallationRow>& rows) {
  std::string text;
  for (const Metric& m : kMetrics) {
    text += std::string("# HELP ") + m.name + " " + m.help + "\n";
    text += std::string("# TYPE ") + m.name + " gauge\n";
    for (const InstallationRow& row : rows) {
      text += std::string(m.name) + "{folder=\"" + LabelValue(row.folder) + "\"} " + m.value(row) +
              "\n";
    }
  }
  // Why, a sample a mark: an alert can name the reason, or pick one.
  text +=
      "# HELP kestrune_mark 1 for each mark the report gives the installation, by its reason "
      "(tampering, unproven, anomaly, verification failed, no backup, incomplete, not healthy, "
      "stale).\n# TYPE kestrune_mark gauge\n";
  for (const InstallationRow& row : rows) {
    for (const std::string& mark : row.marks) {
      text += "kestrune_mark{folder=\"" + LabelValue(row.folder) + "\",reason=\"" +
              LabelValue(mark) + "\"} 1\n";
    }
  }
  return text;
}

}  // namespace kestrune::admin
