/*
 * Collects text in a buffer, formats numbers and escaped strings into it, and passes the bytes on
 * to a sink. The formatting operators end in write(), which fills Buffer; flush() hands the
 * content to write_impl(), and raw_fd_ostream sends it to a file descriptor there. Failed system
 * calls are recorded in EC rather than returned to the writer. outs(), errs() and nulls() hand out
 * shared streams that are created on first use and never deleted.
 */
#include "vorn/support/raw_ostream.h"

#include "vorn/support/Hex.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace vorn {

raw_ostream::~raw_ostream() = default;

raw_ostream &raw_ostream::write(const char *Ptr, size_t Size) {
  if (Unbuffered) {
    // Bytes still pending must go out first, or the output would change order.
    if (!Buffer.empty())
      flush();
    write_impl(Ptr, Size);
    return *this;
  }
  // Flushing before a piece that does not fit keeps the order. A piece of at least BufferSize then
  // skips the buffer; one that fills it exactly is appended and waits.
  if (Buffer.size() + Size > BufferSize) {
    flush();
    if (Size >= BufferSize) {
      write_impl(Ptr, Size);
      return *this;
    }
  }
  if (Buffer.capacity() < BufferSize)
    Buffer.reserve(BufferSize);
  Buffer.append(Ptr, Size);
  return *this;
}

void raw_ostream::flush() {
  if (Buffer.empty())
    return;
  // Swap first so that a write_impl that re-enters sees an empty buffer.
  std::string Pending;
  Pending.swap(Buffer);
  write_impl(Pending.data(), Pending.size());
  Pending.clear();
  Buffer.swap(Pending);
}

raw_ostream &raw_ostream::operator<<(unsigned long N) { return *this << static_cast<unsigned long long>(N); }
raw_ostream &raw_ostream::operator<<(long N) { return *this << static_cast<long long>(N); }

raw_ostream &raw_ostream::operator<<(unsigned long long N) {
  // The longest results have 20 characters, such as 18446744073709551615, plus the terminator.
  char Buf[24];
  int Len = std::snprintf(Buf, sizeof(Buf), "%llu", N);
  return write(Buf, static_cast<size_t>(Len));
}

raw_ostream &raw_ostream::operator<<(long long N) {
  char Buf[24];
  int Len = std::snprintf(Buf, sizeof(Buf), "%lld", N);
  return write(Buf, static_cast<size_t>(Len));
}

raw_ostream &raw_ostream::operator<<(double D) {
  char Buf[64];
  int Len = std::snprintf(Buf, sizeof(Buf), "%e", D);
  return write(Buf, static_cast<size_t>(Len));
}

raw_ostream &raw_ostream::operator<<(const void *P) {
  char Buf[32];
  int Len = std::snprintf(Buf, sizeof(Buf), "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(P));
  return write(Buf, static_cast<size_t>(Len));
}

raw_ostream &raw_ostream::indent(unsigned N) {
  static const char Spaces[] = "                                                                ";
  while (N > 0) {
    // sizeof counts the terminating null, hence the minus one. Wider indents take several rounds.
    unsigned Chunk = N < sizeof(Spaces) - 1 ? N : static_cast<unsigned>(sizeof(Spaces) - 1);
    write(Spaces, Chunk);
    N -= Chunk;
  }
  return *this;
}

raw_ostream &raw_ostream::write_escaped(std::string_view Str, bool UseHexEscapes) {
  // The unsigned type matters: a negative char would break the range test and the digit shifts
  // below.
  for (unsigned char C : Str) {
    switch (C) {
    case '\\': *this << '\\' << '\\'; break;
    case '\t': *this << '\\' << 't'; break;
    case '\n': *this << '\\' << 'n'; break;
    case '"': *this << '\\' << '"'; break;
    default:
      // Other bytes become two hex digits or three octal ones. Byte 0xE9 is 3, 5, 1 in octal and
      // prints as \351; the fixed width keeps a following digit out of the escape.
      if (C >= 0x20 && C < 0x7f) {
        *this << static_cast<char>(C);
      } else if (UseHexEscapes) {
        *this << '\\' << 'x' << LowerHexDigits[C >> 4] << LowerHexDigits[C & 15];
      } else {
        *this << '\\' << static_cast<char>('0' + ((C >> 6) & 7))
              << static_cast<char>('0' + ((C >> 3) & 7)) << static_cast<char>('0' + (C & 7));
      }
    }
  }
  return *this;
}

raw_fd_ostream::raw_fd_ostream(std::string_view Path, std::error_code &EC, unsigned Flags) {
  EC = {};
  if (Path == "-") {
    FD = STDOUT_FILENO;
    ShouldClose = false;
    return;
  }
  std::string P(Path);
  // Without OF_Append an existing file is emptied as soon as it is opened.
  int OFlags = O_WRONLY | O_CREAT | O_CLOEXEC | ((Flags & OF_Append) ? O_APPEND : O_TRUNC);
  FD = ::open(P.c_str(), OFlags, 0666);
  if (FD < 0) {
    EC = std::error_code(errno, std::generic_category());
    // The parameter hides the member of the same name, so both are set explicitly.
    this->EC = EC;
    return;
  }
  ShouldClose = true;
}

raw_fd_ostream::raw_fd_ostream(int FD, bool ShouldClose, bool Unbuffered)
    : raw_ostream(Unbuffered), FD(FD), ShouldClose(ShouldClose) {}

raw_fd_ostream::~raw_fd_ostream() {
  if (FD >= 0) {
    // Flushing must happen here, because the base destructor can no longer reach this class's
    // write_impl().
    flush();
    if (ShouldClose)
      ::close(FD);
  }
}

void raw_fd_ostream::close() {
  flush();
  // ::close runs before EC is tested, so an owned descriptor is closed even after an earlier
  // error, and that first error is kept.
  if (FD >= 0 && ShouldClose && ::close(FD) != 0 && !EC)
    EC = std::error_code(errno, std::generic_category());
  // Stops the destructor from closing the descriptor again and makes write_impl() drop later
  // output.
  FD = -1;
}

void raw_fd_ostream::write_impl(const char *Ptr, size_t Size) {
  if (FD < 0)
    return;
  Pos += Size;
  while (Size > 0) {
    // ::write may accept only part of the data, so the loop advances by N. An interrupted call is
    // retried; another error drops the rest and stays in EC.
    ssize_t N = ::write(FD, Ptr, Size);
    if (N < 0) {
      if (errno == EINTR)
        continue;
      EC = std::error_code(errno, std::generic_category());
      return;
    }
    Ptr += N;
    Size -= static_cast<size_t>(N);
  }
}

raw_ostream &outs() {
  // Never destroyed: tools may still write from exit handlers; flushed at exit.
  static raw_fd_ostream *S = [] {
    auto *Stream = new raw_fd_ostream(STDOUT_FILENO, false);
    // Registered inside the static's initializer, so the handler is added once, on the first call
    // of outs().
    std::atexit([] { outs().flush(); });
    return Stream;
  }();
  return *S;
}

raw_ostream &errs() {
  // Unbuffered, so messages go out at once and need no flush at exit.
  static raw_fd_ostream *S = new raw_fd_ostream(STDERR_FILENO, false, true);
  return *S;
}

raw_ostream &nulls() {
  static raw_null_ostream *S = new raw_null_ostream();
  return *S;
}

} // namespace vorn
