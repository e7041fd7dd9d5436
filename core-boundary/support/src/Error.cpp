#include "vorn/support/Error.h"

#include "vorn/support/raw_ostream.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace vorn {

char ErrorInfoBase::ID = 0;
char StringError::ID = 0;
char FileError::ID = 0;
char ObjectFileError::ID = 0;
char ErrorList::ID = 0;

namespace {
// The category behind inconvertibleErrorCode(): a code that says "this error
// has no std::error_code meaning", distinct from every errno value.
class InconvertibleCategory : public std::error_category {
public:
  const char *name() const noexcept override { return "vorn.inconvertible"; }
  std::string message(int) const override {
    return "inconvertible error value; it has no error code";
  }
};

class ErrorCodeError : public ErrorInfo<ErrorCodeError> {
public:
  static char ID;
  explicit ErrorCodeError(std::error_code EC) : EC(EC) {}
  std::string message() const override { return EC.message(); }
  std::error_code convertToErrorCode() const override { return EC; }

private:
  std::error_code EC;
};
char ErrorCodeError::ID = 0;
} // namespace

std::error_code inconvertibleErrorCode() {
  static InconvertibleCategory Category;
  return std::error_code(1, Category);
}

[[noreturn]] void reportUncheckedError(const ErrorInfoBase *Payload) {
  // Written with stdio so that it works before or after stream set-up.
  if (Payload)
    std::fprintf(stderr, "Program aborted: an error value was destroyed unchecked: %s\n",
                 Payload->message().c_str());
  else
    std::fprintf(stderr, "Program aborted: a success value was destroyed unchecked\n");
  std::fflush(stderr);
  std::abort();
}

std::string FileError::message() const {
  return "'" + Path + "': " + (Inner ? Inner->message() : std::string("unknown error"));
}

std::error_code FileError::convertToErrorCode() const {
  return Inner ? Inner->convertToErrorCode() : inconvertibleErrorCode();
}

std::string ErrorList::message() const {
  std::string Msg;
  for (const auto &P : Payloads) {
    if (!Msg.empty())
      Msg += "\n";
    Msg += P->message();
  }
  return Msg;
}

std::error_code ErrorList::convertToErrorCode() const {
  return Payloads.empty() ? inconvertibleErrorCode() : Payloads.front()->convertToErrorCode();
}

Error joinErrors(Error E1, Error E2) {
  auto P1 = E1.takePayload();
  auto P2 = E2.takePayload();
  if (!P1)
    return Error(std::move(P2));
  if (!P2)
    return Error(std::move(P1));
  auto List = std::make_unique<ErrorList>();
  for (auto *P : {&P1, &P2}) {
    if ((*P)->isA(ErrorList::classID())) {
      for (auto &Inner : static_cast<ErrorList &>(**P).Payloads)
        List->Payloads.push_back(std::move(Inner));
    } else {
      List->Payloads.push_back(std::move(*P));
    }
  }
  return Error(std::move(List));
}

void handleAllErrors(Error E, function_ref<void(const ErrorInfoBase &)> Handler) {
  auto P = E.takePayload();
  if (!P)
    return;
  if (P->isA(ErrorList::classID())) {
    for (const auto &Inner : static_cast<const ErrorList &>(*P).errors())
      Handler(*Inner);
    return;
  }
  Handler(*P);
}

std::unique_ptr<ErrorInfoBase> successAsExpectedError() {
  return std::make_unique<StringError>(inconvertibleErrorCode(),
                                       "an Expected was built from a success value");
}

Error createStringError(std::error_code EC, std::string Msg) {
  return Error(std::make_unique<StringError>(EC, std::move(Msg)));
}

Error createObjectFileError(std::string Msg) {
  return Error(std::make_unique<ObjectFileError>(inconvertibleErrorCode(), std::move(Msg)));
}

Error createFileError(std::string_view Path, Error E) {
  if (!E)
    return Error::success();
  return Error(std::make_unique<FileError>(std::string(Path), E.takePayload()));
}

Error createFileError(std::string_view Path, std::error_code EC) {
  return createFileError(Path, errorCodeToError(EC));
}

Error errorCodeToError(std::error_code EC) {
  if (!EC)
    return Error::success();
  return Error(std::make_unique<ErrorCodeError>(EC));
}

std::error_code errorToErrorCode(Error E) {
  auto P = E.takePayload();
  return P ? P->convertToErrorCode() : std::error_code();
}

std::string toString(Error E) {
  auto P = E.takePayload();
  return P ? P->message() : std::string();
}

void logAllUnhandledErrors(Error E, raw_ostream &OS, std::string_view Banner) {
  auto P = E.takePayload();
  if (!P)
    return;
  OS << Banner << P->message() << "\n";
  OS.flush();
}

void cantFail(Error E, const char *Why) {
  if (auto P = E.takePayload()) {
    std::fprintf(stderr, "%s: %s\n", Why ? Why : "Failure value returned from cantFail",
                 P->message().c_str());
    std::abort();
  }
}

void ExitOnError::fail(Error E) const {
  // Only the first failing thread reports; the others wait to be torn down
  // with the process, so two messages never interleave.
  static std::atomic<bool> Reported{false};
  std::string Line = Banner + toString(std::move(E)) + "\n";
  if (Reported.exchange(true)) {
    for (;;)
      pause();
  }
  outs().flush();
  const char *P = Line.data();
  size_t Left = Line.size();
  while (Left > 0) {
    ssize_t N = ::write(2, P, Left);
    if (N <= 0)
      break;
    P += N;
    Left -= static_cast<size_t>(N);
  }
  _exit(ExitCode);
}

} // namespace vorn
