/*
 * Turns a compiler name into a path: one with a slash is only checked, any other is looked for
 * along PATH, where candidates are compared with vorn-cc by resolved path so that a link to it
 * does not start it again.
 */
#include "CompilerLookup.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn::cc {

namespace {

std::string resolved(const std::string &Path) {
  char Buf[PATH_MAX];
  return ::realpath(Path.c_str(), Buf) ? std::string(Buf) : std::string();
}

bool isExecutableFile(const std::string &Path) {
  struct stat St;
  return ::stat(Path.c_str(), &St) == 0 && S_ISREG(St.st_mode) && ::access(Path.c_str(), X_OK) == 0;
}

bool endsWith(std::string_view S, std::string_view Suffix) {
  // Strictly longer, so a bare "-gcc" with nothing before it is refused while "arm-gcc" passes.
  return S.size() > Suffix.size() && S.substr(S.size() - Suffix.size()) == Suffix;
}

} // namespace

bool isCompilerName(std::string_view BaseName) {
  return BaseName == "gcc" || BaseName == "g++" || BaseName == "cc" || BaseName == "c++" ||
         endsWith(BaseName, "-gcc") || endsWith(BaseName, "-g++");
}

Expected<std::string> findCompiler(std::string_view Name, std::string_view SelfPath) {
  std::string N(Name);
  if (N.find('/') != std::string::npos) {
    if (!isExecutableFile(N))
      return createStringError(std::errc::no_such_file_or_directory,
                               "compiler '" + N + "' is not an executable file");
    return N;
  }
  std::string Self = resolved(std::string(SelfPath));
  const char *PathVar = std::getenv("PATH");
  std::string_view Dirs = PathVar ? PathVar : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t Colon = Dirs.find(':');
    std::string Dir(Dirs.substr(0, Colon));
    // An empty entry means the current directory, as in the shell: "/usr/bin::/bin" tries ./gcc
    // second.
    std::string Candidate = (Dir.empty() ? std::string(".") : Dir) + "/" + N;
    if (isExecutableFile(Candidate) && resolved(Candidate) != Self)
      return Candidate;
    // Tested after the candidate because the last entry has no colon; substr with npos has already
    // taken all of it.
    if (Colon == std::string_view::npos)
      break;
    Dirs.remove_prefix(Colon + 1);
  }
  return createStringError(std::errc::no_such_file_or_directory,
                           "no compiler '" + N + "' on PATH other than vorn-cc itself");
}

} // namespace vorn::cc
