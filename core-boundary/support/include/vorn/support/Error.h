// Error values: a success-or-error `Error` and a value-or-error `Expected<T>`.
//
// Failures travel as values, never as exceptions. Every Error and Expected must
// be inspected (converted to bool, moved into a handler, or consumed) before it
// is destroyed; with VORN_ERROR_CHECKS enabled an unchecked value aborts the
// process and names the error it carried.
#pragma once

#include "vorn/support/FunctionRef.h"

#include <cassert>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorn {

class raw_ostream;

/// What kind of failure an error is, so callers can react (retry, report damage,
/// treat as a miss) without parsing messages. The message stays the detail.
enum class ErrorKind : unsigned char {
  None,         ///< not an error (the kind of a success)
  Other,        ///< none of the kinds below (a caller's mistake, a refused request)
  InvalidInput, ///< outside input that breaks its own format's rules
  Unsupported,  ///< well-formed input that this system does not handle
  NotFound,     ///< a named thing (file, object, key) does not exist
  Corrupt,      ///< stored data that fails its own checks
  IO,           ///< the operating system failed a read, write, mapping or lock
};

/// "corrupt", "not found", ...: for messages and test output.
const char *errorKindName(ErrorKind Kind);

/// The kind an error code stands for when nothing more is known: ENOENT is
/// NotFound, ENOTSUP Unsupported, EILSEQ InvalidInput, EINVAL and codes of
/// other categories Other, any other errno IO.
ErrorKind errorKindFromCode(std::error_code EC);

/// Base of every error payload. Subclasses give the message and an error code.
class ErrorInfoBase {
public:
  virtual ~ErrorInfoBase() = default;
  virtual std::string message() const = 0;
  virtual std::error_code convertToErrorCode() const = 0;
  /// The kind of failure; by default the one the error code stands for.
  virtual ErrorKind kind() const { return errorKindFromCode(convertToErrorCode()); }
  /// Identity of the dynamic class, for `isA`.
  virtual const void *dynamicClassID() const = 0;
  virtual bool isA(const void *ClassID) const { return ClassID == classID(); }
  static const void *classID() { return &ID; }

private:
  static char ID;
};

/// CRTP helper: `class MyError : public ErrorInfo<MyError> { static char ID; }`.
template <typename Derived, typename Parent = ErrorInfoBase>
class ErrorInfo : public Parent {
public:
  using Parent::Parent;
  static const void *classID() { return &Derived::ID; }
  const void *dynamicClassID() const override { return &Derived::ID; }
  bool isA(const void *ClassID) const override {
    return ClassID == classID() || Parent::isA(ClassID);
  }
};

[[noreturn]] void reportUncheckedError(const ErrorInfoBase *Payload);

class Error {
public:
  /// An Error that is checked already; use `Error::success()` to say "no error".
  Error() = default;
  static Error success() { return Error(); }

  explicit Error(std::unique_ptr<ErrorInfoBase> Payload)
      : Payload(std::move(Payload)), Checked(false) {}

  Error(const Error &) = delete;
  Error &operator=(const Error &) = delete;
  Error(Error &&Other) noexcept : Payload(std::move(Other.Payload)), Checked(Other.Checked) {
    Other.Checked = true;
  }
  Error &operator=(Error &&Other) noexcept {
    assertChecked();
    Payload = std::move(Other.Payload);
    Checked = Other.Checked;
    Other.Checked = true;
    return *this;
  }
  ~Error() { assertChecked(); }

  /// True when this holds an error. Testing a success marks it checked; an
  /// error stays unchecked until it is handled, consumed or moved on.
  explicit operator bool() {
    Checked = Payload == nullptr;
    return Payload != nullptr;
  }

  template <typename T> bool isA() const {
    return Payload && Payload->isA(T::classID());
  }
  /// The kind of the held error (ErrorKind::None for success); does not check.
  ErrorKind kind() const { return Payload ? Payload->kind() : ErrorKind::None; }

  /// Payload access for handlers; the Error becomes checked and empty.
  std::unique_ptr<ErrorInfoBase> takePayload() {
    Checked = true;
    return std::move(Payload);
  }
  const ErrorInfoBase *getPayload() const { return Payload.get(); }

private:
  void assertChecked() {
#if VORN_ERROR_CHECKS
    if (!Checked)
      reportUncheckedError(Payload.get());
#endif
  }

  std::unique_ptr<ErrorInfoBase> Payload;
  bool Checked = true;
};

/// Error with a message, an error code and a kind (by default the code's).
class StringError : public ErrorInfo<StringError> {
public:
  static char ID;
  StringError(std::error_code EC, std::string Msg)
      : EC(EC), Msg(std::move(Msg)), Kind(errorKindFromCode(EC)) {}
  StringError(ErrorKind Kind, std::error_code EC, std::string Msg)
      : EC(EC), Msg(std::move(Msg)), Kind(Kind) {}
  std::string message() const override { return Msg; }
  std::error_code convertToErrorCode() const override { return EC; }
  ErrorKind kind() const override { return Kind; }

private:
  std::error_code EC;
  std::string Msg;
  ErrorKind Kind;
};

/// An inner error seen from further out: its message is
/// "<context><separator><inner message>"; its code is the inner error's, its
/// kind the inner error's unless one is given.
class ContextError : public ErrorInfo<ContextError> {
public:
  static char ID;
  ContextError(std::string Context, std::string Separator, std::unique_ptr<ErrorInfoBase> Inner,
               ErrorKind Kind = ErrorKind::None)
      : Context(std::move(Context)), Separator(std::move(Separator)), Inner(std::move(Inner)),
        Kind(Kind) {}
  std::string message() const override;
  std::error_code convertToErrorCode() const override;
  ErrorKind kind() const override;
  const std::string &context() const { return Context; }
  const ErrorInfoBase *inner() const { return Inner.get(); }

private:
  std::string Context;
  std::string Separator;
  std::unique_ptr<ErrorInfoBase> Inner;
  ErrorKind Kind; ///< None: the inner error's
};

/// An error about one file: its message is "'<path>': <inner message>".
class FileError : public ErrorInfo<FileError> {
public:
  static char ID;
  FileError(std::string Path, std::unique_ptr<ErrorInfoBase> Inner)
      : Path(std::move(Path)), Inner(std::move(Inner)) {}
  std::string message() const override;
  std::error_code convertToErrorCode() const override;
  ErrorKind kind() const override;
  const std::string &path() const { return Path; }

private:
  std::string Path;
  std::unique_ptr<ErrorInfoBase> Inner;
};

/// An error in an object file's structure; the message is the bare text.
class ObjectFileError : public ErrorInfo<ObjectFileError, StringError> {
public:
  static char ID;
  ObjectFileError(std::error_code EC, std::string Msg)
      : ErrorInfo(ErrorKind::InvalidInput, EC, std::move(Msg)) {}
  ObjectFileError(ErrorKind Kind, std::error_code EC, std::string Msg)
      : ErrorInfo(Kind, EC, std::move(Msg)) {}
};

/// The code for errors that have no meaningful std::error_code.
std::error_code inconvertibleErrorCode();

Error createStringError(std::error_code EC, std::string Msg);
inline Error createStringError(std::string Msg) {
  return createStringError(std::make_error_code(std::errc::invalid_argument), std::move(Msg));
}
/// The message of the error (consumed); "" for success.
std::string toString(Error E);

/// Shorthand used throughout: code 22 (invalid argument).
inline Error createStringError(std::errc EC, std::string Msg) {
  return createStringError(std::make_error_code(EC), std::move(Msg));
}
/// Message first, then code (both orders are in use).
inline Error createStringError(std::string Msg, std::error_code EC) {
  return createStringError(EC, std::move(Msg));
}
/// printf-style message: `createStringError(EC, "bad offset 0x%llx", Off)`.
template <typename T, typename... Ts>
Error createStringError(std::error_code EC, const char *Fmt, const T &Val, const Ts &...Vals) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  int Len = std::snprintf(nullptr, 0, Fmt, Val, Vals...);
  std::string Msg(Len > 0 ? static_cast<size_t>(Len) : 0, '\0');
  if (Len > 0)
    std::snprintf(Msg.data(), Msg.size() + 1, Fmt, Val, Vals...);
#pragma GCC diagnostic pop
  return createStringError(EC, std::move(Msg));
}
template <typename T, typename... Ts>
Error createStringError(std::errc EC, const char *Fmt, const T &Val, const Ts &...Vals) {
  return createStringError(std::make_error_code(EC), Fmt, Val, Vals...);
}
/// An error of the given kind; its code is the usual one for the kind
/// (Corrupt: EILSEQ, NotFound: ENOENT, IO: EIO, Unsupported: ENOTSUP, else EINVAL).
Error createError(ErrorKind Kind, std::string Msg);
Error createError(ErrorKind Kind, std::error_code EC, std::string Msg);
/// printf-style message: `createError(ErrorKind::Corrupt, "bad offset 0x%llx", Off)`.
template <typename T, typename... Ts>
Error createError(ErrorKind Kind, const char *Fmt, const T &Val, const Ts &...Vals) {
  Error E = createStringError(inconvertibleErrorCode(), Fmt, Val, Vals...);
  return createError(Kind, toString(std::move(E)));
}
/// Error E with "<context>: " before its message; keeps E's code and kind.
/// Success stays success.
Error wrapError(std::string Context, Error E);
/// The same, but of the given kind.
Error wrapError(ErrorKind Kind, std::string Context, Error E);
/// Error E as another kind, same message and code (success stays success).
Error withErrorKind(ErrorKind Kind, Error E);
/// Consumes the error; returns its kind (ErrorKind::None for success).
ErrorKind errorKind(Error E);

Error createObjectFileError(std::string Msg);
Error createObjectFileError(ErrorKind Kind, std::string Msg);
Error createFileError(std::string_view Path, Error E);
Error createFileError(std::string_view Path, std::error_code EC);
Error errorCodeToError(std::error_code EC);
/// Consumes the error; returns its code (success for success).
std::error_code errorToErrorCode(Error E);

/// Several errors carried as one; its message is theirs joined by "\n".
class ErrorList : public ErrorInfo<ErrorList> {
public:
  static char ID;
  std::string message() const override;
  std::error_code convertToErrorCode() const override;
  /// The first error's kind.
  ErrorKind kind() const override;
  const std::vector<std::unique_ptr<ErrorInfoBase>> &errors() const { return Payloads; }

private:
  friend Error joinErrors(Error, Error);
  std::vector<std::unique_ptr<ErrorInfoBase>> Payloads;
};

/// One error holding both (either may be success).
Error joinErrors(Error E1, Error E2);

/// Calls Handler for each error in E (each member of an ErrorList); consumes E.
void handleAllErrors(Error E, function_ref<void(const ErrorInfoBase &)> Handler);

/// Drops an error on purpose.
inline void consumeError(Error E) { (void)E.takePayload(); }
/// Writes "<banner><message>\n" to OS if E is an error; consumes it.
void logAllUnhandledErrors(Error E, raw_ostream &OS, std::string_view Banner = {});

/// The payload an Expected gets when built from a success Error.
std::unique_ptr<ErrorInfoBase> successAsExpectedError();

template <typename T> class [[nodiscard]] Expected {
public:
  /// E must be an error; a success here is a caller bug and is turned into
  /// an error saying so, never into a value-less success.
  Expected(Error E) : HasError(true), Checked(false) {
    auto P = E.takePayload();
    if (!P)
      P = successAsExpectedError();
    new (&ErrStorage) std::unique_ptr<ErrorInfoBase>(std::move(P));
  }
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U &&, T>>>
  Expected(U &&Value) : HasError(false), Checked(false) {
    new (&ValStorage) T(std::forward<U>(Value));
  }
  Expected(Expected &&Other) noexcept : HasError(Other.HasError), Checked(Other.Checked) {
    if (HasError)
      new (&ErrStorage) std::unique_ptr<ErrorInfoBase>(std::move(*Other.errPtr()));
    else
      new (&ValStorage) T(std::move(*Other.valPtr()));
    Other.Checked = true;
  }
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U &&, T>>>
  Expected(Expected<U> &&Other) : HasError(!Other), Checked(false) {
    if (HasError)
      new (&ErrStorage) std::unique_ptr<ErrorInfoBase>(Other.takeError().takePayload());
    else
      new (&ValStorage) T(std::move(*Other));
  }
  Expected &operator=(Expected &&Other) noexcept {
    if (this != &Other) {
      this->~Expected();
      new (this) Expected(std::move(Other));
    }
    return *this;
  }
  Expected(const Expected &) = delete;
  ~Expected() {
#if VORN_ERROR_CHECKS
    if (!Checked)
      reportUncheckedError(HasError ? errPtr()->get() : nullptr);
#endif
    if (HasError)
      errPtr()->~unique_ptr();
    else
      valPtr()->~T();
  }

  /// True when a value is held; marks this checked.
  explicit operator bool() {
    Checked = !HasError;
    return !HasError;
  }

  T &get() { assertHasValue(); return *valPtr(); }
  const T &get() const { assertHasValue(); return *valPtr(); }
  T &operator*() { return get(); }
  const T &operator*() const { return get(); }
  T *operator->() { return &get(); }
  const T *operator->() const { return &get(); }

  /// Moves the error out (success if a value is held); marks this checked.
  Error takeError() {
    Checked = true;
    if (!HasError)
      return Error::success();
    return Error(std::move(*errPtr()));
  }

private:
  void assertHasValue() const {
    assert(!HasError && "Expected holds an error");
  }
  T *valPtr() { return std::launder(reinterpret_cast<T *>(&ValStorage)); }
  const T *valPtr() const { return std::launder(reinterpret_cast<const T *>(&ValStorage)); }
  std::unique_ptr<ErrorInfoBase> *errPtr() {
    return std::launder(reinterpret_cast<std::unique_ptr<ErrorInfoBase> *>(&ErrStorage));
  }

  union {
    alignas(T) unsigned char ValStorage[sizeof(T)];
    alignas(std::unique_ptr<ErrorInfoBase>) unsigned char ErrStorage[sizeof(std::unique_ptr<ErrorInfoBase>)];
  };
  bool HasError;
  bool Checked;
};

/// For calls that cannot fail by construction; aborts with the message if they do.
void cantFail(Error E, const char *Why = nullptr);
template <typename T> T cantFail(Expected<T> V, const char *Why = nullptr) {
  if (V)
    return std::move(*V);
  cantFail(V.takeError(), Why);
  __builtin_unreachable();
}

/// Makes errors fatal: on an error writes banner, message and "\n" to standard
/// error and ends the process at once (`_exit`) with the exit code. Safe to
/// call from any thread; the first failing thread's message is the one shown.
class ExitOnError {
public:
  explicit ExitOnError(std::string Banner = "", int ExitCode = 1)
      : Banner(std::move(Banner)), ExitCode(ExitCode) {}
  void setBanner(std::string B) { Banner = std::move(B); }
  void setExitCode(int C) { ExitCode = C; }

  void operator()(Error E) const {
    if (E)
      fail(std::move(E));
  }
  template <typename T> T operator()(Expected<T> &&V) const {
    if (!V)
      fail(V.takeError());
    return std::move(*V);
  }

private:
  [[noreturn]] void fail(Error E) const;
  std::string Banner;
  int ExitCode;
};

} // namespace vorn
