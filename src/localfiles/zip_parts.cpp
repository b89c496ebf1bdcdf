#include "localfiles/zip_parts.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "localfiles/packers.h"
#include "localfiles/zip_format.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/threads.h"

namespace kestrune {

namespace {

using namespace zip_format;
constexpr uint16_t kMadeBy = 0x033F;  // Unix, APPNOTE 6.3: what the zip engine wrote
constexpr uint16_t kFlagEncrypted = 1, kFlagDescriptor = 8, kFlagUtf8 = 0x800;
constexpr uint16_t kMethodStored = 0, kMethodAes = 99;
constexpr uint64_t kMax32 = 0xFFFFFFFF;
constexpr uint32_t kRegularFileAttributes = 0100644u << 16;
// WinZip AES-256: salt, password verifier, authentication code; the key derivation.
constexpr size_t kAesSalt = 16, kAesKey = 32, kAesVerifier = 2, kAesCode = 10;
constexpr int kAesIterations = 1000;
constexpr size_t kReadChunk = 1 << 20;

void Put(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A thread of its own that consumes, in order, copies of the bytes handed to
// it, while the packing thread reads, checks, encrypts and writes: the
// digests of the parts and an encrypted entry's authentication code each
// cost about as much as all the rest. The bytes are copied into a bounded
// queue (its buffers reused), so the caller's buffer is free again at once;
// the queue is deep enough for the caller to run ahead by a third of a part.
// `consume` and `end` run on the worker's thread only.
class ByteWorker {
 public:
  using Consume = std::function<void(const char* data, size_t length)>;
  // Closes a unit of bytes (a part, an entry) and gives its results.
  using End = std::function<std::vector<std::string>()>;

  ByteWorker(Consume consume, End end) : consume_(std::move(consume)), end_(std::move(end)) {
    thread_ = std::thread([this] { Work(); });
  }
  ~ByteWorker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  void Update(const char* data, size_t length) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return jobs_.size() < kQueued || failure_; });
    Rethrow();
    std::vector<char> bytes;
    if (!spare_.empty()) {
      bytes = std::move(spare_.back());
      spare_.pop_back();
    }
    bytes.assign(data, data + length);
    jobs_.push_back({std::move(bytes), false});
    changed_.notify_all();
  }
  // Ends the current unit; its results arrive in Results.
  void EndUnit() {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back({{}, true});
    changed_.notify_all();
  }
  // Every ended unit's results, in order, once all are made.
  std::vector<std::vector<std::string>> Results() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return (jobs_.empty() && !busy_) || failure_; });
    Rethrow();
    return std::move(done_);
  }

 private:
  static constexpr size_t kQueued = 24;  // chunks of up to kReadChunk
  struct Job {
    std::vector<char> bytes;
    bool end_of_unit;
  };

  void Rethrow() {
    if (failure_) std::rethrow_exception(failure_);
  }
  void Work() {
    SetCurrentThreadName("kestrune-digest");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      lock.unlock();
      std::exception_ptr failure;
      std::vector<std::string> ended;
      try {
        if (job.end_of_unit) {
          ended = end_();
        } else {
          consume_(job.bytes.data(), job.bytes.size());
        }
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      busy_ = false;
      if (failure) failure_ = failure;
      if (job.end_of_unit) done_.push_back(std::move(ended));
      if (!job.end_of_unit) spare_.push_back(std::move(job.bytes));
      changed_.notify_all();
    }
  }

  Consume consume_;
  End end_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  std::vector<std::vector<char>> spare_;
  std::vector<std::vector<std::string>> done_;
  std::exception_ptr failure_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// The MD5, and the SHA-256 when asked for, of the parts a worker is given.
class PartDigests {
 public:
  explicit PartDigests(bool with_sha256)
      : with_sha256_(with_sha256),
        worker_([this](const char* data, size_t length) { Update(data, length); },
                [this] { return End(); }) {}

  ByteWorker& worker() { return worker_; }

 private:
  void Update(const char* data, size_t length) {
    if (!md5_) Start();
    md5_->Update(data, length);
    if (sha256_) sha256_->Update(data, length);
  }
  std::vector<std::string> End() {
    if (!md5_) Start();
    std::vector<std::string> made{crypto::HexLower(md5_->Final()),
                                  sha256_ ? crypto::HexLower(sha256_->Final()) : ""};
    md5_.reset();
    sha256_.reset();
    return made;
  }
  void Start() {
    md5_ = std::make_unique<crypto::Digest>(crypto::Digest::Kind::kMd5);
    if (with_sha256_) sha256_ = std::make_unique<crypto::Digest>(crypto::Digest::Kind::kSha256);
  }

  const bool with_sha256_;
  std::unique_ptr<crypto::Digest> md5_, sha256_;  // the worker's alone
  ByteWorker worker_;                             // last: its thread stops before the digests go
};

// The sequence of parts the archive's bytes go into, each closed once full,
// with its digests once a worker has made them. Each part's digests stand
// alone, so two workers take the parts in turn: MD5 cannot be shared within
// one part, and on one worker it alone takes longer than the whole packing.
class PartSink {
 public:
  PartSink(std::string base, uint64_t part_size, bool with_sha256)
      : base_(std::move(base)), part_size_(part_size) {
    for (auto& w : workers_) w = std::make_unique<PartDigests>(with_sha256);
    Open();
  }

  void Write(const char* data, size_t length) {
    while (length > 0) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(length, part_size_ - in_part_));
      out_->Write(data, take);
      Digests().Update(data, take);
      in_part_ += take;
      position_ += take;
      data += take;
      length -= take;
      // A full part is closed at once: the archive goes on in the next, and
      // one that ends exactly here leaves the empty last part a split makes.
      if (in_part_ == part_size_) {
        Close();
        Open();
      }
    }
  }
  void Write(const std::string& bytes) { Write(bytes.data(), bytes.size()); }

  uint64_t position() const { return position_; }
  uint32_t index() const { return index_; }

  std::vector<Piece> Finish() {
    Close();
    std::vector<std::vector<std::string>> made[kWorkers];
    for (size_t w = 0; w < kWorkers; ++w) made[w] = workers_[w]->worker().Results();
    for (size_t i = 0; i < pieces_.size(); ++i) {
      const auto& turn = made[i % kWorkers];
      if (i / kWorkers >= turn.size()) throw Error("The parts' digests went astray");
      pieces_[i].md5 = turn[i / kWorkers][0];
      pieces_[i].sha256 = turn[i / kWorkers][1];
    }
    return std::move(pieces_);
  }

 private:
  static constexpr size_t kWorkers = 2;

  ByteWorker& Digests() { return workers_[(index_ - 1) % kWorkers]->worker(); }

  void Open() {
    if (index_ + 1 >= 65535) {
      throw Error("'" + base_ + "' would need " + std::to_string(index_ + 1) + " parts or more");
    }
    ++index_;
    out_ = std::make_unique<files::OutputFile>(PartName(base_, index_));
    in_part_ = 0;
  }
  void Close() {
    out_->Close();
    Digests().EndUnit();
    pieces_.push_back({files::BaseName(PartName(base_, index_)), in_part_, "", ""});
  }

  std::string base_;
  uint64_t part_size_;
  uint32_t index_ = 0;
  std::unique_ptr<files::OutputFile> out_;
  std::unique_ptr<PartDigests> workers_[kWorkers];
  uint64_t in_part_ = 0;
  uint64_t position_ = 0;
  std::vector<Piece> pieces_;
};

struct Entry {
  std::string path;
  std::string name;
  int64_t modified = 0;
  uint64_t size = 0;
  uint64_t stored = 0;  // the entry's data as written: the size, or more with AES
  uint32_t crc = 0;
  uint64_t offset = 0;  // of its local header
  uint16_t flags = 0;
  uint16_t method = kMethodStored;
  uint16_t dos_time = 0, dos_date = 0;
};

// The files to pack, in order, one entry a name: a later file of a name
// already taken replaces it only when it is newer (the zip engine's rule,
// its times in steps of two seconds).
std::vector<Entry> EntriesOf(const FileList& files) {
  std::vector<Entry> entries;
  for (const std::string& path : files) {
    Entry e;
    e.path = path;
    e.name = files::BaseName(path);
    e.modified = files::ModifiedTime(path);
    auto same = std::find_if(entries.begin(), entries.end(),
                             [&](const Entry& x) { return x.name == e.name; });
    if (same == entries.end()) {
      entries.push_back(std::move(e));
    } else if (e.modified >= same->modified + 2) {
      *same = std::move(e);
    }
  }
  return entries;
}

void SetDosTime(Entry& e) {
  LocalTime t = LocalTimeFromUnix(static_cast<std::time_t>(e.modified));
  if (t.year < 1980) t = LocalTime{1980, 1, 1, 0, 0, 0};
  e.dos_time = static_cast<uint16_t>((t.hour << 11) | (t.minute << 5) | (t.second / 2));
  e.dos_date = static_cast<uint16_t>(((t.year - 1980) << 9) | (t.month << 5) | t.day);
}

std::string AesExtraField() {
  std::string f;
  Put(f, 0x9901, 2);
  Put(f, 7, 2);
  // AE-1: the CRC of the plain data is kept, since the zip engine checks it
  // even where AE-2 would drop it.
  Put(f, 1, 2);
  f += "AE";
  Put(f, 3, 1);  // AES-256
  Put(f, kMethodStored, 2);
  return f;
}

uint16_t NeededVersion(const Entry& e, bool zip64) {
  if (e.method == kMethodAes) return 51;
  return zip64 ? 45 : 20;
}

std::string LocalHeader(const Entry& e) {
  bool aes = e.method == kMethodAes;
  // The CRC and sizes follow the data (in its data descriptor).
  bool zip64 = e.size >= kMax32 || e.stored >= kMax32;
  std::string extra;
  if (zip64) {
    Put(extra, 0x0001, 2);
    Put(extra, 16, 2);
    Put(extra, 0, 8);
    Put(extra, 0, 8);
  }
  if (aes) extra += AesExtraField();
  std::string h;
  Put(h, kLocalSignature, 4);
  Put(h, NeededVersion(e, zip64), 2);
  Put(h, e.flags, 2);
  Put(h, e.method, 2);
  Put(h, e.dos_time, 2);
  Put(h, e.dos_date, 2);
  Put(h, 0, 4);
  Put(h, zip64 ? kMax32 : 0, 4);
  Put(h, zip64 ? kMax32 : 0, 4);
  Put(h, e.name.size(), 2);
  Put(h, extra.size(), 2);
  return h + e.name + extra;
}

std::string DataDescriptor(const Entry& e) {
  bool zip64 = e.size >= kMax32 || e.stored >= kMax32;
  std::string d;
  Put(d, kDescriptorSignature, 4);
  Put(d, e.crc, 4);
  Put(d, e.stored, zip64 ? 8 : 4);
  Put(d, e.size, zip64 ? 8 : 4);
  return d;
}

std::string CentralHeader(const Entry& e) {
  std::string zip64;
  if (e.size >= kMax32) Put(zip64, e.size, 8);
  if (e.stored >= kMax32) Put(zip64, e.stored, 8);
  if (e.offset >= kMax32) Put(zip64, e.offset, 8);
  std::string extra;
  if (!zip64.empty()) {
    Put(extra, 0x0001, 2);
    Put(extra, zip64.size(), 2);
    extra += zip64;
  }
  if (e.method == kMethodAes) extra += AesExtraField();
  std::string h;
  Put(h, kCentralSignature, 4);
  Put(h, kMadeBy, 2);
  Put(h, NeededVersion(e, e.size >= kMax32 || e.stored >= kMax32 || e.offset >= kMax32), 2);
  Put(h, e.flags, 2);
  Put(h, e.method, 2);
  Put(h, e.dos_time, 2);
  Put(h, e.dos_date, 2);
  Put(h, e.crc, 4);
  Put(h, std::min(e.stored, kMax32), 4);
  Put(h, std::min(e.size, kMax32), 4);
  Put(h, e.name.size(), 2);
  Put(h, extra.size(), 2);
  Put(h, 0, 2);  // comment
  Put(h, 0, 2);  // disk
  Put(h, 0, 2);  // internal attributes
  Put(h, kRegularFileAttributes, 4);
  Put(h, std::min(e.offset, kMax32), 4);
  return h + e.name + extra;
}

std::string EndRecords(uint64_t entries, uint64_t directory_offset, uint64_t directory_size) {
  std::string out;
  bool zip64 = entries >= 0xFFFF || directory_offset >= kMax32 || directory_size >= kMax32;
  if (zip64) {
    uint64_t end64_offset = directory_offset + directory_size;
    Put(out, kZip64EndSignature, 4);
    Put(out, 44, 8);  // the record's size after this field
    Put(out, kMadeBy, 2);
    Put(out, 45, 2);
    Put(out, 0, 4);  // this disk
    Put(out, 0, 4);  // the directory's disk
    Put(out, entries, 8);
    Put(out, entries, 8);
    Put(out, directory_size, 8);
    Put(out, directory_offset, 8);
    Put(out, kZip64LocatorSignature, 4);
    Put(out, 0, 4);
    Put(out, end64_offset, 8);
    Put(out, 1, 4);  // disks in all
  }
  Put(out, kEndSignature, 4);
  Put(out, 0, 2);
  Put(out, 0, 2);
  Put(out, std::min<uint64_t>(entries, 0xFFFF), 2);
  Put(out, std::min<uint64_t>(entries, 0xFFFF), 2);
  Put(out, std::min(directory_size, kMax32), 4);
  Put(out, std::min(directory_offset, kMax32), 4);
  Put(out, 0, 2);  // comment
  return out;
}

// One file's entry: its header, its data read once (and encrypted on the
// way when there is a password), and what follows the data.
void WriteEntry(Entry& e, const std::string& password, PartSink& sink, std::vector<char>& buffer) {
  files::InputFile in(e.path);
  e.size = in.Size();
  e.offset = sink.position();
  bool aes = !password.empty();
  e.method = aes ? kMethodAes : kMethodStored;
  e.flags = kFlagDescriptor | (aes ? kFlagEncrypted : 0);
  if (std::any_of(e.name.begin(), e.name.end(), [](char c) { return (c & 0x80) != 0; }))
    e.flags |= kFlagUtf8;
  e.stored = e.size + (aes ? kAesSalt + kAesVerifier + kAesCode : 0);
  SetDosTime(e);
  sink.Write(LocalHeader(e));

  std::unique_ptr<crypto::WinZipAesCtr> cipher;
  std::unique_ptr<crypto::HmacSha1Stream> mac;
  std::unique_ptr<ByteWorker> mac_worker;  // declared after `mac`: stops first
  if (aes) {
    std::string salt = crypto::RandomBytes(kAesSalt);
    std::string keys =
        crypto::Pbkdf2HmacSha1(password, salt, kAesIterations, 2 * kAesKey + kAesVerifier);
    cipher = std::make_unique<crypto::WinZipAesCtr>(std::string_view(keys).substr(0, kAesKey));
    mac = std::make_unique<crypto::HmacSha1Stream>(std::string_view(keys).substr(kAesKey, kAesKey));
    sink.Write(salt + keys.substr(2 * kAesKey));
    crypto::SecureClear(keys);
    // The authentication code on a thread of its own, beside the parts'
    // digests: this thread already checks and encrypts.
    mac_worker = std::make_unique<ByteWorker>(
        [&mac](const char* data, size_t length) { mac->Update(std::string_view(data, length)); },
        [&mac] { return std::vector<std::string>{mac->Final()}; });
  }
  uLong crc = crc32(0L, Z_NULL, 0);
  for (uint64_t left = e.size; left > 0;) {
    size_t got =
        in.Read(buffer.data(), static_cast<size_t>(std::min<uint64_t>(left, buffer.size())));
    if (got == 0) throw Error("'" + e.path + "' ended early while it was packed");
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(got));
    if (aes) {
      cipher->Apply(buffer.data(), got);
      mac_worker->Update(buffer.data(), got);
    }
    sink.Write(buffer.data(), got);
    left -= got;
  }
  if (in.Read(buffer.data(), 1) != 0) throw Error("'" + e.path + "' grew while it was packed");
  if (aes) {
    mac_worker->EndUnit();
    sink.Write(mac_worker->Results().at(0).at(0).substr(0, kAesCode));
  }
  e.crc = static_cast<uint32_t>(crc);
  sink.Write(DataDescriptor(e));
}

}  // namespace

std::vector<Piece> PackZipIntoParts(const std::string& base, const FileList& files,
                                    uint64_t part_size, const std::string& password,
                                    bool with_sha256, uint16_t& part_count) {
  if (part_size == 0) throw Error("The part size must be positive");
  std::unique_ptr<PartSink> sink;
  try {
    sink = std::make_unique<PartSink>(base, part_size, with_sha256);
    std::vector<Entry> entries = EntriesOf(files);
    std::vector<char> buffer(kReadChunk);
    for (Entry& e : entries) WriteEntry(e, password, *sink, buffer);
    uint64_t directory_offset = sink->position();
    for (const Entry& e : entries) sink->Write(CentralHeader(e));
    sink->Write(EndRecords(entries.size(), directory_offset, sink->position() - directory_offset));
    std::vector<Piece> pieces = sink->Finish();
    part_count = static_cast<uint16_t>(pieces.size() + 1);
    return pieces;
  } catch (...) {
    // An incomplete set of parts must never be taken for a backup later.
    uint32_t made = sink ? sink->index() : 1;
    part_count = static_cast<uint16_t>(made);
    sink.reset();
    for (uint32_t k = 1; k <= made; ++k) files::DeleteFileIgnoringErrors(PartName(base, k));
    throw;
  }
}

}  // namespace kestrune
