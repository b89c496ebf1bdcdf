#include "admin/backups.h"

#include <cstdio>

#include "app/command_line.h"
#include "catalogue/remote_folder.h"
#include "platform/text.h"
#include "s3/streams.h"

namespace kestrune::admin {

namespace {

std::string FaultText(FolderCodeFault fault) {
  switch (fault) {
    case FolderCodeFault::kNone:
      return "";
    case FolderCodeFault::kNotUtf8:
      return "is no valid UTF-8 text";
    case FolderCodeFault::kEmpty:
      return "is empty";
    case FolderCodeFault::kPathSegment:
      return "is a path segment";
    case FolderCodeFault::kSlash:
      return "holds a slash";
    case FolderCodeFault::kControl:
      return "holds a control character";
    case FolderCodeFault::kDash:
      return "begins with a dash (an option mistyped?)";
  }
  return "";
}

}  // namespace

std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Mib(uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

std::string FolderPrefix(const std::string& argument) {
  std::string code = text::Utf8Prefix(argument, 5);
  if (FolderCodeFault fault = CheckFolderCode(code); fault != FolderCodeFault::kNone) {
    throw CommandError{kBadRequest,
                       "the folder code '" + ShowableText(code) + "' " + FaultText(fault)};
  }
  return code + "/";
}

std::string ListingFailureText(const std::exception& e) {
  if (const auto* listing = dynamic_cast<const ListingError*>(&e)) {
    return "cannot list " +
           (listing->prefix.empty() ? std::string("the bucket") : ShowableText(listing->prefix)) +
           ": " + listing->reason;
  }
  return e.what();
}

std::vector<BackupSummary> ListBackups(const Context& c, const std::string& prefix) {
  try {
    return SummarizeBackups(ListFolder(*c.s3, c.bucket, prefix, {"", true}).objects, prefix,
                            c.zip_part_size);
  } catch (const std::exception& e) {
    throw CommandError{kFailed, ListingFailureText(e)};
  }
}

std::optional<PieceSet> FetchRecord(const Context& c, const BackupSummary& b) {
  if (!b.has_record()) return std::nullopt;
  MemoryStream body;
  if (!c.s3->GetObject(c.bucket, b.record.key, body)) return std::nullopt;
  std::optional<PieceSet> record = ParseSetRecord(body.data());
  if (!record || record->base != b.base) return std::nullopt;
  return record;
}

std::string Shortfall(const BackupSummary& b, const std::optional<PieceSet>& record,
                      uint64_t zip_part_size) {
  if (record) return RecordShortfall(*record, b.pieces);
  if (b.has_record()) {
    // Listed, but it cannot be read: the pieces alone cannot say more.
    std::string listing = ListingShortfall(b.pieces, zip_part_size);
    return listing.empty() ? "" : listing + " (its record cannot be read)";
  }
  return ListingShortfall(b.pieces, zip_part_size);
}

}  // namespace kestrune::admin
