// The Win32 half of the platform layer, run under Wine: the status window and
// its message boxes, the event queue on the window's message queue, share
// modes and attributes of files, the ANSI code page, child processes,
// Windows Sockets and the certificate store.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/codepage.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/event_queue.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/strip.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "platform/trust_store.h"
#include "platform/win32_text.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

using testing::TempDir;
using testing::WriteFile;

// At most 511 characters plus the terminator are read, which is enough for the captions checked
// here.
std::wstring WindowText(HWND w) {
  wchar_t buf[512] = {};
  ::GetWindowTextW(w, buf, 512);
  return buf;
}

HWND StatusLabel(HWND window) {
  // The first child of the STATIC class under the window is taken as the status label.
  return ::FindWindowExW(window, nullptr, L"STATIC", nullptr);
}

// Waits for a message box with this title, as a user waits to see it.
HWND WaitForDialog(const wchar_t* title) {
  // Polls up to 500 times, 10 ms apart, for roughly five seconds, and returns nullptr if no
  // dialog-class window with this title appears.
  for (int i = 0; i < 500; ++i) {
    if (HWND dialog = ::FindWindowW(L"#32770", title)) return dialog;
    ::Sleep(10);
  }
  return nullptr;
}

// What a user does: reads the box, then presses its OK button.
std::wstring PressOk(HWND dialog) {
  // The click is posted, not sent, so this thread never waits on the dialog's own message loop.
  wchar_t text[512] = {};
  ::GetDlgItemTextW(dialog, 0xFFFF, text, 512);  // the message's static control
  ::PostMessageW(::GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
  return text;
}

TEST(Win32Strip, IsAToolWindowOfClassCustovelOnTopWithTheStatusLabel) {
  auto strip = MakeSystemStrip();
  strip->SetCaption("Custovel - Subiendo parte 1/2");
  // Place takes left, top, width and height; the window rectangle must read back exactly these
  // four numbers.
  strip->Place(852, 724, 514, 45);
  strip->Show();
  strip->SetStatus("Bytes subidos: 1024");

  HWND window = ::FindWindowW(L"Custovel", nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(WindowText(window), L"Custovel - Subiendo parte 1/2");
  EXPECT_TRUE(::IsWindowVisible(window));
  LONG_PTR ex_style = ::GetWindowLongPtrW(window, GWL_EXSTYLE);
  EXPECT_TRUE(ex_style & WS_EX_TOOLWINDOW);
  EXPECT_TRUE(ex_style & WS_EX_TOPMOST);
  RECT r{};
  ::GetWindowRect(window, &r);
  EXPECT_EQ(r.left, 852);
  EXPECT_EQ(r.top, 724);
  EXPECT_EQ(r.right - r.left, 514);
  EXPECT_EQ(r.bottom - r.top, 45);

  HWND label = StatusLabel(window);
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(WindowText(label), L"Bytes subidos: 1024");
  // The label's screen rectangle is mapped into the strip's client coordinates, so its offset
  // reads relative to the window.
  RECT lr{};
  ::GetWindowRect(label, &lr);
  ::MapWindowPoints(HWND_DESKTOP, window, reinterpret_cast<POINT*>(&lr), 2);
  EXPECT_EQ(lr.left, 5);
  EXPECT_EQ(lr.top, 0);
  EXPECT_EQ(lr.right - lr.left, 526);
  EXPECT_EQ(lr.bottom - lr.top, 22);
  LOGFONTW font{};
  ASSERT_NE(::GetObjectW(reinterpret_cast<HFONT>(::SendMessageW(label, WM_GETFONT, 0, 0)),
                         sizeof font, &font),
            0);
  EXPECT_STREQ(font.lfFaceName, L"Tahoma");
  // A negative lfHeight is a character height in logical units, read from the font set through
  // WM_GETFONT.
  EXPECT_EQ(font.lfHeight, -11);
  EXPECT_EQ(strip->Status(), "Bytes subidos: 1024");

  // Destroying the strip must destroy its window, so no later lookup by class finds a stale one.
  strip.reset();
  EXPECT_EQ(::FindWindowW(L"Custovel", nullptr), nullptr);
}

TEST(Win32Strip, TheCloseButtonOnlyAsksAndTheWindowStays) {
  EventQueue queue;
  auto strip = MakeSystemStrip();
  strip->Show();
  int asked = 0;
  strip->SetCloseHandler([&] { ++asked; });
  HWND window = ::FindWindowW(L"Custovel", nullptr);
  ASSERT_NE(window, nullptr);
  ::PostMessageW(window, WM_CLOSE, 0, 0);
  queue.ProcessPending();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(::IsWindow(window));
}

TEST(Win32Strip, AMessageBoxWaitsForItsButtonAndShowsTheDetail) {
  auto strip = MakeSystemStrip();
  strip->SetTitle("Custovel");
  // The user is simulated on another thread, because ShowMessage blocks its caller until a button
  // is pressed.
  std::future<std::wstring> user = std::async(std::launch::async, [] {
    HWND dialog = WaitForDialog(L"Custovel");
    return dialog == nullptr ? std::wstring(L"(no dialog)") : PressOk(dialog);
  });
  strip->ShowMessage("No se pudo acceder a la configuración del sistema", "kestrune.ini: missing");
  // The box shows the message, a blank line, then the detail.
  EXPECT_EQ(user.get(),
            L"No se pudo acceder a la configuración del sistema\n\nkestrune.ini: missing");
}

TEST(Win32EventQueue, SynchronizeRunsWhileAMessageBoxIsOpen) {
  EventQueue queue;
  auto strip = MakeSystemStrip();
  strip->SetTitle("Custovel");
  std::atomic<bool> ran{false};
  std::thread transfer([&] {
    SetCurrentThreadName("S3Thread");
    // The UI thread sits in the box's own message loop; the call still runs.
    queue.Synchronize([&] { ran = true; });
    // The box is pressed only after Synchronize has returned, so a Synchronize that waited for the
    // box to close would hang the test.
    if (HWND dialog = WaitForDialog(L"Custovel")) PressOk(dialog);
  });
  strip->ShowMessage("Esperando");
  transfer.join();
  EXPECT_TRUE(ran);
}

TEST(Win32EventQueue, WaitingWakesForAPostFromAnotherThread) {
  EventQueue queue;
  bool ran = false;
  // The post is complete before the first wait, so WaitAndProcess must notice work queued earlier;
  // the loop allows up to 100 waits of 50 ms.
  std::thread other([&] { queue.Post([&] { ran = true; }); });
  other.join();
  for (int i = 0; i < 100 && !ran; ++i) queue.WaitAndProcess(std::chrono::milliseconds(50));
  EXPECT_TRUE(ran);
}

TEST(Win32Files, AnExclusiveReadKeepsEveryOtherOpenOut) {
  TempDir dir;
  std::string path = dir / "QX7BACKUP-00001_001.LZX";
  WriteFile(path, "part");
  {
    // An exclusive open shares nothing: another read open, a whole-file read and a delete all fail
    // while it is held.
    files::InputFile locked(path, files::Sharing::kExclusive);
    EXPECT_THROW(files::InputFile other(path), Error);
    EXPECT_THROW(files::ReadWholeFile(path), Error);
    EXPECT_FALSE(files::DeleteFileIgnoringErrors(path));
  }
  files::InputFile shared(path);
  try {
    // The reverse order also fails: with a shared reader open, an exclusive open throws, and its
    // text says the file is in use.
    files::InputFile locked(path, files::Sharing::kExclusive);
    ADD_FAILURE() << "an open file was locked";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("in use by another program"), std::string::npos);
  }
}

TEST(Win32Files, ListingFollowsTheAttributesAndTakesWideNames) {
  TempDir dir;
  for (const char* name : {"plain.bak", "hidden.bak", "system.bak", "Último_ñ.bak"}) {
    WriteFile(files::JoinPath(dir.path(), name), "x");
  }
  ::SetFileAttributesW(win32::Wide(dir / "hidden.bak").c_str(), FILE_ATTRIBUTE_HIDDEN);
  ::SetFileAttributesW(win32::Wide(dir / "system.bak").c_str(), FILE_ATTRIBUTE_SYSTEM);
  // Hidden and system files are listed with their flags set rather than skipped, in name order,
  // with the non-ASCII name last.
  std::vector<files::FolderEntry> entries = files::ListFolder(dir.path(), "*.bak");
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "hidden.bak");
  EXPECT_TRUE(entries[0].is_hidden);
  EXPECT_EQ(entries[1].name, "plain.bak");
  EXPECT_FALSE(entries[1].is_hidden || entries[1].is_system);
  EXPECT_TRUE(entries[2].is_system);
  EXPECT_EQ(entries[3].name, "Último_ñ.bak");
  EXPECT_TRUE(files::FileExists(files::JoinPath(dir.path(), "Último_ñ.bak")));
  // JoinPath inserts a backslash, while BaseName splits on both kinds of separator.
  EXPECT_EQ(files::JoinPath("C:\\backups", "a.bak"), "C:\\backups\\a.bak");
  EXPECT_EQ(files::BaseName("C:\\backups/sub\\a.bak"), "a.bak");
}

TEST(Win32Files, ReplacingKeepsTheAttributesAndNeverTruncates) {
  TempDir dir;
  std::string path = files::JoinPath(dir.path(), "Morvessa.exe.config");
  WriteFile(path, "old");
  std::wstring wpath = win32::Wide(path);
  ::SetFileAttributesW(wpath.c_str(), FILE_ATTRIBUTE_HIDDEN);
  files::ReplaceFileContents(path, "new");
  EXPECT_EQ(files::ReadWholeFile(path), "new");
  // The hidden attribute survives the replace, so the new contents end up in the same file entry
  // or in one that copies its attributes.
  EXPECT_TRUE(::GetFileAttributesW(wpath.c_str()) & FILE_ATTRIBUTE_HIDDEN);

  // The host application holds its configuration open without sharing writes.
  HANDLE held = ::CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // A handle that shares only reading blocks the replacement: the call throws, the previous
  // contents stay, and no temporary file is left.
  EXPECT_THROW(files::ReplaceFileContents(path, "newer"), Error);
  ::CloseHandle(held);
  EXPECT_EQ(files::ReadWholeFile(path), "new");
  EXPECT_FALSE(files::FileExists(path + ".kestrune-tmp"));
}

// The access list of a file as its SDDL text ("D:P(A;;FA;;;OW)").
std::string DaclOf(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  if (::GetNamedSecurityInfoW(win32::Wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    // A descriptor that cannot be read gives this marker, and a failed conversion gives "(no
    // text)", so a test compares text instead of crashing.
    return "(unreadable)";
  }
  LPWSTR text = nullptr;
  std::string out = "(no text)";
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    // Both the SDDL text and the descriptor are allocated by the system and are released with
    // LocalFree.
    out = win32::Utf8(text);
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return out;
}

// A secret file is its owner's alone from its creation: a protected list
// with the owner's one entry, read back; a file made the ordinary way reads
// back wider. A new one never replaces a file; a replacing one does.
TEST(Win32Files, ASecretFileIsItsOwnersAloneAndANewOneReplacesNothing) {
  TempDir dir;
  std::string secret = files::JoinPath(dir.path(), "office.key");
  // kNew writes only a file that does not exist yet; the later call with kNew on the same path
  // must throw.
  files::WriteSecretFile(secret, "AGE-SECRET-KEY-1", files::Placement::kNew);
  EXPECT_EQ(files::ReadWholeFile(secret), "AGE-SECRET-KEY-1");
  // Windows reads back the list as written ("D:P(A;;FA;;;S-1-5-21-…)");
  // Wine keeps it as the file's mode and reads back the system's entry and
  // this user's: either way, nobody else's.
  std::string mine = DaclOf(secret);
  // SDDL: an allow entry with full file access for an account SID.
  EXPECT_TRUE(text::Contains(mine, "(A;;FA;;;S-1-5-")) << mine;
  // Well-known groups in SDDL: everyone, built-in users, authenticated users and built-in guests;
  // none of them may appear.
  for (const char* wider : {";;;WD)", ";;;BU)", ";;;AU)", ";;;BG)"})
    EXPECT_FALSE(text::Contains(mine, wider)) << mine;
  std::string plain = files::JoinPath(dir.path(), "plain.txt");
  WriteFile(plain, "x");
  EXPECT_NE(DaclOf(plain), mine) << "the control: a file made without an access list";
  EXPECT_GT(DaclOf(plain).size(), mine.size()) << DaclOf(plain) << " should read back wider";

  EXPECT_THROW(files::WriteSecretFile(secret, "other", files::Placement::kNew), Error);
  EXPECT_EQ(files::ReadWholeFile(secret), "AGE-SECRET-KEY-1");
  // kReplace overwrites the existing plain file and gives it the same owner-only list as a new
  // secret file.
  files::WriteSecretFile(plain, "[S3]", files::Placement::kReplace);
  EXPECT_EQ(files::ReadWholeFile(plain), "[S3]");
  EXPECT_EQ(DaclOf(plain), mine);
  // Neither write leaves behind any file whose name contains kestrune-secret.
  EXPECT_EQ(files::ListFolder(dir.path(), "*kestrune-secret*").size(), 0u);
}

TEST(Win32CodePage, TextForTheLogsIsInTheAnsiCodePage) {
  // The byte expectations below hold only under code page 1252.
  ASSERT_EQ(::GetACP(), 1252u) << "the target systems' code page";
  EXPECT_EQ(ToSystemCodePage("Última copia: año"), "\xDAltima copia: a\xF1o");
  EXPECT_EQ(FromSystemCodePage("Tama\xF1o"), "Tamaño");
  // A character that the code page cannot hold becomes a question mark.
  EXPECT_EQ(ToSystemCodePage("Ω"), "?");
}

TEST(Win32Process, AHiddenChildIsWaitedForAndItsExitCodeRead) {
  std::string error;
  auto child =
      ChildProcess::Start(ProgramFile("C:/windows/system32/cmd"), {"/c", "exit", "3"}, error);
  ASSERT_TRUE(child) << error;
  std::optional<int> status;
  // TryWait does not block; it is polled up to 600 times, 50 ms apart, before the test gives up.
  for (int i = 0; i < 600 && !status; ++i) {
    status = child->TryWait();
    if (!status) ::Sleep(50);
  }
  EXPECT_EQ(status, 3);
  auto waited =
      ChildProcess::Start(ProgramFile("C:/windows/system32/cmd"), {"/c", "exit", "5"}, error);
  ASSERT_TRUE(waited) << error;
  EXPECT_EQ(waited->Wait(), 5);

  // A program that cannot start makes Start return an empty optional and fill in the error text.
  EXPECT_FALSE(ChildProcess::Start(ProgramFile("C:/no/such/program"), {}, error));
  EXPECT_FALSE(error.empty());
}

TEST(Win32Net, StartsWindowsSocketsAndWakesABlockedReceive) {
  ASSERT_EQ(net::Startup(), 0);
  net::Handle a = net::kNoHandle, b = net::kNoHandle;
  // StreamPair gives two connected handles; the two bytes sent on a arrive whole on b.
  ASSERT_EQ(net::StreamPair(a, b), 0);
  int error = 0;
  ASSERT_EQ(net::Send(a, "hi", 2, error), 2);
  char buf[16];
  ASSERT_EQ(net::Receive(b, buf, sizeof buf, error), 2);

  std::future<long> blocked = std::async(std::launch::async, [&] {
    int e = 0;
    return net::Receive(b, buf, sizeof buf, e);
  });
  // With nothing sent, the receive must still be blocked after 200 ms.
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Shutting down the receiving handle must wake the blocked receive with zero or an error.
  net::ShutdownBoth(b);
  bool woke = blocked.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(woke) << "a receive blocked on the socket did not wake";
  // If the wake never came, closing the peer also ends the receive, so get() below returns instead
  // of hanging.
  if (!woke) net::Close(a);  // lets the receive end so the test can
  EXPECT_LE(blocked.get(), 0);
  net::Close(b);
  if (woke) net::Close(a);

  net::Endpoint e;
  // A name under .invalid never resolves, and Resolve reports this through its return code instead
  // of throwing.
  EXPECT_EQ(net::Resolve("no-such-host.invalid", "80", net::Family::kAny, true, e), 11001);
}

TEST(Win32Env, FindsWindowsByTitleAndReadsTheWorkArea) {
  auto env = MakeSystemEnv();
  // The title is absent before the strip sets it as a caption and found afterward, so the lookup
  // also sees this process's own windows.
  EXPECT_FALSE(env->WindowWithTitleExists("Varomel - Salvatrix"));
  auto strip = MakeSystemStrip();
  strip->SetCaption("Varomel - Salvatrix");
  EXPECT_TRUE(env->WindowWithTitleExists("Varomel - Salvatrix"));
  ScreenSize screen = env->Screen();
  EXPECT_EQ(screen.width, ::GetSystemMetrics(SM_CXSCREEN));
  EXPECT_GT(screen.work_area_height, 0);
  // The work area can be shorter than the screen, but it is never taller and never empty.
  EXPECT_LE(screen.work_area_height, ::GetSystemMetrics(SM_CYSCREEN));
  LocalTime now = env->Now();
  EXPECT_GE(now.year, 2024);
}

TEST(Win32Threads, TheTransferThreadCarriesItsName) {
  std::wstring name;
  std::thread([&] {
    SetCurrentThreadName("S3Thread");
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // GetThreadDescription is looked up at run time; where kernel32 lacks it, name stays empty and
    // the check fails.
    auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    PWSTR description = nullptr;
    if (get != nullptr && SUCCEEDED(get(::GetCurrentThread(), &description))) {
      // The description is allocated by the system and is freed with LocalFree after it is copied.
      name = description;
      ::LocalFree(description);
    }
  }).join();
  EXPECT_EQ(name, L"S3Thread");
}

TEST(Win32TrustStore, TheRootStoreGivesParsableCertificates) {
  std::vector<std::string> certs = SystemRootCertificates();
  ASSERT_FALSE(certs.empty());
  for (const std::string& der : certs) {
    // d2i_X509 moves p past the bytes it read, so it is given a local pointer instead of der's own
    // data.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    EXPECT_NE(cert, nullptr);
    // X509_free ignores null, so a certificate that failed to parse is released without a check.
    X509_free(cert);
  }
}

}  // namespace
}  // namespace kestrune
