// The "AWS" request signature (HMAC-SHA1 over a canonical string) and the
// path-style addressing of every S3 request. All pure: the caller supplies
// the clock reading and the secret.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace kestrune::s3 {

// "Sun, 6 Dec 2026 09:05:07 -0300": English names, day without leading zero,
// local time with its numeric zone.
std::string RequestDate(const LocalTime& t);
// "+0000", "-0300", "+0530": sign, then hours and minutes of the offset.
std::string ZoneText(int offset_minutes);

// "/" + bucket, or "/" + bucket + "/" + object for object requests.
std::string CanonicalResource(const std::string& bucket, const std::string& object);

// The five fields joined by line feeds, without a final line feed.
std::string StringToSign(const std::string& verb, const std::string& content_md5,
                         const std::string& content_type, const std::string& date,
                         const std::string& resource);
// The same with the request's x-amz-* headers (CanonicalAmzHeaders) between
// the date and the resource, and the resource's sub-resources after it.
std::string StringToSign(const std::string& verb, const std::string& content_md5,
                         const std::string& content_type, const std::string& date,
                         const std::string& amz_headers, const std::string& resource);

// The x-amz-* headers as version 2 signs them: names in lower case, sorted,
// values trimmed, each "name:value" ended by a line feed; other headers
// are left out.
std::string CanonicalAmzHeaders(const std::vector<std::pair<std::string, std::string>>& headers);
// The sub-resources of a query as the signed resource carries them
// ("?uploadId=2~x&partNumber=3" sorted: "?partNumber=3&uploadId=2~x";
// "?versioning"), values as they are, not encoded; other parameters (a
// listing's prefix, marker) are left out. Empty when there are none.
std::string SubresourceText(const std::vector<std::pair<std::string, std::string>>& query);

// Base64 of HMAC-SHA1(secret, string_to_sign): 28 characters.
std::string Signature(const std::string& secret, const std::string& string_to_sign);

// "Authorization: AWS " + access key id + ":" + signature.
std::string AuthorizationLine(const std::string& access_key_id, const std::string& signature);

// Percent-encodes a key or prefix for the request target: letters, digits,
// "-", ".", "_", "~" stay, and "/" too when `keep_slash`; every other byte
// becomes "%" and two upper-case hexadecimal digits, and so do the dots of
// a "." or ".." segment of a key, so that no request path leaves the bucket.
std::string EncodePathSegment(const std::string& name, bool keep_slash);

// The client's name functions (not used by the backup itself).
std::string EncodeObjectName(const std::string& name);
std::string UniqueName(const std::string& access_key_id, const std::string& name);

}  // namespace kestrune::s3
