// What a reply of the service says beyond yes or no: whether the request is
// worth sending again and after how long (the AWS SDKs' "standard" retries),
// and what time it is at the service. All pure.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kestrune::s3 {

// A failure that may pass: no reply at all (a connection that could not be
// made or was cut, a time-out), status 500, 502, 503 or 504, or one of the
// codes SlowDown, RequestTimeout, InternalError, ServiceUnavailable, and
// BadDigest or XAmzContentSHA256Mismatch (the body changed on the way, as
// its MD5 or SHA-256 tells). Never another 4xx; never a
// refused certificate or a request cut on purpose (`socket_error` 10091,
// 10053).
bool IsTransient(int status, const std::string& error_code, int socket_error);

// The wait before retry number `retry` (1, 2, ...): `unit_random` (in
// [0, 1)) times min(2^(retry-1) s, 20 s), "full jitter"; but at least what
// the service asked for with Retry-After (`retry_after_seconds` >= 0),
// itself capped at two minutes.
std::chrono::milliseconds RetryDelay(int retry, double unit_random, int retry_after_seconds);

// A Retry-After value in seconds; -1 when it is no number of seconds.
int ParseRetryAfter(const std::string& value);

// Seconds since 1970 in UTC of "2026-12-13T08:30:00Z" (fractions allowed)
// and of "Sun, 13 Dec 2026 08:30:00 GMT".
std::optional<long long> ParseIsoTime(const std::string& text);
std::optional<long long> ParseHttpDate(const std::string& text);

// "2 h 03 min", "45 s": how far apart two clocks are.
std::string SkewText(long long seconds);

// An ETag as services write it (quoted, maybe padded), without its quotes.
std::string UnquotedETag(std::string etag);

}  // namespace kestrune::s3
