// Shared entry point of every fuzz target.
//
// With arguments it replays each named file, or every file in each named
// directory (missing directories are skipped, so an empty crash list is fine).
// Without arguments it reads one input from standard input, which is how the
// fuzzer runs it.
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

int vornFuzzOneInput(const uint8_t *Data, size_t Size);

namespace {
bool readAll(FILE *F, std::vector<uint8_t> &Out) {
  uint8_t Buf[65536];
  size_t N;
  while ((N = std::fread(Buf, 1, sizeof(Buf), F)) > 0)
    Out.insert(Out.end(), Buf, Buf + N);
  return !std::ferror(F);
}

int replayFile(const std::string &Path) {
  FILE *F = std::fopen(Path.c_str(), "rb");
  if (!F) {
    std::fprintf(stderr, "fuzz replay: cannot open '%s'\n", Path.c_str());
    return 1;
  }
  std::vector<uint8_t> Data;
  bool Ok = readAll(F, Data);
  std::fclose(F);
  if (!Ok) {
    std::fprintf(stderr, "fuzz replay: cannot read '%s'\n", Path.c_str());
    return 1;
  }
  vornFuzzOneInput(Data.data(), Data.size());
  return 0;
}
} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::vector<uint8_t> Data;
    readAll(stdin, Data);
    vornFuzzOneInput(Data.data(), Data.size());
    return 0;
  }
  unsigned Replayed = 0;
  int Status = 0;
  for (int I = 1; I < argc; ++I) {
    struct stat St;
    if (::stat(argv[I], &St) != 0)
      continue;
    if (!S_ISDIR(St.st_mode)) {
      Status |= replayFile(argv[I]);
      ++Replayed;
      continue;
    }
    DIR *D = ::opendir(argv[I]);
    if (!D)
      continue;
    std::vector<std::string> Names;
    while (dirent *E = ::readdir(D))
      if (E->d_name[0] != '.')
        Names.push_back(std::string(argv[I]) + "/" + E->d_name);
    ::closedir(D);
    for (const std::string &N : Names) {
      struct stat FS;
      if (::stat(N.c_str(), &FS) == 0 && S_ISREG(FS.st_mode)) {
        Status |= replayFile(N);
        ++Replayed;
      }
    }
  }
  std::printf("replayed %u inputs\n", Replayed);
  return Status;
}
