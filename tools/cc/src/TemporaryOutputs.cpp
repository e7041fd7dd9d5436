#include "TemporaryOutputs.h"

#include "vorn/support/Path.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn::cc {

namespace {

constexpr std::string_view Marker = ".vorn-cc-";
constexpr size_t RandomPart = 6; // mkstemp's XXXXXX

std::string hostName() {
  char Buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(Buf, sizeof Buf - 1) != 0 || !Buf[0])
    return "localhost";
  return Buf;
}

// The process that made a temporary of this host: "<pid>-XXXXXX" after the
// host's prefix; nothing for any other name.
std::optional<pid_t> ownerOf(std::string_view Rest) {
  if (Rest.size() < RandomPart + 2 || Rest[Rest.size() - RandomPart - 1] != '-')
    return std::nullopt;
  std::string_view Digits = Rest.substr(0, Rest.size() - RandomPart - 1);
  long Pid = 0;
  for (char C : Digits) {
    if (C < '0' || C > '9' || Pid > 1'000'000'000)
      return std::nullopt;
    Pid = Pid * 10 + (C - '0');
  }
  if (Digits.empty() || Pid <= 0)
    return std::nullopt;
  return pid_t(Pid);
}

} // namespace

std::string temporaryPrefix(const std::string &Path, long Pid) {
  return Path + std::string(Marker) + hostName() + "-" + std::to_string(Pid) + "-";
}

void removeStaleTemporaries(const std::string &Path) {
  std::string Dir(sys::path::parent_path(Path));
  if (Dir.empty())
    Dir.assign(1, '.');
  std::string Prefix = std::string(sys::path::filename(Path)) + std::string(Marker) + hostName() + "-";
  int DirFD = ::open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (DirFD < 0)
    return; // the compiler reports an unusable output directory
  DIR *D = ::fdopendir(DirFD);
  if (!D) {
    ::close(DirFD);
    return;
  }
  std::vector<std::string> Stale;
  while (struct dirent *E = ::readdir(D)) {
    std::string_view Name = E->d_name;
    if (Name.substr(0, Prefix.size()) != Prefix)
      continue;
    std::optional<pid_t> Owner = ownerOf(Name.substr(Prefix.size()));
    if (Owner && ::kill(*Owner, 0) != 0 && errno == ESRCH)
      Stale.emplace_back(Name);
  }
  // Only files go (unlinkat without AT_REMOVEDIR), links as themselves.
  for (const std::string &Name : Stale)
    (void)::unlinkat(::dirfd(D), Name.c_str(), 0);
  ::closedir(D);
}

TemporaryOutputs::~TemporaryOutputs() {
  for (const std::string &P : Paths)
    if (!P.empty())
      ::unlink(P.c_str());
}

Expected<std::string> TemporaryOutputs::besides(const std::string &Path) {
  removeStaleTemporaries(Path);
  std::string Template = temporaryPrefix(Path, long(::getpid())) + "XXXXXX";
  int FD = ::mkstemp(Template.data());
  if (FD < 0)
    return createFileError(Template, std::error_code(errno, std::generic_category()));
  // The compiler truncates the file and keeps its mode, and the file moves
  // into place: it gets the mode the compiler gives a file it creates, not
  // mkstemp's 0600.
  mode_t Mask = ::umask(0);
  ::umask(Mask);
  if (::fchmod(FD, 0666 & ~Mask) != 0) {
    std::error_code EC(errno, std::generic_category());
    ::close(FD);
    ::unlink(Template.c_str());
    return createFileError(Template, EC);
  }
  ::close(FD);
  Paths.push_back(Template);
  return Template;
}

Error TemporaryOutputs::moveInto(size_t I, const std::string &Target) {
  if (::rename(Paths[I].c_str(), Target.c_str()) != 0)
    return createFileError(Target, std::error_code(errno, std::generic_category()));
  Paths[I].clear();
  return Error::success();
}

} // namespace vorn::cc
