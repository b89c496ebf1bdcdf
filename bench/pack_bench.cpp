// Packs backup files in zip mode (stored ZIP, then 50 MiB parts) and prints
// the time it took. Usage: pack_bench FOLDER FILE...
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "localfiles/packers.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FOLDER FILE...\n", argv[0]);
    return 2;
  }
  std::string base = std::string(argv[1]) + "/QX7BACKUP-00001";
  kestrune::FileList files(argv + 2, argv + argc);
  auto start = std::chrono::steady_clock::now();
  kestrune::PackWithZip(base + ".LZX", files);
  auto packed = std::chrono::steady_clock::now();
  uint16_t parts = 0;
  kestrune::SplitFile(base, kestrune::kZipPartSize, parts);
  auto split = std::chrono::steady_clock::now();
  auto secs = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  std::printf("pack %.2f s, split %.2f s (%u parts), total %.2f s\n", secs(start, packed),
              secs(packed, split), static_cast<unsigned>(parts - 1), secs(start, split));
  return 0;
}
