/*
 * Builds an S3 client from the settings. The bandwidth schedule is parsed first, so a bad
 * BandwidthLimit throws before any client exists. TLS, timeout, signing and addressing options
 * follow, and a limiter is attached only when there is a schedule.
 */
#include "app/s3_setup.h"

#include "platform/error.h"

namespace kestrune {

std::optional<BandwidthSchedule> ScheduleOf(const ProgramSettings& settings) {
  // An empty limit means no schedule and so no limiter.
  if (settings.bandwidth_limit.empty()) return std::nullopt;
  std::string why;
  std::optional<BandwidthSchedule> schedule = ParseBandwidthSchedule(settings.bandwidth_limit, why);
  if (!schedule) {
    throw Error("the S3 BandwidthLimit '" + settings.bandwidth_limit + "' in " + kSettingsFileName +
                " is no schedule: " + why);
  }
  return schedule;
}

std::unique_ptr<TS3Storage> MakeS3Client(const ProgramSettings& settings,
                                         std::function<LocalTime()> clock) {
  std::optional<BandwidthSchedule> schedule = ScheduleOf(settings);
  auto s3 = std::make_unique<TS3Storage>(settings.access_key_id, settings.secret_key,
                                         settings.s3_host, clock);
  s3->SetUseSSL(settings.use_ssl);
  s3->SetCAFile(settings.ca_file);
  s3->SetTimeout(settings.timeout_ms);
  S3Options options;
  // Only "4" and "auto" are recognised: any other value, the empty one included, signs with V2.
  options.signature = settings.signature == "4"      ? S3Options::Signature::kV4
                      : settings.signature == "auto" ? S3Options::Signature::kAuto
                                                     : S3Options::Signature::kV2;
  options.region = settings.region;
  options.virtual_host = settings.virtual_host;
  options.unsigned_payload = settings.unsigned_payload;
  options.retries = settings.retries;
  s3->SetOptions(options);
  if (schedule) {
    // The schedule follows the local clock: a long upload changes pace when
    // the time of day crosses one of its times.
    s3->SetBandwidthLimiter(std::make_shared<BandwidthLimiter>(*schedule, [clock] {
      // The limiter reads minutes since midnight from the same clock that signs requests: 14:30
      // gives 870.
      LocalTime t = clock();
      return t.hour * 60 + t.minute;
    }));
  }
  return s3;
}

}  // namespace kestrune
