/*
 * Checks each entry of a ZIP archive while the archive's bytes are fed once, in order, against the
 * size and CRC its central directory gives. The constructor sorts the directory entries by
 * local-header offset. Feed then runs a per-entry phase machine: skip to the offset, gather the
 * local header, pass the data. StartEntry picks how the data is judged, Data or AesData consume
 * it, and EndEntry records one result and moves to the next entry. Finish closes every entry the
 * stream never reached, so it must come after the last Feed.
 */
#include "admin/zip_check.h"

#include <zlib.h>

#include <algorithm>

#include "admin/zip_directory.h"
#include "localfiles/zip_format.h"
#include "platform/crypto.h"

namespace kestrune::admin {

namespace {

constexpr size_t kLocalHeaderSize = 30;
// WinZip AES-256: its extra field, salt, verifier and authentication code.
constexpr uint16_t kAesExtraId = 0x9901;
constexpr uint16_t kAesMethod = 99;
constexpr size_t kAesSalt = 16, kAesKey = 32, kAesVerifier = 2, kAesCode = 10;

// The AES extra field of a local header's extra field: its strength (3:
// AES-256) and the method of the data inside; strength 0 when there is none.
struct AesField {
  int strength = 0;
  uint16_t method = 0;
};
// Walks the extra field's records, each a 2-byte id and a 2-byte length followed by that many
// bytes, and stops at a record that would run past the end. In an AES record the strength is the
// fifth data byte (at + 8) and the inner method the two bytes after it, hence the minimum of 7
// data bytes.
AesField FindAesField(std::string_view extra) {
  for (size_t at = 0; at + 4 <= extra.size();) {
    uint16_t id = static_cast<uint16_t>(Little(extra, at, 2));
    size_t size = static_cast<size_t>(Little(extra, at + 2, 2));
    if (at + 4 + size > extra.size()) break;
    if (id == kAesExtraId && size >= 7) {
      return {static_cast<unsigned char>(extra[at + 8]),
              static_cast<uint16_t>(Little(extra, at + 9, 2))};
    }
    at += 4 + size;
  }
  return {};
}

// Slices are at most 1 GiB (1 << 30), so a 3 GiB span takes three calls, each continuing from the
// previous value.
uint32_t Crc(uint32_t crc, std::string_view bytes) {
  // zlib takes lengths in uInt: long spans go in slices.
  while (!bytes.empty()) {
    size_t n = std::min<size_t>(bytes.size(), 1u << 30);
    crc = static_cast<uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n)));
    bytes.remove_prefix(n);
  }
  return crc;
}

}  // namespace

struct ZipStreamCheck::Inflater {
  z_stream z{};
  bool ended = false;
  Inflater() {
    // Negative window bits make zlib read raw deflate with no zlib wrapper; a failed init is
    // marked ended so StartEntry can report it.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) ended = true;
  }
  ~Inflater() { inflateEnd(&z); }
};

struct ZipStreamCheck::Mac {
  crypto::HmacSha1Stream hmac;
  explicit Mac(std::string_view key) : hmac(key) {}
};

ZipStreamCheck::ZipStreamCheck(std::vector<ZipDirectoryEntry> entries, std::string password)
    : entries_(std::move(entries)), password_(std::move(password)) {
  // Sorting by offset lets one forward pass meet every local header in turn; results come out in
  // this order.
  std::sort(entries_.begin(), entries_.end(),
            [](const ZipDirectoryEntry& a, const ZipDirectoryEntry& b) {
              return a.local_offset < b.local_offset;
            });
  // With no entries Finish returns an empty list at once.
  if (entries_.empty()) phase_ = Phase::kDone;
}

ZipStreamCheck::~ZipStreamCheck() {
  crypto::SecureClear(password_);
}

void ZipStreamCheck::Feed(std::string_view bytes) {
  while (!bytes.empty() && phase_ != Phase::kDone) {
    const ZipDirectoryEntry& e = entries_[current_];
    if (phase_ == Phase::kBefore) {
      // Bytes before the current entry's local header are passed over, still counted in position_.
      if (position_ < e.local_offset) {
        size_t skip =
            static_cast<size_t>(std::min<uint64_t>(bytes.size(), e.local_offset - position_));
        bytes.remove_prefix(skip);
        position_ += skip;
        continue;
      }
      // Two entries at one offset land here too: once the first is read, position_ is past the
      // second's offset.
      if (position_ > e.local_offset) {
        // Entries that overlap: what lies at this one's offset went by.
        problem_ = "its data overlaps the entry before it";
        EndEntry();
        continue;
      }
      phase_ = Phase::kHeader;
      header_.clear();
    }
    if (phase_ == Phase::kHeader) {
      // The fixed part first; then its name and extra field, whose lengths it gives.
      auto wanted = [&]() -> size_t {
        // Example: once the 30 fixed bytes are in, a name of 8 and an extra field of 11 make the
        // wanted size 49; before that only the fixed part is asked for.
        return header_.size() < kLocalHeaderSize
                   ? kLocalHeaderSize
                   : kLocalHeaderSize +
                         static_cast<size_t>(Little(header_, 26, 2) + Little(header_, 28, 2));
      };
      size_t take = std::min(bytes.size(), wanted() - header_.size());
      header_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      position_ += take;
      // A header split across Feed calls waits here for its remaining bytes.
      if (header_.size() < wanted()) continue;
      if (Little(header_, 0, 4) != zip_format::kLocalSignature) {
        problem_ = "no local header at its offset";
        EndEntry();
        continue;
      }
      StartEntry();
      // An entry with no data would never receive a byte to bring data_left_ to zero, so it ends
      // here at once.
      if (phase_ == Phase::kData && data_left_ == 0) EndEntry();
      continue;
    }
    if (phase_ == Phase::kData) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(bytes.size(), data_left_));
      // Once a problem is set, the rest of the entry's data is still counted off to keep position_
      // in step, but no longer judged.
      if (problem_.empty()) Data(bytes.substr(0, take));
      bytes.remove_prefix(take);
      position_ += take;
      data_left_ -= take;
      if (data_left_ == 0) EndEntry();
    }
  }
  // After the last entry, the remaining bytes only advance position_.
  position_ += bytes.size();
}

void ZipStreamCheck::StartEntry() {
  const ZipDirectoryEntry& e = entries_[current_];
  phase_ = Phase::kData;
  data_left_ = e.compressed_size;
  crc_ = 0;
  produced_ = 0;
  problem_.clear();
  inflater_.reset();
  aes_ = false;
  mac_.reset();
  // The AES path needs flag bit 0, method 99 and a password; without a password such an entry
  // takes the plain encrypted branch below.
  if ((e.flags & 1) && e.method == kAesMethod && !password_.empty()) {
    size_t name = static_cast<size_t>(Little(header_, 26, 2));
    // The extra field follows the 30 fixed bytes and the name.
    AesField field = FindAesField(std::string_view(header_).substr(kLocalHeaderSize + name));
    aes_inner_method_ = field.method;
    if (field.strength != 3) {
      problem_ = "it is encrypted with an AES strength other than 256 bits";
    } else if (e.compressed_size < kAesSalt + kAesVerifier + kAesCode) {
      problem_ = "its encrypted data is too short";
    } else {
      aes_ = true;
      aes_head_.clear();
      aes_code_.clear();
      cipher_left_ = e.compressed_size - kAesSalt - kAesVerifier - kAesCode;
    }
  } else if (e.flags & 1) {
    problem_ = "it is encrypted; its CRC cannot be checked without the password";
  } else if (e.method == 8) {
    inflater_ = std::make_unique<Inflater>();
    if (inflater_->ended) problem_ = "zlib cannot inflate";
  } else if (e.method != 0) {
    problem_ = "it is packed with method " + std::to_string(e.method) + ", which cannot be checked";
  }
}

void ZipStreamCheck::AesData(std::string_view bytes) {
  // The salt and verifier, 18 bytes, are gathered, possibly across calls, before any key is
  // derived.
  if (aes_head_.size() < kAesSalt + kAesVerifier) {
    size_t take = std::min(bytes.size(), kAesSalt + kAesVerifier - aes_head_.size());
    aes_head_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (aes_head_.size() < kAesSalt + kAesVerifier) return;
    // The 66 derived bytes are a 32-byte encryption key (unused here), the 32-byte HMAC key and
    // the 2-byte verifier, in that order.
    std::string keys = crypto::Pbkdf2HmacSha1(password_, aes_head_.substr(0, kAesSalt), 1000,
                                              2 * kAesKey + kAesVerifier);
    if (!crypto::ConstantTimeEquals(std::string_view(keys).substr(2 * kAesKey),
                                    std::string_view(aes_head_).substr(kAesSalt))) {
      crypto::SecureClear(keys);
      problem_ = "the password does not open it";
      return;
    }
    mac_ = std::make_unique<Mac>(std::string_view(keys).substr(kAesKey, kAesKey));
    crypto::SecureClear(keys);
  }
  // Bytes up to cipher_left_ feed the HMAC; whatever follows within the entry is the trailing
  // code, collected in aes_code_.
  size_t cipher = static_cast<size_t>(std::min<uint64_t>(bytes.size(), cipher_left_));
  mac_->hmac.Update(bytes.substr(0, cipher));
  cipher_left_ -= cipher;
  aes_code_.append(bytes.substr(cipher));
}

void ZipStreamCheck::EndAesEntry() {
  const ZipDirectoryEntry& e = entries_[current_];
  // Stored inside (what the uploader writes): the plaintext is as long as the ciphertext.
  uint64_t cipher = e.compressed_size - kAesSalt - kAesVerifier - kAesCode;
  // A missing MAC means the salt and verifier never fully arrived.
  if (aes_code_.size() != kAesCode || !mac_) {
    problem_ = "its encrypted data ends early";
  } else if (!crypto::ConstantTimeEquals(mac_->hmac.Final().substr(0, kAesCode), aes_code_)) {
    problem_ = "its authentication code does not match (damaged, or altered)";
  } else if (aes_inner_method_ == 0 && cipher != e.size) {
    problem_ = "it holds " + std::to_string(cipher) + " bytes; the directory says " +
               std::to_string(e.size);
  }
}

void ZipStreamCheck::Data(std::string_view bytes) {
  if (aes_) {
    AesData(bytes);
    return;
  }
  // Stored data is hashed and counted just as it arrives.
  if (!inflater_) {
    crc_ = Crc(crc_, bytes);
    produced_ += bytes.size();
    return;
  }
  z_stream& z = inflater_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  // Each inflate call fills up to 64 KiB, which is hashed and counted before the buffer is reused.
  char out[65536];
  while (z.avail_in > 0 && !inflater_->ended) {
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = sizeof out;
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t n = sizeof out - z.avail_out;
    crc_ = Crc(crc_, std::string_view(out, n));
    produced_ += n;
    // Input after the stream's end is ignored; a short stream still shows up at EndEntry as a
    // wrong size or CRC. Z_BUF_ERROR only means no progress was possible and is not treated as
    // damage.
    if (rc == Z_STREAM_END) {
      inflater_->ended = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      problem_ = "its deflated data is damaged";
      return;
    }
  }
}

void ZipStreamCheck::EndEntry() {
  const ZipDirectoryEntry& e = entries_[current_];
  // Only an entry whose data phase was reached without a problem is judged; one ended from the
  // header phase keeps the problem already set.
  if (problem_.empty() && phase_ == Phase::kData && aes_) {
    EndAesEntry();
  } else if (problem_.empty() && phase_ == Phase::kData) {
    if (produced_ != e.size) {
      problem_ = "it holds " + std::to_string(produced_) + " bytes; the directory says " +
                 std::to_string(e.size);
    } else if (crc_ != e.crc32) {
      problem_ = "its CRC does not match";
    }
  }
  // Exactly one result per entry, then the per-entry state is reset for the next.
  results_.push_back({e.name, problem_});
  problem_.clear();
  inflater_.reset();
  mac_.reset();
  aes_ = false;
  ++current_;
  phase_ = current_ < entries_.size() ? Phase::kBefore : Phase::kDone;
}

std::vector<ZipEntryCheck> ZipStreamCheck::Finish() {
  // Each entry not yet ended gets this problem, replacing any other; kBefore keeps EndEntry from
  // judging its partial data.
  while (phase_ != Phase::kDone) {
    problem_ = "the archive ends before it does";
    phase_ = Phase::kBefore;  // no data was judged
    EndEntry();
  }
  return results_;
}

}  // namespace kestrune::admin
