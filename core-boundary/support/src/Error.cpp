/*
 * Builds, wraps, joins, inspects and consumes Error values, and ends the process for those that
 * cannot be handled. An Error owns at most one payload, and a null payload means success, so the
 * functions here take the payload out first and treat null as "nothing went wrong". Wrapping
 * payloads own an inner one and pass on its message, code and kind unless they carry their own.
 * Kinds and std::error_codes are translated both ways by errorKindFromCode and usualCodeFor.
 */
#include "vorn/support/Error.h"

#include "vorn/support/raw_ostream.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace vorn {

char ErrorInfoBase::ID = 0;
char StringError::ID = 0;
char ContextError::ID = 0;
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

// Carries a bare std::error_code, so errorCodeToError followed by errorToErrorCode gives back the
// same code.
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
  // Categories compare by address, so every such code must refer to this one object. The value 1
  // is non-zero, which makes the code test as an error.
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
  // abort need not flush stdio, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

const char *errorKindName(ErrorKind Kind) {
  // There is no default label, so compilers that check switches can report a newly added kind. A
  // value outside the enumeration falls through to the last return.
  switch (Kind) {
  case ErrorKind::None:
    return "success";
  case ErrorKind::Other:
    return "other";
  case ErrorKind::InvalidInput:
    return "invalid input";
  case ErrorKind::Unsupported:
    return "unsupported";
  case ErrorKind::NotFound:
    return "not found";
  case ErrorKind::Corrupt:
    return "corrupt";
  case ErrorKind::IO:
    return "I/O";
  }
  return "other";
}

// Not the inverse of usualCodeFor: Corrupt becomes EILSEQ there, and EILSEQ comes back from here
// as InvalidInput.
ErrorKind errorKindFromCode(std::error_code EC) {
  if (!EC)
    return ErrorKind::None;
  // Only these two categories hold errno values; a number from another category would be misread
  // by the switch below.
  if (EC.category() != std::generic_category() && EC.category() != std::system_category())
    return ErrorKind::Other;
  switch (EC.value()) {
  case ENOENT:
    return ErrorKind::NotFound;
  // Where both names share one value, as on Linux, a second case label would not compile, hence
  // the condition.
  case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
  case EOPNOTSUPP:
#endif
    return ErrorKind::Unsupported;
  case EILSEQ:
    return ErrorKind::InvalidInput;
  case EINVAL:
    return ErrorKind::Other;
  default:
    return ErrorKind::IO;
  }
}

// Context "open" with separator ": " and inner message "denied" gives "open: denied".
// withErrorKind leaves both strings empty, so the inner message comes out unchanged.
std::string ContextError::message() const {
  return Context + Separator + (Inner ? Inner->message() : std::string("unknown error"));
}

std::error_code ContextError::convertToErrorCode() const {
  return Inner ? Inner->convertToErrorCode() : inconvertibleErrorCode();
}

ErrorKind ContextError::kind() const {
  // ErrorKind::None here means "no kind of its own", so the wrapped error decides.
  if (Kind != ErrorKind::None)
    return Kind;
  return Inner ? Inner->kind() : ErrorKind::Other;
}

ErrorKind FileError::kind() const { return Inner ? Inner->kind() : ErrorKind::Other; }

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

// The first payload speaks for the whole list, here and in kind(); joinErrors keeps the order, so
// that is the earliest error joined.
std::error_code ErrorList::convertToErrorCode() const {
  return Payloads.empty() ? inconvertibleErrorCode() : Payloads.front()->convertToErrorCode();
}

ErrorKind ErrorList::kind() const {
  return Payloads.empty() ? ErrorKind::Other : Payloads.front()->kind();
}

// Keeps the errors of E1 before those of E2. If either is a success the other is returned as it
// is, so a list is made only for two real failures.
Error joinErrors(Error E1, Error E2) {
  auto P1 = E1.takePayload();
  auto P2 = E2.takePayload();
  if (!P1)
    return Error(std::move(P2));
  if (!P2)
    return Error(std::move(P1));
  auto List = std::make_unique<ErrorList>();
  for (auto *P : {&P1, &P2}) {
    // Lists are spliced, not nested: {a, b} joined with c gives {a, b, c}. handleAllErrors relies
    // on this, as it unpacks one level only.
    if ((*P)->isA(ErrorList::classID())) {
      for (auto &Inner : static_cast<ErrorList &>(**P).Payloads)
        List->Payloads.push_back(std::move(Inner));
    } else {
      List->Payloads.push_back(std::move(*P));
    }
  }
  return Error(std::move(List));
}

// Calls Handler once per error, in order, and not at all for success. The payload dies on return,
// so Handler must not keep the reference.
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

// Kinds without a case of their own, InvalidInput and Other among them, get invalid_argument.
static std::error_code usualCodeFor(ErrorKind Kind) {
  switch (Kind) {
  case ErrorKind::Corrupt:
    return std::make_error_code(std::errc::illegal_byte_sequence);
  case ErrorKind::NotFound:
    return std::make_error_code(std::errc::no_such_file_or_directory);
  case ErrorKind::IO:
    return std::make_error_code(std::errc::io_error);
  case ErrorKind::Unsupported:
    return std::make_error_code(std::errc::not_supported);
  default:
    return std::make_error_code(std::errc::invalid_argument);
  }
}

Error createError(ErrorKind Kind, std::string Msg) {
  return createError(Kind, usualCodeFor(Kind), std::move(Msg));
}

Error createError(ErrorKind Kind, std::error_code EC, std::string Msg) {
  return Error(std::make_unique<StringError>(Kind, EC, std::move(Msg)));
}

Error wrapError(std::string Context, Error E) {
  auto P = E.takePayload();
  if (!P)
    return Error::success();
  return Error(std::make_unique<ContextError>(std::move(Context), ": ", std::move(P)));
}

// Kind replaces the inner error's kind, while the error code still comes from the inner error.
// Success stays success and Context is dropped.
Error wrapError(ErrorKind Kind, std::string Context, Error E) {
  auto P = E.takePayload();
  if (!P)
    return Error::success();
  return Error(std::make_unique<ContextError>(std::move(Context), ": ", std::move(P), Kind));
}

Error withErrorKind(ErrorKind Kind, Error E) {
  auto P = E.takePayload();
  if (!P)
    return Error::success();
  // An error already of this kind needs no further wrapper.
  if (P->kind() == Kind)
    return Error(std::move(P));
  return Error(std::make_unique<ContextError>("", "", std::move(P), Kind));
}

// Consumes E, so a caller that still needs the message must take it another way.
ErrorKind errorKind(Error E) {
  auto P = E.takePayload();
  return P ? P->kind() : ErrorKind::None;
}

Error createObjectFileError(std::string Msg) {
  return Error(std::make_unique<ObjectFileError>(inconvertibleErrorCode(), std::move(Msg)));
}

Error createObjectFileError(ErrorKind Kind, std::string Msg) {
  return Error(std::make_unique<ObjectFileError>(Kind, inconvertibleErrorCode(), std::move(Msg)));
}

Error createFileError(std::string_view Path, Error E) {
  if (!E)
    return Error::success();
  return Error(std::make_unique<FileError>(std::string(Path), E.takePayload()));
}

// A zero EC becomes a success in errorCodeToError and passes through as one.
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
  // exchange returns the previous value, so exactly one thread sees false and goes on to report.
  if (Reported.exchange(true)) {
    for (;;)
      pause();
  }
  // _exit runs no destructors or exit handlers, so buffered output has to be flushed by hand.
  outs().flush();
  const char *P = Line.data();
  size_t Left = Line.size();
  // write may accept only part of the line, so the rest is sent again. If it fails, the message is
  // given up but the process still ends with ExitCode.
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
