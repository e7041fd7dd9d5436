// ExitOnError from worker threads, checked from outside the process: the
// exact standard-error bytes and the exit status.
#include "vorn/support/Error.h"
#include "vorn/support/ThreadPool.h"
#include "vorn/support/raw_ostream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vorn;

namespace {

// Status is the raw word from waitpid, to be read through WIFEXITED and WEXITSTATUS.
struct ChildResult {
  int Status = -1;
  std::string Err;
  std::string Out;
};

// Reads until end of file or an error, then closes FD. End of file comes only when all write ends
// are closed, so the parent must close its own copies before calling this.
std::string drain(int FD) {
  std::string S;
  char Buf[4096];
  for (;;) {
    ssize_t N = ::read(FD, Buf, sizeof(Buf));
    if (N <= 0)
      break;
    S.append(Buf, static_cast<size_t>(N));
  }
  ::close(FD);
  return S;
}

/// Runs Body in a forked child with standard output and error captured.
ChildResult runInChild(const std::function<void()> &Body) {
  int ErrPipe[2], OutPipe[2];
  EXPECT_EQ(::pipe(ErrPipe), 0);
  EXPECT_EQ(::pipe(OutPipe), 0);
  pid_t Pid = ::fork();
  if (Pid == 0) {
    ::dup2(ErrPipe[1], 2);
    ::dup2(OutPipe[1], 1);
    ::close(ErrPipe[0]);
    ::close(OutPipe[0]);
    Body();
    // Ends the child without running exit handlers or returning into the test framework. A Body
    // that returns normally gives status 0, which the tests here tell apart from the expected 1.
    _exit(0);
  }
  ::close(ErrPipe[1]);
  ::close(OutPipe[1]);
  ChildResult R;
  // Standard output first: the child writes little, so neither pipe fills.
  R.Out = drain(OutPipe[0]);
  R.Err = drain(ErrPipe[0]);
  ::waitpid(Pid, &R.Status, 0);
  return R;
}

TEST(ExitOnErrorTest, WorkerThreadEndsWholeProcess) {
  ChildResult R = runInChild([] {
    ExitOnError ExitOnErr("vorn-stress: check-lock-files: ");
    std::thread Worker([&] {
      ExitOnErr(createStringError(inconvertibleErrorCode(),
                                  "CAS data file size (1) is smaller than expected (2) in "
                                  "iteration 17"));
    });
    // The main thread never finishes on its own.
    Worker.join();
    // Keeps the child alive for good, so it can end only through the exit made by the worker.
    for (;;)
      ::pause();
  });
  ASSERT_TRUE(WIFEXITED(R.Status)) << R.Status;
  EXPECT_EQ(WEXITSTATUS(R.Status), 1);
  EXPECT_EQ(R.Err, "vorn-stress: check-lock-files: CAS data file size (1) is smaller than "
                   "expected (2) in iteration 17\n");
}

TEST(ExitOnErrorTest, ManyFailingTasksPrintOneLine) {
  ChildResult R = runInChild([] {
    ExitOnError ExitOnErr("vorn-stress fill data: ");
    StdThreadPool Pool(hardware_concurrency(8));
    for (int I = 0; I < 64; ++I)
      Pool.async([&ExitOnErr, I] {
        // Any task may fail first, so the checks below fix the prefix but not the task number.
        ExitOnErr(createStringError(std::errc::io_error, "task " + std::to_string(I)));
      });
    Pool.wait();
    // Leaves time for the exit to finish. Were it not to happen, the child would return and report
    // status 0.
    std::this_thread::sleep_for(std::chrono::seconds(30));
  });
  ASSERT_TRUE(WIFEXITED(R.Status));
  EXPECT_EQ(WEXITSTATUS(R.Status), 1);
  ASSERT_EQ(R.Err.rfind("vorn-stress fill data: task ", 0), 0u) << R.Err;
  // The first newline has to be the last byte, so exactly one message was printed.
  EXPECT_EQ(R.Err.find('\n'), R.Err.size() - 1) << R.Err;
}

TEST(ExitOnErrorTest, BufferedStandardOutputIsKept) {
  ChildResult R = runInChild([] {
    // This text may still be in the stream's buffer when the worker fails. Finding it in R.Out
    // shows that the exit flushes it, which the _exit in runInChild would not do.
    outs() << "listing so far\n";
    ExitOnError ExitOnErr("tool: ");
    std::thread([&] { ExitOnErr(createStringError(std::errc::io_error, "broke")); }).join();
  });
  ASSERT_TRUE(WIFEXITED(R.Status));
  EXPECT_EQ(WEXITSTATUS(R.Status), 1);
  EXPECT_EQ(R.Out, "listing so far\n");
  EXPECT_EQ(R.Err, "tool: broke\n");
}

} // namespace
