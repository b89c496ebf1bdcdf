// The S3 client as the settings file describes it: the service and its
// credentials, TLS, signing, addressing, retries and the bandwidth
// schedule. Shared by the uploader and kestrune-admin.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "localfiles/settings.h"
#include "s3/s3storage.h"
#include "transport/bandwidth.h"

namespace kestrune {

// The bandwidth schedule of the settings; nothing when there is no limit.
// Throws kestrune::Error naming BandwidthLimit when it is no schedule.
std::optional<BandwidthSchedule> ScheduleOf(const ProgramSettings& settings);

// `clock` gives the local time: requests are signed with it, and the
// schedule follows its time of day. Throws as ScheduleOf.
std::unique_ptr<TS3Storage> MakeS3Client(const ProgramSettings& settings,
                                         std::function<LocalTime()> clock);

}  // namespace kestrune
