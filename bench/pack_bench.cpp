// Packs backup files in zip mode as the uploader does (a stored ZIP written
// straight into 50 MiB parts, digests made on the way) and prints the time
// it took; with --encrypted, every entry in AES-256 under a set's password,
// as EncryptTo packs. Usage: pack_bench FOLDER [--encrypted] FILE...
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "encryption/set_key.h"
#include "localfiles/packers.h"
#include "localfiles/zip_parts.h"

int main(int argc, char** argv) {
  bool encrypted = argc > 2 && std::string(argv[2]) == "--encrypted";
  if (argc < 3 + (encrypted ? 1 : 0)) {
    std::fprintf(stderr, "usage: %s FOLDER [--encrypted] FILE...\n", argv[0]);
    return 2;
  }
  std::string base = std::string(argv[1]) + "/QX7BACKUP-00001";
  kestrune::FileList files(argv + 2 + (encrypted ? 1 : 0), argv + argc);
  std::string password = encrypted ? kestrune::set_key::NewPassword() : "";
  auto start = std::chrono::steady_clock::now();
  uint16_t parts = 0;
  kestrune::PackZipIntoParts(base, files, kestrune::kZipPartSize, password, false, parts);
  auto done = std::chrono::steady_clock::now();
  std::printf("pack into %u parts, total %.2f s\n", static_cast<unsigned>(parts - 1),
              std::chrono::duration<double>(done - start).count());
  return 0;
}
