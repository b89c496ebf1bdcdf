/*
 * Builds the pieces of a version-2 S3 request signature, and the percent-encoded request paths, as
 * pure string functions that share no state. A caller puts them together in order: RequestDate
 * gives the date, CanonicalAmzHeaders and SubresourceText give the signed extras, and
 * CanonicalResource gives the resource. StringToSign joins these, Signature runs HMAC-SHA1 over
 * the result with the secret, and AuthorizationLine wraps it. EncodePathSegment makes the path
 * that goes on the wire, which is separate from the unencoded resource that is signed.
 */
#include "s3/signing.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>

#include "platform/crypto.h"
#include "platform/text.h"

namespace kestrune::s3 {

namespace {

// Upper-case digits, indexed by one nibble (0..15).
const char kHex[] = "0123456789ABCDEF";

// Appends "%" and the byte's two hexadecimal digits: 0x2F gives "%2F", 0xC3 gives "%C3".
void AppendEscaped(std::string& out, unsigned char b) {
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

}  // namespace

// The sign is taken from the offset, and the magnitude is split into hours and minutes. For
// example, -180 gives 3 and 0, so "-0300", and 330 gives "+0530". Zero counts as positive:
// "+0000".
std::string ZoneText(int offset_minutes) {
  int magnitude = std::abs(offset_minutes);
  return (offset_minutes >= 0 ? "+" : "-") + text::ZeroPad(magnitude / 60, 2) +
         text::ZeroPad(magnitude % 60, 2);
}

std::string RequestDate(const LocalTime& t) {
  // The weekday is taken modulo 7, with 0 as Sunday, so the index stays within 0..6.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // (t.month + 11) % 12 treats months as 1-based: month 1 gives index 0 and month 12 gives 11. The
  // day is written without zero padding ("6", not "06").
  return std::string(kDays[t.weekday % 7]) + ", " + std::to_string(t.day) + " " +
         kMonths[(t.month + 11) % 12] + " " + text::ZeroPad(t.year, 4) + " " +
         text::ZeroPad(t.hour, 2) + ":" + text::ZeroPad(t.minute, 2) + ":" +
         text::ZeroPad(t.second, 2) + " " + ZoneText(t.utc_offset_minutes);
}

// An empty object names the bucket itself. For example, ("b", "") gives "/b" and ("b", "k/x")
// gives "/b/k/x".
std::string CanonicalResource(const std::string& bucket, const std::string& object) {
  return object.empty() ? "/" + bucket : "/" + bucket + "/" + object;
}

std::string StringToSign(const std::string& verb, const std::string& content_md5,
                         const std::string& content_type, const std::string& date,
                         const std::string& resource) {
  return verb + "\n" + content_md5 + "\n" + content_type + "\n" + date + "\n" + resource;
}

// amz_headers brings its own final line feed from CanonicalAmzHeaders, so none is added before the
// resource. An empty amz_headers gives the same text as the five-field form.
std::string StringToSign(const std::string& verb, const std::string& content_md5,
                         const std::string& content_type, const std::string& date,
                         const std::string& amz_headers, const std::string& resource) {
  return verb + "\n" + content_md5 + "\n" + content_type + "\n" + date + "\n" + amz_headers +
         resource;
}

std::string CanonicalAmzHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  // The std::map keeps the names sorted, and it gathers every repeat of one name under a single
  // key.
  std::map<std::string, std::string> amz;
  for (const auto& [name, value] : headers) {
    std::string lower = text::ToLowerAscii(text::Trim(name));
    if (!text::StartsWith(lower, "x-amz-")) continue;
    // Repeats of a name, matched after lower-casing, join with commas in the order they appear:
    // "X-Amz-Meta-A: 1" then "x-amz-meta-a: 2" gives "x-amz-meta-a:1,2".
    std::string& joined = amz[lower];
    joined += (joined.empty() ? "" : ",") + text::Trim(value);
  }
  std::string out;
  for (const auto& [name, value] : amz) out += name + ":" + value + "\n";
  return out;
}

std::string SubresourceText(const std::vector<std::pair<std::string, std::string>>& query) {
  // The sub-resources a version-2 signature covers (the services' lists).
  // The Object Lock ones ("object-lock", "retention", "legal-hold") came
  // after version 2 and are not among them: the RADOS Gateway refuses a
  // signature that covers them.
  static const std::set<std::string> kSigned = {
      "acl",       "cors",         "delete",     "lifecycle", "location",
      "logging",   "notification", "partNumber", "policy",    "requestPayment",
      "restore",   "tagging",      "torrent",    "uploadId",  "uploads",
      "versionId", "versioning",   "versions",   "website"};
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& p : query) {
    if (kSigned.count(p.first)) kept.push_back(p);
  }
  // Pairs sort by name, then by value.
  std::sort(kept.begin(), kept.end());
  std::string out;
  for (const auto& [name, value] : kept)
    out += (out.empty() ? "?" : "&") + name + (value.empty() ? "" : "=" + value);
  return out;
}

std::string Signature(const std::string& secret, const std::string& string_to_sign) {
  return crypto::Base64Encode(crypto::HmacSha1(secret, string_to_sign));
}

std::string AuthorizationLine(const std::string& access_key_id, const std::string& signature) {
  return "Authorization: AWS " + access_key_id + ":" + signature;
}

// Each byte is tested on its own, so a multi-byte UTF-8 character becomes one "%XX" per byte.
std::string EncodePathSegment(const std::string& name, bool keep_slash) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    auto b = static_cast<unsigned char>(name[i]);
    bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                 b == '-' || b == '.' || b == '_' || b == '~' || (keep_slash && b == '/');
    // Only dots need the segment check, and only when slashes stay. Without keep_slash every "/"
    // is escaped, so the name forms a single segment with no path steps.
    if (b == '.' && keep_slash) {
      // A "." or ".." segment would be a step in the path, for whoever
      // normalises it on the way: such a key could leave the bucket.
      size_t start = name.rfind('/', i) == std::string::npos ? 0 : name.rfind('/', i) + 1;
      size_t end = std::min(name.find('/', i), name.size());
      std::string_view segment = std::string_view(name).substr(start, end - start);
      if (segment == "." || segment == "..") plain = false;
    }
    if (plain) {
      out += static_cast<char>(b);
    } else {
      AppendEscaped(out, b);
    }
  }
  return out;
}

// The name is trimmed, then control bytes, the space, non-ASCII bytes and the listed punctuation
// are escaped, "_" and "~" included. Letters, digits and the other printable characters, such as
// "-", "." and "!", stay as they are.
std::string EncodeObjectName(const std::string& name) {
  std::string out;
  for (unsigned char b : text::Trim(name)) {
    bool escaped = b <= 0x20 || b >= 0x7F || b == '"' || b == '#' || b == '%' || b == '&' ||
                   b == '+' || b == '/' || b == ':' || b == ';' || b == '<' || b == '=' ||
                   b == '>' || b == '?' || b == '@' || b == '[' || b == '\\' || b == ']' ||
                   b == '^' || b == '_' || b == '`' || b == '{' || b == '|' || b == '}' || b == '~';
    if (escaped) {
      AppendEscaped(out, b);
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

// For example, ("AK", "  x ") gives "AK-x".
std::string UniqueName(const std::string& access_key_id, const std::string& name) {
  return access_key_id + "-" + text::Trim(name);
}

}  // namespace kestrune::s3
