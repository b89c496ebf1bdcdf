/*
 * Checks the command line: it spots a help request, gives the usage text, sorts a folder code into
 * at most one fault, words that fault in Spanish, and escapes text so it can be shown.
 * CheckFolderCode runs its tests in a fixed order, so the first test that matches decides the
 * fault, and FolderCodeProblem only wording that result.
 */
#include "app/command_line.h"

#include "platform/text.h"

namespace kestrune {

bool IsHelpRequest(const std::string& argument) {
  return argument == "--help" || argument == "-h" || argument == "/?";
}

std::string UsageText() {
  return "Usage: kestrune FOLDERCODE [auto]\n"
         "       kestrune --help\n"
         "\n"
         "Uploads this installation's newest local backups to the folder FOLDERCODE/\n"
         "(its first five characters) of the S3 bucket, in one unattended run, and\n"
         "removes old copies. With \"auto\" the run never skips.\n"
         "\n"
         "Reads, in the current folder: kestrune.ini (settings and S3 credentials) and\n"
         "7-Zip/7z; beside the program: Morvessa.exe.config (the host's configuration,\n"
         "whose ultimo_lzx it rewrites). Writes beside the program: logcustovel.log\n"
         "(run log), archivos_subidos.log (ledger) and kestrune.lock.\n"
         "\n"
         "Exit status: 0 the run completed and everything arrived; 1 a failure ended\n"
         "the run or something did not arrive; 2 start-up refused to run.\n";
}

FolderCodeFault CheckFolderCode(const std::string& code) {
  // UTF-8 is tested first, so a code with invalid bytes reports kNotUtf8 even if it also holds a
  // slash or a control byte.
  if (!text::IsValidUtf8(code)) return FolderCodeFault::kNotUtf8;
  if (text::Trim(code).empty()) return FolderCodeFault::kEmpty;
  if (code == "." || code == "..") return FolderCodeFault::kPathSegment;
  // The first offending byte decides between kSlash and kControl: "a\t/" gives kControl, and
  // "a/\t" gives kSlash.
  for (unsigned char c : code) {
    if (c == '/' || c == '\\') return FolderCodeFault::kSlash;
    if (c < 0x20 || c == 0x7F) return FolderCodeFault::kControl;
  }
  // The code is not empty here, because an empty string already failed the trim test.
  if (code[0] == '-') return FolderCodeFault::kDash;
  return FolderCodeFault::kNone;
}

std::string FolderCodeProblem(const std::string& code) {
  switch (CheckFolderCode(code)) {
    case FolderCodeFault::kNone:
      return "";
    case FolderCodeFault::kNotUtf8:
      return "no es texto UTF-8 válido";
    case FolderCodeFault::kEmpty:
      return "está vacío";
    case FolderCodeFault::kPathSegment:
      return "es un segmento de ruta";
    case FolderCodeFault::kSlash:
      return "contiene una barra";
    case FolderCodeFault::kControl:
      return "contiene un carácter de control";
    case FolderCodeFault::kDash:
      return "empieza por un guion (¿una opción mal escrita?)";
  }
  // Reached only when the fault holds a value outside the listed enumerators.
  return "";
}

std::string ShowableText(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The sequence length comes from the lead byte; a continuation byte (0x80–0xBF) or a byte of
    // 0xF8 or more gives 0.
    size_t length = c < 0x80             ? 1
                    : (c & 0xE0) == 0xC0 ? 2
                    : (c & 0xF0) == 0xE0 ? 3
                    : (c & 0xF8) == 0xF0 ? 4
                                         : 0;
    // A multi-byte sequence is copied as it is only when all of it fits in the string and is valid
    // UTF-8.
    bool whole = length > 1 && i + length <= s.size() && text::IsValidUtf8(s.substr(i, length));
    if (length == 1 && c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
      ++i;
    } else if (whole) {
      out += s.substr(i, length);
      i += length;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
    }
  }
  return out;
}

}  // namespace kestrune
