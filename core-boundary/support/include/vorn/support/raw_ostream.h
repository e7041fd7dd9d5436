// Output streams: a small buffered stream hierarchy used for every listing,
// report and diagnostic. `outs()` is buffered, `errs()` is unbuffered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vorn {

class raw_ostream {
public:
  explicit raw_ostream(bool Unbuffered = false) : Unbuffered(Unbuffered) {}
  raw_ostream(const raw_ostream &) = delete;
  raw_ostream &operator=(const raw_ostream &) = delete;
  virtual ~raw_ostream();

  raw_ostream &write(const char *Ptr, size_t Size);
  raw_ostream &write(unsigned char C) { return write(reinterpret_cast<const char *>(&C), 1); }

  raw_ostream &operator<<(std::string_view S) { return write(S.data(), S.size()); }
  raw_ostream &operator<<(const char *S) { return *this << std::string_view(S ? S : ""); }
  raw_ostream &operator<<(const std::string &S) { return write(S.data(), S.size()); }
  raw_ostream &operator<<(char C) { return write(&C, 1); }
  raw_ostream &operator<<(unsigned char C) { return write(C); }
  raw_ostream &operator<<(signed char C) { return write(static_cast<unsigned char>(C)); }
  raw_ostream &operator<<(unsigned long N);
  raw_ostream &operator<<(long N);
  raw_ostream &operator<<(unsigned long long N);
  raw_ostream &operator<<(long long N);
  raw_ostream &operator<<(unsigned int N) { return *this << static_cast<unsigned long>(N); }
  raw_ostream &operator<<(int N) { return *this << static_cast<long>(N); }
  raw_ostream &operator<<(double D);
  raw_ostream &operator<<(const void *P);

  /// Writes N spaces.
  raw_ostream &indent(unsigned N);
  /// Writes the text with C escapes for '\\', '"', '\t', '\n' and non-printable
  /// bytes: octal ("\ooo") by default, "\xHH" with UseHexEscapes.
  raw_ostream &write_escaped(std::string_view Str, bool UseHexEscapes = false);

  void flush();
  /// Bytes written so far, buffered ones included.
  uint64_t tell() const { return current_pos() + Buffer.size(); }
  size_t GetNumBytesInBuffer() const { return Buffer.size(); }
  void SetUnbuffered() {
    flush();
    Unbuffered = true;
  }

protected:
  /// Writes bytes to the destination; called with buffered data.
  virtual void write_impl(const char *Ptr, size_t Size) = 0;
  /// Position of the destination, excluding buffered bytes.
  virtual uint64_t current_pos() const = 0;
  /// Streams that have their own memory (strings, vectors) write through.
  bool Unbuffered;

private:
  std::string Buffer;
  static constexpr size_t BufferSize = 8192;
};

/// A stream on a file descriptor.
class raw_fd_ostream : public raw_ostream {
public:
  enum OpenFlags : unsigned { OF_None = 0, OF_Append = 1 };
  /// Opens (creates or truncates) the file at Path; "-" is standard output.
  /// On failure EC is set and writes are dropped.
  raw_fd_ostream(std::string_view Path, std::error_code &EC, unsigned Flags = OF_None);
  raw_fd_ostream(int FD, bool ShouldClose, bool Unbuffered = false);
  ~raw_fd_ostream() override;

  void close();
  /// Set when a write failed (for example a full disk or a closed pipe).
  std::error_code error() const { return EC; }
  void clear_error() { EC = {}; }

private:
  void write_impl(const char *Ptr, size_t Size) override;
  uint64_t current_pos() const override { return Pos; }
  int FD = -1;
  bool ShouldClose = false;
  uint64_t Pos = 0;
  std::error_code EC;
};

/// Appends to a std::string; never buffers.
class raw_string_ostream : public raw_ostream {
public:
  explicit raw_string_ostream(std::string &S) : raw_ostream(true), S(S) {}
  std::string &str() { return S; }

private:
  void write_impl(const char *Ptr, size_t Size) override { S.append(Ptr, Size); }
  uint64_t current_pos() const override { return S.size(); }
  std::string &S;
};

/// Appends to a growable byte vector; never buffers.
class raw_svector_ostream : public raw_ostream {
public:
  explicit raw_svector_ostream(std::vector<char> &V) : raw_ostream(true), V(V) {}
  std::string_view str() const { return {V.data(), V.size()}; }

private:
  void write_impl(const char *Ptr, size_t Size) override { V.insert(V.end(), Ptr, Ptr + Size); }
  uint64_t current_pos() const override { return V.size(); }
  std::vector<char> &V;
};

/// Discards everything.
class raw_null_ostream : public raw_ostream {
public:
  raw_null_ostream() : raw_ostream(true) {}

private:
  void write_impl(const char *, size_t) override {}
  uint64_t current_pos() const override { return 0; }
};

/// Standard output (buffered, flushed at exit).
raw_ostream &outs();
/// Standard error (unbuffered).
raw_ostream &errs();
/// A stream that drops everything.
raw_ostream &nulls();

} // namespace vorn
