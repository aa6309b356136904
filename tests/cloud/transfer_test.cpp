// The write function both transfers hand to libcurl: the body grows piece by piece, up to its
// limit, and a refusal says why.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloud/transfer.h"

namespace {

// Calls the write callback by hand, as libcurl would, on a fresh body per test, and checks the
// returned byte count, the two failure flags and the stored text. Returning 0 for a non-empty
// piece is what makes libcurl abort the transfer.
MemoryStruct empty_body(size_t limit) {
  MemoryStruct body;
  body.memory.reset(static_cast<char*>(malloc(1)));
  body.memory.get()[0] = '\0';
  body.limit = limit;
  return body;
}

// Takes the length from size, not from the terminator, so the tests check the terminating zero
// separately.
std::string text(const MemoryStruct& body) { return std::string(body.memory.get(), body.size); }

TEST(TransferWrite, PiecesAreAppendedUpToTheLimitAndStayZeroTerminated) {
  MemoryStruct body = empty_body(8);
  char first[] = "abc", second[] = "defgh";
  EXPECT_EQ(WriteMemoryCallback(first, 1, 3, &body), 3u);
  // Size and count trade places here: 5 * 1 bytes after 1 * 3 makes 8, the limit itself.
  EXPECT_EQ(WriteMemoryCallback(second, 5, 1, &body), 5u) << "exactly the limit is taken";
  EXPECT_EQ(text(body), "abcdefgh");
  EXPECT_EQ(body.memory.get()[body.size], '\0');
  EXPECT_FALSE(body.too_large);
  EXPECT_FALSE(body.out_of_memory);
}

TEST(TransferWrite, APiecePastTheLimitEndsTheTransferAndKeepsWhatCameBefore) {
  MemoryStruct body = empty_body(4);
  char piece[] = "abc";
  ASSERT_EQ(WriteMemoryCallback(piece, 1, 3, &body), 3u);
  // 3 + 2 is 5, past the limit of 4; the piece is refused whole, though one byte would still fit.
  EXPECT_EQ(WriteMemoryCallback(piece, 1, 2, &body), 0u);
  EXPECT_TRUE(body.too_large);
  EXPECT_FALSE(body.out_of_memory);
  EXPECT_EQ(text(body), "abc");
  EXPECT_EQ(body.memory.get()[body.size], '\0');
}

TEST(TransferWrite, APieceThatFindsNoMemoryIsMarkedSo) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers end the process on an allocation this large instead of failing it";
#endif
  // With this limit 3 + SIZE_MAX / 2 stays within bounds, so only the allocation can fail.
  MemoryStruct body = empty_body(SIZE_MAX);
  char piece[] = "abc";
  ASSERT_EQ(WriteMemoryCallback(piece, 1, 3, &body), 3u);
  // Never read: the buffer cannot grow by this much.
  EXPECT_EQ(WriteMemoryCallback(piece, 1, SIZE_MAX / 2, &body), 0u);
  EXPECT_TRUE(body.out_of_memory);
  EXPECT_FALSE(body.too_large);
  EXPECT_EQ(text(body), "abc");
}

}  // namespace
