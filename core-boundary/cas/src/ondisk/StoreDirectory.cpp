#include "StoreDirectory.h"

#include "vorn/cas/ondisk/StoreFaults.h"
#include "vorn/support/RandomBytes.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn::cas::ondisk {

namespace {

constexpr std::string_view LogName = "v1.log";
constexpr std::string_view OldLogName = "v1.log.1";
constexpr std::string_view SchemaName = "v1.schema";
constexpr std::string_view GenPrefix = "v1.";
constexpr std::string_view TmpPrefix = "v1.tmp-";
constexpr std::string_view NewLockName = "v10.lock.new";

std::string uniqueSuffix() {
  uint64_t R = 0;
  if (getRandomBytes(&R, sizeof(R)))
    R = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  char Buf[40];
  std::snprintf(Buf, sizeof(Buf), "%d-%016llx", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(R));
  return Buf;
}

// Names in a directory. A fresh descriptor of the directory is read, so
// that the handle's own stays untouched.
Expected<std::vector<std::string>> listNames(const DirHandle &Dir) {
  int FD = ::openat(Dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *D = FD < 0 ? nullptr : ::fdopendir(FD);
  if (!D) {
    Error E = errnoError(Dir.path(), "cannot read directory");
    if (FD >= 0)
      ::close(FD);
    return E;
  }
  std::vector<std::string> Names;
  while (struct dirent *E = ::readdir(D)) {
    std::string_view N(E->d_name);
    if (N != "." && N != "..")
      Names.emplace_back(N);
  }
  ::closedir(D);
  return Names;
}

// True when FD is the file at Name in Dir now (not deleted or replaced).
bool sameFile(int FD, int DirFD, const std::string &Name) {
  struct stat A, B;
  return ::fstat(FD, &A) == 0 && ::fstatat(DirFD, Name.c_str(), &B, AT_SYMLINK_NOFOLLOW) == 0 &&
         A.st_dev == B.st_dev && A.st_ino == B.st_ino;
}

// Never replaces what is at To. A plain rename would replace an empty
// directory, and a generation's directory is empty for a moment while a
// collector removes it: a late creator must lose the race to it (EEXIST)
// rather than slip its generation in for the collector's last step to fail
// on. File systems without the flag get a plain rename.
int renameIn(const DirHandle &Dir, const std::string &From, const std::string &To) {
  if (int E = faults::injected(faults::Operation::Rename, Dir.path(To).c_str())) {
    errno = E;
    return -1;
  }
  int R = ::renameat2(Dir.fd(), From.c_str(), Dir.fd(), To.c_str(), RENAME_NOREPLACE);
  if (R != 0 && errno == EINVAL)
    R = ::renameat(Dir.fd(), From.c_str(), Dir.fd(), To.c_str());
  return R;
}

// Removes everything in the directory Name of Root, the lock file last. A
// symbolic link there is refused, not followed.
Error removeGenerationFiles(const DirHandle &Root, const std::string &Name) {
  Expected<std::optional<DirHandle>> Dir = DirHandle::openInIfExists(Root, Name);
  if (!Dir)
    return Dir.takeError();
  if (!*Dir)
    return Error::success();
  Expected<std::vector<std::string>> Names = listNames(**Dir);
  if (!Names)
    return Names.takeError();
  auto Remove = [&](int DirFD, const std::string &N, int Flags, const std::string &Shown) {
    int R = -1;
    if (int E = faults::injected(faults::Operation::Remove, Shown.c_str()))
      errno = E;
    else
      R = ::unlinkat(DirFD, N.c_str(), Flags);
    if (R != 0 && errno != ENOENT)
      return errnoError(Shown, "cannot remove");
    return Error::success();
  };
  for (const std::string &N : *Names)
    if (N != LockName)
      if (Error E = Remove((*Dir)->fd(), N, 0, (*Dir)->path(N)))
        return E;
  std::string Lock(LockName);
  if (Error E = Remove((*Dir)->fd(), Lock, 0, (*Dir)->path(Lock)))
    return E;
  // The directory goes by name. Without its lock file the emptied directory
  // may have been removed by another collector meanwhile, and a late creator
  // may have put a new one at the name (see renameIn): that one is not this
  // collector's to remove, and its job is done.
  Error E = Remove(Root.fd(), Name, AT_REMOVEDIR, (*Dir)->path());
  if (E && !sameFile((*Dir)->fd(), Root.fd(), Name)) {
    consumeError(std::move(E));
    return Error::success();
  }
  return E;
}

std::string schemaText(std::string_view Name, unsigned Size) {
  return std::string(Name) + " " + std::to_string(Size) + "\n";
}

// Writes all of Text; errno tells why not.
bool writeAll(int FD, std::string_view Text) {
  while (!Text.empty()) {
    ssize_t W = ::write(FD, Text.data(), Text.size());
    if (W < 0 && errno == EINTR)
      continue;
    if (W < 0)
      return false;
    if (W == 0) {
      errno = ENOSPC;
      return false;
    }
    Text.remove_prefix(static_cast<size_t>(W));
  }
  return true;
}

} // namespace

std::string dataStripeName(unsigned Stripe) { return "v10.data." + std::to_string(Stripe); }

std::string generationName(unsigned N) { return std::string(GenPrefix) + std::to_string(N); }

// One event a line, one write() a line: O_APPEND keeps the lines of
// concurrent writers whole. A removed log is simply created again.
Error appendLog(const DirHandle &Root, const std::string &Event) {
  using namespace std::chrono;
  uint64_t Micros =
      duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  std::string Line = std::to_string(Micros) + " " + std::to_string(::getpid()) + ": " + Event +
                     "\n";
  Expected<int> FD = Root.openFile(LogName, O_WRONLY | O_APPEND | O_CREAT);
  if (!FD) {
    Error E = FD.takeError();
    bool IsLink = false;
    struct stat St;
    if (::fstatat(Root.fd(), std::string(LogName).c_str(), &St, AT_SYMLINK_NOFOLLOW) == 0)
      IsLink = S_ISLNK(St.st_mode);
    if (IsLink)
      return E;
    consumeError(std::move(E)); // the log is for people; a full disk must not stop the store
    return Error::success();
  }
  ssize_t W = ::write(*FD, Line.data(), Line.size());
  (void)W;
  // Every opening writes two lines, so a store opened once per compilation
  // would grow its log without end: past the bound the log becomes
  // "v1.log.1" (replacing the one before) and the next event starts a new
  // one. Renamed only while the name still is the file written to, so of
  // two writers that both see it full, the second renames nothing.
  struct stat Written, Named;
  if (::fstat(*FD, &Written) == 0 && static_cast<uint64_t>(Written.st_size) > MaxLogBytes &&
      ::fstatat(Root.fd(), std::string(LogName).c_str(), &Named, AT_SYMLINK_NOFOLLOW) == 0 &&
      Named.st_dev == Written.st_dev && Named.st_ino == Written.st_ino)
    (void)::renameat(Root.fd(), std::string(LogName).c_str(), Root.fd(),
                     std::string(OldLogName).c_str());
  ::close(*FD);
  return Error::success();
}

Expected<std::vector<unsigned>> listGenerations(const DirHandle &Root) {
  Expected<std::vector<std::string>> Names = listNames(Root);
  if (!Names)
    return Names.takeError();
  std::vector<unsigned> Gens;
  for (std::string_view Name : *Names) {
    if (Name.size() <= GenPrefix.size() || Name.substr(0, GenPrefix.size()) != GenPrefix)
      continue;
    std::string_view Digits = Name.substr(GenPrefix.size());
    if (Digits.size() > 9 || Digits[0] == '0' ||
        !std::all_of(Digits.begin(), Digits.end(), [](char C) { return C >= '0' && C <= '9'; }))
      continue;
    Gens.push_back(static_cast<unsigned>(std::stoul(std::string(Digits))));
  }
  std::sort(Gens.begin(), Gens.end());
  return Gens;
}

// Takes a shared lock on generation N's lock file; nothing when the
// generation is gone or being deleted. With Create a missing lock file is
// made (for a generation directory that lost it other than by deletion).
Expected<std::optional<int>> lockGeneration(const DirHandle &Root, unsigned N, bool Create,
                                            bool ReadOnly) {
  std::string Name = generationName(N);
  Expected<std::optional<DirHandle>> Dir = DirHandle::openInIfExists(Root, Name);
  if (!Dir)
    return Dir.takeError();
  if (!*Dir)
    return std::nullopt;
  int Flags = ReadOnly ? O_RDONLY : O_RDWR | (Create ? O_CREAT : 0);
  Expected<std::optional<int>> Opened = (*Dir)->openFileIfExists(LockName, Flags);
  if (!Opened)
    return Opened.takeError();
  if (!*Opened)
    return std::nullopt;
  int FD = **Opened;
  while (::flock(FD, LOCK_SH) != 0) {
    if (errno != EINTR) {
      Error E = errnoError((*Dir)->path(LockName), "cannot lock");
      ::close(FD);
      return E;
    }
  }
  // A collector may have deleted the generation while we waited.
  if (!sameFile(FD, Root.fd(), Name + "/" + std::string(LockName))) {
    ::close(FD);
    return std::nullopt;
  }
  return FD;
}

// Creates generation N complete with its lock file and its store files,
// atomically by renaming a private directory into place. Losing the race to
// another creator is fine.
//
// A collector deletes a private directory whose v10.lock it can lock, so the
// lock file must never be seen under that name unlocked: it is created and
// locked under a private name first and only then renamed to v10.lock. Until
// then the directory has no lock file, which collectors leave alone unless
// it is old.
Error createGeneration(const DirHandle &Root, unsigned N, const std::string &Why,
                       function_ref<Error(const std::string &Dir)> Populate) {
  std::string TmpName = std::string(TmpPrefix) + uniqueSuffix();
  std::string TmpShown = Root.path(TmpName);
  if (::mkdirat(Root.fd(), TmpName.c_str(), StoreDirMode) != 0)
    return errnoError(TmpShown, "cannot create directory");
  Expected<DirHandle> Tmp = DirHandle::openIn(Root, TmpName, false);
  if (!Tmp) {
    ::unlinkat(Root.fd(), TmpName.c_str(), AT_REMOVEDIR);
    return Tmp.takeError();
  }
  std::string NewLock(NewLockName), Lock(LockName);
  int FD = -1;
  auto Abandon = [&](Error E) {
    consumeError(removeGenerationFiles(Root, TmpName));
    ::unlinkat(Tmp->fd(), NewLock.c_str(), 0);
    if (FD >= 0)
      ::close(FD);
    return E;
  };
  Expected<int> Opened = Tmp->openFile(NewLockName, O_RDWR | O_CREAT | O_EXCL);
  if (!Opened)
    return Abandon(Opened.takeError());
  FD = *Opened;
  while (::flock(FD, LOCK_EX) != 0)
    if (errno != EINTR)
      return Abandon(errnoError(Tmp->path(NewLockName), "cannot lock"));
  if (renameIn(*Tmp, NewLock, Lock) != 0)
    return Abandon(errnoError(Tmp->path(LockName), "cannot create"));
  if (Error E = Populate(Tmp->path()))
    return Abandon(std::move(E));
  std::string Final = generationName(N);
  if (renameIn(Root, TmpName, Final) == 0) {
    ::close(FD);
    return appendLog(Root, "new generation " + Final + Why);
  }
  int E = errno;
  if (E == EEXIST || E == ENOTEMPTY)
    return Abandon(Error::success());
  errno = E;
  return Abandon(errnoError(Root.path(Final), "cannot create generation"));
}

namespace {

struct DirWithLock {
  DirHandle Dir;
  std::optional<int> LockFD; // none: the directory has no lock file
};

// The directory Name of Root with its lock file opened for writing; nothing
// when the directory is gone.
Expected<std::optional<DirWithLock>> openWithLockFile(const DirHandle &Root,
                                                      const std::string &Name) {
  Expected<std::optional<DirHandle>> Dir = DirHandle::openInIfExists(Root, Name);
  if (!Dir)
    return Dir.takeError();
  if (!*Dir)
    return std::nullopt;
  Expected<std::optional<int>> Lock = (*Dir)->openFileIfExists(LockName, O_RDWR);
  if (!Lock)
    return Lock.takeError();
  return std::optional<DirWithLock>(DirWithLock{std::move(**Dir), *Lock});
}

} // namespace

Error removeUnusedGenerations(const DirHandle &Root) {
  // Removes the directory Name when no opening or creator holds its lock.
  auto Collect = [&](const std::string &Name, bool Private) -> Error {
    Expected<std::optional<DirWithLock>> Dir = openWithLockFile(Root, Name);
    if (!Dir)
      return Dir.takeError();
    if (!*Dir)
      return Error::success();
    if (!(*Dir)->LockFD) {
      // A generation without a lock file lost it to a collector that died
      // while deleting it. A private directory without one may still be
      // filled by its creator; an old one is a leftover.
      struct stat St;
      if (!Private)
        return removeGenerationFiles(Root, Name);
      if (::fstat((*Dir)->Dir.fd(), &St) == 0 && St.st_mtime + 60 < ::time(nullptr))
        consumeError(removeGenerationFiles(Root, Name));
      return Error::success();
    }
    // A creator holds its lock until the directory is renamed into place;
    // once renamed (or deleted), the lock file is no longer at this path.
    int FD = *(*Dir)->LockFD;
    bool Unused = ::flock(FD, LOCK_EX | LOCK_NB) == 0 &&
                  sameFile(FD, Root.fd(), Name + "/" + std::string(LockName));
    Error E = Unused ? removeGenerationFiles(Root, Name) : Error::success();
    ::close(FD);
    if (Private) {
      consumeError(std::move(E)); // leftovers only waste a little
      return Error::success();
    }
    if (E || !Unused)
      return E;
    return appendLog(Root, "collect: removed " + Name);
  };

  Expected<std::vector<unsigned>> Gens = listGenerations(Root);
  if (!Gens)
    return Gens.takeError();
  // The two newest generations are the chain every new opening uses.
  for (size_t K = 0; K + 2 < Gens->size(); ++K)
    if (Error E = Collect(generationName((*Gens)[K]), false))
      return E;
  // Private directories of creators that died before renaming them.
  Expected<std::vector<std::string>> Names = listNames(Root);
  if (!Names)
    return Names.takeError();
  for (const std::string &Name : *Names)
    if (Name.compare(0, TmpPrefix.size(), TmpPrefix) == 0)
      if (Error E = Collect(Name, true))
        return E;
  return Error::success();
}

Expected<std::optional<std::pair<std::string, unsigned>>> readSchemaFile(const DirHandle &Root) {
  std::string File = Root.path(SchemaName);
  Expected<std::optional<int>> Opened = Root.openFileIfExists(SchemaName, O_RDONLY);
  if (!Opened)
    return Opened.takeError();
  if (!*Opened)
    return std::nullopt;
  // The record is a few bytes; anything longer is not one.
  char Buf[64];
  size_t Len = 0;
  while (Len < sizeof(Buf)) {
    ssize_t R = ::read(**Opened, Buf + Len, sizeof(Buf) - Len);
    if (R < 0 && errno == EINTR)
      continue;
    if (R < 0) {
      Error E = errnoError(File, "cannot read");
      ::close(**Opened);
      return E;
    }
    if (R == 0)
      break;
    Len += static_cast<size_t>(R);
  }
  ::close(**Opened);
  std::string_view Text(Buf, Len);
  size_t Space = Text.find(' ');
  if (Len == sizeof(Buf) || Space == std::string_view::npos || Space == 0 || Text.empty() ||
      Text.back() != '\n')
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
Error checkOrRecordSchema(const DirHandle &Root, std::string_view HashName, unsigned HashSize,
                          bool ReadOnly) {
  std::string Schema(SchemaName);
  for (int Attempt = 0; Attempt < 2; ++Attempt) {
    Expected<std::optional<std::pair<std::string, unsigned>>> Rec = readSchemaFile(Root);
    if (!Rec)
      return Rec.takeError();
    if (*Rec) {
      if ((*Rec)->first == HashName && (*Rec)->second == HashSize)
        return Error::success();
      return createStringError(std::errc::invalid_argument,
                               "store directory '" + Root.path() + "' was created with hash " +
                                   hashText((*Rec)->first, (*Rec)->second) + ", not " +
                                   hashText(HashName, HashSize));
    }
    if (ReadOnly)
      return createFileError(Root.path(Schema),
                             createError(ErrorKind::NotFound,
                                               "no store here: the hash record is missing and "
                                               "the store is opened read-only"));
    std::string TmpName = Schema + ".tmp-" + uniqueSuffix();
    Expected<int> FD = Root.openFile(TmpName, O_WRONLY | O_CREAT | O_EXCL);
    if (!FD)
      return FD.takeError();
    bool Ok = writeAll(*FD, schemaText(HashName, HashSize));
    Error WriteError = Ok ? Error::success() : errnoError(Root.path(TmpName), "cannot write");
    if (Ok && ::close(*FD) != 0) {
      Ok = false;
      WriteError = errnoError(Root.path(TmpName), "cannot write");
    } else if (!Ok) {
      ::close(*FD);
    }
    // linkat without AT_SYMLINK_FOLLOW never follows: the name is linked,
    // and an existing name (a link too) is EEXIST.
    int LinkResult = Ok ? ::linkat(Root.fd(), TmpName.c_str(), Root.fd(), Schema.c_str(), 0) : -1;
    int E = errno;
    ::unlinkat(Root.fd(), TmpName.c_str(), 0);
    if (!Ok)
      return WriteError;
    if (LinkResult == 0)
      return Error::success();
    if (E != EEXIST) {
      errno = E;
      return errnoError(Root.path(Schema), "cannot create");
    }
    // Someone else recorded a hash first; check theirs.
  }
  return Error::success();
}

} // namespace vorn::cas::ondisk
