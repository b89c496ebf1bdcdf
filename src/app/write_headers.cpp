/*
 * Builds the write headers: the owner-full-control header only when the setting asks for it, then
 * whatever LockHeaders gives for the lock mode and retention days.
 */
#include "app/write_headers.h"

#include "s3/object_lock.h"

namespace kestrune {

TS3Storage::Headers HeadersForWrites(const ProgramSettings& settings, int64_t service_unix_time) {
  TS3Storage::Headers headers;
  if (settings.owner_full_control)
    headers.push_back({s3::kOwnerFullControlHeader, s3::kOwnerFullControl});
  // A lock mode that does not parse counts as off.
  s3::LockMode mode = s3::ParseLockMode(settings.object_lock).value_or(s3::LockMode::kOff);
  for (auto& h : s3::LockHeaders(mode, settings.object_lock_days, service_unix_time))
    headers.push_back(std::move(h));
  return headers;
}

}  // namespace kestrune
