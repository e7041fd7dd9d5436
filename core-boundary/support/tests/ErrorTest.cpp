/*
 * Tests the error types: how failures are made, wrapped, joined and turned into text or codes, and
 * what happens when one is ignored. An Error or Expected has to be dealt with before it is
 * destroyed. toString, errorToErrorCode and the handlers take the error over by move, which
 * settles that duty, while the death tests destroy, overwrite or merely test one and expect an
 * abort. half() supplies an Expected that holds either a value or an error.
 */
#include "vorn/support/Error.h"

#include "vorn/support/raw_ostream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vorn;

namespace {

// Both returns convert to Expected<int>: 8 gives the value 4, and 3 gives the error "odd number
// 3". Negative odd numbers fail too, since their remainder is -1, not 0.
Expected<int> half(int N) {
  if (N % 2)
    return createStringError(std::errc::invalid_argument, "odd number " + std::to_string(N));
  return N / 2;
}

TEST(ErrorTest, MessagesAndCodes) {
  Error E = createStringError(std::errc::invalid_argument, "bad thing");
  ASSERT_TRUE(static_cast<bool>(E));
  // isA only looks at the payload, so E can still be moved into the next call, which consumes it.
  EXPECT_TRUE(E.isA<StringError>());
  EXPECT_EQ(errorToErrorCode(std::move(E)).value(), 22);

  // The code may come before or after the message. The form below formats printf style, where 255
  // becomes ff.
  EXPECT_EQ(toString(createStringError("msg first", inconvertibleErrorCode())), "msg first");
  EXPECT_EQ(toString(createStringError(inconvertibleErrorCode(), "offset 0x%llx of %s", 255ull,
                                       "blob")),
            "offset 0xff of blob");
  EXPECT_NE(inconvertibleErrorCode(), std::make_error_code(std::errc::invalid_argument));

  Error F = createFileError("/no/such", std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_TRUE(F.isA<FileError>());
  // The path is quoted and followed by the system's text for the code; below, an inner error
  // supplies that text instead.
  EXPECT_EQ(toString(std::move(F)), "'/no/such': No such file or directory");
  EXPECT_EQ(toString(createFileError("p", createStringError(std::errc::io_error, "inner"))),
            "'p': inner");
  EXPECT_EQ(toString(createObjectFileError("Unsupported MachO format")),
            "Unsupported MachO format");

  // Success stays success through the helpers.
  EXPECT_FALSE(static_cast<bool>(errorCodeToError(std::error_code())));
  // Callers can wrap a result without first checking whether it failed.
  EXPECT_FALSE(static_cast<bool>(createFileError("p", Error::success())));
  EXPECT_EQ(toString(Error::success()), "");
}

TEST(ErrorTest, ExpectedValueAndError) {
  Expected<int> Good = half(8);
  ASSERT_TRUE(static_cast<bool>(Good));
  EXPECT_EQ(*Good, 4);
  Expected<int> Bad = half(3);
  ASSERT_FALSE(static_cast<bool>(Bad));
  EXPECT_EQ(toString(Bad.takeError()), "odd number 3");

  // Built from a success by mistake: an error, not an empty value.
  Expected<int> Mistake = Error::success();
  ASSERT_FALSE(static_cast<bool>(Mistake));
  EXPECT_EQ(toString(Mistake.takeError()), "an Expected was built from a success value");

  // Moving carries the checked state with the payload.
  Expected<std::string> S = std::string("text");
  // The duty to check moves along with the value: S is never tested, and destroying it must not
  // abort.
  Expected<std::string> T = std::move(S);
  ASSERT_TRUE(static_cast<bool>(T));
  EXPECT_EQ(*T, "text");
}

TEST(ErrorTest, JoinedErrorsAndHandlers) {
  // The success in the middle adds nothing, so two errors remain, in the order they were joined.
  Error E = joinErrors(createStringError(std::errc::io_error, "first"),
                       joinErrors(Error::success(), createStringError(std::errc::io_error, "second")));
  std::vector<std::string> Seen;
  // The handler runs once for each joined error, not once for the whole.
  handleAllErrors(std::move(E), [&](const ErrorInfoBase &P) { Seen.push_back(P.message()); });
  EXPECT_EQ(Seen, (std::vector<std::string>{"first", "second"}));

  std::string Out;
  raw_string_ostream OS(Out);
  logAllUnhandledErrors(joinErrors(createStringError(std::errc::io_error, "a"),
                                   createStringError(std::errc::io_error, "b")),
                        OS, "tool: ");
  // A success writes nothing, not even the banner. For the joined pair above, the banner stands
  // once, before the first message.
  logAllUnhandledErrors(Error::success(), OS, "never: ");
  EXPECT_EQ(Out, "tool: a\nb\n");
}

TEST(ErrorTest, KindsSurviveWrappingAndJoining) {
  // Holds a move-only Error, so the table cannot be const and the loop below has to move out of
  // it.
  struct Case {
    const char *Name;
    Error E;
    ErrorKind Kind;
    std::string Message;
  };
  // Without an explicit kind, the error code decides: a missing file gives NotFound, a full disk
  // IO, and a plain invalid argument only Other. Wrapping keeps the inner kind however deep it
  // sits, so "outer: middle: inner" is still Corrupt. Joined errors take the kind of the first,
  // and withErrorKind replaces the kind but not the message.
  Case Cases[] = {
      {"explicit corrupt", createError(ErrorKind::Corrupt, "bad record"), ErrorKind::Corrupt,
       "bad record"},
      {"printf form", createError(ErrorKind::NotFound, "object %s at %d", "ab", 3),
       ErrorKind::NotFound, "object ab at 3"},
      {"missing file by errno",
       createFileError("/x", std::make_error_code(std::errc::no_such_file_or_directory)),
       ErrorKind::NotFound, "'/x': No such file or directory"},
      {"full disk by errno",
       createFileError("/x", std::make_error_code(std::errc::no_space_on_device)), ErrorKind::IO,
       "'/x': No space left on device"},
      {"not supported by errno", createStringError(std::errc::not_supported, "arm64e"),
       ErrorKind::Unsupported, "arm64e"},
      {"generic invalid argument", createStringError("no"), ErrorKind::Other, "no"},
      {"code of another category", createStringError(inconvertibleErrorCode(), "x"),
       ErrorKind::Other, "x"},
      {"object file", createObjectFileError("truncated header"), ErrorKind::InvalidInput,
       "truncated header"},
      {"object file, unsupported", createObjectFileError(ErrorKind::Unsupported, "fat file"),
       ErrorKind::Unsupported, "fat file"},
      {"wrapped twice",
       wrapError("outer", wrapError("middle", createError(ErrorKind::Corrupt, "inner"))),
       ErrorKind::Corrupt, "outer: middle: inner"},
      {"file around context",
       createFileError("p", wrapError("index", createError(ErrorKind::IO, "short read"))),
       ErrorKind::IO, "'p': index: short read"},
      {"joined: the first decides",
       joinErrors(createError(ErrorKind::NotFound, "a"), createError(ErrorKind::Corrupt, "b")),
       ErrorKind::NotFound, "a\nb"},
      {"re-kinded", withErrorKind(ErrorKind::Corrupt, createStringError(std::errc::io_error, "m")),
       ErrorKind::Corrupt, "m"},
  };
  for (Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The kind is read before toString takes the error. A mismatch does not stop the test, so the
    // error is still consumed on the next line.
    EXPECT_EQ(C.E.kind(), C.Kind) << errorKindName(C.E.kind());
    EXPECT_EQ(toString(std::move(C.E)), C.Message);
  }

  // The code follows the kind unless given, and wrapping keeps it.
  EXPECT_EQ(errorToErrorCode(wrapError("c", createError(ErrorKind::Corrupt, "x"))),
            std::make_error_code(std::errc::illegal_byte_sequence));
  // The code was given explicitly, so changing the kind to Corrupt does not replace it.
  EXPECT_EQ(errorToErrorCode(withErrorKind(ErrorKind::Corrupt,
                                           createStringError(std::errc::io_error, "m"))),
            std::make_error_code(std::errc::io_error));
  // Success stays success, of kind None.
  EXPECT_EQ(errorKind(wrapError("c", Error::success())), ErrorKind::None);
  EXPECT_EQ(errorKind(withErrorKind(ErrorKind::IO, Error::success())), ErrorKind::None);
  Expected<int> Bad = half(3);
  // half() fails with invalid_argument, which gives Other and not InvalidInput.
  EXPECT_EQ(errorKind(Bad.takeError()), ErrorKind::Other);
}

TEST(ErrorDeathTest, UncheckedErrorAbortsNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH({ Error E = createStringError(std::errc::io_error, "lost-disk-7"); },
               "destroyed unchecked: lost-disk-7");
  // Testing an error is not handling it.
  EXPECT_DEATH(
      {
        Error E = createStringError(std::errc::io_error, "tested-only");
        if (E) {
        }
      },
      "destroyed unchecked: tested-only");
  // An Expected carries the same duty in both states: an unread error aborts with its message, and
  // an unread value aborts too.
  EXPECT_DEATH({ Expected<int> V = half(5); }, "destroyed unchecked: odd number 5");
  EXPECT_DEATH({ Expected<int> V = half(4); }, "success value was destroyed unchecked");
  // Assigning over an unhandled error would lose it, so the assignment aborts, even though the new
  // value is a success.
  EXPECT_DEATH(
      {
        Error E = createStringError(std::errc::io_error, "overwritten");
        E = Error::success();
      },
      "destroyed unchecked: overwritten");
}

TEST(ErrorDeathTest, CantFailAbortsWithMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The given text is put before the error's own message. On success the value passes straight
  // through, as below.
  EXPECT_DEATH(cantFail(half(1), "halving"), "halving: odd number 1");
  EXPECT_EQ(cantFail(half(2)), 1);
}

TEST(ErrorDeathTest, ExitOnErrorPassesValuesAndExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ExitOnError ExitOnErr("tool: ");
  EXPECT_EQ(ExitOnErr(half(10)), 5);
  ExitOnErr(Error::success());
  // The exit happens in the child process, so this test can go on afterwards.
  EXPECT_EXIT(ExitOnErr(half(7)), testing::ExitedWithCode(1), "^tool: odd number 7\n$");
  // The second argument replaces the default exit status of 1.
  ExitOnError Custom("phase: ", 3);
  EXPECT_EXIT(Custom(createStringError(std::errc::io_error, "x")), testing::ExitedWithCode(3),
              "^phase: x\n$");
}

} // namespace
