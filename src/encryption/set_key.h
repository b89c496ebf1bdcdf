// The secret of one encrypted backup set: a random password that 7-Zip, the
// zip engine, bsdtar and 7-Zip for Windows all accept as typed text, and its
// key file, the password sealed in the age format to the office's public
// keys. The shop that made a set cannot open it again: it keeps neither.
// Pure apart from the system's random numbers; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::set_key {

// 32 characters of a-z and 2-7: 160 bits from the system's CSPRNG, nothing
// a shell, a command line or a password prompt would read differently.
std::string NewPassword();
// Whether `text` has NewPassword's form.
bool IsPassword(std::string_view text);

// The key file: `password` encrypted to every recipient ("age1…", already
// checked by the settings). Throws kestrune::Error for a malformed key.
std::string Seal(const std::vector<std::string>& recipients, std::string_view password);

// The password from a key file, with the first identity (raw secrets) that
// opens it; nothing, with the reason in `error`, otherwise, also when what it
// holds is not a password NewPassword makes (a forged key file's text is
// neither used nor shown).
std::optional<std::string> Open(const std::vector<std::string>& identities, std::string_view file,
                                std::string& error);

}  // namespace kestrune::set_key
