/*
 * Makes a uniquely named temporary directory and removes it with its contents on destruction;
 * failure to create it aborts the process.
 */
#include "vorn/testing/ScratchDir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace vorn::testing {

ScratchDir::ScratchDir() {
  const char *Tmp = std::getenv("TMPDIR");
  std::string Template = std::string(Tmp && *Tmp ? Tmp : "/tmp") + "/vorn-test.XXXXXX";
  // mkdtemp overwrites the X's in place, so Template then holds the real name.
  if (!::mkdtemp(Template.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  Path = Template;
}

ScratchDir::~ScratchDir() {
  std::error_code EC;
  // The error_code overload reports failures without throwing from the destructor.
  std::filesystem::remove_all(Path, EC);
}

} // namespace vorn::testing
