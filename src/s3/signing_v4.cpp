/*
 * Computes each step of an S3 Signature Version 4 as a pure function, from the UTC dates to the
 * Authorization value. A caller fills a Request and passes CanonicalRequest's result to
 * StringToSign, together with AmzDate and a Scope built from DateStamp. It signs that string with
 * the key from SigningKey, then passes SignedHeaders and the signature to AuthorizationValue.
 * SortedHeaders is the single source of header order for both the canonical headers and the signed
 * names, so the two lists always agree.
 */
#include "s3/signing_v4.h"

#include <algorithm>

#include "platform/crypto.h"
#include "platform/text.h"

namespace kestrune::s3v4 {

namespace {

// Subtracting the offset turns local time into UTC: 09:05 at -180 minutes becomes 12:05.
LocalTime Utc(const LocalTime& t) { return AddMinutes(t, -t.utc_offset_minutes); }

// A header value as it is signed: blanks at both ends removed, runs of
// blanks inside made one.
std::string TrimValue(const std::string& value) {
  std::string out;
  bool blank = false;
  // A blank is held back until the next non-blank character, so "a  \t b" becomes "a b".
  for (char c : text::Trim(value)) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    // A held blank is written only between two non-blank characters, never at the start or the end
    // of the value.
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> SortedHeaders(const Request& r) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : r.headers) headers.emplace_back(text::ToLowerAscii(name), TrimValue(value));
  // Sorting uses the lower-cased names. Two headers with the same name stay separate entries,
  // ordered by value.
  std::sort(headers.begin(), headers.end());
  return headers;
}

}  // namespace

std::string AmzDate(const LocalTime& t) {
  LocalTime u = Utc(t);
  return text::ZeroPad(u.year, 4) + text::ZeroPad(u.month, 2) + text::ZeroPad(u.day, 2) + "T" +
         text::ZeroPad(u.hour, 2) + text::ZeroPad(u.minute, 2) + text::ZeroPad(u.second, 2) + "Z";
}

// The first eight characters of AmzDate ("YYYYMMDD"), so the date stamp and the amz date always
// fall on the same UTC day.
std::string DateStamp(const LocalTime& t) { return AmzDate(t).substr(0, 8); }

std::string UriEncode(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : s) {
    bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                 b == '-' || b == '.' || b == '_' || b == '~';
    if (plain) {
      out += static_cast<char>(b);
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string SignedHeaders(const Request& r) {
  std::string out;
  for (const auto& [name, value] : SortedHeaders(r)) out += (out.empty() ? "" : ";") + name;
  return out;
}

std::string CanonicalRequest(const Request& r) {
  std::vector<std::pair<std::string, std::string>> query;
  // Names and values are encoded before sorting, so the order follows the encoded text. A
  // parameter with no value still gets "=", as in "uploads=".
  for (const auto& [name, value] : r.query) query.emplace_back(UriEncode(name), UriEncode(value));
  std::sort(query.begin(), query.end());
  std::string canonical_query;
  for (const auto& [name, value] : query) {
    canonical_query += (canonical_query.empty() ? "" : "&") + name + "=" + value;
  }
  std::string canonical_headers;
  for (const auto& [name, value] : SortedHeaders(r)) canonical_headers += name + ":" + value + "\n";
  // An empty canonical_uri is signed as "/". The canonical headers already end in a line feed, so
  // the extra "\n" leaves an empty line before the signed names.
  return r.method + "\n" + (r.canonical_uri.empty() ? "/" : r.canonical_uri) + "\n" + canonical_query +
         "\n" + canonical_headers + "\n" + SignedHeaders(r) + "\n" + r.payload_hash;
}

std::string Scope(const std::string& date_stamp, const std::string& region) {
  return date_stamp + "/" + region + "/s3/aws4_request";
}

std::string StringToSign(const std::string& amz_date, const std::string& scope,
                         const std::string& canonical_request) {
  return std::string(kAlgorithm) + "\n" + amz_date + "\n" + scope + "\n" +
         crypto::HexLower(crypto::Sha256(canonical_request));
}

// Each 32-byte HMAC result keys the next one, chaining the date, region, service and
// "aws4_request" in that order.
std::string SigningKey(const std::string& secret, const std::string& date_stamp,
                       const std::string& region) {
  std::string k = crypto::HmacSha256("AWS4" + secret, date_stamp);
  k = crypto::HmacSha256(k, region);
  k = crypto::HmacSha256(k, "s3");
  return crypto::HmacSha256(k, "aws4_request");
}

std::string Signature(const std::string& signing_key, const std::string& string_to_sign) {
  return crypto::HexLower(crypto::HmacSha256(signing_key, string_to_sign));
}

std::string AuthorizationValue(const std::string& access_key_id, const std::string& scope,
                               const std::string& signed_headers, const std::string& signature) {
  return std::string(kAlgorithm) + " Credential=" + access_key_id + "/" + scope +
         ", SignedHeaders=" + signed_headers + ", Signature=" + signature;
}

}  // namespace kestrune::s3v4
