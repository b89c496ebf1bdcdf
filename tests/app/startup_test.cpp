/*
 * Tests how the backup window starts: where its status strip sits on screen, how FormCreate fills
 * the form's fields from the arguments, host config and settings, how FormShow hands the run to
 * the event queue, and how reglog feeds both the label and the log file. A fake Env points the
 * window at a temporary installation, and a RecordingStrip captures captions, statuses and
 * messages instead of drawing them. ProgramTest then runs the real binary and checks its refusals,
 * that the secret never reaches its output, and the warning about readable settings.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "app/frm_backup.h"
#include "app/placement.h"
#include "app/program.h"
#include "localfiles/settings.h"
#include "platform/event_queue.h"
#include "support/s3_peer.h"
#include "support/scripted_server.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

using testing::FakeEnv;
using testing::Installation;
using testing::RecordingStrip;

// With a 1920x1040 work area the 45-high strip starts at top 996, so its bottom edge is 996 + 45 =
// 1041, one below the work area, and its right edge meets the screen's right edge at 1920.
TEST(Placement, BottomRightOneBelowTheWorkArea) {
  StripBounds b = PlaceStrip(ScreenSize{1920, 1040}, kStripClientWidth);
  EXPECT_EQ(b.top, 996);
  EXPECT_EQ(b.height, 45);
  EXPECT_EQ(b.left + b.width, 1920);
  EXPECT_EQ(b.top + b.height, 1041);
}

// An installation on disk, with the window made on it through a fake Env.
class StartupTest : public ::testing::Test {
 protected:
  // The first host-config date is the last local backup and the second the last upload, as
  // FieldsFromArgumentsAndSettings reads them back; the settings choose 7-Zip mode and 20 MB
  // parts.
  StartupTest() {
    inst.WriteHostConfig("06/12/2026", "05/12/2026");
    inst.WriteSettings("7zipModo=S\r\nTamañoParte=20\r\n");
    inst.InstallSevenZip();
    env.exe_folder = inst.program_folder;
    env.working_folder = inst.root.path();
  }

  // The form is returned even when FormCreate fails, so a test can still read its ExitStatus; on a
  // mismatch the strip's first message is printed to show why.
  std::unique_ptr<TfrmBackup> Create(std::vector<std::string> args, bool expect_ok = true) {
    auto form = std::make_unique<TfrmBackup>(env, strip, queue, std::move(args));
    EXPECT_EQ(form->FormCreate(), expect_ok) << (strip.messages.empty() ? "" : strip.messages[0]);
    return form;
  }

  Installation inst;
  FakeEnv env;
  RecordingStrip strip;
  EventQueue queue;
};

// The folder code is the first argument cut to five characters ("ABCDEFGH" gives "ABCDE"), the
// second argument "auto" sets AutoMode, and any third argument is ignored; the bounds match the
// placement test's top of 996.
TEST_F(StartupTest, FieldsFromArgumentsAndSettings) {
  auto form = Create({"ABCDEFGH", "auto", "ignored"});
  EXPECT_EQ(form->FolderCode, "ABCDE");
  EXPECT_TRUE(form->AutoMode);
  EXPECT_EQ(form->BucketName, "custovel-varomel");
  EXPECT_EQ(form->LastLocalBackup, "06/12/2026");
  EXPECT_EQ(form->LastUploadDate, "05/12/2026");
  EXPECT_EQ(form->BackupFolder, inst.backup_folder);
  EXPECT_TRUE(form->SevenZipMode);
  EXPECT_EQ(form->PartSizeMB, 20);
  EXPECT_FALSE(form->chkUseSSL);  // UseSSL=N in these settings
  EXPECT_TRUE(form->NoTransferRunning());
  EXPECT_EQ(form->Bounds.top, 996);
  EXPECT_EQ(strip.caption, "Custovel");
  EXPECT_TRUE(strip.messages.empty());
}

// Only the exact lower-case "auto" counts: "AUTO" and "auto " do not. The cut counts characters,
// not bytes, so "ÑANDÚ-1" gives "ÑANDÚ", and a code shorter than five such as "AB" is kept whole.
TEST_F(StartupTest, OnlyTheExactWordAutoIsAnAutomaticRun) {
  struct Case {
    std::vector<std::string> args;
    std::string folder;
    bool automatic;
  } cases[] = {{{"AB"}, "AB", false},
               {{"ABCDE", "AUTO"}, "ABCDE", false},
               {{"ABCDE", "auto "}, "ABCDE", false},
               {{"ABCDE", "auto"}, "ABCDE", true},
               {{"ÑANDÚ-1"}, "ÑANDÚ", false}};
  for (const Case& c : cases) {
    auto form = Create(c.args);
    EXPECT_EQ(form->FolderCode, c.folder);
    EXPECT_EQ(form->AutoMode, c.automatic);
  }
}

// FormShow only posts the start message, so nothing is shown until the queue delivers it. The run
// then stops at listing the remote folder, leaves exactly one message and ends with kExitFailed;
// the message number WM_START_BACKUP is pinned at 2024.
TEST_F(StartupTest, ShowPostsTheStartMessageAndTheRunEndsTheLoop) {
  auto form = Create({"ABCDE"});
  form->FormShow();
  EXPECT_TRUE(strip.statuses.empty()) << "the run waits for the event loop";
  queue.Run();  // returns only when the run has closed the window
  form->FormDestroy();
  // The service refuses connections here: the run got as far as the listing.
  EXPECT_EQ(strip.statuses.front(), "Accediendo a la nube...");
  ASSERT_EQ(strip.messages.size(), 1u);
  EXPECT_NE(strip.messages[0].find("No se pudo listar la carpeta remota ABCDE/"),
            std::string::npos);
  EXPECT_EQ(form->ExitStatus(), kExitFailed);
  EXPECT_EQ(WM_START_BACKUP, 2024u);
}

// reglog always sets the status label, but it writes a timestamped, CRLF-ended line to
// logcustovel.log only between OpenRunLog and CloseRunLog; the fake clock gives the "07/12/2026
// 09:05:00" prefix.
TEST_F(StartupTest, ReglogWritesTheLogAndTheLabelAndNeverFails) {
  auto form = Create({"ABCDE"});
  env.now.year = 2026, env.now.month = 12, env.now.day = 7, env.now.hour = 9, env.now.minute = 5;
  form->reglog("Asignando espacio...");  // no log open: the line is lost, the label shows it
  EXPECT_EQ(strip.status, "Asignando espacio...");
  form->OpenRunLog();
  form->reglog("Accediendo a la nube...");
  form->CloseRunLog();
  EXPECT_EQ(strip.status, "Accediendo a la nube...");
  EXPECT_EQ(testing::ReadFile(inst.program_folder + "/logcustovel.log"),
            "07/12/2026 09:05:00 Accediendo a la nube...\r\n");
}

// Without kestrune.ini there are no credentials, so FormCreate fails with kMsgNoConfig as its only
// message and the exit status is kExitRefused.
TEST_F(StartupTest, MissingSettingsFileRefusesForWantOfCredentials) {
  std::filesystem::remove(inst.root / "kestrune.ini");
  auto form = Create({"ABCDE"}, false);
  EXPECT_EQ(strip.messages, std::vector<std::string>{kMsgNoConfig});
  EXPECT_EQ(form->ExitStatus(), kExitRefused);
}

// The real binary, run as the host application runs it.
class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    inst.WriteHostConfig("06/12/2026", "");
    inst.WriteSettings("");
    inst.InstallSevenZip();
  }
  std::vector<std::string> ProgramFolderEntries() const {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(inst.program_folder)) {
      names.push_back(e.path().filename().string());
    }
    // Sorted so the comparison does not depend on the order the directory is listed in.
    std::sort(names.begin(), names.end());
    return names;
  }
  Installation inst;
};

// Every refusal must exit with kExitRefused, print its message on stderr and leave the program
// folder with only the config and the binary, so a refused run creates no log. No or empty first
// argument gives kMsgManualStart, a missing 7z gives kMsgNo7Zip, and a truncated config or an
// entry without a value gives kMsgNoConfig.
TEST_F(ProgramTest, RefusalsShowTheirMessageExitWithTwoAndWriteNothing) {
  auto expect_refusal = [&](const std::vector<std::string>& args, const char* message) {
    testing::ProcessResult r = inst.Run(args);
    EXPECT_EQ(r.exit_status, kExitRefused) << message;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(ProgramFolderEntries(),
              (std::vector<std::string>{"Morvessa.exe.config", "kestrune"}));
  };
  expect_refusal({}, kMsgManualStart);
  expect_refusal({""}, kMsgManualStart);

  std::filesystem::remove(inst.root / "7-Zip/7z");
  expect_refusal({"ABCDE"}, kMsgNo7Zip);
  // 7-Zip is put back so the config cases below are refused for the config alone.
  inst.InstallSevenZip();

  std::string config = inst.program_folder + "/Morvessa.exe.config";
  for (const char* bad : {"<configuration><appSettings>",
                          "<configuration><appSettings><add key=\"UltimoBackUp\"/>"
                          "</appSettings></configuration>"}) {
    testing::WriteFile(config, bad);
    expect_refusal({"ABCDE"}, kMsgNoConfig);
  }
  // With the config gone the folder no longer matches expect_refusal's listing, so only the status
  // and the message are checked.
  std::filesystem::remove(config);
  testing::ProcessResult r = inst.Run({"ABCDE"});
  EXPECT_EQ(r.exit_status, kExitRefused);
  EXPECT_NE(r.err.find(kMsgNoConfig), std::string::npos);
}

// The peer refuses this secret with Forbidden; the run fails, yet the secret must appear in
// neither stdout nor stderr.
TEST_F(ProgramTest, NeverShowsTheSecretEvenWhenTheServiceRefusesIt) {
  testing::S3Peer peer;
  inst.WriteSettings("", testing::S3Peer::kAccessKeyId, "very-secret-value",
                     "Host=" + peer.host() + "\r\nUseSSL=N\r\n");
  testing::ProcessResult r = inst.Run({"ABCDE"});
  EXPECT_EQ(r.exit_status, kExitFailed) << r.err;
  EXPECT_NE(r.err.find("Forbidden"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("very-secret-value"), std::string::npos);
  EXPECT_EQ(r.err.find("very-secret-value"), std::string::npos);
}

TEST_F(ProgramTest, WarnsWhenOthersCanReadTheSettings) {
  // Mode 0644 lets group and others read the settings; only the warning on stderr is checked, not
  // the exit status.
  std::filesystem::permissions(inst.root / "kestrune.ini", std::filesystem::perms(0644));
  testing::ProcessResult r = inst.Run({"ABCDE"});
  EXPECT_NE(r.err.find("other users can read it"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kestrune
