/*
 * Tests the window's background upload: SaveFile opens a part from the backup folder and starts
 * its transfer under the folder code, WaitForTransfer blocks until it ends, and TransferFailed,
 * ExitStatus and the strip's statuses report the outcome. One S3Peer serves the whole suite, while
 * each test writes its own installation whose settings point at a chosen host with Retries=0. The
 * failing cases use a closed port, a wrong secret, a FaultProxy that cuts the connection, a second
 * transfer started during the first, and a file that is missing or locked.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/frm_backup.h"
#include "platform/error.h"
#include "platform/files.h"
#include "s3/streams.h"
#include "support/fault_proxy.h"
#include "support/s3_peer.h"

namespace kestrune {
namespace {

using testing::FakeEnv;
using testing::Installation;
using testing::RecordingStrip;
using testing::S3Peer;

// The fixed seed 7 makes the same size give the same bytes, so a test can compare an upload or a
// kept file against a fresh copy.
std::string Bytes(size_t n) { return testing::PseudoRandomBytes(n, 7); }

class TransferTest : public ::testing::Test {
 protected:
  // Created once for the suite; the tests do not meet in it because each uses its own part number,
  // 00001 to 00005 and 00012.
  static void SetUpTestSuite() { peer_ = new S3Peer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  // A window on an installation whose settings send it to `host`.
  std::unique_ptr<TfrmBackup> Window(const std::string& host,
                                     const std::string& secret = S3Peer::kSecret) {
    inst.WriteHostConfig("", "");
    inst.WriteSettings("", S3Peer::kAccessKeyId, secret, "Host=" + host + "\r\nUseSSL=N\r\nRetries=0\r\n");
    inst.InstallSevenZip();
    env.exe_folder = inst.program_folder;
    env.working_folder = inst.root.path();
    env.now = LocalTimeFromUnix(std::time(nullptr));
    auto form = std::make_unique<TfrmBackup>(env, strip, queue, std::vector<std::string>{"ABCDE"});
    EXPECT_TRUE(form->FormCreate());
    return form;
  }

  std::string Part(const std::string& name, size_t size) {
    std::string path = inst.backup_folder + "/" + name;
    testing::WriteFile(path, Bytes(size));
    return path;
  }

  static S3Peer* peer_;
  Installation inst;
  FakeEnv env;
  RecordingStrip strip;
  EventQueue queue;
};
S3Peer* TransferTest::peer_ = nullptr;

// While the transfer runs NoTransferRunning is false and ebObjectName holds the bare file name;
// the object lands under "ABCDE/".
TEST_F(TransferTest, AnUploadShowsItsProgressAndArrivesUnderTheFolderCode) {
  auto form = Window(peer_->host());
  std::string path = Part("QX7BACKUP-00012.7z.001", 300000);
  form->SaveFile(path);
  EXPECT_FALSE(form->NoTransferRunning());
  EXPECT_EQ(form->ebObjectName, "QX7BACKUP-00012.7z.001");
  form->WaitForTransfer();
  EXPECT_TRUE(form->NoTransferRunning());
  EXPECT_FALSE(form->TransferFailed);
  EXPECT_TRUE(peer_->Get("ABCDE/QX7BACKUP-00012.7z.001") == Bytes(300000));

  const std::vector<std::string> opening = {"",         "Socket closed",  "Resolviendo...",
                                            "Resuelto", "Socket created", "Socket connected"};
  ASSERT_GT(strip.statuses.size(), opening.size());
  EXPECT_EQ(std::vector<std::string>(strip.statuses.begin(), strip.statuses.begin() + 6), opening);
  EXPECT_EQ(strip.statuses.back(), "Terminado exitosamente");
  std::string last_sent;
  for (const std::string& s : strip.statuses) {
    // rfind at position 0 is a prefix test; the loop keeps the last progress line, and substr(15)
    // skips the 15 characters of "Bytes subidos: ".
    if (s.rfind("Bytes subidos: ", 0) == 0) last_sent = s;
  }
  // The whole part and the request's header block.
  EXPECT_GT(std::stoll(last_sent.substr(15)), 300000);
  // The count covers the 300000-byte part plus a header block under 1000 bytes.
  EXPECT_LT(std::stoll(last_sent.substr(15)), 301000);
  // The file is released: it can be taken without sharing again.
  EXPECT_NO_THROW(LockedFileStream{path});
}

// Nothing listens on the closed loopback port, so the transfer ends in "Error", the file keeps its
// 1000 bytes and the run's status becomes kExitFailed.
TEST_F(TransferTest, AConnectionThatCannotBeMadeIsAnErrorAndTheFileStays) {
  auto form = Window("127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort()));
  std::string path = Part("QX7BACKUP-00001_001.LZX", 1000);
  form->SaveFile(path);
  form->WaitForTransfer();
  EXPECT_TRUE(form->TransferFailed);
  EXPECT_NE(std::find(strip.statuses.begin(), strip.statuses.end(), "Error"), strip.statuses.end());
  EXPECT_EQ(strip.statuses.back(), "Error");
  EXPECT_EQ(testing::ReadFile(path), Bytes(1000));
  EXPECT_EQ(form->ExitStatus(), kExitFailed);
}

TEST_F(TransferTest, ARefusedUploadCountsAsFailed) {
  auto form = Window(peer_->host(), "wrong-secret");
  std::string path = Part("QX7BACKUP-00002_001.LZX", 1000);
  form->SaveFile(path);
  form->WaitForTransfer();
  EXPECT_EQ(strip.statuses.back(), "Error");
  EXPECT_TRUE(form->TransferFailed) << "a refused part must be kept for the next run";
  // The object was never stored, so reading it back from the peer throws.
  EXPECT_THROW(peer_->Get("ABCDE/QX7BACKUP-00002_001.LZX"), std::exception);
}

TEST_F(TransferTest, AConnectionCutInTheMiddleOfAPartFails) {
  // The proxy cuts the PUT after 2 MiB of a 6 MiB part; one hit shows the part was not sent again
  // with Retries=0.
  testing::FaultProxy proxy(peer_->port(), testing::Fault::Cut("PUT", "", 2 << 20));
  auto form = Window(proxy.host());
  std::string path = Part("QX7BACKUP-00003_001.LZX", 6 << 20);
  form->SaveFile(path);
  form->WaitForTransfer();
  EXPECT_EQ(proxy.hits(), 1);
  EXPECT_TRUE(form->TransferFailed);
  EXPECT_EQ(strip.statuses.back(), "Error");
  EXPECT_TRUE(testing::ReadFile(path) == Bytes(6 << 20));
}

// A SaveFile during a running transfer throws Error, releases the second file so it can be locked
// again, and lets the first upload finish whole.
TEST_F(TransferTest, ASecondTransferIsRefusedAndLeaksNothing) {
  auto form = Window(peer_->host());
  std::string first = Part("QX7BACKUP-00004_001.LZX", 4 << 20);
  std::string second = Part("QX7BACKUP-00004_002.LZX", 1000);
  form->SaveFile(first);
  try {
    form->SaveFile(second);
    FAIL() << "a second transfer started";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Multiple thread instances not allowed");
  }
  EXPECT_NO_THROW(LockedFileStream{second}) << "the refused transfer's file is released";
  form->WaitForTransfer();
  EXPECT_FALSE(form->TransferFailed);
  EXPECT_EQ(peer_->Get("ABCDE/QX7BACKUP-00004_001.LZX").size(), 4u << 20);
}

TEST_F(TransferTest, AFileThatCannotBeOpenedStartsNothing) {
  auto form = Window(peer_->host());
  // Neither a missing file nor one locked by another LockedFileStream starts a transfer: SaveFile
  // throws and NoTransferRunning stays true.
  EXPECT_THROW(form->SaveFile(inst.backup_folder + "/missing.LZX"), Error);
  EXPECT_TRUE(form->NoTransferRunning());
  std::string locked = Part("QX7BACKUP-00005_001.LZX", 10);
  LockedFileStream held(locked);  // another program holds it
  EXPECT_THROW(form->SaveFile(locked), Error);
  EXPECT_TRUE(form->NoTransferRunning());
}

}  // namespace
}  // namespace kestrune
