#include "StoreDirectory.h"

#include "vorn/support/FileSystem.h"
#include "vorn/support/Path.h"
#include "vorn/support/RandomBytes.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn::cas::ondisk {

namespace {

constexpr std::string_view LogName = "v1.log";
constexpr std::string_view SchemaName = "v1.schema";
constexpr std::string_view GenPrefix = "v1.";
constexpr std::string_view TmpPrefix = "v1.tmp-";
constexpr std::string_view LockName = "v9.lock";
constexpr std::string_view NewLockName = "v9.lock.new";

std::string uniqueSuffix() {
  uint64_t R = 0;
  if (getRandomBytes(&R, sizeof(R)))
    R = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  char Buf[40];
  std::snprintf(Buf, sizeof(Buf), "%d-%016llx", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(R));
  return Buf;
}

std::vector<std::string> listNames(const std::string &Dir) {
  std::vector<std::string> Names;
  if (DIR *D = ::opendir(Dir.c_str())) {
    while (struct dirent *E = ::readdir(D)) {
      std::string_view N(E->d_name);
      if (N != "." && N != "..")
        Names.emplace_back(N);
    }
    ::closedir(D);
  }
  return Names;
}

bool sameFile(int FD, const std::string &Path) {
  struct stat A, B;
  return ::fstat(FD, &A) == 0 && ::stat(Path.c_str(), &B) == 0 && A.st_dev == B.st_dev &&
         A.st_ino == B.st_ino;
}


// Removes everything in a generation directory, the lock file last.
Error removeGenerationFiles(const std::string &Dir) {
  auto Remove = [](const std::string &P, bool IsDir) -> Error {
    if ((IsDir ? ::rmdir(P.c_str()) : ::unlink(P.c_str())) != 0 && errno != ENOENT)
      return errnoError(P, "cannot remove");
    return Error::success();
  };
  for (const std::string &N : listNames(Dir))
    if (N != LockName)
      if (Error E = Remove(joinPath(Dir, N), false))
        return E;
  if (Error E = Remove(joinPath(Dir, LockName), false))
    return E;
  return Remove(Dir, true);
}

std::string schemaText(std::string_view Name, unsigned Size) {
  return std::string(Name) + " " + std::to_string(Size) + "\n";
}

} // namespace

std::string joinPath(std::string_view A, std::string_view B) {
  std::string P(A);
  sys::path::append(P, B);
  return P;
}

std::string generationDir(std::string_view Path, unsigned N) {
  return joinPath(Path, std::string(GenPrefix) + std::to_string(N));
}

Error errnoError(std::string_view Path, const char *What) {
  int E = errno;
  return createFileError(Path, createStringError(std::error_code(E, std::generic_category()),
                                                 std::string(What) + ": " + std::strerror(E)));
}

// One event a line, one write() a line: O_APPEND keeps the lines of
// concurrent writers whole. A removed log is simply created again.
void appendLog(std::string_view Path, const std::string &Event) {
  using namespace std::chrono;
  uint64_t Micros =
      duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  std::string Line = std::to_string(Micros) + " " + std::to_string(::getpid()) + ": " + Event +
                     "\n";
  std::string LogPath = joinPath(Path, LogName);
  int FD = ::open(LogPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (FD < 0)
    return;
  ssize_t W = ::write(FD, Line.data(), Line.size());
  (void)W;
  ::close(FD);
}

Expected<std::vector<unsigned>> listGenerations(std::string_view Path) {
  std::string P(Path);
  DIR *D = ::opendir(P.c_str());
  if (!D)
    return errnoError(Path, "cannot read directory");
  std::vector<unsigned> Gens;
  while (struct dirent *E = ::readdir(D)) {
    std::string_view Name(E->d_name);
    if (Name.size() <= GenPrefix.size() || Name.substr(0, GenPrefix.size()) != GenPrefix)
      continue;
    std::string_view Digits = Name.substr(GenPrefix.size());
    if (Digits.size() > 9 || Digits[0] == '0' ||
        !std::all_of(Digits.begin(), Digits.end(), [](char C) { return C >= '0' && C <= '9'; }))
      continue;
    Gens.push_back(static_cast<unsigned>(std::stoul(std::string(Digits))));
  }
  ::closedir(D);
  std::sort(Gens.begin(), Gens.end());
  return Gens;
}

// Takes a shared lock on generation N's lock file; nothing when the
// generation is gone or being deleted. With Create a missing lock file is
// made (for a generation directory that lost it other than by deletion).
Expected<std::optional<int>> lockGeneration(std::string_view Path, unsigned N, bool Create) {
  std::string LockPath = joinPath(generationDir(Path, N), LockName);
  int FD = ::open(LockPath.c_str(), O_RDWR | O_CLOEXEC | (Create ? O_CREAT : 0), 0666);
  if (FD < 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      return std::nullopt;
    return errnoError(LockPath, "cannot open");
  }
  while (::flock(FD, LOCK_SH) != 0) {
    if (errno != EINTR) {
      Error E = errnoError(LockPath, "cannot lock");
      ::close(FD);
      return E;
    }
  }
  // A collector may have deleted the generation while we waited.
  if (!sameFile(FD, LockPath)) {
    ::close(FD);
    return std::nullopt;
  }
  return FD;
}

// Creates generation N complete with its lock file, atomically by renaming a
// private directory into place. Losing the race to another creator is fine.
//
// A collector deletes a private directory whose v9.lock it can lock, so the
// lock file must never be seen under that name unlocked: it is created and
// locked under a private name first and only then renamed to v9.lock. Until
// then the directory has no lock file, which collectors leave alone unless
// it is old.
Error createGeneration(std::string_view Path, unsigned N, const std::string &Why) {
  std::string Tmp = joinPath(Path, std::string(TmpPrefix) + uniqueSuffix());
  if (::mkdir(Tmp.c_str(), 0777) != 0)
    return errnoError(Tmp, "cannot create directory");
  std::string NewLockPath = joinPath(Tmp, NewLockName);
  std::string LockPath = joinPath(Tmp, LockName);
  auto Abandon = [&](Error E, int FD) {
    ::unlink(NewLockPath.c_str());
    ::unlink(LockPath.c_str());
    ::rmdir(Tmp.c_str());
    if (FD >= 0)
      ::close(FD);
    return E;
  };
  int FD = ::open(NewLockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (FD < 0)
    return Abandon(errnoError(NewLockPath, "cannot create"), -1);
  while (::flock(FD, LOCK_EX) != 0)
    if (errno != EINTR)
      return Abandon(errnoError(NewLockPath, "cannot lock"), FD);
  if (::rename(NewLockPath.c_str(), LockPath.c_str()) != 0)
    return Abandon(errnoError(LockPath, "cannot create"), FD);
  std::string Final = generationDir(Path, N);
  if (::rename(Tmp.c_str(), Final.c_str()) == 0) {
    ::close(FD);
    appendLog(Path, "new generation v1." + std::to_string(N) + Why);
    return Error::success();
  }
  int E = errno;
  if (E == EEXIST || E == ENOTEMPTY)
    return Abandon(Error::success(), FD);
  errno = E;
  return Abandon(errnoError(Final, "cannot create generation"), FD);
}

Error removeUnusedGenerations(std::string_view Path) {
  Expected<std::vector<unsigned>> Gens = listGenerations(Path);
  if (!Gens)
    return Gens.takeError();
  // The two newest generations are the chain every new opening uses.
  for (size_t K = 0; K + 2 < Gens->size(); ++K) {
    unsigned N = (*Gens)[K];
    std::string Dir = generationDir(Path, N);
    std::string LockPath = joinPath(Dir, LockName);
    int FD = ::open(LockPath.c_str(), O_RDWR | O_CLOEXEC);
    if (FD < 0) {
      // No lock file: a collector died while deleting it.
      if (errno == ENOENT)
        if (Error E = removeGenerationFiles(Dir))
          return E;
      continue;
    }
    if (::flock(FD, LOCK_EX | LOCK_NB) != 0 || !sameFile(FD, LockPath)) {
      ::close(FD); // in use
      continue;
    }
    Error E = removeGenerationFiles(Dir);
    ::close(FD);
    if (E)
      return E;
    appendLog(Path, "collect: removed v1." + std::to_string(N));
  }
  // Private directories of creators that died before renaming them.
  for (const std::string &Name : listNames(std::string(Path))) {
    if (Name.compare(0, TmpPrefix.size(), TmpPrefix) != 0)
      continue;
    std::string Dir = joinPath(Path, Name);
    std::string LockPath = joinPath(Dir, LockName);
    int FD = ::open(LockPath.c_str(), O_RDWR | O_CLOEXEC);
    // Their creators may still be running; leftovers only waste a little.
    if (FD < 0) {
      struct stat St;
      if (::stat(Dir.c_str(), &St) == 0 && St.st_mtime + 60 < ::time(nullptr))
        consumeError(removeGenerationFiles(Dir));
      continue;
    }
    // A creator holds its lock until the directory is renamed into place;
    // once renamed, the lock file is no longer at this path.
    if (::flock(FD, LOCK_EX | LOCK_NB) == 0 && sameFile(FD, LockPath))
      consumeError(removeGenerationFiles(Dir));
    ::close(FD);
  }
  return Error::success();
}

Expected<std::optional<std::pair<std::string, unsigned>>> readSchemaFile(std::string_view Path) {
  std::string File = joinPath(Path, SchemaName);
  if (!sys::fs::exists(File))
    return std::nullopt;
  Expected<std::vector<char>> Bytes = sys::fs::readFile(File);
  if (!Bytes)
    return Bytes.takeError();
  std::string_view Text(Bytes->data(), Bytes->size());
  size_t Space = Text.find(' ');
  if (Space == std::string_view::npos || Space == 0 || Text.empty() || Text.back() != '\n')
    return createFileError(File, createError(ErrorKind::Corrupt, "malformed hash record"));
  std::string Name(Text.substr(0, Space));
  std::string_view Num = Text.substr(Space + 1, Text.size() - Space - 2);
  if (Num.empty() || Num.size() > 3 ||
      !std::all_of(Num.begin(), Num.end(), [](char C) { return C >= '0' && C <= '9'; }))
    return createFileError(File, createError(ErrorKind::Corrupt, "malformed hash record"));
  return std::make_pair(Name, static_cast<unsigned>(std::stoul(std::string(Num))));
}

std::string hashText(std::string_view Name, unsigned Size) {
  return std::string(Name) + " (" + std::to_string(Size) + " bytes)";
}

// Records the hash in a new store (link() makes the first writer win) or
// checks it against the one recorded.
Error checkOrRecordSchema(std::string_view Path, std::string_view HashName, unsigned HashSize) {
  for (int Attempt = 0; Attempt < 2; ++Attempt) {
    Expected<std::optional<std::pair<std::string, unsigned>>> Rec = readSchemaFile(Path);
    if (!Rec)
      return Rec.takeError();
    if (*Rec) {
      if ((*Rec)->first == HashName && (*Rec)->second == HashSize)
        return Error::success();
      return createStringError(std::errc::invalid_argument,
                               "store directory '" + std::string(Path) +
                                   "' was created with hash " +
                                   hashText((*Rec)->first, (*Rec)->second) + ", not " +
                                   hashText(HashName, HashSize));
    }
    std::string Tmp = joinPath(Path, std::string(SchemaName) + ".tmp-" + uniqueSuffix());
    int FD = ::open(Tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (FD < 0)
      return errnoError(Tmp, "cannot create");
    std::string Text = schemaText(HashName, HashSize);
    bool Ok = ::write(FD, Text.data(), Text.size()) == static_cast<ssize_t>(Text.size());
    ::close(FD);
    int LinkResult = Ok ? ::link(Tmp.c_str(), joinPath(Path, SchemaName).c_str()) : -1;
    int E = errno;
    ::unlink(Tmp.c_str());
    if (!Ok)
      return createFileError(Tmp, std::error_code(EIO, std::generic_category()));
    if (LinkResult == 0)
      return Error::success();
    if (E != EEXIST) {
      errno = E;
      return errnoError(joinPath(Path, SchemaName), "cannot create");
    }
    // Someone else recorded a hash first; check theirs.
  }
  return Error::success();
}

} // namespace vorn::cas::ondisk
