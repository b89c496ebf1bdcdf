// The run inside this process, where the clock, the pauses and the windows
// on screen are the test's.
#include <gtest/gtest.h>

#include "app/frm_backup.h"
#include "support/s3_peer.h"

namespace kestrune {
namespace {

using testing::S3Peer;

TEST(BackupWait, TheRunWaitsWhileTheLocalBackupToolIsOpen) {
  S3Peer peer;
  testing::Installation inst;
  inst.WriteHostConfig("", "");
  inst.WriteSettings("", S3Peer::kAccessKeyId, S3Peer::kSecret, "Host=" + peer.host() + "\r\nUseSSL=N\r\n");
  inst.InstallSevenZip();
  testing::WriteBackupFile(inst.backup_folder + "/B_09122026_2300.BAK", "backup");
  testing::FakeEnv env;
  env.exe_folder = inst.program_folder;
  env.working_folder = inst.root.path();
  env.now = LocalTimeFromUnix(std::time(nullptr));
  env.open_windows = {"Varomel - Salvatrix"};
  int sleeps = 0;
  // Each pause the run takes goes through this hook. Clearing the list at the third pause means
  // the run sees the window three times, and the fourth pause finds none.
  env.on_sleep = [&] {
    if (++sleeps == 3) env.open_windows.clear();  // the tool closes after three looks
  };
  testing::RecordingStrip strip;
  EventQueue queue;
  TfrmBackup form(env, strip, queue, {"ABCDE"});
  ASSERT_TRUE(form.FormCreate());
  form.FormShow();
  // Runs the form's queued events on this thread, so the whole run finishes here, before
  // FormDestroy and the checks below.
  queue.Run();
  form.FormDestroy();
  // On failure, the first message the strip showed is printed next to the status.
  EXPECT_EQ(form.ExitStatus(), kExitCompleted) << (strip.messages.empty() ? "" : strip.messages[0]);
  EXPECT_EQ(std::count(strip.statuses.begin(), strip.statuses.end(),
                       "Esperando finalización de backup local..."),
            3);
  EXPECT_EQ(env.slept_ms, 4 * 2000) << "three waits and the closing pause";
  // The first piece must hold both the backup file's name and its raw bytes as plain text.
  std::string part = peer.Get("ABCDE/QX7BACKUP-00001_001.LZX");
  EXPECT_NE(part.find("B_09122026_2300.BAK"), std::string::npos);
  EXPECT_NE(part.find("backup"), std::string::npos) << "stored, not compressed";
  EXPECT_EQ(strip.captions.back(), "Custovel - Proceso finalizado");
}

}  // namespace
}  // namespace kestrune
