// The headers every write of a piece or record carries, from the settings
// alone: the bucket owner's control over it, an Object Lock's retention.
// A setting that adds a request header to the uploads is read in
// localfiles/settings and turned into its header here. Pure.
#pragma once

#include <cstdint>

#include "localfiles/settings.h"
#include "s3/s3storage.h"

namespace kestrune {

// `service_unix_time`: the service's clock now, from which a retention's
// date is counted.
TS3Storage::Headers HeadersForWrites(const ProgramSettings& settings, int64_t service_unix_time);

}  // namespace kestrune
