/*
 * Checks SHA-1 and SHA-256 against published digests through each interface: one-shot hash,
 * incremental update and final, a Hasher chosen by name, and ThreadDigest. Further tests cover
 * reuse after final or init, nested digests on one thread, and the lookup of algorithms by name.
 * The last test checks that getRandomBytes fills a buffer to its end.
 */
#include "vorn/support/HashAlgorithm.h"
#include "vorn/support/Hex.h"
#include "vorn/support/RandomBytes.h"
#include "vorn/support/SHA1.h"
#include "vorn/support/SHA256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vorn;

namespace {

// Later tests pick entries by position, [0] empty, [1] "abc" and [2] the 56-byte message, so the
// order matters. At 56 bytes the padding and length no longer fit in the first 64-byte block, so a
// second one is needed.
struct Vector {
  std::string Input;
  const char *SHA1Hex;
  const char *SHA256Hex;
};

// FIPS 180 example messages.
const Vector Vectors[] = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(HashTest, KnownVectorsOneShotAndIncremental) {
  for (const Vector &V : Vectors) {
    EXPECT_EQ(toHex(SHA1::hash(V.Input)), V.SHA1Hex);
    EXPECT_EQ(toHex(SHA256::hash(V.Input)), V.SHA256Hex);

    // Uneven pieces, crossing the 64-byte block boundaries.
    SHA1 H1;
    SHA256 H2;
    Hasher ByName(*getHashAlgorithm("SHA256"));
    // Pos must advance before Step grows, or bytes would be skipped. Pieces are 1, 4, 13, 40, 121
    // bytes and so on, starting at 0, 1, 5, 18 and 58, so the fifth crosses byte 64. The empty
    // message makes no update call at all.
    for (size_t Pos = 0, Step = 1; Pos < V.Input.size(); Pos += Step, Step = Step * 3 + 1) {
      std::string_view Piece = std::string_view(V.Input).substr(Pos, Step);
      H1.update(Piece);
      // Uses the byte span overload, where the other two hashers take a string view.
      H2.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(Piece.data()),
                                         Piece.size()));
      ByName.update(Piece);
    }
    EXPECT_EQ(toHex(H1.final()), V.SHA1Hex);
    EXPECT_EQ(toHex(H2.final()), V.SHA256Hex);
    EXPECT_EQ(toHex(ByName.final()), V.SHA256Hex);
  }
}

TEST(HashTest, FinalAndInitStartOver) {
  SHA1 H;
  H.update("abc");
  (void)H.final();
  // The first final reset the object, so a second one gives the digest of the empty message.
  EXPECT_EQ(toHex(H.final()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  H.update("junk");
  // Drops the pending "junk"; the digest must be that of "abc" alone.
  H.init();
  H.update("abc");
  EXPECT_EQ(toHex(H.final()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(HashTest, ThreadDigestsNestAndSwitchAlgorithms) {
  // Size must equal the digest size, 32 or 20 here, because final gets only a pointer and no
  // length.
  auto Hex = [](ThreadDigest &H, size_t Size) {
    std::vector<uint8_t> D(Size);
    H.final(D.data());
    return toHex(D);
  };
  // A digest begun inside another gets its own context: neither disturbs the other.
  ThreadDigest Outer(SHA1Algorithm);
  Outer.update("ab");
  {
    ThreadDigest Inner(SHA256Algorithm);
    Inner.update("abc");
    EXPECT_EQ(SHA1::hash("x"), SHA1::hash("x")); // a third, one-shot, meanwhile
    EXPECT_EQ(Hex(Inner, 32), Vectors[1].SHA256Hex);
  }
  // Completes "abc" after the inner digest has ended; any state shared between them would change
  // this result.
  Outer.update("c");
  EXPECT_EQ(Hex(Outer, 20), Vectors[1].SHA1Hex);

  // The thread's context goes from one algorithm to the other and back, and
  // a digest of nothing is the empty message's.
  for (int Round = 0; Round < 2; ++Round) {
    for (const Vector &V : {Vectors[0], Vectors[2]}) {
      ThreadDigest A(SHA256Algorithm);
      A.update(V.Input);
      EXPECT_EQ(Hex(A, 32), V.SHA256Hex);
      ThreadDigest B(SHA1Algorithm);
      B.update(V.Input);
      EXPECT_EQ(Hex(B, 20), V.SHA1Hex);
    }
  }
}

TEST(HashTest, AlgorithmTable) {
  auto A = getHashAlgorithm("SHA1");
  ASSERT_TRUE(A.has_value());
  EXPECT_EQ(A->DigestSize, 20u);
  EXPECT_EQ(getHashAlgorithm("SHA256")->DigestSize, 32u);
  // Names match by exact case, and an unknown name gives an empty optional, not an error.
  EXPECT_FALSE(getHashAlgorithm("sha1").has_value());
  EXPECT_FALSE(getHashAlgorithm("MD5").has_value());
  EXPECT_EQ(SHA1::Algorithm.Name, "SHA1");
  EXPECT_EQ(SHA256::Algorithm.Name, "SHA256");
  Hasher H(SHA1Algorithm);
  EXPECT_EQ(H.final().size(), 20u);
}

TEST(RandomBytesTest, FillsWholeBuffers) {
  std::vector<uint8_t> A(32), B(32);
  EXPECT_FALSE(getRandomBytes(A.data(), A.size()));
  EXPECT_FALSE(getRandomBytes(B.data(), B.size()));
  // Two independent 32-byte random values are equal with a chance of 1 in 2^256.
  EXPECT_NE(A, B);
  // A null pointer is accepted when the size is 0.
  EXPECT_FALSE(getRandomBytes(nullptr, 0));
  // Larger than one getrandom call returns: the tail must be filled too.
  std::vector<uint8_t> Big(64 << 20, 0);
  EXPECT_FALSE(getRandomBytes(Big.data(), Big.size()));
  // The buffer starts as zeros. Random data would have about 4096 / 256 = 16 zero bytes in this
  // tail, while an unfilled tail would have 4096, so a limit of 100 separates the two.
  size_t ZeroesAtEnd = 0;
  for (size_t I = Big.size() - 4096; I < Big.size(); ++I)
    ZeroesAtEnd += Big[I] == 0;
  EXPECT_LT(ZeroesAtEnd, 100u);
}

} // namespace
