#include <zip.h>
#include <zlib.h>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/zip_archive.h"

namespace kestrune {

namespace {

// ZIP keeps times with a two-second step; a smaller difference is no change.
constexpr int64_t kZipTimeStep = 2;

std::string ZipErrorText(zip_t* archive) {
  return zip_error_strerror(zip_get_error(archive));
}

// `what` says what the open was for in the error ("open", "read").
zip_t* OpenZip(const std::string& path, int flags, const char* what) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), flags, &code);
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string reason = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw Error(std::string("Cannot ") + what + " the zip archive '" + path + "': " + reason);
  }
  return archive;
}

}  // namespace

ZipArchive::ZipArchive(const std::string& path)
    : path_(path), archive_(OpenZip(path, ZIP_CREATE, "open")) {}

ZipArchive::~ZipArchive() {
  if (archive_ != nullptr) zip_discard(archive_);
}

bool ZipArchive::AddOrUpdate(const std::string& file_path) {
  std::string name = files::BaseName(file_path);
  int64_t disk_time = files::ModifiedTime(file_path);
  zip_int64_t existing = zip_name_locate(archive_, name.c_str(), ZIP_FL_ENC_GUESS);
  if (existing >= 0) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive_, static_cast<zip_uint64_t>(existing), 0, &st) == 0 &&
        (st.valid & ZIP_STAT_MTIME) && disk_time < static_cast<int64_t>(st.mtime) + kZipTimeStep) {
      return false;
    }
  }
  zip_source_t* source = zip_source_file(archive_, file_path.c_str(), 0, 0);
  if (source == nullptr) {
    throw Error("Cannot add '" + file_path + "' to '" + path_ + "': " + ZipErrorText(archive_));
  }
  zip_int64_t index;
  if (existing >= 0) {
    index = existing;
    if (zip_file_replace(archive_, static_cast<zip_uint64_t>(index), source, 0) != 0) index = -1;
  } else {
    index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  }
  if (index < 0) {
    zip_source_free(source);
    throw Error("Cannot add '" + file_path + "' to '" + path_ + "': " + ZipErrorText(archive_));
  }
  if (zip_set_file_compression(archive_, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0) {
    throw Error("Cannot store '" + file_path + "' uncompressed: " + ZipErrorText(archive_));
  }
  return true;
}

void ZipArchive::Commit() {
  if (zip_close(archive_) != 0) {
    std::string reason = ZipErrorText(archive_);
    throw Error("Cannot write the zip archive '" + path_ + "': " + reason);
  }
  archive_ = nullptr;
}

ZipReader::ZipReader(const std::string& path)
    : path_(path), archive_(OpenZip(path, ZIP_RDONLY | ZIP_CHECKCONS, "read")) {}

ZipReader::~ZipReader() {
  if (archive_ != nullptr) zip_discard(archive_);
}

std::vector<std::string> ZipReader::EntryNames() const {
  std::vector<std::string> names;
  zip_int64_t n = zip_get_num_entries(archive_, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    names.push_back(name != nullptr ? name : "");
  }
  return names;
}

void ZipReader::Extract(size_t index, const std::string& target) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, index, 0, &st) != 0) {
    throw Error("Cannot read entry " + std::to_string(index) + " of '" + path_ +
                "': " + ZipErrorText(archive_));
  }
  std::string name = st.name != nullptr ? st.name : "";
  zip_file_t* file = zip_fopen_index(archive_, index, 0);
  if (file == nullptr)
    throw Error("Cannot read '" + name + "' in '" + path_ + "': " + ZipErrorText(archive_));
  struct Closer {
    zip_file_t* f;
    ~Closer() { zip_fclose(f); }
  } closer{file};
  files::OutputFile out(target);
  // The CRC is checked here too, whatever the library checks itself.
  uLong crc = crc32(0L, Z_NULL, 0);
  std::string buffer(1 << 16, '\0');
  for (;;) {
    zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
    if (n < 0)
      throw Error("'" + name + "' in '" + path_ +
                  "' cannot be read whole: " + zip_error_strerror(zip_file_get_error(file)));
    if (n == 0) break;
    out.Write(buffer.data(), static_cast<size_t>(n));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(n));
  }
  if ((st.valid & ZIP_STAT_CRC) && crc != st.crc) {
    throw Error("'" + name + "' in '" + path_ + "' does not match its CRC");
  }
  out.Sync();
  out.Close();
}

}  // namespace kestrune
