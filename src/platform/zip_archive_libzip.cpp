/*
 * Implements ZipArchive and ZipReader on libzip. The writer opens or creates an archive and stages
 * stored (uncompressed) entries, using each file's bare name and modification time to choose
 * between adding, replacing and skipping. Commit writes everything in one go; destroying the
 * writer without a commit discards what was staged. The reader opens either one file or a list of
 * parts, which PartsSource presents to libzip as one seekable stream, with consistency checks on.
 * Every entry read goes through ReadEntry, which computes its own CRC-32 and compares it with the
 * recorded one. Each failure is thrown as an Error carrying libzip's reason.
 */
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/zip_archive.h"

namespace kestrune {

namespace {

// ZIP keeps times with a two-second step; a smaller difference is no change.
constexpr int64_t kZipTimeStep = 2;

// The text of the archive's last error; it is meaningful only right after the call that failed.
std::string ZipErrorText(zip_t* archive) {
  return zip_error_strerror(zip_get_error(archive));
}

// `what` says what the open was for in the error ("open", "read").
zip_t* OpenZip(const std::string& path, int flags, const char* what) {
  // zip_open reports failure as a bare code rather than through an archive, so the code goes
  // through a temporary zip_error_t to get its text.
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

// ZIP_CREATE without ZIP_TRUNCATE keeps the entries of an existing archive.
ZipArchive::ZipArchive(const std::string& path)
    : path_(path), archive_(OpenZip(path, ZIP_CREATE, "open")) {}

ZipArchive::~ZipArchive() {
  // archive_ is null after a successful Commit. Otherwise zip_discard closes the handle and drops
  // staged changes without writing anything.
  if (archive_ != nullptr) zip_discard(archive_);
}

bool ZipArchive::AddOrUpdate(const std::string& file_path) {
  std::string name = files::BaseName(file_path);
  int64_t disk_time = files::ModifiedTime(file_path);
  // Looks up an existing entry by bare name; libzip guesses how each stored name is encoded before
  // comparing.
  zip_int64_t existing = zip_name_locate(archive_, name.c_str(), ZIP_FL_ENC_GUESS);
  if (existing >= 0) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive_, static_cast<zip_uint64_t>(existing), 0, &st) == 0 &&
        (st.valid & ZIP_STAT_MTIME) && disk_time < static_cast<int64_t>(st.mtime) + kZipTimeStep) {
      return false;
    }
  }
  // Start 0 and length 0 mean the whole file. libzip reads the data when the archive is written,
  // not here.
  zip_source_t* source = zip_source_file(archive_, file_path.c_str(), 0, 0);
  if (source == nullptr) {
    throw Error("Cannot add '" + file_path + "' to '" + path_ + "': " + ZipErrorText(archive_));
  }
  zip_int64_t index;
  if (existing >= 0) {
    index = existing;
    // A failed replace sets index to -1 so both branches share the error path below.
    if (zip_file_replace(archive_, static_cast<zip_uint64_t>(index), source, 0) != 0) index = -1;
  } else {
    index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  }
  if (index < 0) {
    // libzip takes ownership of a source only when the add or replace succeeds, so the source is
    // freed here.
    zip_source_free(source);
    throw Error("Cannot add '" + file_path + "' to '" + path_ + "': " + ZipErrorText(archive_));
  }
  if (zip_set_file_compression(archive_, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0) {
    throw Error("Cannot store '" + file_path + "' uncompressed: " + ZipErrorText(archive_));
  }
  return true;
}

void ZipArchive::Commit() {
  // zip_close writes all staged entries. If it fails the handle stays open and the destructor
  // discards it.
  if (zip_close(archive_) != 0) {
    std::string reason = ZipErrorText(archive_);
    throw Error("Cannot write the zip archive '" + path_ + "': " + reason);
  }
  // Nulled so the destructor does not discard a handle zip_close has already freed.
  archive_ = nullptr;
}

namespace {

// The parts of an archive as one source of bytes, for the zip engine: it
// seeks and reads across their borders, one part file open at a time.
class PartsSource {
 public:
  // starts_ holds each part's offset in the joined stream. Example: part sizes 100, 50 and 70 give
  // starts 0, 100, 150 and a total of 220. Sizes are read once, here.
  explicit PartsSource(const std::vector<std::string>& parts) : paths_(parts) {
    zip_error_init(&error_);
    for (const std::string& p : parts) {
      starts_.push_back(total_);
      total_ += files::FileSize(p);
    }
  }
  ~PartsSource() { zip_error_fini(&error_); }

  // A static trampoline for libzip's C callback; state is the PartsSource.
  static zip_int64_t Callback(void* state, void* data, zip_uint64_t length,
                              zip_source_cmd_t command) {
    return static_cast<PartsSource*>(state)->Handle(data, length, command);
  }

 private:
  zip_int64_t Handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
      // Opening rewinds to the start of the joined stream.
      case ZIP_SOURCE_OPEN:
        position_ = 0;
        return 0;
      case ZIP_SOURCE_READ:
        return Read(static_cast<char*>(data), length);
      case ZIP_SOURCE_CLOSE:
        // Closing releases the part file that is open, if any.
        open_.reset();
        return 0;
      // Only the total size is reported; every other stat field stays unset.
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = total_;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, length);
      case ZIP_SOURCE_FREE:
        // libzip sends FREE when it is done with the source. The object deletes itself, so it must
        // be created with new.
        delete this;
        return 0;
      case ZIP_SOURCE_SEEK: {
        // libzip's helper turns the seek arguments into an absolute offset within total_, or fails
        // with error_ set.
        zip_int64_t to = zip_source_seek_compute_offset(position_, total_, data, length, &error_);
        if (to < 0) return -1;
        position_ = static_cast<uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(position_);
      case ZIP_SOURCE_SUPPORTS:
        // No write commands are announced, so libzip can use this source only for reading.
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
      default:
        // Any other command fails with ZIP_ER_OPNOTSUPP.
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  zip_int64_t Read(char* out, zip_uint64_t length) {
    uint64_t done = 0;
    try {
      while (done < length && position_ < total_) {
        // Finds the part holding position_: upper_bound gives the first start past the position,
        // minus one. With starts 0, 100, 150: position 120 gives part 1 and position 100 gives
        // part 1 at offset 0. Empty parts share a start and are skipped.
        size_t part =
            static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), position_) -
                                starts_.begin()) -
            1;
        // A new file is opened only when the read moves to another part, so at most one part is
        // open at a time.
        if (open_index_ != part || !open_) {
          open_ = std::make_unique<files::InputFile>(paths_[part]);
          open_index_ = part;
        }
        uint64_t offset = position_ - starts_[part];
        // The read stops at the part's end (the next part's start, or the total for the last
        // part). The loop then carries on into the next part.
        uint64_t end = part + 1 < starts_.size() ? starts_[part + 1] : total_;
        // Seeks on every pass, because a SEEK command may have moved position_ since the last
        // read.
        open_->Seek(offset);
        size_t want = static_cast<size_t>(std::min<uint64_t>(length - done, end - position_));
        size_t got = open_->Read(out + done, want);
        // Zero bytes before the part's recorded end means the file shrank after construction.
        // Treating that as an error keeps the loop from spinning.
        if (got == 0) throw Error("'" + paths_[part] + "' is shorter than it was");
        done += got;
        position_ += got;
      }
    } catch (const std::exception&) {
      zip_error_set(&error_, ZIP_ER_READ, EIO);
      return -1;
    }
    // The count falls short of length only at the end of the stream.
    return static_cast<zip_int64_t>(done);
  }

  std::vector<std::string> paths_;
  std::vector<uint64_t> starts_;
  uint64_t total_ = 0;
  uint64_t position_ = 0;
  std::unique_ptr<files::InputFile> open_;
  // Meaningful only while open_ is set.
  size_t open_index_ = 0;
  zip_error_t error_;
};

zip_t* OpenParts(const std::vector<std::string>& parts, const std::string& name) {
  if (parts.empty()) throw Error("Cannot read the zip archive '" + name + "': it has no parts");
  // Created with new because the source frees it through the FREE command.
  auto* state = new PartsSource(parts);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(PartsSource::Callback, state, &error);
  if (source == nullptr) {
    // Creation failed, so the source never took the state and it is deleted here.
    delete state;
    std::string reason = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw Error("Cannot read the zip archive '" + name + "': " + reason);
  }
  // From here the source owns the state, and the archive owns the source.
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    // A failed zip_open_from_source leaves the source with the caller. Freeing it sends FREE,
    // which deletes the state.
    zip_source_free(source);
    std::string reason = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw Error("Cannot read the zip archive '" + name + "': " + reason);
  }
  zip_error_fini(&error);
  return archive;
}

}  // namespace

ZipReader::ZipReader(const std::string& path)
    : path_(path), archive_(OpenZip(path, ZIP_RDONLY | ZIP_CHECKCONS, "read")) {}

// path_ is declared before archive_, so it is set first and OpenParts can name the archive in
// errors. Example: {"a.z01", "a.z02"} gives "a.z01 and the parts after it". With no parts, path_
// is empty and OpenParts throws.
ZipReader::ZipReader(const std::vector<std::string>& parts)
    : path_(parts.empty() ? std::string()
                          : parts.front() + (parts.size() > 1 ? " and the parts after it" : "")),
      archive_(OpenParts(parts, path_)) {}

ZipReader::~ZipReader() {
  if (archive_ != nullptr) zip_discard(archive_);
}

void ZipReader::SetPassword(const std::string& password) {
  // The default password applies to every encrypted entry opened after this call.
  if (zip_set_default_password(archive_, password.c_str()) != 0)
    throw Error("Cannot use the password on '" + path_ + "': " + ZipErrorText(archive_));
}

std::vector<std::string> ZipReader::EntryNames() const {
  std::vector<std::string> names;
  zip_int64_t n = zip_get_num_entries(archive_, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    // A name that cannot be read becomes "", so the vector's indices stay the entry indices.
    names.push_back(name != nullptr ? name : "");
  }
  return names;
}

uint64_t ZipReader::EntrySize(size_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    throw Error("Cannot read entry " + std::to_string(index) + " of '" + path_ +
                "': " + ZipErrorText(archive_));
  }
  return st.size;
}

int64_t ZipReader::EntryTime(size_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_MTIME)) {
    throw Error("Cannot read entry " + std::to_string(index) + " of '" + path_ +
                "': " + ZipErrorText(archive_));
  }
  // libzip turns the entry's DOS-format time into seconds through local time.
  return static_cast<int64_t>(st.mtime);
}

void ZipReader::ReadEntry(size_t index, const std::function<void(const char*, size_t)>& sink) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, index, 0, &st) != 0) {
    throw Error("Cannot read entry " + std::to_string(index) + " of '" + path_ +
                "': " + ZipErrorText(archive_));
  }
  // The name is copied before reading so that errors can name the entry.
  std::string name = st.name != nullptr ? st.name : "";
  zip_file_t* file = zip_fopen_index(archive_, index, 0);
  if (file == nullptr)
    throw Error("Cannot read '" + name + "' in '" + path_ + "': " + ZipErrorText(archive_));
  // Closes the entry on every way out, including a throw from the sink or the CRC check.
  struct Closer {
    zip_file_t* f;
    ~Closer() { zip_fclose(f); }
  } closer{file};
  // The CRC is checked here too, whatever the library checks itself.
  uLong crc = crc32(0L, Z_NULL, 0);
  std::string buffer(1 << 16, '\0');
  for (;;) {
    zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
    if (n < 0)
      throw Error("'" + name + "' in '" + path_ +
                  "' cannot be read whole: " + zip_error_strerror(zip_file_get_error(file)));
    if (n == 0) break;
    // The sink receives data before the CRC is known, so Extract's target can already hold bytes
    // when the CRC check later throws.
    if (sink) sink(buffer.data(), static_cast<size_t>(n));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(n));
  }
  // Compared only when the entry records a CRC.
  if ((st.valid & ZIP_STAT_CRC) && crc != st.crc) {
    throw Error("'" + name + "' in '" + path_ + "' does not match its CRC");
  }
}

void ZipReader::Extract(size_t index, const std::string& target) {
  // The target is created or replaced before any entry data is read.
  files::OutputFile out(target);
  ReadEntry(index, [&](const char* data, size_t n) { out.Write(data, n); });
  // Flushed to disk before closing. If ReadEntry throws, out is left to its destructor.
  out.Sync();
  out.Close();
}

void ZipReader::Check(size_t index) {
  ReadEntry(index, nullptr);
}

}  // namespace kestrune
