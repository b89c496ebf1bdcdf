// The two settings sources of an installation: the host application's XML
// configuration ("Morvessa.exe.config", read and one line rewritten) and the
// program's own profile file ("./kestrune.ini", only read).
#pragma once

#include <optional>
#include <string>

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

// Rewrites, in the text file, every line containing `key` so that its value
// attribute holds `value`; lines end in CR LF afterwards. A line with the key
// but no "value=" stays as it is. Throws when the file cannot be read or
// written; the file is never left half-written.
void edita_linea(const std::string& file, const std::string& key, const std::string& value);

// The line rewrite of edita_linea on text already in memory.
std::string RewriteSettingLines(const std::string& contents, const std::string& key,
                                const std::string& value);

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
  int timeout_ms = 90000;  // every wait for the service's data
  // [Test] PieceBytes: for tests only, the zip part size and the 7-Zip
  // volume size in bytes; 0 keeps 50 MiB parts and TamañoParte volumes.
  int64_t test_piece_bytes = 0;
};

// Reads the settings from a profile; throws when a credential is missing or malformed.
ProgramSettings ReadProgramSettings(const IniFile& ini);

}  // namespace kestrune
