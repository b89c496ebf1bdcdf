// Packs backup files in zip mode as the uploader does (a stored ZIP written
// straight into 50 MiB parts, digests made on the way) and prints the time
// it took; with --encrypted, every entry in AES-256 under a set's password,
// as EncryptTo packs; with --sample, only the samples the uploader measures
// before packing (localfiles/sampling.h), each file's figures, and whether
// any file would flag against the one before it.
// Usage: pack_bench FOLDER [--encrypted|--sample] FILE...
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "encryption/set_key.h"
#include "localfiles/packers.h"
#include "localfiles/sampling.h"
#include "localfiles/zip_parts.h"

int main(int argc, char** argv) {
  bool encrypted = argc > 2 && std::string(argv[2]) == "--encrypted";
  bool sample = argc > 2 && std::string(argv[2]) == "--sample";
  if (argc < 3 + (encrypted || sample ? 1 : 0)) {
    std::fprintf(stderr, "usage: %s FOLDER [--encrypted|--sample] FILE...\n", argv[0]);
    return 2;
  }
  std::string base = std::string(argv[1]) + "/QX7BACKUP-00001";
  kestrune::FileList files(argv + 2 + (encrypted || sample ? 1 : 0), argv + argc);
  if (sample) {
    auto start = std::chrono::steady_clock::now();
    std::vector<kestrune::FileFigures> figures;
    for (const std::string& f : files) figures.push_back(kestrune::MeasureFile(f));
    auto done = std::chrono::steady_clock::now();
    int flagged = 0;
    for (size_t i = 1; i < figures.size(); ++i)
      flagged += !kestrune::LooksEncrypted({figures[i - 1]}, {figures[i]}).empty();
    std::printf("sampled %zu files, total %.3f s;", files.size(),
                std::chrono::duration<double>(done - start).count());
    for (const kestrune::FileFigures& f : figures)
      std::printf(" %d/1000 %s", f.ratio_permille, f.header_class.empty() ? "-" : "format");
    std::printf("; flagged %d of %zu\n", flagged, figures.size() - 1);
    return 0;
  }
  std::string password = encrypted ? kestrune::set_key::NewPassword() : "";
  auto start = std::chrono::steady_clock::now();
  uint16_t parts = 0;
  kestrune::PackZipIntoParts(base, files, kestrune::kZipPartSize, password, false, parts);
  auto done = std::chrono::steady_clock::now();
  std::printf("pack into %u parts, total %.2f s\n", static_cast<unsigned>(parts - 1),
              std::chrono::duration<double>(done - start).count());
  return 0;
}
