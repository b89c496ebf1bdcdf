#include "s3/s3thread.h"

#include <gtest/gtest.h>

#include "platform/error.h"

namespace kestrune {
namespace {

// A host without a window: it records what the thread tells it.
class FakeHost : public TransferHost {
 public:
  bool running = false;
  bool failed = false;
  std::vector<std::string> shown;
  EventQueue queue;
  bool NoTransferRunning() const override { return !running; }
  void SetTransferFailed() override { failed = true; }
  bool UseSSL() const override { return false; }
  void ShowStatusText(const std::string& text) override { shown.push_back(text); }
  EventQueue& UiQueue() override { return queue; }
};

TEST(S3Thread, StatusTextsOfEverySocketEvent) {
  struct Case {
    THookSocketReason reason;
    const char* value;
    const char* text;
  } cases[] = {{HR_ResolvingBegin, "h:80", "Resolviendo..."},
               {HR_ResolvingEnd, "1.2.3.4:80", "Resuelto"},
               {HR_SocketCreate, "IPv4", "Socket created"},
               {HR_SocketClose, "", "Socket closed"},
               {HR_Bind, "", "Socket bound"},
               {HR_Connect, "h:80", "Socket connected"},
               {HR_CanRead, "", "Read OK"},
               {HR_CanWrite, "", "Write OK"},
               {HR_Listen, "", "Escuchando"},
               {HR_Accept, "", "Aceptando conexión"},
               {HR_Wait, "100", "Esperando: 100"},
               {HR_Error, "10061,x", "Error"},
               {static_cast<THookSocketReason>(14), "", "Unknown status"}};
  for (const Case& c : cases) EXPECT_EQ(StatusTextFor(c.reason, c.value), c.text);
}

TEST(S3Thread, CountsAreRunningTotalsAndAnErrorMarksTheTransferFailed) {
  FakeHost host;
  TS3Storage storage("id", "secret", "127.0.0.1:1", [] { return LocalTime{}; });
  TS3Thread thread("PUTFILE", "b", "k", std::make_unique<MemoryStream>("x"), storage, true, host);
  thread.HandleStatus(HR_WriteCount, "65536");
  thread.HandleStatus(HR_WriteCount, "3392");
  thread.HandleStatus(HR_ReadCount, "10");
  thread.HandleStatus(HR_ReadCount, "5");
  EXPECT_EQ(host.shown, (std::vector<std::string>{"Bytes subidos: 65536", "Bytes subidos: 68928",
                                                  "Bytes leídos: 10", "Bytes leídos: 15"}));
  EXPECT_FALSE(host.failed);
  thread.HandleStatus(HR_Error, "10054,Connection reset by peer");
  EXPECT_TRUE(host.failed);
  EXPECT_EQ(host.shown.back(), "Error");
}

TEST(S3Thread, OnlyOneTransferAtATime) {
  FakeHost host;
  host.running = true;
  TS3Storage storage("id", "secret", "127.0.0.1:1", [] { return LocalTime{}; });
  try {
    TS3Thread("PUTFILE", "b", "k", std::make_unique<MemoryStream>(), storage, true, host);
    FAIL() << "constructed";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), kMsgMultipleThreads);
  }
}

TEST(S3Thread, AnUnknownOperationEndsAtOnceWithAnEmptyResult) {
  FakeHost host;
  TS3Storage storage("id", "secret", "127.0.0.1:1", [] { return LocalTime{}; });
  auto thread = std::make_unique<TS3Thread>("COPY", "b", "k", std::make_unique<MemoryStream>(),
                                            storage, true, host);
  bool done = false;
  std::string result = "unset";
  thread->OnTerminate = [&](TS3Thread& t) {
    result = t.ResultMessage;
    done = true;
  };
  TS3Thread::Start(std::move(thread));
  while (!done) host.queue.WaitAndProcess(std::chrono::milliseconds(50));
  EXPECT_EQ(result, "");
  EXPECT_TRUE(host.shown.empty());
}

TEST(S3Thread, AJobThatThrowsIsAFailedTransferWithItsReason) {
  FakeHost host;
  TS3Storage storage("id", "secret", "127.0.0.1:1", [] { return LocalTime{}; });
  auto thread = std::make_unique<TS3Thread>("JOB", "b", "k", std::make_unique<MemoryStream>(),
                                            storage, true, host);
  thread->Job = [](TS3Storage&) -> bool { throw Error("Not a ListPartsResult document"); };
  bool done = false, succeeded = true;
  std::string result;
  thread->OnTerminate = [&](TS3Thread& t) {
    succeeded = t.Succeeded;
    result = t.ResultMessage;
    done = true;
  };
  TS3Thread::Start(std::move(thread));
  while (!done) host.queue.WaitAndProcess(std::chrono::milliseconds(50));
  EXPECT_FALSE(succeeded);
  EXPECT_EQ(result, "Error");
  EXPECT_TRUE(host.failed);
  EXPECT_EQ(storage.FailureText(), "Not a ListPartsResult document");
}

TEST(S3Thread, AFinishedThreadNeverRemovesTheNextOnesHandler) {
  TS3Storage storage("id", "secret", "127.0.0.1:1", [] { return LocalTime{}; });
  int calls = 0;
  int first_owner = 0, second_owner = 0;
  storage.SetOnStatus([&](TTCPBlockSocket&, THookSocketReason, const std::string&) { ++calls; },
                      &second_owner);
  storage.ClearOnStatus(&first_owner);  // the older transfer's release
  MemoryStream target;
  storage.GetObject("b", "k", target);  // fails to connect, with events
  EXPECT_GT(calls, 0);
}

}  // namespace
}  // namespace kestrune
