// Helpers for tests that run the built programs: a scratch directory, file
// reading and writing, and running a program with its output captured.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace vorn::testing {

/// A fresh directory under TMPDIR, removed with everything in it.
class ScratchDir {
public:
  ScratchDir() {
    const char *Tmp = std::getenv("TMPDIR");
    std::string Templ = std::string(Tmp && *Tmp ? Tmp : "/tmp") + "/vorn-tooltest.XXXXXX";
    char *P = ::mkdtemp(Templ.data());
    if (!P)
      ADD_FAILURE() << "mkdtemp failed";
    Path = Templ;
  }
  ~ScratchDir() {
    std::string Cmd = "rm -rf '" + Path + "'";
    (void)std::system(Cmd.c_str());
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::string &path() const { return Path; }
  std::string operator/(const std::string &Rel) const { return Path + "/" + Rel; }

private:
  std::string Path;
};

inline std::optional<std::string> readBytes(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In)
    return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string &Path, const std::string &Data) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(Data.data(), static_cast<std::streamsize>(Data.size()));
  ASSERT_TRUE(Out.good()) << "cannot write " << Path;
}

inline void makeDirs(const std::string &Path) {
  std::string Cmd = "mkdir -p '" + Path + "'";
  ASSERT_EQ(std::system(Cmd.c_str()), 0) << Cmd;
}

inline bool pathExists(const std::string &Path) {
  struct stat St;
  return ::lstat(Path.c_str(), &St) == 0;
}

struct RunResult {
  int Status = -1; // exit status, or 128 + signal
  std::string Out;
  std::string Err;
};

struct RunOptions {
  /// Working directory of the child; empty: the test's.
  std::string Cwd;
  /// A descriptor to give the child as standard error in place of capture.
  int StderrFD = -1;
};

/// Runs Program (a path) with Args, standard input from /dev/null, standard
/// output and error captured through files in Scratch.
inline RunResult runProgram(const std::string &Program, const std::vector<std::string> &Args,
                            const ScratchDir &Scratch, const RunOptions &Opts = {}) {
  static int Counter = 0;
  std::string Base = Scratch / (".run" + std::to_string(Counter++));
  std::string OutPath = Base + ".out", ErrPath = Base + ".err";

  std::vector<char *> Argv;
  Argv.push_back(const_cast<char *>(Program.c_str()));
  for (const std::string &A : Args)
    Argv.push_back(const_cast<char *>(A.c_str()));
  Argv.push_back(nullptr);

  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, 1, OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  if (Opts.StderrFD >= 0)
    posix_spawn_file_actions_adddup2(&Actions, Opts.StderrFD, 2);
  else
    posix_spawn_file_actions_addopen(&Actions, 2, ErrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!Opts.Cwd.empty())
    posix_spawn_file_actions_addchdir_np(&Actions, Opts.Cwd.c_str());

  RunResult R;
  pid_t Pid;
  int RC = posix_spawn(&Pid, Program.c_str(), &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  if (RC != 0) {
    ADD_FAILURE() << "cannot start " << Program << ": " << std::strerror(RC);
    return R;
  }
  int WS = 0;
  while (::waitpid(Pid, &WS, 0) < 0 && errno == EINTR) {
  }
  R.Status = WIFEXITED(WS) ? WEXITSTATUS(WS) : 128 + WTERMSIG(WS);
  R.Out = readBytes(OutPath).value_or("");
  R.Err = readBytes(ErrPath).value_or("");
  ::unlink(OutPath.c_str());
  ::unlink(ErrPath.c_str());
  return R;
}

inline std::string binPath(const std::string &Name) {
  return std::string(VORN_TEST_BIN_DIR) + "/" + Name;
}

/// Every "*.o" below the fixture tree's macho/ directory, sorted.
inline std::vector<std::string> fixtureObjects() {
  std::vector<std::string> Paths;
  std::error_code EC;
  std::filesystem::recursive_directory_iterator It(std::string(VORN_TEST_FIXTURES_DIR) + "/macho",
                                                   EC),
      End;
  for (; !EC && It != End; It.increment(EC))
    if (It->is_regular_file() && It->path().extension() == ".o")
      Paths.push_back(It->path().string());
  std::sort(Paths.begin(), Paths.end());
  return Paths;
}

/// The edge objects a list below the fixture tree's edge/ directory names
/// ("valid.txt" or "malformed.txt": "<file> <what it shows>" a line).
inline std::vector<std::string> edgeObjects(const std::string &List) {
  std::string Dir = std::string(VORN_TEST_FIXTURES_DIR) + "/edge/";
  std::vector<std::string> Paths;
  std::ifstream In(Dir + List);
  std::string Line;
  while (std::getline(In, Line))
    if (!Line.empty())
      Paths.push_back(Dir + Line.substr(0, Line.find(' ')));
  return Paths;
}

/// Splits text into lines, dropping the newline of each.
inline std::vector<std::string> splitLines(const std::string &Text) {
  std::vector<std::string> Lines;
  size_t Start = 0;
  while (Start < Text.size()) {
    size_t End = Text.find('\n', Start);
    if (End == std::string::npos)
      End = Text.size();
    Lines.push_back(Text.substr(Start, End - Start));
    Start = End + 1;
  }
  return Lines;
}

} // namespace vorn::testing
