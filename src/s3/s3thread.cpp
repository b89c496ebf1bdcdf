#include "s3/s3thread.h"

#include "platform/error.h"
#include "platform/threads.h"

namespace kestrune {

namespace {

int64_t CountOf(const std::string& value) {
  try {
    return std::stoll(value);
  } catch (const std::exception&) {
    return 0;  // counts are the socket's own decimal texts; nothing else arrives
  }
}

}  // namespace

std::string StatusTextFor(THookSocketReason reason, const std::string& value) {
  switch (reason) {
    case HR_ResolvingBegin:
      return "Resolviendo...";
    case HR_ResolvingEnd:
      return "Resuelto";
    case HR_SocketCreate:
      return "Socket created";
    case HR_SocketClose:
      return "Socket closed";
    case HR_Bind:
      return "Socket bound";
    case HR_Connect:
      return "Socket connected";
    case HR_CanRead:
      return "Read OK";
    case HR_CanWrite:
      return "Write OK";
    case HR_Listen:
      return "Escuchando";
    case HR_Accept:
      return "Aceptando conexión";
    case HR_Wait:
      return "Esperando: " + value;
    case HR_Error:
      return "Error";
    case HR_ReadCount:
    case HR_WriteCount:
      break;
  }
  return "Unknown status";
}

TS3Thread::TS3Thread(std::string operation, std::string bucket, std::string object_name,
                     std::unique_ptr<TransferStream> stream, TS3Storage& storage, bool is_binary,
                     TransferHost& host)
    : Operation(std::move(operation)),
      Bucket(std::move(bucket)),
      ObjectName(std::move(object_name)),
      IsBinary(is_binary),
      Stream(std::move(stream)),
      storage_(storage),
      host_(host) {
  if (!host_.NoTransferRunning()) throw Error(kMsgMultipleThreads);
}

TS3Thread::~TS3Thread() {
  if (thread_.joinable()) thread_.join();
}

void TS3Thread::Start(std::unique_ptr<TS3Thread> thread) {
  TS3Thread* t = thread.get();
  t->self_ = std::move(thread);
  t->thread_ = std::thread([t] {
    t->Execute();
    if (!t->host_.UiQueue().Post([t] { t->Finish(); })) {
      // The UI is gone: nobody will run the completion, so end here.
      t->storage_.ClearOnStatus(t);
      t->thread_.detach();
      t->self_.reset();
    }
  });
}

void TS3Thread::Execute() {
  SetCurrentThreadName("S3Thread");
  storage_.SetOnStatus(
      [this](TTCPBlockSocket&, THookSocketReason r, const std::string& v) { HandleStatus(r, v); },
      this);
  storage_.SetUseSSL(host_.UseSSL());
  bool performed = false;
  // Nothing may leave this thread by a throw (it would end the process): a
  // stream that cannot be read or written, or a reply a job's parser refuses,
  // is a failed transfer with its reason where the run reads reasons.
  try {
    if (Operation == "GET" || Operation == "GETFILE") {
      Succeeded = storage_.GetObject(Bucket, ObjectName, *Stream);
      performed = true;
    } else if (Operation == "PUT" || Operation == "PUTFILE") {
      Succeeded = storage_.PutObject(Bucket, ObjectName, *Stream, IsBinary, PutHeaders, IfAbsent);
      performed = true;
    } else if (Operation == "JOB" && Job) {
      Succeeded = Job(storage_);
      performed = true;
    }
  } catch (const std::exception& e) {
    Succeeded = false;
    performed = true;
    storage_.FailLocally(e.what());
  }
  if (performed) {
    ResultMessage = Succeeded ? "Terminado exitosamente" : "Error";
    // A refused transfer has not delivered the file: the run must keep it.
    if (!Succeeded) host_.SetTransferFailed();
  }
  if (terminated_) ResultMessage = "Cancelado";
}

void TS3Thread::HandleStatus(THookSocketReason reason, const std::string& value) {
  if (reason == HR_ReadCount) {
    BytesRead += CountOf(value);
    StatusText = "Bytes leídos: " + std::to_string(BytesRead);
  } else if (reason == HR_WriteCount) {
    BytesSent += CountOf(value);
    StatusText = "Bytes subidos: " + std::to_string(BytesSent);
  } else {
    StatusText = StatusTextFor(reason, value);
  }
  if (reason == HR_Error) host_.SetTransferFailed();
  host_.UiQueue().Synchronize([this] { ShowStatus(); });
}

void TS3Thread::Finish() {
  std::unique_ptr<TS3Thread> self = std::move(self_);
  if (OnTerminate) OnTerminate(*this);
  storage_.ClearOnStatus(this);
  // `self` goes last: the worker has finished, and the destructor joins it.
}

}  // namespace kestrune
