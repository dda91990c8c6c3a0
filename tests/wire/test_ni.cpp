/*
 * Tests NI framing, where write_ni_frame appends a 4-byte big-endian payload length and then the
 * payload, and NiFrameReader cuts frames back out of bytes pushed to it in any split.
 * next_ni_frame returns an error, an empty result while the current frame is incomplete, or the
 * next payload. Length checks run on the length field alone, before any payload is buffered, and
 * an HTTP answer gets its own error. The reader's buffer compacts once half of it is consumed and
 * shrinks after a large frame, and random splits must give the same frames as one buffer.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/testutil.hpp"
#include "wire/ni.hpp"

namespace quib::wire {
namespace {

Bytes frame_of(const Bytes& payload) {
  // Any writer failure is recorded as a test failure and the partial output is still returned.
  Bytes out;
  EXPECT_TRUE(write_ni_frame(payload, out).ok());
  return out;
}

using quib::test::pattern;

// Takes every complete frame, copying each payload.
std::vector<Bytes> drain(NiFrameReader& r) {
  // Stops at the first error or incomplete frame; each payload is copied because the reader moves
  // and reallocates its buffer on later calls, as the compaction tests below show.
  std::vector<Bytes> out;
  for (;;) {
    auto f = r.next_ni_frame();
    EXPECT_TRUE(f.ok());
    if (!f.ok() || !*f) return out;
    out.emplace_back((*f)->begin(), (*f)->end());
  }
}

TEST(NiWrite, AppendsLengthAndPayloadAfterExistingBytes) {
  Bytes out = {0xAA, 0xBB};
  // The writer appends after existing bytes; an empty payload is just four zero length bytes.
  ASSERT_TRUE(write_ni_frame(Bytes{}, out).ok());
  EXPECT_EQ(out, (Bytes{0xAA, 0xBB, 0, 0, 0, 0}));

  ASSERT_TRUE(write_ni_frame(Bytes{1, 2, 3}, out).ok());
  // Three bytes give the length field 00 00 00 03, followed by the payload.
  EXPECT_EQ(out, (Bytes{0xAA, 0xBB, 0, 0, 0, 0, 0, 0, 0, 3, 1, 2, 3}));

  Bytes big;
  // 70000 does not fit in 16 bits, so the length field is a full 32-bit big-endian value, and the
  // frame is 70000 + 4 bytes.
  ASSERT_TRUE(write_ni_frame(pattern(70000, 1), big).ok());
  EXPECT_EQ(load_be32(big.data()), 70000u);
  EXPECT_EQ(big.size(), 70004u);
}

TEST(NiWrite, RefusesPayloadTheLengthFieldCannotHold) {
  // 4 GiB of untouched address space: the writer must refuse it from its
  // size alone, before reading a byte of it.
  const std::size_t n = std::size_t{1} << 32;
  // Read-only anonymous memory with MAP_NORESERVE reserves address space without backing it, so
  // the test is cheap unless something reads it.
  void* p = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) GTEST_SKIP() << "no address space for a 4 GiB mapping";
  Bytes out = {9};
  auto r = write_ni_frame(ByteView(static_cast<const std::uint8_t*>(p), n), out);
  munmap(p, n);
  ASSERT_FALSE(r.ok());
  // The error carries the payload size and the largest length the field can hold, and the output
  // keeps only its earlier byte.
  EXPECT_EQ(r.error(), (NiError{n, 0xFFFFFFFFu}));
  EXPECT_EQ(out, Bytes{9});
}

TEST(NiReader, EmptyFrameAndFramesOneAfterTheOther) {
  NiFrameReader r(kNiDefaultLimit);
  // The stream opens with a zero-length frame, which must come out as an empty payload, not be
  // skipped.
  Bytes stream = {0, 0, 0, 0};
  const Bytes a = pattern(5, 1), b = pattern(300, 2);
  for (const Bytes& p : {a, b}) {
    const Bytes f = frame_of(p);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  r.push(stream);
  EXPECT_EQ(drain(r), (std::vector<Bytes>{Bytes{}, a, b}));
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(NiReader, FrameComesOutOnlyAfterItsLastByte) {
  NiFrameReader r(kNiDefaultLimit);
  const Bytes payload = pattern(10, 3);
  const Bytes f = frame_of(payload);
  // Feeds the frame one byte at a time; until its last byte, every call must report no frame
  // rather than a partial one.
  for (std::size_t i = 0; i + 1 < f.size(); ++i) {
    r.push(ByteView(&f[i], 1));
    auto got = r.next_ni_frame();
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(*got) << "frame reported after " << i + 1 << " bytes";
  }
  r.push(ByteView(&f.back(), 1));
  auto got = r.next_ni_frame();
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_EQ(Bytes((*got)->begin(), (*got)->end()), payload);
}

TEST(NiReader, LimitIsCheckedFromTheLengthFieldAlone) {
  struct Case {
    std::uint32_t declared;
    bool refused;
  };
  // The limit 0x10000000 is 268435456: one over it and the largest 32-bit value are refused, a
  // length equal to it is not.
  for (const Case& c : {Case{0x10000001, true}, Case{0xFFFFFFFF, true}, Case{0x10000000, false}}) {
    NiFrameReader r(0x10000000);
    Bytes head(4);
    store_be32(head.data(), c.declared);
    r.push(head);
    auto got = r.next_ni_frame();
    if (c.refused) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), (NiError{c.declared, 0x10000000}));
      EXPECT_EQ(got.error().message(),
                fmt::format("NI payload of {} bytes exceeds the configured limit of 268435456",
                            c.declared));
      // Nothing consumed, the same error again.
      auto again = r.next_ni_frame();
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error(), got.error());
      EXPECT_EQ(r.consumed(), 0u);
    } else {
      ASSERT_TRUE(got.ok());
      // The accepted length has no payload pushed yet, so the result is no frame, not an error.
      EXPECT_FALSE(*got);
    }
    // Nothing was allocated for the declared payload.
    EXPECT_LT(r.capacity(), std::size_t{1} << 20);
  }
}

TEST(NiReader, AnHttpAnswerIsNamedWhateverTheLimit) {
  // With the 0xFFFFFFFF limit any 32-bit length is allowed, so the HTTP answer is named by its
  // bytes, not by a refused length.
  for (std::uint64_t limit : {std::uint64_t{0x10000000}, std::uint64_t{0xFFFFFFFF}}) {
    NiFrameReader r(limit);
    r.push(as_bytes(std::string_view("HTTP/1.1 400 Bad Request\r\n\r\n")));
    auto got = r.next_ni_frame();
    ASSERT_FALSE(got.ok()) << limit;
    EXPECT_TRUE(got.error().http());
    EXPECT_EQ(got.error().message(),
              "the peer answered HTTP, not the gateway protocol: is the port a gateway port?");
  }
  // One byte off is an ordinary length: refused by the limit, named by it.
  NiFrameReader r(0x10000000);
  // Differs from the HTTP answer only in its fourth byte; read as a length it exceeds the limit
  // and gets the ordinary limit message.
  r.push(as_bytes(std::string_view("HTTQ")));
  auto got = r.next_ni_frame();
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.error().http());
  EXPECT_EQ(got.error().message().rfind("NI payload of ", 0), 0u);
}

TEST(NiReader, PayloadOfExactlyTheLimitIsAccepted) {
  const std::uint64_t limit = 1000;
  // A payload of exactly the limit is accepted and one byte more is refused.
  for (std::uint64_t len : {limit, limit + 1}) {
    NiFrameReader r(limit);
    r.push(frame_of(pattern(static_cast<std::size_t>(len), 4)));
    auto got = r.next_ni_frame();
    EXPECT_EQ(got.ok(), len == limit) << len;
    if (got.ok()) {
      ASSERT_TRUE(*got);
      EXPECT_EQ((*got)->size(), limit);
    }
  }
}

TEST(NiReader, CompactsOnlyOnceHalfIsConsumed) {
  NiFrameReader r(kNiDefaultLimit);
  Bytes stream;
  std::vector<Bytes> payloads;
  // Three frames of 4 + 100 = 104 bytes each, 312 bytes in all.
  for (std::uint8_t i = 0; i < 3; ++i) {
    payloads.push_back(pattern(100, i));
    const Bytes f = frame_of(payloads.back());
    stream.insert(stream.end(), f.begin(), f.end());
  }
  r.push(stream);
  auto take = [&](const Bytes& want) {
    auto got = r.next_ni_frame();
    ASSERT_TRUE(got.ok() && *got);
    EXPECT_EQ(Bytes((*got)->begin(), (*got)->end()), want);
  };
  take(payloads[0]);
  EXPECT_EQ(r.consumed(), 104u);
  take(payloads[1]);  // 104 * 2 < 312: nothing moved before this frame
  EXPECT_EQ(r.consumed(), 208u);
  EXPECT_EQ(r.filled(), 312u);
  take(payloads[2]);  // 208 * 2 >= 312: the third frame moved to the front first
  // After the move, consumed and filled count from the new front: the third frame's 104 bytes.
  EXPECT_EQ(r.consumed(), 104u);
  EXPECT_EQ(r.filled(), 104u);
}

TEST(NiReader, ShrinksABufferGrownForALargeFrame) {
  // After a 1 MiB frame has been taken, the next call moves what is left to
  // the front and reallocates when 4 x remaining < capacity: to 64 KiB when
  // at most 64 KiB remain, else to exactly the filled length. With more left
  // the buffer keeps its capacity. What is left is one more frame, which
  // must come out intact either way.
  struct Case {
    std::size_t left_over;
    std::optional<std::size_t> capacity_after;  // nullopt: unchanged
  };
  const Case cases[] = {
      {0, 65536}, {65536, 65536}, {100 * 1024, 100 * 1024}, {700 * 1024, std::nullopt}};
  for (const Case& c : cases) {
    NiFrameReader r(kNiDefaultLimit);
    // With the 4-byte length field the big frame is exactly 1 MiB; each tail frame is left_over
    // bytes including its own length field.
    const Bytes big_payload = pattern((1 << 20) - 4, 5);
    r.push(frame_of(big_payload));
    const Bytes tail_payload = c.left_over ? pattern(c.left_over - 4, 6) : Bytes{};
    if (c.left_over) r.push(frame_of(tail_payload));
    // Taken after both pushes, so the capacity includes room for the tail frame.
    const std::size_t capacity_before = r.capacity();
    ASSERT_GE(capacity_before, std::size_t{1} << 20);

    auto got = r.next_ni_frame();
    ASSERT_TRUE(got.ok() && *got);
    EXPECT_EQ(Bytes((*got)->begin(), (*got)->end()), big_payload);

    // This second call does the move and any shrink: 4 x 0 and 4 x 64 KiB give 64 KiB, 4 x 100 KiB
    // is under 1 MiB and gives exactly 100 KiB, 4 x 700 KiB is over it and keeps the capacity.
    auto next = r.next_ni_frame();
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(r.capacity(), c.capacity_after.value_or(capacity_before)) << c.left_over;
    if (c.left_over) {
      ASSERT_TRUE(*next);
      EXPECT_EQ(Bytes((*next)->begin(), (*next)->end()), tail_payload);
    } else {
      EXPECT_FALSE(*next);
    }
  }
}

TEST(NiReader, RandomSplitsGiveTheSameFramesAsOneBuffer) {
  // A fixed seed, so every run splits and fills the stream the same way.
  std::mt19937 rng(1234);
  std::vector<Bytes> payloads;
  Bytes stream;
  for (int i = 0; i < 300; ++i) {
    // About one payload in four is up to 40000 bytes and the rest are under 64, mixing frames that
    // span many pushes with many frames in one push.
    const std::size_t len = (rng() % 4 == 0) ? rng() % 40000 : rng() % 64;
    Bytes p(len);
    for (auto& b : p) b = static_cast<std::uint8_t>(rng());
    const Bytes f = frame_of(p);
    stream.insert(stream.end(), f.begin(), f.end());
    payloads.push_back(std::move(p));
  }
  for (int round = 0; round < 20; ++round) {
    NiFrameReader r(kNiDefaultLimit);
    std::vector<Bytes> got;
    std::size_t pos = 0;
    while (pos < stream.size()) {
      // Each push is between 1 and 20000 bytes, never past the stream's end.
      const std::size_t n = std::min<std::size_t>(stream.size() - pos, 1 + rng() % 20000);
      r.push(ByteView(stream).subspan(pos, n));
      pos += n;
      // Draining after every push takes frames out as soon as they are complete, so compaction and
      // growth happen between pushes too.
      for (Bytes& b : drain(r)) got.push_back(std::move(b));
    }
    ASSERT_EQ(got, payloads) << "round " << round;
  }
}

}  // namespace
}  // namespace quib::wire
