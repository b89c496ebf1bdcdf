// The office's age identities: made by keygen, read back for decryption,
// and used to open a backup's key file.
#include <algorithm>
#include <ostream>

#include "admin/admin.h"
#include "admin/backups.h"
#include "app/command_line.h"
#include "encryption/age.h"
#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/files.h"

namespace kestrune::admin {

int Keygen(const std::string& path, std::ostream& out, std::ostream& err) {
  // An identity is never overwritten: the one it replaced may be the only
  // key to years of backups. (Asked first for a plain answer; the write
  // itself refuses atomically whatever appears meanwhile, a link included.)
  if (files::FileExists(path) || files::FolderExists(path)) {
    err << "kestrune-admin: '" << path << "' exists; an identity is never overwritten\n";
    return kBadRequest;
  }
  std::string public_text;
  std::string file = age::NewIdentityFile(public_text);
  try {
    files::WriteSecretFile(path, file, files::Placement::kNew);
  } catch (const Error& e) {
    crypto::SecureClear(file);
    err << "kestrune-admin: " << e.what() << "\n";
    return kBadRequest;
  }
  crypto::SecureClear(file);
  out << public_text << "\n";
  err << "The identity is in " << path
      << " (readable by you alone). Keep a copy offline: without it no backup made for\n"
         "the public key above can be opened. Give the shops only the public key (EncryptTo).\n";
  return kOk;
}

std::optional<std::vector<std::string>> LoadIdentities(const std::vector<std::string>& paths,
                                                       std::string& error) {
  std::vector<std::string> secrets;
  for (const std::string& path : paths) {
    std::string text;
    try {
      text = files::ReadWholeFile(path);
    } catch (const Error& e) {
      error = e.what();
      return std::nullopt;
    }
    std::string why;
    std::optional<std::vector<std::string>> some = age::ParseIdentityFile(text, why);
    crypto::SecureClear(text);
    if (!some) {
      error = "'" + path + "' is no age identity file: " + why;
      return std::nullopt;
    }
    secrets.insert(secrets.end(), some->begin(), some->end());
  }
  return secrets;
}

int Password(const Context& c, const std::string& folder_code, const std::string& number,
             std::ostream& out, std::ostream& err) {
  try {
    std::string prefix = FolderPrefix(folder_code);
    // The key file as the uploader first wrote it.
    std::vector<JudgedBackup> backups = JudgeBackups(c, prefix, false, err).backups;
    const JudgedBackup* j = &BackupNumbered(backups, number, prefix);
    const BackupSummary* b = &j->summary;
    for (const Tampering& t : j->tampering) {
      err << "kestrune-admin: " << b->base << ": " << ShowableText(t.why)
          << " (the first version's key file is read)\n";
    }
    std::string password = SetPasswordOf(c, *b, FetchRecord(c, *b));
    crypto::WipeOnExit wipe(password);
    if (password.empty()) throw CommandError{kBadRequest, b->base + " is not encrypted"};
    out << password << "\n";
    return kOk;
  } catch (const CommandError& e) {
    err << "kestrune-admin: " << e.message << "\n";
    return e.status;
  }
}

}  // namespace kestrune::admin
