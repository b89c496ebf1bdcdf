// A full disk, one file at a time, against the real program: the file lies
// on a small file system of its own that has no room left (the program
// folder's files through a link into it, the backup folder mounted on it).
// Whatever the file, the run loses nothing and says what failed and where,
// the next run with room delivers, and the ledger reads back whole.
#include <sys/mount.h>

#include "app/backup_run_fixture.h"

namespace kestrune {
namespace {

constexpr size_t kPage = 4096;

class FullDiskTest : public ::testing::Test, public BackupRunFixture {
 protected:
  void SetUp() override {
    Prepare();
    extra_settings = "[Test]\r\nPieceBytes=100000\r\n";
    Settings(peer_->host(), false);
  }
  void TearDown() override {
    for (const std::string& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
  }

 public:
  // A tmpfs at `folder` (created when missing).
  void Mount(const std::string& folder, const std::string& options) {
    fs::create_directories(folder);
    ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()), 0) << "mounting a tmpfs needs root";
    mounts_.push_back(folder);
  }
  // Takes every free page of the file system at `folder`.
  void Fill(const std::string& folder) {
    std::string filler = folder + "/.filler";
    ProcessResult r = RunProcess("/bin/sh", {"-c", "cat /dev/zero > " + filler + " 2>/dev/null; true"}, folder);
    ASSERT_GT(fs::file_size(filler), 0u);
  }
  // Moves program-folder file `name` onto the full file system at `full`,
  // a link left in its place, its length padded to `slack` bytes short of a
  // whole page (0: no room at all) with harmless ledger lines when `pad`.
  void MoveOnto(const std::string& name, const std::string& full, size_t slack, bool pad) {
    std::string path = inst.program_folder + "/" + name;
    std::string bytes = fs::exists(path) ? ReadFile(path) : "";
    if (pad) {
      std::string pad_block = "Fecha: 01/01/2020\r\n";
      size_t want = (bytes.size() + pad_block.size() + 8 + kPage) / kPage * kPage - slack;
      bytes += pad_block + "/padding/" + std::string(want - bytes.size() - pad_block.size() - 11, 'p') + "\r\n";
    }
    WriteFile(full + "/" + name, bytes);
    fs::remove(path);
    fs::create_symlink(full + "/" + name, path);
  }
  std::string Ledger() { return ReadFile(inst.program_folder + "/archivos_subidos.log"); }

  std::vector<std::string> mounts_;
};

// Whole lines only, each a block's head or one path, and `name` in one whole block.
void ExpectLedgerWhole(const std::string& ledger, const std::string& name) {
  EXPECT_TRUE(text::EndsWith(ledger, "\r\n"));
  int blocks_naming = 0;
  bool in_block_naming = false;
  for (const std::string& line : text::SplitLines(ledger)) {
    bool head = text::StartsWith(line, "Fecha: ");
    EXPECT_TRUE(head || text::StartsWith(line, "/")) << "a glued or foreign line: " << line;
    EXPECT_EQ(line.find("Fecha:", 1), std::string::npos) << "a block glued onto a cut line: " << line;
    if (head) in_block_naming = false;
    if (!head && text::EndsWith(line, "/" + name) && !in_block_naming) {
      ++blocks_naming;
      in_block_naming = true;
    }
  }
  EXPECT_GE(blocks_naming, 1) << name << " is in no whole block";
}

TEST_F(FullDiskTest, NothingIsLostWhicheverFileCannotBeWritten) {
  struct Case {
    const char* file;
    std::function<void(FullDiskTest&)> fill;
    int exit_status;    // of the run on the full disk
    const char* says;   // what its standard error names
    bool cut = false;   // the run leaves the ledger's last block cut short
  };
  // A program-folder file moved onto a full tmpfs, `slack` bytes of room
  // left in its last page.
  auto full = [](const char* name, size_t slack) {
    return [=](FullDiskTest& t) {
      t.Mount(t.inst.root / "full", "size=1m");
      t.MoveOnto(name, t.inst.root / "full", slack, std::string(name) != "Morvessa.exe.config");
      t.Fill(t.inst.root / "full");
    };
  };
  Case cases[] = {
      {"run log", full("logcustovel.log", 0), 0, "No se puede escribir el registro logcustovel.log"},
      {"ledger, no room", full("archivos_subidos.log", 0), 1, "archivos_subidos.log"},
      {"ledger, room for part of a block", full("archivos_subidos.log", 40), 1, "archivos_subidos.log", true},
      {"host configuration", full("Morvessa.exe.config", 0), 1, "Morvessa.exe.config"},
      // The backup folder: its two backup files, then the staging folder and
      // the parts; one file more than it holds.
      {"a piece in the staging folder",
       [](FullDiskTest& t) { t.Mount(t.inst.backup_folder, "size=64m,nr_inodes=6"); }, 1, "No space left on device"},
      {"the set's record",
       [](FullDiskTest& t) { t.Mount(t.inst.backup_folder, "size=64m,nr_inodes=7"); }, 1,
       "QX7BACKUP-00002.set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The earlier complete backup, as a run makes it.
    for (const std::string& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
    mounts_.clear();
    peer_ = std::make_unique<S3Peer>();
    Settings(peer_->host(), false);
    for (const char* name : {"logcustovel.log", "archivos_subidos.log", "Morvessa.exe.config"}) {
      fs::remove(inst.program_folder + "/" + name);
    }
    for (auto& e : fs::directory_iterator(inst.backup_folder)) fs::remove_all(e.path());
    HostConfig("08/12/2026 23:00", "");
    std::string a = Backup("08122026", 150000);
    ASSERT_EQ(RunKestrune().exit_status, 0) << output;
    std::string bak_a = ReadFile(inst.backup_folder + "/" + a);
    auto a_time = fs::last_write_time(inst.backup_folder + "/" + a);

    c.fill(*this);
    if (!fs::exists(inst.backup_folder + "/" + a)) {
      // The same file as before, time and all: not one that changed since it was packed.
      WriteFile(inst.backup_folder + "/" + a, bak_a);
      fs::last_write_time(inst.backup_folder + "/" + a, a_time);
    }
    std::string b = Backup("09122026", 250000);  // three parts
    HostConfig("09/12/2026 23:00", Today());
    ProcessResult full = RunKestrune();
    EXPECT_EQ(full.exit_status, c.exit_status) << output;
    EXPECT_TRUE(text::Contains(full.err, c.says)) << full.err;
    EXPECT_EQ(!text::EndsWith(Ledger(), "\r\n"), c.cut);
    // Nothing lost: once the ledger names the file, its set is whole in
    // the backup folder or in the bucket.
    if (text::Contains(ReadFile(inst.program_folder + "/archivos_subidos.log"), "/" + b + "\r\n")) {
      std::vector<std::string> local = Local();
      bool pending = std::find(local.begin(), local.end(), "QX7BACKUP-00002.set") != local.end();
      std::vector<std::string> keys = peer_->Keys();
      bool delivered = std::find(keys.begin(), keys.end(), "ABCDE/QX7BACKUP-00002_003.LZX") != keys.end();
      EXPECT_TRUE(pending || delivered) << "the ledger names " << b << " but its set is gone";
    }

    // Room again: the next run delivers, exactly one new backup.
    for (const std::string& m : mounts_) {
      fs::remove(m + "/.filler");
      ASSERT_EQ(::mount("tmpfs", m.c_str(), "tmpfs", MS_REMOUNT, "size=64m,nr_inodes=10000"), 0);
    }
    ASSERT_EQ(RunKestrune().exit_status, 0) << output;
    ExpectRestored("QX7BACKUP-00002", false, {b});
    ExpectRestored("QX7BACKUP-00001", false, {a});
    for (const std::string& key : peer_->Keys()) {
      EXPECT_EQ(key.find("QX7BACKUP-00003"), std::string::npos) << "packed twice: " << key;
    }
    EXPECT_EQ(Local(), (std::vector<std::string>{a, b}));
    ExpectLedgerWhole(Ledger(), b);
  }
}

}  // namespace
}  // namespace kestrune
