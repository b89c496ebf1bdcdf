/*
 * Reads and checks the program's settings. App settings come from an XML section. The INI values
 * go into ProgramSettings, one key at a time, each checked for form and range. Any bad value
 * throws an Error naming the key and the settings file; the credentials and the ping URL are named
 * without their value. Helpers parse integers in decimal or hex, check hosts and URLs, and turn
 * the credential text into its bytes, and back, as hex pairs with each byte XORed with 0x40.
 */
#include "localfiles/settings.h"

#include <algorithm>
#include <climits>

#include "encryption/age.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/text.h"
#include "platform/xml.h"

namespace kestrune {

std::string ReadAppSetting(const std::string& file, const std::string& section,
                           const std::string& key) {
  try {
    return ReadAppSettingFrom(XmlDocument::LoadFile(file), section, key);
  } catch (const Error& e) {
    std::string what = e.what();
    // A message that already names the file passes unchanged; any other gets " in 'file'", so the
    // file is named exactly once.
    if (what.find(file) != std::string::npos) throw;
    throw Error(what + " in '" + file + "'");
  }
}

std::string ReadAppSettingFrom(const XmlDocument& doc, const std::string& section,
                               const std::string& key) {
  std::string result;
  // Only the first element child of the root whose name or local name is `section` is searched.
  // Inside it, every child with this key is read, and the last value wins. A missing section or
  // key gives "", the same as an empty value.
  for (const XmlNode& child : doc.Root().Children()) {
    if (!child.IsElement() || (child.Name() != section && child.LocalName() != section)) continue;
    for (const XmlNode& setting : child.Children()) {
      std::optional<std::string> k = setting.Attribute("key");
      if (!k || *k != key) continue;
      std::optional<std::string> v = setting.Attribute("value");
      // A matching child without a value throws, even when a later child would supply one.
      if (!v) throw Error("The setting '" + key + "' has no value");
      result = *v;
    }
    break;  // only the first element of that name is the section
  }
  return result;
}

bool IsHostAndPort(const std::string& host) {
  std::string name = host, port;
  // "[::1]:8443" gives the name "::1" and the port "8443". "[::1]x" and "[::1]:" fail, and inside
  // the brackets only hex digits, colons and dots are allowed.
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) return false;
    name = host.substr(1, close - 1);
    std::string rest = host.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || rest.size() == 1)) return false;
    if (!rest.empty()) port = rest.substr(1);
    if (name.empty() || name.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
      return false;
  } else {
    // The split is at the first colon, so a second colon ends up in the port and fails the digit
    // test.
    size_t colon = host.find(':');
    if (colon != std::string::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
      if (port.empty()) return false;
    }
    // A host, nothing that could reshape the URL.
    if (name.empty() || name.find_first_not_of(
                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
                            std::string::npos) {
      return false;
    }
  }
  if (port.empty()) return true;
  // At most five digits, valued from 1 to 65535: "0" and "65536" fail, while "08080" passes as
  // 8080.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  int number = std::stoi(port);
  return number >= 1 && number <= 65535;
}

std::string PingUrlProblem(const std::string& url) {
  for (char c : url) {
    // Every byte outside '!' to '~' is refused: spaces, control bytes and non-ASCII.
    if (c <= ' ' || c > '~') return "holds a character a URL cannot carry as written";
  }
  size_t sep = url.find("://");
  // Without "://" the scheme is empty and refused. The comparison ignores case.
  std::string scheme = text::ToUpperAscii(url.substr(0, sep == std::string::npos ? 0 : sep));
  if (scheme != "HTTP" && scheme != "HTTPS") return "is not an http or https URL";
  if (text::Contains(url, "#")) return "holds a fragment";
  size_t authority_end = std::min(url.find_first_of("/?", sep + 3), url.size());
  std::string authority = url.substr(sep + 3, authority_end - (sep + 3));
  size_t at = authority.find('@');
  if (!IsHostAndPort(at == std::string::npos ? authority : authority.substr(at + 1)))
    return "names no valid host or port";
  return "";
}

std::optional<int> ParseProfileInteger(const std::string& raw) {
  std::string s = text::Trim(raw);
  size_t i = 0;
  bool negative = false;
  // One sign may come first. Then "$" or "0x" selects hex. A bare sign or prefix leaves nothing to
  // read and gives nothing.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int base = 10;
  if (s.compare(i, 1, "$") == 0) {
    base = 16;
    i += 1;
  } else if (s.compare(i, 2, "0x") == 0 || s.compare(i, 2, "0X") == 0) {
    base = 16;
    i += 2;
  }
  if (i >= s.size()) return std::nullopt;
  long long value = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    // The value 99 is at least any base, so a character that is not a digit rejects the whole
    // text.
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : 99;
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    // The cap at 0xFFFFFFFF during accumulation keeps the long long from overflowing.
    if (value > 0xFFFFFFFFLL) return std::nullopt;
  }
  if (negative) value = -value;
  // Hexadecimal text may spell the full 32-bit pattern, as the reader allows.
  if (base == 16 && value > INT_MAX) value -= 0x100000000LL;
  if (value < INT_MIN || value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

std::string DecodeCredential(const std::string& encoded) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // n bytes take 3n-1 characters ("HH HH … HH"), so the length modulo 3 is 2. Empty text is
  // refused. Example: "28 29" gives 0x28^0x40 = 0x68 and 0x29^0x40 = 0x69, that is "hi".
  if (encoded.empty() || encoded.size() % 3 != 2) throw Error("malformed credential");
  std::string out;
  for (size_t i = 0; i < encoded.size(); i += 3) {
    int hi = hex(encoded[i]), lo = hex(encoded[i + 1]);
    // Every third character must be a space, except after the last pair.
    if (hi < 0 || lo < 0 || (i + 2 < encoded.size() && encoded[i + 2] != ' ')) {
      throw Error("malformed credential");
    }
    out += static_cast<char>((hi * 16 + lo) ^ 0x40);
  }
  return out;
}

// The inverse of DecodeCredential, with upper-case digits. Empty text gives "", which
// DecodeCredential refuses.
std::string EncodeCredential(const std::string& plain) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : plain) {
    if (!out.empty()) out += ' ';
    unsigned char b = c ^ 0x40;
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

namespace {

// A decimal setting from `low` to `high`; `fallback` when it is not set.
// Anything else refuses start-up, naming the key.
int NumberSetting(const IniFile& ini, const char* section, const char* key, int fallback, int low,
                  int high) {
  // Only plain decimal digits pass: a sign, hex, or a space around the value is refused.
  std::string value = ini.ReadString(section, key, "");
  if (value.empty()) return fallback;
  std::optional<int> n = value.find_first_not_of("0123456789") == std::string::npos
                             ? ParseProfileInteger(value)
                             : std::nullopt;
  if (!n || *n < low || *n > high) {
    throw Error("the " + std::string(section) + " " + key + " '" + value + "' in " +
                kSettingsFileName + " is not a number from " + std::to_string(low) + " to " +
                std::to_string(high));
  }
  return *n;
}

// "S" or "N"; `fallback` when it is not set. Anything else refuses
// start-up, naming the key.
bool YesNoSetting(const IniFile& ini, const char* section, const char* key, bool fallback) {
  // The value is trimmed, and one letter of either case is accepted.
  std::string value = text::Trim(ini.ReadString(section, key, ""));
  if (value.empty()) return fallback;
  if (value == "S" || value == "s") return true;
  if (value == "N" || value == "n") return false;
  throw Error("the " + std::string(section) + " " + key + " '" + value + "' in " +
              kSettingsFileName + " is not S or N");
}

}  // namespace

ProgramSettings ReadProgramSettings(const IniFile& ini) {
  ProgramSettings s;
  // Only the exact text "S" turns the mode on; "s" leaves it off.
  s.seven_zip_mode = ini.ReadString("Setup", "7zipModo ", "N") == "S";
  // A missing or unreadable size gives 50. Hex and negative values parse here, and the range is
  // checked only in 7-Zip mode.
  s.part_size_mb = ParseProfileInteger(ini.ReadString("Setup", "TamañoParte", "")).value_or(50);
  // 7-Zip refuses other volume sizes on every run, and would not say which setting it was.
  if (s.seven_zip_mode && (s.part_size_mb < 1 || s.part_size_mb > 4095)) {
    throw Error("the Setup TamañoParte '" + std::to_string(s.part_size_mb) + "' in " +
                kSettingsFileName + " is not a volume size from 1 to 4095 MiB");
  }
  // Find tells a missing key from an empty one. An empty value reaches DecodeCredential, which
  // refuses it as malformed.
  std::optional<std::string> id = ini.Find("S3", "AccessKeyId");
  std::optional<std::string> secret = ini.Find("S3", "SecretKey");
  if (!id || !secret)
    throw Error("the S3 credentials are missing from " + std::string(kSettingsFileName));
  try {
    s.access_key_id = DecodeCredential(*id);
    s.secret_key = DecodeCredential(*secret);
  } catch (const Error&) {
    // The text of a malformed secret must not travel on in an error message.
    throw Error("the S3 credentials in " + std::string(kSettingsFileName) + " are malformed");
  }
  std::string host = ini.ReadString("S3", "Host", "");
  if (!host.empty()) {
    if (!IsHostAndPort(host)) {
      throw Error("the S3 Host '" + host + "' in " + kSettingsFileName +
                  " is not a host name with an optional port from 1 to 65535");
    }
    s.s3_host = host;
  }
  // Here only the exact text "S" counts as yes, unlike YesNoSetting. A missing key keeps SSL on.
  s.use_ssl = ini.ReadString("S3", "UseSSL", "S") == "S";
  s.ca_file = ini.ReadString("S3", "CAFile", "");
  std::string timeout = ini.ReadString("S3", "Timeout", "");
  if (!timeout.empty()) {
    // Hex is accepted, so "$3E8" is 1000 ms.
    std::optional<int> ms = ParseProfileInteger(timeout);
    if (!ms || *ms < 1)
      throw Error("the S3 Timeout '" + timeout + "' is not a number of milliseconds");
    s.timeout_ms = *ms;
  }
  s.signature = ini.ReadString("S3", "Signature", "2");
  if (s.signature != "2" && s.signature != "4" && s.signature != "auto") {
    throw Error("the S3 Signature '" + s.signature + "' in " + kSettingsFileName +
                " is not 2, 4 or auto");
  }
  s.region = ini.ReadString("S3", "Region", "us-east-1");
  if (s.region.empty() ||
      s.region.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos) {
    throw Error("the S3 Region '" + s.region + "' in " + kSettingsFileName +
                " is not a region name (lower-case letters, digits and -)");
  }
  std::string addressing = ini.ReadString("S3", "Addressing", "path");
  if (addressing != "path" && addressing != "virtual") {
    throw Error("the S3 Addressing '" + addressing + "' in " + kSettingsFileName +
                " is not path or virtual");
  }
  s.virtual_host = addressing == "virtual";
  s.unsigned_payload = ini.ReadString("S3", "UnsignedPayload", "N") == "S";
  // The fallback is the struct's own initial value, so a missing key keeps the default.
  s.retries = NumberSetting(ini, "S3", "Retries", s.retries, 0, 100);
  s.max_run_minutes = NumberSetting(ini, "S3", "MaxRunMinutes", s.max_run_minutes, 0, 525600);
  // Only 0 and 5 to 512 pass: values 1 to 4 are refused here, at start-up.
  s.chunk_mib = NumberSetting(ini, "S3", "ChunkMiB", 0, 0, 512);
  if (s.chunk_mib > 0 && s.chunk_mib < 5) {
    // S3 refuses chunks under 5 MiB, but only when the upload is completed.
    throw Error("the S3 ChunkMiB '" + std::to_string(s.chunk_mib) + "' in " + kSettingsFileName +
                " is not 0 or a number from 5 to 512");
  }
  std::string lock = text::Trim(ini.ReadString("S3", "ObjectLock", ""));
  std::string upper = text::ToUpperAscii(lock);
  // The mode is matched ignoring case; "bucket" is stored lower-case and the other two upper-case.
  if (upper == "BUCKET") {
    s.object_lock = "bucket";
  } else if (upper == "GOVERNANCE" || upper == "COMPLIANCE") {
    s.object_lock = upper;
  } else if (!lock.empty()) {
    throw Error("the S3 ObjectLock '" + lock + "' in " + kSettingsFileName +
                " is not empty, bucket, GOVERNANCE or COMPLIANCE");
  }
  // The fallback 0 lies below the low bound 1, so 0 means "not set", and an explicit "0" is
  // refused. The two lock modes need a value.
  s.object_lock_days = NumberSetting(ini, "S3", "ObjectLockDays", 0, 1, 36500);
  if ((s.object_lock == "GOVERNANCE" || s.object_lock == "COMPLIANCE") && s.object_lock_days == 0) {
    throw Error("the S3 ObjectLock " + s.object_lock + " in " + kSettingsFileName +
                " wants ObjectLockDays, from 1 to 36500");
  }
  // The same pattern applies: a missing KeepDays is 0, and an explicit "0" is refused.
  s.keep_days = NumberSetting(ini, "S3", "KeepDays", 0, 1, 36500);
  s.keep_daily = NumberSetting(ini, "S3", "KeepDaily", 0, 0, 100000);
  s.keep_weekly = NumberSetting(ini, "S3", "KeepWeekly", 0, 0, 100000);
  s.keep_monthly = NumberSetting(ini, "S3", "KeepMonthly", 0, 0, 100000);
  s.keep_yearly = NumberSetting(ini, "S3", "KeepYearly", 0, 0, 100000);
  // Prune defaults on only without object lock. OwnerFullControl defaults on when there is a lock
  // or pruning is off. With no lock and neither key set, prune is on and owner full control is
  // off.
  s.prune = YesNoSetting(ini, "S3", "Prune", s.object_lock.empty());
  s.owner_full_control =
      YesNoSetting(ini, "S3", "OwnerFullControl", !s.object_lock.empty() || !s.prune);
  s.bandwidth_limit = ini.ReadString("S3", "BandwidthLimit", "");
  std::string encrypt_to = ini.ReadString("Setup", "EncryptTo", "");
  // The loop runs up to start == size so that the last segment is read. Empty segments are
  // skipped: "a, ,b" checks "a" and "b", and each must parse as a recipient.
  for (size_t start = 0; start <= encrypt_to.size();) {
    size_t comma = std::min(encrypt_to.find(',', start), encrypt_to.size());
    std::string key = text::Trim(encrypt_to.substr(start, comma - start));
    start = comma + 1;
    if (key.empty()) continue;
    if (std::string why; !age::ParseRecipient(key, why)) {
      throw Error("the Setup EncryptTo '" + key + "' in " + kSettingsFileName + " " + why);
    }
    s.encrypt_to.push_back(key);
  }
  s.settle_seconds = NumberSetting(ini, "Setup", "SettleSeconds", s.settle_seconds, 0, 3600);
  s.settle_wait_minutes =
      NumberSetting(ini, "Setup", "SettleWaitMinutes", s.settle_wait_minutes, 0, 1440);
  s.ping_url = text::Trim(ini.ReadString("Monitor", "PingURL", ""));
  if (!s.ping_url.empty()) {
    // Named without its value: the URL's token lets anyone report for the shop.
    if (std::string problem = PingUrlProblem(s.ping_url); !problem.empty())
      throw Error("the Monitor PingURL in " + std::string(kSettingsFileName) + " " + problem);
  }
  // Like Timeout, this accepts hex and must be at least 1.
  std::string piece = ini.ReadString("Test", "PieceBytes", "");
  if (!piece.empty()) {
    std::optional<int> bytes = ParseProfileInteger(piece);
    if (!bytes || *bytes < 1)
      throw Error("the Test PieceBytes '" + piece + "' is not a number of bytes");
    s.test_piece_bytes = *bytes;
  }
  s.test_admin_clock_days = NumberSetting(ini, "Test", "AdminClockDays", 0, 0, 36500);
  return s;
}

}  // namespace kestrune
