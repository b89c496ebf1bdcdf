/*
 * Turns the uploader's lock setting to and from its text, builds the two headers that lock a PUT
 * until a date counted on the service's clock, and reads and writes a bucket's object-lock
 * document. ParseLockConfiguration is the only part that reads XML, and it catches the XML layer's
 * Error and answers nothing instead.
 */
#include "s3/object_lock.h"

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/text.h"
#include "platform/xml.h"

namespace kestrune::s3 {

std::optional<LockMode> ParseLockMode(const std::string& raw) {
  // Trimmed and upper-cased first, so " governance " and "Governance" both give kGovernance, and
  // an all-blank setting counts as off.
  std::string t = text::ToUpperAscii(text::Trim(raw));
  if (t.empty()) return LockMode::kOff;
  if (t == "BUCKET") return LockMode::kBucket;
  if (t == "GOVERNANCE") return LockMode::kGovernance;
  if (t == "COMPLIANCE") return LockMode::kCompliance;
  return std::nullopt;
}

// LockHeaders sends the GOVERNANCE and COMPLIANCE names from here as header values, so those two
// must stay spelt as S3 writes them; only kBucket's name is lower case.
std::string LockModeName(LockMode mode) {
  switch (mode) {
    case LockMode::kOff:
      return "";
    case LockMode::kBucket:
      return "bucket";
    case LockMode::kGovernance:
      return "GOVERNANCE";
    case LockMode::kCompliance:
      return "COMPLIANCE";
  }
  // Reached only for a value outside the enum's four.
  return "";
}

std::string IsoTime(long long seconds) {
  LocalTime utc = AddSeconds(LocalTime{}, seconds);  // from 1970-01-01 00:00, UTC
  return text::ZeroPad(utc.year, 4) + "-" + text::ZeroPad(utc.month, 2) + "-" +
         text::ZeroPad(utc.day, 2) + "T" + text::ZeroPad(utc.hour, 2) + ":" +
         text::ZeroPad(utc.minute, 2) + ":" + text::ZeroPad(utc.second, 2) + "Z";
}

std::vector<std::pair<std::string, std::string>> LockHeaders(LockMode mode, int days,
                                                             long long service_now) {
  // kOff and kBucket send no headers: with kBucket the bucket's default retention does the
  // locking.
  if (mode != LockMode::kGovernance && mode != LockMode::kCompliance) return {};
  // Days are widened before multiplying; e.g. days 30 and service_now 1,000,000 give a
  // retain-until date of IsoTime(3,592,000).
  return {{"x-amz-object-lock-mode", LockModeName(mode)},
          {"x-amz-object-lock-retain-until-date",
           IsoTime(service_now + static_cast<long long>(days) * 86400)}};
}

std::optional<LockConfiguration> ParseLockConfiguration(const std::string& body) {
  try {
    XmlDocument doc = XmlDocument::LoadString(body);
    if (doc.Root().LocalName() != "ObjectLockConfiguration") return std::nullopt;
    // By local names: services write the document with and without S3's namespace.
    auto text_of = [&](const std::vector<std::string>& names) {
      std::string path;
      for (const std::string& n : names) path += "/*[local-name()='" + n + "']";
      std::vector<XmlNode> nodes = doc.Select(path, "", "");
      return nodes.empty() ? std::string() : text::Trim(nodes[0].Text());
    };
    LockConfiguration c;
    // Anything but exactly "Enabled" leaves it false.
    c.enabled = text_of({"ObjectLockConfiguration", "ObjectLockEnabled"}) == "Enabled";
    c.default_mode = text_of({"ObjectLockConfiguration", "Rule", "DefaultRetention", "Mode"});
    std::string days = text_of({"ObjectLockConfiguration", "Rule", "DefaultRetention", "Days"});
    std::string years = text_of({"ObjectLockConfiguration", "Rule", "DefaultRetention", "Years"});
    // Only 1 to 6 plain digits count, which keeps stoi from throwing or overflowing; "", "-5" or
    // "1e3" give 0.
    auto number = [](const std::string& s) {
      return !s.empty() && s.size() < 7 && s.find_first_not_of("0123456789") == std::string::npos
                 ? std::stoi(s)
                 : 0;
    };
    // Days wins when both are given; e.g. Years 2 without Days gives 730.
    c.default_days = !days.empty() ? number(days) : number(years) * 365;
    return c;
  } catch (const Error&) {
    // A body that is no XML at all gives nothing, like a document with another root.
    return std::nullopt;
  }
}

std::string LockConfigurationXml(const std::string& mode, int days) {
  // The document always says ObjectLockEnabled Enabled, so writing a default also states that the
  // lock is on.
  return "<ObjectLockConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
         "<ObjectLockEnabled>Enabled</ObjectLockEnabled><Rule><DefaultRetention><Mode>" +
         mode + "</Mode><Days>" + std::to_string(days) +
         "</Days></DefaultRetention></Rule></ObjectLockConfiguration>";
}

}  // namespace kestrune::s3
