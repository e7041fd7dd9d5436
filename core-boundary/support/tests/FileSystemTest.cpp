/*
 * Tests the file system helpers on real files in a temporary directory made for each test. Files
 * are written through FileOutputBuffer, so a defect there shows up here as well. Most helpers
 * return an error code that is false on success: EXPECT_FALSE means the call worked, and a
 * comparison with std::errc names the failure expected. exists and the is_ predicates work the
 * other way and return plain truth.
 */
#include "vorn/support/FileSystem.h"

#include "vorn/support/FileOutputBuffer.h"
#include "vorn/support/MemoryBuffer.h"
#include "vorn/support/Path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace vorn;
using namespace vorn::sys;

namespace {

class FileSystemTest : public testing::Test {
protected:
  void SetUp() override { ASSERT_FALSE(fs::createUniqueDirectory("vorn-fs", Dir)); }
  // Unlike a silent cleanup, this one is checked: a test that leaves something that cannot be
  // removed fails.
  void TearDown() override { EXPECT_FALSE(fs::remove_directories(Dir, false)); }

  std::string path(std::string_view A, std::string_view B = {}) const {
    std::string P = Dir;
    path::append(P, A, B);
    return P;
  }
  // Asserts inside return from this helper only, so a test goes on after a failed write and fails
  // at its later checks.
  void write(const std::string &P, std::string_view Data) {
    auto B = FileOutputBuffer::create(P, Data.size());
    ASSERT_TRUE(static_cast<bool>(B)) << toString(B.takeError());
    std::memcpy((*B)->getBufferStart(), Data.data(), Data.size());
    ASSERT_FALSE(static_cast<bool>((*B)->commit()));
  }

  std::string Dir;
};

TEST_F(FileSystemTest, StatusAccessRemove) {
  std::string File = path("f.bin");
  write(File, std::string(1234, 'z'));

  fs::file_status St;
  ASSERT_FALSE(fs::status(File, St, true));
  EXPECT_TRUE(fs::is_regular_file(St));
  EXPECT_EQ(St.getSize(), 1234u);
  uint64_t Size = 0;
  EXPECT_FALSE(fs::file_size(File, Size));
  EXPECT_EQ(Size, 1234u);

  // Links: followed or not.
  std::string Link = path("link");
  ASSERT_EQ(::symlink(File.c_str(), Link.c_str()), 0);
  // The last argument chooses whether links are followed: with true the size is that of the
  // 1234-byte file, with false the link itself is described.
  ASSERT_FALSE(fs::status(Link, St, true));
  EXPECT_EQ(St.getSize(), 1234u);
  ASSERT_FALSE(fs::status(Link, St, false));
  EXPECT_TRUE(fs::is_symlink_file(St));

  std::string Missing = path("missing");
  EXPECT_EQ(fs::status(Missing, St), std::errc::no_such_file_or_directory);
  // Even when it fails, status sets the type in St, so exists can answer from St afterwards.
  EXPECT_EQ(St.type(), fs::file_type::file_not_found);
  EXPECT_FALSE(fs::exists(St));

  EXPECT_FALSE(fs::access(File, fs::AccessMode::Exist));
  EXPECT_FALSE(fs::access(Dir, fs::AccessMode::Exist));
  EXPECT_EQ(fs::access(Missing, fs::AccessMode::Exist), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(fs::exists(File));
  EXPECT_FALSE(fs::exists(Missing));

  // With true a missing path counts as success; with false it is an error.
  EXPECT_FALSE(fs::remove(Missing, true));
  EXPECT_EQ(fs::remove(Missing, false), std::errc::no_such_file_or_directory);
  // Removes the link and not the file it points to, as the next check shows.
  EXPECT_FALSE(fs::remove(Link, false));
  EXPECT_TRUE(fs::exists(File));
  EXPECT_FALSE(fs::remove(File, false));
  EXPECT_FALSE(fs::exists(File));
}

TEST_F(FileSystemTest, Directories) {
  std::string D = path("d");
  // The mode leaves out all bits for others. A umask can only clear more bits, so the permission
  // check below holds under any umask.
  EXPECT_FALSE(fs::create_directory(D, false, 0770));
  EXPECT_TRUE(fs::is_directory(D));
  EXPECT_EQ(fs::create_directory(D, false), std::errc::file_exists);
  // The second argument set to true turns file_exists into success.
  EXPECT_FALSE(fs::create_directory(D, true));
  fs::file_status St;
  ASSERT_FALSE(fs::status(D, St));
  EXPECT_EQ(St.permissions() & fs::others_all, fs::no_perms);

  // Ignoring an existing path does not look at its type.
  std::string File = path("plain");
  write(File, "x");
  EXPECT_FALSE(fs::create_directory(File, true));

  // create_directory makes one level only. create_directories makes the missing parents too, and
  // succeeds again when the whole path already exists.
  EXPECT_EQ(fs::create_directory(path("no/such/parent")), std::errc::no_such_file_or_directory);
  std::string Deep = path("a/b/c");
  EXPECT_FALSE(fs::create_directories(Deep));
  EXPECT_TRUE(fs::is_directory(Deep));
  EXPECT_FALSE(fs::create_directories(Deep));

  write(path("a/b/c/f"), "data");
  // Removes the whole tree, including the file three levels down.
  EXPECT_FALSE(fs::remove_directories(path("a"), false));
  EXPECT_FALSE(fs::exists(path("a")));

  EXPECT_FALSE(fs::rename(File, path("renamed")));
  EXPECT_TRUE(fs::exists(path("renamed")));
  EXPECT_FALSE(fs::exists(File));

  std::string Cwd;
  EXPECT_FALSE(fs::current_path(Cwd));
  EXPECT_TRUE(path::is_absolute(Cwd));
}

TEST_F(FileSystemTest, DirectoryNamesAreSortedBytewise) {
  write(path("b"), "1");
  write(path("B"), "2");
  write(path("a.o"), "3");
  ASSERT_FALSE(fs::create_directory(path("sub")));
  // The entry already present shows that names are appended and that only the new ones are sorted:
  // sorting the whole vector would put "kept" between "b" and "sub". Upper case comes first
  // because 'B' is 0x42 and 'a' is 0x61.
  std::vector<std::string> Names{"kept"};
  ASSERT_FALSE(fs::readDirectoryNames(Dir, Names));
  EXPECT_EQ(Names, (std::vector<std::string>{"kept", "B", "a.o", "b", "sub"}));

  std::vector<std::string> None;
  // Failures must leave the output vector as it was, here empty.
  EXPECT_EQ(fs::readDirectoryNames(path("missing"), None), std::errc::no_such_file_or_directory);
  EXPECT_EQ(fs::readDirectoryNames(path("b"), None), std::errc::not_a_directory);
  EXPECT_TRUE(None.empty());
}

TEST_F(FileSystemTest, ReadWholeFiles) {
  std::string File = path("data");
  // The explicit length of 4 keeps the NUL; with the 0xff byte it shows that reads are not treated
  // as text.
  std::string Bytes("a\0b\xff", 4);
  write(File, Bytes);
  auto V = fs::readFile(File);
  ASSERT_TRUE(static_cast<bool>(V));
  EXPECT_EQ(std::string(V->begin(), V->end()), Bytes);

  auto M = MemoryBuffer::getFile(File);
  ASSERT_TRUE(static_cast<bool>(M));
  EXPECT_EQ((*M)->getBuffer(), Bytes);
  EXPECT_EQ((*M)->getBufferSize(), 4u);
  // A NUL follows the data but is not counted in the size, so this read one past the end is valid.
  EXPECT_EQ((*M)->getBufferEnd()[0], '\0');
  EXPECT_EQ((*M)->getBufferIdentifier(), File);

  // Large enough to expose a read that stops short; only the size is compared.
  std::string Big(300000, 'q');
  write(File, Big);
  auto B = fs::readFile(File);
  ASSERT_TRUE(static_cast<bool>(B));
  EXPECT_EQ(B->size(), Big.size());

  std::string Empty = path("empty");
  write(Empty, "");
  auto E = MemoryBuffer::getFile(Empty);
  ASSERT_TRUE(static_cast<bool>(E));
  EXPECT_EQ((*E)->getBufferSize(), 0u);
  // An empty file still gives a start pointer that can be read and points at the NUL.
  EXPECT_EQ(*(*E)->getBufferStart(), '\0');

  std::string Missing = path("missing");
  auto Bad = fs::readFile(Missing);
  ASSERT_FALSE(static_cast<bool>(Bad));
  EXPECT_EQ(toString(Bad.takeError()), "'" + Missing + "': No such file or directory");
  // A directory is refused with an error in the same form, the quoted path followed by the
  // system's message.
  auto BadDir = MemoryBuffer::getFile(Dir);
  ASSERT_FALSE(static_cast<bool>(BadDir));
  EXPECT_EQ(toString(BadDir.takeError()), "'" + Dir + "': Is a directory");

  auto Copy = MemoryBuffer::getMemBufferCopy("text", "name");
  EXPECT_EQ(Copy->getBuffer(), "text");
  EXPECT_EQ(Copy->getBufferEnd()[0], '\0');
}

} // namespace
