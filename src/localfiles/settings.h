// The two settings sources of an installation: the host application's XML
// configuration ("Morvessa.exe.config", read and one line rewritten) and the
// program's own profile file ("./kestrune.ini", only read).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

class IniFile;

inline constexpr char kHostConfigName[] = "Morvessa.exe.config";
inline constexpr char kSettingsFileName[] = "kestrune.ini";

// The value of the last child of `section` (under the document element)
// whose "key" attribute equals `key`; empty when there is none. Throws when
// the file cannot be read or parsed, or the matching child has no "value".
std::string ReadAppSetting(const std::string& file, const std::string& section,
                           const std::string& key);

// ReadAppSetting on a document already parsed.
class XmlDocument;
std::string ReadAppSettingFrom(const XmlDocument& doc, const std::string& section,
                               const std::string& key);

// Writes `value` into the value attribute of the setting `key` of the host
// configuration: the element that ReadAppSetting reads (the last child of
// "appSettings" whose key is exactly `key`), whatever the quotes, spacing or
// line breaks, every other byte of the file kept (line ends, encoding,
// comments, other elements). A symbolic link is followed. Returns why the
// file was left untouched (no such element, markup that makes the edit
// unsafe, a result that would not read back); empty when it was written.
// Throws when the file cannot be read or replaced; it is never left
// half-written.
std::string edita_linea(const std::string& file, const std::string& key, const std::string& value);

// The edit of edita_linea on text already in memory: the edited document,
// or why there is none.
struct SettingEdit {
  std::string text;
  std::string problem;  // empty when `text` holds the edited document
};
SettingEdit EditAppSetting(std::string_view document, std::string_view section,
                           std::string_view key, std::string_view value);

// "host", "host:port", "[v6 address]" or "[v6 address]:port", the port from 1
// to 65535; nothing that could reshape a URL.
bool IsHostAndPort(const std::string& host);

// Why `url` cannot be a [Monitor] PingURL ("" when it can): http or https, a
// host as IsHostAndPort takes it (after any user:password@), no fragment,
// printable ASCII alone (it goes on the wire as written).
std::string PingUrlProblem(const std::string& url);

// A profile integer: decimal, or hexadecimal after "0x", "0X" or "$", with an
// optional sign. Nothing when the text is not such a 32-bit number.
std::optional<int> ParseProfileInteger(const std::string& text);

// Credentials are stored as two hexadecimal digits per byte, blank-separated,
// each byte XOR 0x40. Decode throws on anything malformed.
std::string DecodeCredential(const std::string& encoded);
std::string EncodeCredential(const std::string& plain);

// Everything the program reads from its own settings file.
struct ProgramSettings {
  bool seven_zip_mode = false;
  int part_size_mb = 50;
  std::string access_key_id;
  std::string secret_key;  // never logged or shown
  std::string s3_host = "s3.amazonaws.com";
  bool use_ssl = true;
  std::string ca_file;
  int timeout_ms = 90000;       // every wait for the service's data
  std::string signature = "2";  // "2", "4" or "auto"
  std::string region = "us-east-1";
  bool virtual_host = false;      // Addressing=virtual
  bool unsigned_payload = false;  // UnsignedPayload=S
  int retries = 3;                // further attempts after a transient failure
  int max_run_minutes = 0;        // the run's ceiling; 0: from the bytes to send
  // ChunkMiB: 0 sends each piece in one PUT; 5 to 512, as a multipart upload
  // in chunks of that many MiB that a later run resumes.
  int chunk_mib = 0;
  // Immutable backups: "" (off), "bucket" (the bucket's default retention),
  // "GOVERNANCE" or "COMPLIANCE" (each PUT locks for object_lock_days).
  std::string object_lock;
  int object_lock_days = 0;
  bool prune = true;                // Prune=N: the uploader never deletes anything remote
  bool owner_full_control = false;  // every PUT gives the bucket's owner full control
  int keep_days = 0;  // the office's prune keeps every version younger; 0: ObjectLockDays, or 30
  // The office's prune keeps the newest healthy backup of each of the last
  // N days, ISO weeks, months and years; 0: none.
  int keep_daily = 0, keep_weekly = 0, keep_monthly = 0, keep_yearly = 0;
  // [Setup] EncryptTo: the office's age public keys ("age1…"), each set's
  // password sealed to all of them; empty: plain archives.
  std::vector<std::string> encrypt_to;
  // [Setup] SettleSeconds: a backup file is packed only once its time is
  // that far in the past (or the run saw it unchanged that long);
  // [Setup] SettleWaitMinutes: how long a run waits for one still written.
  int settle_seconds = 30;
  int settle_wait_minutes = 30;
  // [Monitor] PingURL: a health-check service's URL for the run's pings;
  // empty: none. A credential: never logged or shown.
  std::string ping_url;
  std::string bandwidth_limit;  // BandwidthLimit as written; its schedule is read by the app
  // [Test] PieceBytes: for tests only, the zip part size and the 7-Zip
  // volume size in bytes; 0 keeps 50 MiB parts and TamañoParte volumes.
  int64_t test_piece_bytes = 0;
  // [Test] AdminClockDays: for tests only, kestrune-admin's clock that many
  // days ahead, so that a prune can be tried on versions made minutes ago.
  int test_admin_clock_days = 0;
};

// Reads the settings from a profile; throws when a credential is missing or malformed.
ProgramSettings ReadProgramSettings(const IniFile& ini);

}  // namespace kestrune
