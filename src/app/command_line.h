// What the command line may say: the folder code (its first five
// characters) and the word "auto", or a request for the usage. Pure.
#pragma once

#include <string>

namespace kestrune {

inline constexpr char kMsgBadFolderCode[] = "El código de carpeta no es válido";

// "--help", "-h" or "/?".
bool IsHelpRequest(const std::string& argument);

// The usage: the argument forms, the files the program reads and writes,
// the exit statuses.
std::string UsageText();

// Why a folder code (the first five characters of argument 1) cannot name a
// folder of the bucket: empty after trimming, "." or "..", a "/" or "\", a
// control character, invalid UTF-8, or a leading "-" (an option mistyped).
// Empty when it can.
std::string FolderCodeProblem(const std::string& folder_code);

// The same check, as a fault a caller words in its own language.
enum class FolderCodeFault { kNone, kNotUtf8, kEmpty, kPathSegment, kSlash, kControl, kDash };
FolderCodeFault CheckFolderCode(const std::string& folder_code);

// The code as it can be shown in a message: control characters and bytes
// that are no UTF-8 written as \xNN.
std::string ShowableText(const std::string& text);

}  // namespace kestrune
