#include "Statistics.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace vorn::cc::stats {

namespace {

std::string statsPath(const std::string &Directory) { return Directory + "/cc-stats"; }

Error fileError(const std::string &Path, std::string_view What) {
  return createStringError(std::error_code(errno, std::generic_category()),
                           "statistics file '" + Path + "': " + std::string(What));
}

// Lines that do not parse are dropped: a damaged file costs counts, never a
// build.
Counters parse(std::string_view Text) {
  Counters C;
  while (!Text.empty()) {
    size_t End = Text.find('\n');
    std::string_view Line = Text.substr(0, End);
    Text.remove_prefix(End == std::string_view::npos ? Text.size() : End + 1);
    size_t Space = Line.find(' ');
    if (Space == std::string_view::npos || Space == 0)
      continue;
    uint64_t V = 0;
    std::string_view Num = Line.substr(Space + 1);
    auto [Ptr, EC] = std::from_chars(Num.data(), Num.data() + Num.size(), V);
    if (EC != std::errc() || Ptr != Num.data() + Num.size())
      continue;
    C[std::string(Line.substr(0, Space))] = V;
  }
  return C;
}

// Opens and write-locks the file, reads it, lets Change edit the counters
// and writes them back before the lock goes with the descriptor.
Error update(const std::string &Directory, const std::function<void(Counters &)> &Change) {
  std::string Path = statsPath(Directory);
  int FD = ::open(Path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (FD < 0)
    return fileError(Path, "cannot open");
  struct flock L = {};
  L.l_type = F_WRLCK;
  L.l_whence = SEEK_SET;
  while (::fcntl(FD, F_SETLKW, &L) != 0)
    if (errno != EINTR) {
      Error E = fileError(Path, "cannot lock");
      ::close(FD);
      return E;
    }
  std::string Text;
  char Buf[4096];
  off_t Off = 0;
  for (;;) {
    ssize_t N = ::pread(FD, Buf, sizeof Buf, Off);
    if (N < 0 && errno == EINTR)
      continue;
    if (N <= 0)
      break;
    Text.append(Buf, size_t(N));
    Off += N;
  }
  Counters C = parse(Text);
  Change(C);
  std::string Out;
  for (const auto &[Name, Value] : C)
    Out += Name + " " + std::to_string(Value) + "\n";
  // One write of the whole text, then the length: a reader under the lock
  // never sees a mix of old and new lines.
  bool Ok = ::pwrite(FD, Out.data(), Out.size(), 0) == ssize_t(Out.size()) &&
            ::ftruncate(FD, off_t(Out.size())) == 0;
  Error E = Ok ? Error::success() : fileError(Path, "cannot write");
  ::close(FD);
  return E;
}

} // namespace

bool isStoredFigure(std::string_view Name) {
  return Name == StoredObjects || Name == StoredObjectBytes || Name == StoredAsBlockGraphs;
}

Error add(const std::string &Directory,
          std::span<const std::pair<std::string_view, uint64_t>> Amounts) {
  return update(Directory, [&](Counters &C) {
    for (const auto &[Name, Amount] : Amounts)
      C[std::string(Name)] += Amount;
  });
}

Expected<Counters> read(const std::string &Directory) {
  Counters Result;
  if (Error E = update(Directory, [&](Counters &C) { Result = C; }))
    return E;
  return Result;
}

Error zero(const std::string &Directory, Reset What) {
  return update(Directory, [&](Counters &C) {
    for (auto &[Name, Value] : C)
      if (isStoredFigure(Name) == (What == Reset::StoredObjects))
        Value = 0;
  });
}

} // namespace vorn::cc::stats
