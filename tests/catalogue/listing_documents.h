// Listing documents as S3 services write them, for the catalogue's tests.
#pragma once

#include <string>
#include <vector>

namespace kestrune {

// A listing may carry either namespace, and the parser must accept both.
inline const std::string kRealNs = "http://s3.amazonaws.com/doc/2006-03-01/";
inline const std::string kS3rverNs = "http://doc.s3.amazonaws.com/2006-03-01/";

// extra goes after Name and before the entries. Each key becomes one entry of size 1 whose day is
// its position plus one. Keys are inserted unescaped, so tests can pass raw bytes or entity
// references.
inline std::string Listing(const std::string& ns, const std::vector<std::string>& keys,
                           const std::string& extra = "") {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"" + ns +
                    "\"><Name>custovel-varomel</Name>" + extra;
  for (size_t i = 0; i < keys.size(); ++i) {
    xml += "<Contents><Key>" + keys[i] + "</Key><LastModified>2026-12-0" + std::to_string(i + 1) +
           "T02:30:00.000Z</LastModified><Size>1</Size></Contents>";
  }
  return xml + "</ListBucketResult>";
}

}  // namespace kestrune
