// Signature version 4 for S3 (AWS4-HMAC-SHA256), header-based, in S3's own
// canonical form: the path as it goes on the wire (encoded once, never
// normalised), query parameters encoded and sorted, header names lower-cased
// and sorted with their values trimmed, and the payload's SHA-256 (or
// UNSIGNED-PAYLOAD). All pure: the caller supplies the time and the secret.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace kestrune::s3v4 {

inline constexpr char kAlgorithm[] = "AWS4-HMAC-SHA256";
inline constexpr char kUnsignedPayload[] = "UNSIGNED-PAYLOAD";
// The SHA-256 of nothing: the payload hash of a request without a body.
inline constexpr char kEmptyPayloadHash[] =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// "20130524T000000Z" and "20130524" of a time, taken in UTC.
std::string AmzDate(const LocalTime& t);
std::string DateStamp(const LocalTime& t);

// RFC 3986 encoding as S3 wants it: unreserved characters stay, every other
// byte becomes "%" and two upper-case hexadecimal digits ("/" too).
std::string UriEncode(const std::string& s);

struct Request {
  std::string method;         // "GET", "PUT", ...
  std::string canonical_uri;  // the path as sent, already encoded: "/bucket/key" or "/key"
  std::vector<std::pair<std::string, std::string>> query;    // names and values, not encoded
  std::vector<std::pair<std::string, std::string>> headers;  // every header to sign
  std::string payload_hash;   // hex SHA-256 of the body, or UNSIGNED-PAYLOAD
};

// The canonical request: method, URI, query, headers, signed header names
// and payload hash, joined by line feeds.
std::string CanonicalRequest(const Request& request);
// "host;x-amz-content-sha256;x-amz-date": the lower-cased, sorted names.
std::string SignedHeaders(const Request& request);
// "20130524/us-east-1/s3/aws4_request".
std::string Scope(const std::string& date_stamp, const std::string& region);
std::string StringToSign(const std::string& amz_date, const std::string& scope,
                         const std::string& canonical_request);
// The key derived from the secret for one day and region (32 raw bytes).
std::string SigningKey(const std::string& secret, const std::string& date_stamp,
                       const std::string& region);
// Hex HMAC-SHA256 of the string to sign under the signing key.
std::string Signature(const std::string& signing_key, const std::string& string_to_sign);
// "AWS4-HMAC-SHA256 Credential=…/scope, SignedHeaders=…, Signature=…"
std::string AuthorizationValue(const std::string& access_key_id, const std::string& scope,
                               const std::string& signed_headers, const std::string& signature);

}  // namespace kestrune::s3v4
