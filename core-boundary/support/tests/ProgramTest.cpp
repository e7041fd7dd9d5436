/*
 * Starts real child processes and checks what Wait and ExecuteAndWait report: the exit status, 128
 * plus the number of a fatal signal, or -1 when there is no child to wait for. A Pid of 0 means
 * that no child was started or, in a result of Wait, that the child still runs. Further tests
 * cover the environment, redirects, process groups and the path of the running executable. They
 * need /bin/sh, /bin/sleep and a mounted /proc.
 */
#include "vorn/support/Program.h"

#include "vorn/support/FileSystem.h"
#include "vorn/support/Path.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

using namespace vorn;

namespace {

// Runs Script in a shell and returns the code from Wait; without Seconds the wait has no limit. A
// failed start is recorded but does not stop the function, so the caller then gets the -1 that
// Wait gives for Pid 0.
int runShell(std::string_view Script, std::optional<unsigned> Seconds = std::nullopt,
             std::string *ErrMsg = nullptr) {
  std::vector<std::string_view> Args{"sh", "-c", Script};
  sys::ProcessInfo PI = sys::ExecuteNoWait("/bin/sh", Args);
  EXPECT_NE(PI.Pid, 0);
  return sys::Wait(PI, Seconds, ErrMsg).ReturnCode;
}

TEST(ProgramTest, ReturnCodes) {
  EXPECT_EQ(runShell("exit 0"), 0);
  EXPECT_EQ(runShell("exit 3"), 3);
  EXPECT_EQ(runShell("exit 255"), 255);
  std::string Msg;
  // The shell signals itself with SIGTERM, number 15, so the expected code is 128 + 15 = 143.
  EXPECT_EQ(runShell("kill -TERM $$", std::nullopt, &Msg), 128 + SIGTERM);
  EXPECT_FALSE(Msg.empty());
  // A child that ends before its time-out reports its own status.
  EXPECT_EQ(runShell("exit 4", 5u), 4);
}

TEST(ProgramTest, TimeOutKillsSleepingChild) {
  auto Start = std::chrono::steady_clock::now();
  sys::ProcessInfo PI = sys::ExecuteNoWait("/bin/sleep", {"sleep", "30"});
  ASSERT_NE(PI.Pid, 0);
  std::string Msg;
  sys::ProcessInfo R = sys::Wait(PI, 1u, &Msg);
  auto Elapsed = std::chrono::steady_clock::now() - Start;
  EXPECT_NE(R.ReturnCode, 0);
  EXPECT_EQ(R.ReturnCode, 128 + SIGKILL);
  EXPECT_EQ(Msg, "Child timed out");
  // The limit lies well under the child's 30 seconds, so passing shows that the time-out ended the
  // wait and not the end of the sleep.
  EXPECT_LT(Elapsed, std::chrono::seconds(10));
  // The child was reaped: a second wait finds no such process.
  EXPECT_EQ(sys::Wait(PI, std::nullopt).ReturnCode, -1);
}

TEST(ProgramTest, ZeroSecondsOnlyChecks) {
  sys::ProcessInfo PI = sys::ExecuteNoWait("/bin/sleep", {"sleep", "30"});
  ASSERT_NE(PI.Pid, 0);
  // Neither this check nor the polling wait after it may reap the child, even though the second
  // one runs out of time. The last wait, without Polling, has to find the child, kill it and reap
  // it.
  EXPECT_EQ(sys::Wait(PI, 0u).Pid, 0);
  EXPECT_EQ(sys::Wait(PI, 1u, nullptr, nullptr, /*Polling=*/true).Pid, 0);
  EXPECT_EQ(sys::Wait(PI, 1u).ReturnCode, 128 + SIGKILL);
}

TEST(ProgramTest, StartFailures) {
  std::string Msg;
  bool Failed = false;
  std::vector<std::string_view> Args{"nope"};
  sys::ProcessInfo PI =
      sys::ExecuteNoWait("/no/such/program", Args, std::nullopt, {}, 0, &Msg, &Failed);
  EXPECT_EQ(PI.Pid, 0);
  EXPECT_TRUE(Failed);
  EXPECT_NE(Msg.find("/no/such/program"), std::string::npos) << Msg;
  // PI.Pid is 0 here, which waitpid would take to mean any child in the caller's process group;
  // Wait has to answer -1 instead.
  EXPECT_EQ(sys::Wait(PI, std::nullopt).ReturnCode, -1);
  EXPECT_EQ(sys::ExecuteAndWait("/no/such/program", Args), -1);
}

TEST(ProgramTest, EnvironmentAndRedirects) {
  std::string Dir;
  ASSERT_FALSE(sys::fs::createUniqueDirectory("vorn-program", Dir));
  std::string Out = Dir;
  sys::path::append(Out, "out.txt");
  std::vector<std::string_view> Args{"sh", "-c", "echo \"$VORN_TEST_VALUE\"; echo err >&2"};
  std::vector<std::string_view> Env{"VORN_TEST_VALUE=forty two"};
  // Entries go by descriptor number, so the second one sends standard output to the file read back
  // below. The script also writes "err" to standard error, and the exact comparison shows that it
  // does not land in that file.
  std::vector<std::optional<std::string_view>> Redirects{std::nullopt, Out, ""};
  EXPECT_EQ(sys::ExecuteAndWait("/bin/sh", Args, Env, Redirects), 0);
  auto Data = sys::fs::readFile(Out);
  ASSERT_TRUE(static_cast<bool>(Data)) << toString(Data.takeError());
  EXPECT_EQ(std::string(Data->begin(), Data->end()), "forty two\n");
  sys::fs::remove_directories(Dir);
}

TEST(ProgramTest, MainExecutableIsThisProgram) {
  std::string Exe = sys::fs::getMainExecutable("ignored", nullptr);
  EXPECT_TRUE(sys::path::is_absolute(Exe)) << Exe;
  // This is the name of the test binary, so renaming the build target means changing it here too.
  EXPECT_EQ(sys::path::filename(Exe), "SupportConcurrencyTests");
  EXPECT_TRUE(sys::fs::is_regular_file(Exe));
}

} // namespace

namespace {

TEST(ProgramTest, NewProcessGroupStaysInTheSessionAndIsSignalledWhole) {
  // The shell starts a grandchild and names it; both must go with one signal
  // to the group.
  std::string PidFile = ::testing::TempDir() + "vorn-program-test-" + std::to_string(::getpid());
  // The closing wait keeps the shell alive as leader of its group until the signal comes; $! is
  // the PID of the background sleep.
  std::string Script = "sleep 30 & echo $! > '" + PidFile + "'; wait";
  std::vector<std::string_view> Args{"sh", "-c", Script};
  sys::ProcessInfo PI = sys::ExecuteNoWait("/bin/sh", Args, std::nullopt, {}, 0, nullptr, nullptr,
                                           nullptr, /*DetachProcess=*/false,
                                           /*NewProcessGroup=*/true);
  ASSERT_NE(PI.Pid, 0);
  // A group leader's group ID equals its own PID. The unchanged session ID below shows that the
  // child got a new group without a new session.
  EXPECT_EQ(::getpgid(PI.Pid), PI.Pid);
  EXPECT_EQ(::getsid(PI.Pid), ::getsid(0));
  std::string Grandchild;
  for (int I = 0; I < 500 && Grandchild.empty(); ++I) {
    Expected<std::vector<char>> Text = sys::fs::readFile(PidFile);
    // The newline comes last, so its presence shows that the whole PID has been written. Until
    // then the loop sleeps 10 ms per try, for about 5 seconds at most.
    if (Text && !Text->empty() && Text->back() == '\n')
      Grandchild.assign(Text->begin(), Text->end() - 1);
    else
      ::usleep(10000);
    if (!Text)
      consumeError(Text.takeError());
  }
  ::unlink(PidFile.c_str());
  ASSERT_FALSE(Grandchild.empty());
  // A negative PID addresses the whole process group, which takes in the grandchild.
  ASSERT_EQ(::kill(-PI.Pid, SIGKILL), 0);
  EXPECT_EQ(sys::Wait(PI, 10u).ReturnCode, 128 + SIGKILL);
  // The grandchild is gone or a zombie waiting for its new parent.
  auto running = [&] {
    Expected<std::vector<char>> Stat = sys::fs::readFile("/proc/" + Grandchild + "/stat");
    if (!Stat) {
      consumeError(Stat.takeError());
      return false;
    }
    std::string S(Stat->begin(), Stat->end());
    // The command name stands in parentheses and may itself hold a ')', so the last one is taken.
    // In "123 (sleep) S 1" the state letter S is two characters after it.
    size_t Close = S.rfind(')');
    return Close != std::string::npos && Close + 2 < S.size() && S[Close + 2] != 'Z' &&
           S[Close + 2] != 'X';
  };
  for (int I = 0; I < 100 && running(); ++I)
    ::usleep(10000);
  EXPECT_FALSE(running());
}

} // namespace
