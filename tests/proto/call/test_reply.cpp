// Classic reply decoding: ABAP errors, scalar values, tables (plain,
// compressed, misshapen), deep sections, sent tables and the decimal pass.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>

#include "proto/call/exchange.hpp"
#include "proto/call/reply.hpp"
#include "proto/invoke/invoke.hpp"
#include "proto/metadata/describe.hpp"
#include "proto/net/waits.hpp"
#include "tests/proto/call_fakes.hpp"
#include "tests/support/compressed_table.hpp"
#include "tests/support/zlib_oracle.hpp"

namespace quib::proto {
namespace {

using test::ReplyBuilder;
using test::utf16;
using wire::AbapType;
using wire::Bytes;
using wire::RecordId;
using wire::RfcValue;

// Decodes a container built by the test.
struct Decoded {
  // The reader is created over this member rather than over the argument, so the bytes it walks
  // stay with the Decoded that holds its records and reply.
  Bytes bytes;
  std::vector<wire::Record> records;
  // Starts as an error, so the field is never an empty success before decode assigns the real
  // result.
  ProtoResult<CallReply> reply = wire::err(ProtocolError::cancelled());
};

// Splits a built container into records, then runs the classic reply decoder over them with an
// optional function description (for scalar types) and the tables the call sent (for sent tables
// and deltas). EXPECT is used rather than ASSERT because gtest's fatal assertions only compile in
// functions that return void.
Decoded decode(Bytes container, const FunctionDescription* d = nullptr,
               std::span<const wire::TableArg> sent = {}) {
  Decoded out;
  out.bytes = std::move(container);
  auto reader = wire::ContainerReader::create(out.bytes);
  EXPECT_TRUE(reader);
  auto all = reader->read_all_records();
  EXPECT_TRUE(all);
  out.records = std::move(all).value();
  // The records stay in the result, so a test can still inspect them after the reply has been
  // decoded.
  out.reply = decode_classic_reply(out.records, d, sent);
  return out;
}

// Builds a description named Z_TEST in which each parameter keeps the given name and type. The
// decoder uses it to find a scalar's type by its name.
FunctionDescription description_of(std::vector<std::pair<std::string, AbapType>> params) {
  FunctionDescription d;
  d.name = "Z_TEST";
  for (auto& [n, t] : params) {
    ParameterDescription p;
    p.name = n;
    p.type = t;
    // All parameters are Export here; the tests rely only on the names and types.
    p.direction = ParamDirection::Export;
    d.parameters.push_back(std::move(p));
  }
  return d;
}

// ---------------------------------------------------------------- ABAP errors

TEST(ReplyAbapErrors, MessageIsTheFirstMessageRecordInReplyOrder) {
  struct Case {
    const char* what;
    Bytes reply;
    // Going by the cases, the fields run: key, message, class, type, number, then V1 to V4.
    ProtocolError::AbapExceptionInfo expected;
  };
  std::vector<Case> cases;
  // The T100 text comes before the error message, so it becomes the message and "second" is
  // dropped. Trimming differs by field: the key loses only its trailing blanks ("  NOT_FOUND"),
  // while class and V2 lose blanks on both sides (" SY " to "SY"). Of the two V2 records only the
  // first is kept.
  cases.push_back({"T100 text before the error message",
                   ReplyBuilder()
                       .text(RecordId::AbapExceptionKey, "  NOT_FOUND  ")
                       .text(RecordId::AbapT100Text, "first text  ")
                       .text(RecordId::AbapErrorMessage, "second")
                       .text(RecordId::AbapMessageClass, " SY ")
                       .text(RecordId::AbapMessageType, "E")
                       .text(RecordId::AbapMessageNumber, "002")
                       .text(RecordId::AbapMessageV2, " v2 ")
                       .text(RecordId::AbapMessageV2, "ignored")
                       .build(),
                   {"  NOT_FOUND", "first text", "SY", "E", "002", "", "v2", "", ""}});
  // With no other text, V1 supplies the message as well. The message keeps its leading blank ("
  // only v1") while variable 1 is trimmed on both sides ("only v1").
  cases.push_back({"V1 alone is message and variable 1",
                   ReplyBuilder().text(RecordId::AbapMessageV1, " only v1 ").build(),
                   {"", " only v1", "", "", "", "only v1", "", "", ""}});
  // A key with no message record at all gets the fixed message "no diagnostic text".
  cases.push_back({"key without any message",
                   ReplyBuilder().text(RecordId::AbapExceptionKey, "FAILED").build(),
                   {"FAILED", "no diagnostic text", "", "", "", "", "", "", ""}});
  // The records carry UTF-8 bytes directly, not the builder's text encoding. The two-byte sequence
  // still comes through unchanged in the key.
  cases.push_back({"texts in UTF-8 are read too",
                   ReplyBuilder()
                       .raw(RecordId::AbapExceptionKey, wire::as_bytes("K\xC3\xA4"))
                       .raw(RecordId::AbapErrorMessage, wire::as_bytes("msg"))
                       .build(),
                   {"K\xC3\xA4", "msg", "", "", "", "", "", "", ""}});
  // Each case is expected to fail the decode. The whole error is compared, so kind and every field
  // must match.
  for (auto& c : cases) {
    auto d = decode(std::move(c.reply));
    ASSERT_FALSE(d.reply) << c.what;
    EXPECT_EQ(d.reply.error(), ProtocolError::abap_exception(c.expected)) << c.what;
  }
  // The rendered message joins the key and the message as "ABAP exception <key>: <message>".
  auto d = decode(ReplyBuilder().text(RecordId::AbapExceptionKey, "NOT_FOUND").build());
  EXPECT_EQ(d.reply.error().message(), "ABAP exception NOT_FOUND: no diagnostic text");
}

TEST(ReplyAbapErrors, MessageAttributesAloneDoNotMakeAnError) {
  // A message type record with no key and no message text does not fail the reply, and the scalar
  // after it still decodes.
  auto d = decode(
      ReplyBuilder().text(RecordId::AbapMessageType, "W").text_value("RESULT", "ok").build());
  ASSERT_TRUE(d.reply) << d.reply.error().message();
  EXPECT_EQ(d.reply->text_pairs, (std::vector<TextPair>{{"RESULT", "ok"}}));
}

// ---------------------------------------------------------------- scalars

TEST(ReplyScalars, NamesPairWithTheirValues) {
  // The value before any name has nothing to pair with, so it is dropped. DROPPED gets no value
  // before the next name arrives, so it is dropped too. The row count record is not a scalar
  // record and is skipped.
  auto d = decode(ReplyBuilder()
                      .raw(RecordId::ParameterValue, utf16("orphan"))  // no name pending
                      .text(RecordId::ParameterName, "DROPPED")
                      .text_value("KEPT", "v  ")
                      .raw(RecordId::TableRowCount, Bytes{0, 0, 0, 1})  // skipped
                      .build());
  ASSERT_TRUE(d.reply);
  // Only KEPT survives out of the four records.
  ASSERT_EQ(d.reply->values.size(), 1u);
  EXPECT_EQ(d.reply->values[0], (NamedValue{"KEPT", RfcValue::text("v  ")}));
  // The value keeps its trailing blanks ("v  "), while its text pair is trimmed to "v".
  EXPECT_EQ(d.reply->text_pairs, (std::vector<TextPair>{{"KEPT", "v"}}));
}

TEST(ReplyScalars, TypesComeFromTheDescriptionOrDefaultToChar) {
  // Read little-endian, FE FF FF FF is 0xFFFFFFFE, which is -2 in two's complement.
  const Bytes int4 = {0xFE, 0xFF, 0xFF, 0xFF};
  // Three bytes are too few for an Int4, so the codec refuses this value.
  const Bytes short_int = {1, 2, 3};
  const Bytes raw = {0x0A, 0xFF};
  const Bytes reply = ReplyBuilder()
                          .value("COUNT", int4)
                          .value("BAD", short_int)
                          .value("RAW", raw)
                          .text_value("OTHER", "x")
                          .build();
  // Without a description every scalar is Char text.
  auto plain = decode(reply);
  ASSERT_TRUE(plain.reply);
  EXPECT_TRUE(plain.reply->values[0].second.is_text());

  const auto desc =
      description_of({{"COUNT", AbapType::Int4}, {"bad", AbapType::Int4}, {"RAW", AbapType::Byte}});
  auto typed = decode(reply, &desc);
  ASSERT_TRUE(typed.reply);
  const auto& v = typed.reply->values;
  ASSERT_EQ(v.size(), 4u);
  // Traced from the int4 bytes above: -2.
  EXPECT_EQ(v[0].second, RfcValue::integer(-2));
  // A value the codec refuses stays as its raw bytes; the decode goes on.
  EXPECT_EQ(v[1].second, RfcValue::undecoded(AbapType::Int4, short_int));
  EXPECT_EQ(v[2].second, RfcValue::bytes(raw));
  EXPECT_EQ(v[3].second, RfcValue::text("x"));
  // Undecoded values render as a marker naming the type and the byte count. Bytes render as
  // lowercase hex, two digits per byte.
  EXPECT_EQ(
      typed.reply->text_pairs,
      (std::vector<TextPair>{
          {"COUNT", "-2"}, {"BAD", "<undecoded Int4, 3 bytes>"}, {"RAW", "0aff"}, {"OTHER", "x"}}));
}

TEST(ValueText, RendersEveryKind) {
  // Text loses trailing blanks, tabs and newlines but keeps leading ones. Floats print in shortest
  // form and keep the sign of negative zero. Empty bytes render as an empty string.
  const std::pair<RfcValue, std::string> cases[] = {
      {RfcValue::text("ab \t\n"), "ab"},
      {RfcValue::text("  lead"), "  lead"},
      {RfcValue::integer(-5), "-5"},
      {RfcValue::floating(1.0), "1"},
      {RfcValue::floating(0.1), "0.1"},
      {RfcValue::floating(-0.0), "-0"},
      {RfcValue::bytes({}), ""},
      {RfcValue::bytes({0x0A, 0xFF}), "0aff"},
      {RfcValue::undecoded(AbapType::unknown('q'), {1, 2}), "<undecoded Unknown(q), 2 bytes>"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(value_text(v), text) << v.debug();
}

// ---------------------------------------------------------------- tables

TEST(ReplyTables, RowsArePaddedToTheDeclaredWidth) {
  // The header declares rows of 20 bytes, 3 of them. Only the first header counts, so the 99 x 99
  // one changes nothing.
  auto d = decode(ReplyBuilder()
                      .text(RecordId::TableName, "T")
                      .table_header(20, 3)
                      .table_header(99, 99)  // a second header is ignored
                      .raw(RecordId::TableContent, Bytes(20, 1))
                      .raw(RecordId::TableContent, Bytes(18, 2))
                      .raw(RecordId::TableContent, Bytes(20, 3))
                      .build());
  ASSERT_TRUE(d.reply);
  ASSERT_EQ(d.reply->tables.size(), 1u);
  auto rows = reply_table_rows(d.reply->tables[0]);
  ASSERT_TRUE(rows);
  // Width and count come from the first header.
  EXPECT_EQ((*rows)->row_width(), 20u);
  EXPECT_EQ((*rows)->row_count(), 3u);
  // The 18-byte row is padded with zero bytes to the declared 20, so its last two bytes are 0.
  Bytes second(20, 2);
  second[18] = second[19] = 0;
  EXPECT_EQ(Bytes((*rows)->chunk(1).begin(), (*rows)->chunk(1).end()), second);
}

TEST(ReplyTables, MisshapenContentSurfacesOnlyWhenRead) {
  // Each case decodes successfully; its fault shows only when reply_table_rows builds the rows.
  struct Case {
    const char* what;
    Bytes reply;
    ProtocolError expected;
  };
  // In table_shape the second argument is the offending length: the 21-byte row, 0 when the width
  // alone is refused, or 11 bytes of content. Width and count follow it. 67108865 is 64 MiB
  // (67108864) plus one.
  const Case cases[] = {
      {"a row wider than the table",
       ReplyBuilder()
           .text(RecordId::TableName, "T")
           .table_header(20, 3)
           .raw(RecordId::TableContent, Bytes(20, 1))
           .raw(RecordId::TableContent, Bytes(21, 2))
           .raw(RecordId::TableContent, Bytes(20, 3))
           .build(),
       ProtocolError::table_shape("T", 21, 20, 3)},
      {"a declared width above 64 MiB",
       ReplyBuilder()
           .text(RecordId::TableName, "WIDE")
           .table_header(67108865, 2)
           .raw(RecordId::TableContent, Bytes(4, 1))
           .build(),
       ProtocolError::table_shape("WIDE", 0, 67108865, 2)},
      {"compressed-looking content that does not expand",
       ReplyBuilder()
           .text(RecordId::TableName, "Z")
           .table_header(4, 1)
           .raw(RecordId::TableCompressed,
                Bytes{0x7B, 0x02, 0, 0xEA, 0, 0, 0, 0, 4, 0, 0, 0, 0x12, 0x1F, 0x9D, 0, 0xFF, 0xFF})
           .build(),
       ProtocolError::compressed_table(
           "Z", 18, "its compressed stream holds a block of type 3, which the format lacks")},
      {"plain content shorter than width x count",
       ReplyBuilder()
           .text(RecordId::TableName, "P")
           .table_header(4, 3)
           .raw(RecordId::TableCompressed, Bytes(6, 7))  // longer than the width: content
           .raw(RecordId::TableCompressedChunk, Bytes(5, 7))
           .build(),
       ProtocolError::table_shape("P", 11, 4, 3)},
  };
  // The checks below assert that the decode succeeds and only reading the table fails. That is the
  // point of this test.
  for (const auto& c : cases) {
    auto d = decode(c.reply);
    ASSERT_TRUE(d.reply) << c.what;
    ASSERT_EQ(d.reply->tables.size(), 1u) << c.what;
    auto rows = reply_table_rows(d.reply->tables[0]);
    ASSERT_FALSE(rows) << c.what;
    EXPECT_EQ(rows.error(), c.expected) << c.what;
  }
}

TEST(ReplyTables, RecordsWithoutATableOrHeaderAreHandledAsDeclared) {
  // A TableCompressed record longer than the width is taken as content; one no longer than the
  // width is taken as a plain row. For A no valid header arrives, so its first non-empty row sets
  // the width.
  auto d =
      decode(ReplyBuilder()
                 .raw(RecordId::TableContent, Bytes(3, 9))  // no table yet: ignored
                 .table_header(4, 4)                        // likewise
                 .text(RecordId::TableName, "A")
                 .raw(RecordId::TableHeader, Bytes{0, 0, 0, 4})  // shorter than 8: ignored
                 .raw(RecordId::TableContent, Bytes{})           // no width yet: ignored
                 .raw(RecordId::TableContent, Bytes{1, 2, 3})    // sets the width
                 .raw(RecordId::TableContent, Bytes{4})
                 .text(RecordId::TableName, "B")
                 .table_header(3, 2)
                 .raw(RecordId::TableCompressed, Bytes{5, 6})  // a plain row: not compressed, fits
                 .raw(RecordId::TableSectionEnd, {})
                 .build());
  ASSERT_TRUE(d.reply);
  ASSERT_EQ(d.reply->tables.size(), 2u);
  ReplyTable& a = d.reply->tables[0];
  EXPECT_EQ(a.name, "A");
  // The width comes from the first row {1,2,3}, since the only header for A was shorter than 8
  // bytes.
  EXPECT_EQ(a.declared_width, 3u);
  auto a_rows = reply_table_rows(a);
  ASSERT_TRUE(a_rows);
  // {4} is padded with zeros to width 3, giving two rows.
  EXPECT_EQ((*a_rows)->bytes(), (Bytes{1, 2, 3, 4, 0, 0}));
  auto b_rows = reply_table_rows(d.reply->tables[1]);
  ASSERT_TRUE(b_rows);
  // B gets one padded row (5, 6, 0) even though its header declares 2 rows.
  EXPECT_EQ((*b_rows)->bytes(), (Bytes{5, 6, 0}));
  EXPECT_EQ((*b_rows)->row_count(), 1u);
}

// Compressed table content: the record prefix, the declared length, the
// algorithm byte and the LZH stream (DEFLATE bits after a 2-bit skip count).
Bytes compressed_content(const Bytes& plain, std::uint32_t declared) {
  // The arguments after plain go unchanged to the zlib helper.
  const Bytes deflated = test::zlib_deflate(plain, 9, Z_FIXED, 9);
  // Shift the bit stream up by two bits: a skip count of 0 comes first.
  Bytes stream(deflated.size() + 1, 0);
  // Each byte's low six bits move up by two within the same position, and its top two bits spill
  // into the next one. For example 0xC1 puts 0x04 in stream[i] and 0x03 in stream[i+1].
  for (std::size_t i = 0; i < deflated.size(); ++i) {
    stream[i] |= static_cast<std::uint8_t>(deflated[i] << 2);
    stream[i + 1] |= static_cast<std::uint8_t>(deflated[i] >> 6);
  }
  // A fixed prefix reused as it stands; the declared length follows it at offset 8.
  Bytes out = {0x7B, 0x02, 0x00, 0xEA, 0, 0, 0, 0};
  // The declared length is written little-endian, unlike the big-endian delta headers further
  // down.
  wire::append_le32(out, declared);
  // Four fixed bytes come between the declared length and the shifted stream.
  out.insert(out.end(), {0x12, 0x1F, 0x9D, 0x00});
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

TEST(ReplyTables, CompressedContentExpandsIntoRows) {
  // 40 bytes: 8 of 'a', then 8 each of 'b' to 'e'. That makes five 8-byte rows.
  Bytes plain;
  for (int r = 0; r < 5; ++r)
    for (int i = 0; i < 8; ++i) plain.push_back(static_cast<std::uint8_t>('a' + r));
  const Bytes content = compressed_content(plain, static_cast<std::uint32_t>(plain.size()));
  ASSERT_TRUE(wire::detect_compressed_table(content));

  struct Case {
    std::uint32_t count;
    bool fits;
  };
  // Rows of 8 bytes: 4 or 5 rows need at most the 40 bytes the stream makes. 6 rows need 48, so
  // the shape check fails with 40 found.
  for (const Case c : {Case{4, true}, Case{5, true}, Case{6, false}}) {
    // Split across two records, as servers do.
    const std::size_t half = content.size() / 2;
    auto d = decode(ReplyBuilder()
                        .text(RecordId::TableName, "ZIP")
                        .table_header(8, c.count)
                        .raw(RecordId::TableCompressed, wire::ByteView(content).first(half))
                        .raw(RecordId::TableCompressedChunk, wire::ByteView(content).subspan(half))
                        .build());
    ASSERT_TRUE(d.reply);
    auto rows = reply_table_rows(d.reply->tables.at(0));
    // The error names the 40 bytes made against width 8 and count 6.
    if (!c.fits) {
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error(), ProtocolError::table_shape("ZIP", 40, 8, 6));
      continue;
    }
    ASSERT_TRUE(rows) << rows.error().message();
    // With count 4 only the first 32 bytes ("aaaa..dddd") are kept.
    EXPECT_EQ((*rows)->row_count(), c.count);  // bytes beyond width x count are dropped
    EXPECT_EQ((*rows)->bytes(), Bytes(plain.begin(), plain.begin() + 8 * c.count));
  }
}

// Rows of 188 bytes as a table read returns them (a key, text, blanks).
Bytes abap_rows(std::size_t n) {
  // Each row is an 18-digit zero-padded key, fixed text, two padded numbers and a short suffix.
  // That is about 60 characters, and resize fills the rest of the 188 with blanks.
  Bytes out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string row =
        fmt::format("{:018}Hex bolt M{:<12}{:>10}EA  20240{}", i, i % 97, i * 7, i % 9 + 1);
    row.resize(188, ' ');
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

// Compressed content of `n` blank bytes declaring 4 GiB less one.
Bytes blank_content(std::size_t n) {
  // 0xFFFFFFFF is the largest length 32 bits can declare. The content still expands only to the n
  // blanks the stream holds.
  return test::lzh_table_content(test::zlib_deflate(Bytes(n, ' '), 9), 0xFFFFFFFF);
}

// A reply of compressed tables T1, T2, ... of `n` blank bytes in rows of 1 KiB.
ReplyBuilder blank_tables(std::size_t tables, std::size_t n) {
  // One compressed content is built and shared by all tables, so each table holds identical bytes.
  const Bytes content = blank_content(n);
  ReplyBuilder b;
  // Tables are numbered from T1. Each declares n / 1024 rows of 1024 bytes, so 8 MiB gives 8192
  // rows.
  for (std::size_t i = 1; i <= tables; ++i)
    b.text(RecordId::TableName, "T" + std::to_string(i))
        .table_header(1024, static_cast<std::uint32_t>(n / 1024))
        .raw(RecordId::TableCompressed, content);
  return b;
}

// The rows read out of a table a window at a time, joined; `pieces`
// counts the windows.
ProtoResult<Bytes> window_rows(const ReplyTable& t, std::uint64_t* pieces = nullptr,
                               const wire::ExpansionBudget::KeepGoing& keep_going = {}) {
  // The callback receives a view of count whole rows, checks its size against the table's row
  // width, and appends it. Returning true asks for the next window.
  Bytes rows;
  // A failed or stopped read leaves window_rows through QUIB_CHECK, and the callers then compare
  // its error.
  QUIB_CHECK(read_reply_rows(t, keep_going, [&](wire::ByteView r, std::uint64_t count) {
    EXPECT_EQ(r.size(), count * reply_row_width(t));
    rows.insert(rows.end(), r.begin(), r.end());
    if (pieces) ++*pieces;
    return true;
  }));
  return rows;
}

TEST(ReplyTables, RowsReadByWindowAreTheRowsReadWhole) {
  // Every form rows arrive in, read a window at a time and read whole
  // (reply_table_rows): the same rows, or the same error; a table of
  // several windows comes in several pieces.
  const Bytes small = abap_rows(5);
  // 12000 x 188 = 2,256,000 bytes, enough to need several windows.
  const Bytes big = abap_rows(12000);  // 2.2 MB: five windows
  const Bytes small_content = compressed_content(small, static_cast<std::uint32_t>(small.size()));
  const Bytes big_content = compressed_content(big, static_cast<std::uint32_t>(big.size()));
  Bytes cut = big_content;
  cut.resize(cut.size() / 2);
  // Builds a reply holding one table ZIP with the given width and count, whose content is a single
  // compressed record.
  auto compressed = [](const Bytes& content, std::uint32_t width, std::uint32_t count) {
    return ReplyBuilder()
        .text(RecordId::TableName, "ZIP")
        .table_header(width, count)
        .raw(RecordId::TableCompressed, content)
        .build();
  };
  // Builds a plain-row table ZIP of n rows. When short_every is non-zero, every row whose index is
  // a multiple of it is cut to its first 20 bytes, which the reader must pad back.
  auto plain = [](std::size_t n, std::size_t short_every) {
    ReplyBuilder b;
    b.text(RecordId::TableName, "ZIP").table_header(188, static_cast<std::uint32_t>(n));
    const Bytes rows = abap_rows(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t len = short_every != 0 && i % short_every == 0 ? 20 : 188;
      b.raw(RecordId::TableContent, wire::ByteView(rows).subspan(i * 188, len));
    }
    return b.build();
  };
  // pieces_at_least is 0 where reading fails, because no window count is checked then.
  struct Case {
    const char* what;
    Bytes reply;
    std::uint64_t pieces_at_least;
  };
  const Case cases[] = {
      {"fewer rows than the content holds", compressed(small_content, 188, 4), 1},
      {"as many rows as it holds", compressed(small_content, 188, 5), 1},
      {"more rows than it holds", compressed(small_content, 188, 6), 0},
      {"rows of a narrower width", compressed(small_content, 94, 10), 1},
      {"many windows of rows", compressed(big_content, 188, 12000), 4},
      {"content cut in half", compressed(cut, 188, 12000), 0},
      {"plain rows", plain(12000, 0), 4},
      {"plain rows, some short", plain(12000, 7), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The reply is decoded twice, so that building the rows whole on one copy cannot change what
    // the windowed reader finds on the other.
    auto whole = decode(c.reply);
    ASSERT_TRUE(whole.reply);
    auto expected = reply_table_rows(whole.reply->tables.at(0));
    auto windows = decode(c.reply);
    ASSERT_TRUE(windows.reply);
    std::uint64_t pieces = 0;
    auto rows = window_rows(windows.reply->tables.at(0), &pieces);
    // A failure read whole must be the same failure read by windows.
    if (!expected) {
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error(), expected.error());
      continue;
    }
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(*rows, (*expected)->bytes());
    // Only a lower bound is checked, since the exact number of windows is left to the reader.
    EXPECT_GE(pieces, c.pieces_at_least);
  }
}

TEST(ReplyTables, NothingIsExpandedOrBuiltUntilTheTableIsRead) {
  // What a decoded reply holds of a table is what arrived for it, whatever
  // it declares: compressed content as it came (a stream that cannot be
  // expanded, declaring 4 GiB, does not fail the decode and is not
  // touched), short plain rows of a 64 MiB-wide table as they came.
  const Bytes garbage = test::lzh_table_content(Bytes{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF);
  // 8 MiB of blanks, matching the 8192 rows of 1024 declared below.
  const Bytes blanks = blank_content(8u << 20);
  // WIDE declares a width of exactly 64 MiB, one byte below the width refused earlier. Its three
  // rows are 1, 2 and 0 bytes long.
  auto d = decode(ReplyBuilder()
                      .text(RecordId::TableName, "T_EXTRA1")
                      .table_header(1024, 4u << 20)
                      .raw(RecordId::TableCompressed, garbage)
                      .text(RecordId::TableName, "T_EXTRA2")
                      .table_header(1024, 8192)
                      .raw(RecordId::TableCompressed, blanks)
                      .text(RecordId::TableName, "WIDE")
                      .table_header(64u << 20, 3)
                      .raw(RecordId::TableContent, Bytes(1, 'a'))
                      .raw(RecordId::TableContent, Bytes(2, 'b'))
                      .raw(RecordId::TableContent, Bytes{})
                      .build());
  ASSERT_TRUE(d.reply) << d.reply.error().message();
  ASSERT_EQ(d.reply->tables.size(), 3u);
  for (ReplyTable& t : d.reply->tables) {
    SCOPED_TRACE(t.name);
    // Decoding stores content only: no rows, and no copy kept aside, are made until the table is
    // read.
    EXPECT_TRUE(t.rows.bytes().empty());
    EXPECT_TRUE(t.kept_compressed.empty());
    EXPECT_FALSE(rows_built(t));
  }
  // The compressed content is held byte for byte as it arrived.
  EXPECT_EQ(d.reply->tables[0].left_compressed, garbage);
  EXPECT_EQ(d.reply->tables[1].left_compressed, blanks);
  // Plain rows are held in arrived, unpadded: row 1 is still 2 bytes long.
  const ReplyTable& wide = d.reply->tables[2];
  EXPECT_EQ(wide.arrived.row_count(), 3u);
  EXPECT_EQ(wide.arrived.row(1).size(), 2u);
  // Read, each is what it is: the garbage says why it cannot be expanded
  // (and says so again), the blanks are their rows.
  auto bad = reply_table_rows(d.reply->tables[0]);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ProtocolError::CompressedTable);
  EXPECT_NE(bad.error().message().find("could not be expanded: its compressed stream"),
            std::string::npos)
      << bad.error().message();
  // A failed read leaves the table so that a second read fails with the identical error.
  auto again = reply_table_rows(d.reply->tables[0]);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), bad.error());
  auto good = reply_table_rows(d.reply->tables[1]);
  ASSERT_TRUE(good);
  EXPECT_EQ((*good)->bytes(), Bytes(8u << 20, ' '));
}

TEST(ReplyTables, ADeclaredLengthIsTrustedNoFurtherThanTheStreamFills) {
  // The declared length bounds what the stream may make and nothing is
  // reserved from it: a stream that makes more than it declares cannot be
  // expanded, and says so; one that declares more than it makes yields
  // what it makes (fewer rows than declared: TableShape).
  const Bytes plain = abap_rows(300);
  const auto n = static_cast<std::uint32_t>(plain.size());
  struct Case {
    const char* what;
    std::uint32_t declared;
    std::uint32_t count;
    std::optional<ProtocolError> expected;
  };
  // Built separately only for its size, which the expected error reports. Only the declared field
  // differs from the content used in the case, so the size is the same.
  const Bytes short_content = compressed_content(plain, n - 1);
  // Declaring n - 1 = 56399 makes the stream overrun its own declaration. With 4000000 rows the
  // stream's 56400 bytes fall short of 188 x 4000000, so the shape check reports n.
  const Case cases[] = {
      {"declares 4 GiB, rows as made", 0xFFFFFFFF, 300, std::nullopt},
      {"declares one byte less than it makes", n - 1, 300,
       ProtocolError::compressed_table(
           "T", short_content.size(),
           fmt::format("it expands to more than the {} bytes it declares", n - 1))},
      {"declares 4 GiB, rows beyond what it makes", 0xFFFFFFFF, 4000000,
       ProtocolError::table_shape("T", n, 188, 4000000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = decode(ReplyBuilder()
                        .text(RecordId::TableName, "T")
                        .table_header(188, c.count)
                        .raw(RecordId::TableCompressed, compressed_content(plain, c.declared))
                        .build());
    ASSERT_TRUE(d.reply);
    auto rows = window_rows(d.reply->tables.at(0));
    // Reading uses windows here, so the bound on the declared length holds for windowed reads too.
    if (c.expected) {
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error(), *c.expected);
    } else {
      ASSERT_TRUE(rows) << rows.error().message();
      EXPECT_EQ(*rows, plain);
    }
  }
}

TEST(ReplyTables, ReadingStopsWhenItsOwnerOrItsReaderSaysSo) {
  // Rows compressed, plain or built: a stop of the rows' reader, or of the
  // owner at its first question, ends the reading as decoding_stopped()
  // before the table's end; the table stays as it was.
  const Bytes plain = abap_rows(12000);
  ReplyBuilder plain_reply;
  plain_reply.text(RecordId::TableName, "T").table_header(188, 12000);
  for (std::size_t i = 0; i < 12000; ++i)
    plain_reply.raw(RecordId::TableContent, wire::ByteView(plain).subspan(i * 188, 188));
  const Bytes replies[] = {
      ReplyBuilder()
          .text(RecordId::TableName, "T")
          .table_header(188, 12000)
          .raw(RecordId::TableCompressed, compressed_content(plain, 0xFFFFFFFF))
          .build(),
      plain_reply.build()};
  for (const Bytes& reply : replies) {
    // Each reply is tried both before and after its rows are built whole, to show that stopping
    // behaves the same either way.
    for (const bool built : {false, true}) {
      auto d = decode(reply);
      ASSERT_TRUE(d.reply);
      ReplyTable& t = d.reply->tables.at(0);
      // Building first makes the later reads walk rows that already exist, not the arrived
      // content.
      if (built) {
        ASSERT_TRUE(reply_table_rows(t));
      }
      std::uint64_t seen = 0;
      // The reader stops at its first window. seen must then lie strictly between 0 and 12000.
      auto stopped = read_reply_rows(t, {}, [&](wire::ByteView, std::uint64_t count) {
        seen += count;
        return false;
      });
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error(), decoding_stopped());
      EXPECT_GT(seen, 0u);
      EXPECT_LT(seen, 12000u);
      int asked = 0;
      seen = 0;
      // The owner's check is empty in the first read and real here: the first call makes asked 1,
      // 1 < 1 is false, and reading stops without reaching the end.
      auto owner_stopped = read_reply_rows(
          t, [&] { return ++asked < 1; },
          [&](wire::ByteView, std::uint64_t count) {
            seen += count;
            return true;
          });
      ASSERT_FALSE(owner_stopped);
      EXPECT_EQ(owner_stopped.error(), decoding_stopped());
      EXPECT_EQ(asked, 1);
      EXPECT_LT(seen, 12000u);
      // An owner that refuses at once still gets built rows back, since nothing is left to expand.
      // Unbuilt rows fail as stopped and stay unbuilt.
      auto whole = reply_table_rows(t, [] { return false; });
      if (built) {
        ASSERT_TRUE(whole);
      } else {
        ASSERT_FALSE(whole);
        EXPECT_EQ(whole.error(), decoding_stopped());
        EXPECT_FALSE(rows_built(t));
      }
    }
  }
}

// ---------------------------------------------------------------- no budget of size

TEST(ReplySize, ACallReplyIsNeverRefusedForItsSizeOrRatio) {
  // Two tables of 24 MiB of blanks in some 50 KB (about 1000-fold, far
  // beyond any multiple of its size a bound could allow honest replies):
  // both are read. Beside them an extra table, 64 MiB of blanks declaring
  // 4 GiB, that no reader reads and that stays as it came.
  const std::size_t n = 24u << 20;
  // 64 MiB of blanks fill exactly the 65536 rows of 1024 declared below, while the content
  // declares 0xFFFFFFFF.
  const Bytes extra = blank_content(64u << 20);
  test::FakeSession s;
  s.reply(blank_tables(2, n)
              .text(RecordId::TableName, "T_EXTRA")
              .table_header(1024, 65536)
              .raw(RecordId::TableCompressed, extra)
              .build());
  // The fake session serves the reply through the same run_call path a real call takes, so any
  // size limit in that path would show here.
  auto r = run_call(s.connection, encode_classic_request("Z_T", {}, {}, {}).value(), nullptr);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->tables.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    auto rows = reply_table_rows(r->tables[i]);
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ((*rows)->row_count(), n / 1024);
  }
  // The third table is never read, so it keeps its compressed content and has no rows.
  EXPECT_EQ(r->tables[2].left_compressed, extra);
  EXPECT_TRUE(r->tables[2].rows.bytes().empty());
  // A large reply does not end the conversation.
  EXPECT_TRUE(s.connection.alive());
}

TEST(ReplySize, ReadingEndsAsAWaitWouldWhenTheCallIsOver) {
  // A reply whose records take several strides of work to walk, and a
  // table of it read after the call: the call's deadline has passed, or it
  // was cancelled, or a signal came. The reading stops at its first look
  // and fails as a wait would; the conversation is over when the walk of
  // the reply was broken off, and stands when only a table's reading was.
  ReplyBuilder b;
  // 2048 plain records of 1024 bytes make the reply long enough that walking it takes several
  // strides.
  b.text(RecordId::TableName, "T").table_header(1024, 2048);
  for (int i = 0; i < 2048; ++i) b.raw(RecordId::TableContent, Bytes(1024, 'x'));
  const Bytes reply = b.build();
  // A single compressed table of 8 MiB of blanks, read after a call that succeeded.
  const Bytes compressed = blank_tables(1, 8u << 20).build();
  struct Case {
    const char* what;
    // A factory, so each case gets a fresh Waits and one case's interruption cannot leak into the
    // next.
    std::function<std::shared_ptr<Waits>()> waits;
    bool timeout;
    std::string message;
  };
  // A past deadline is the only case that counts as a timeout. A cancel and a check returning
  // false fail with their own interruption messages.
  const Case cases[] = {
      {"deadline passed",
       [] { return std::make_shared<Waits>(Clock::now() - std::chrono::seconds(1)); }, true,
       "I/O error: timed out"},
      {"cancelled",
       [] {
         auto w = std::make_shared<Waits>();
         w->interrupt(Interruption::Cancelled);
         return w;
       },
       false, "I/O error: interrupted: the call was cancelled"},
      {"a signal", [] { return std::make_shared<Waits>(std::nullopt, [] { return false; }); },
       false, "I/O error: interrupted: the wait was broken off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::FakeSession s;
    s.reply(reply);
    // The case's waits are installed before run_call, so the walk of the reply itself is broken
    // off.
    s.connection.set_waits(c.waits());
    auto r = run_call(s.connection, encode_classic_request("Z_T", {}, {}, {}).value(), nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().is_timeout(), c.timeout);
    EXPECT_EQ(r.error().message(), c.message);
    // A walk broken off mid-reply leaves the connection dead.
    EXPECT_FALSE(s.connection.alive());

    // A second session whose call succeeds under waits that never stop it.
    test::FakeSession later;
    later.reply(compressed);
    later.connection.set_waits(std::make_shared<Waits>());
    auto read =
        run_call(later.connection, encode_classic_request("Z_T", {}, {}, {}).value(), nullptr);
    ASSERT_TRUE(read) << read.error().message();
    // The case's waits are installed only after the call, so only the table's reading meets them.
    later.connection.set_waits(c.waits());
    auto rows = read_reply_table(later.connection, read->tables.at(0));
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().message(), c.message);
    // A reading broken off after the call leaves the connection alive.
    EXPECT_TRUE(later.connection.alive());
  }
  // Without either the same reply is read whole.
  test::FakeSession s;
  s.reply(reply);
  s.connection.set_waits(std::make_shared<Waits>());
  auto r = run_call(s.connection, encode_classic_request("Z_T", {}, {}, {}).value(), nullptr);
  ASSERT_TRUE(r) << r.error().message();
  auto rows = read_reply_table(s.connection, r->tables.at(0));
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ((*rows)->row_count(), 2048u);
  EXPECT_TRUE(s.connection.alive());
}

// ---------------------------------------------------------------- deep values

TEST(ReplyDeep, SectionsGiveValuesAndNodesInOrder) {
  // DeepSection records toggle a buffer: the first opens it, and the second closes it and parses
  // what was gathered. Content arriving while it is closed is ignored, and a section still open at
  // the end is dropped with its content.
  auto d = decode(ReplyBuilder()
                      .raw(RecordId::DeepSection, {})
                      .raw(RecordId::DeepContent, wire::as_bytes("<S><F1>1</F1><ROW><C1>a</C1>"))
                      .raw(RecordId::DeepContent, wire::as_bytes("</ROW></S>"))
                      .raw(RecordId::DeepSection, {})
                      .raw(RecordId::DeepContent, wire::as_bytes("<ignored>"))  // closed buffer
                      .raw(RecordId::DeepSection, {})
                      .raw(RecordId::DeepContent, wire::as_bytes("<T>x &amp; y</T><U/></U/>"))
                      .raw(RecordId::DeepSection, {})
                      .raw(RecordId::DeepSection, {})  // a lone opener adds nothing
                      .raw(RecordId::DeepContent, wire::as_bytes("<L>never</L>"))
                      .build());
  ASSERT_TRUE(d.reply) << d.reply.error().message();
  // Three values: S from the first section, then T and U/ from the one section holding both.
  const auto& values = d.reply->deep_values;
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].name, "S");
  EXPECT_EQ(values[0].fields, (std::vector<wire::DeepField>{{"F1", "1"}}));
  EXPECT_EQ(values[0].rows, (std::vector<std::vector<wire::DeepField>>{{{"C1", "a"}}}));
  EXPECT_EQ(values[1].name, "T");
  // The empty element followed by a stray closing tag yields the name "U/" as it stands.
  EXPECT_EQ(values[2].name, "U/");
  ASSERT_EQ(d.reply->deep_nodes.size(), 3u);
  // Entities are decoded in node text: &amp; becomes &.
  EXPECT_EQ(d.reply->deep_nodes[1].text, "x & y");
}

TEST(ReplyDeep, MalformedSectionFailsTheDecode) {
  // Unlike table faults, a bad deep section fails the decode itself.
  auto d = decode(ReplyBuilder()
                      .raw(RecordId::DeepSection, {})
                      .raw(RecordId::DeepContent, wire::as_bytes("<A>x</B>"))
                      .raw(RecordId::DeepSection, {})
                      .build());
  ASSERT_FALSE(d.reply);
  EXPECT_EQ(d.reply.error().kind(), ProtocolError::DeepValue);
  EXPECT_EQ(d.reply.error().message(),
            "deep value section: deep XML closed <B> while <A> was open");
}

// ---------------------------------------------------------------- sent tables

TEST(ReplySentTables, ComeBackUnchangedUnlessTheServerSendsThem) {
  // FIELDS rows are text padded to 6 bytes. Going by the bytes checked below, that is three
  // UTF-16LE characters per row.
  const wire::TableArg sent[] = {
      wire::TableArg::text_rows("FIELDS", {"AB", "C"}, 6),
      wire::TableArg::byte_rows("RAW", {Bytes{1, 2}}, 4),
      wire::TableArg::text_rows("OPTIONS", {"x"}, 2),
  };
  // The server sends DATA, plus RAW under a name that was also sent.
  auto d = decode(ReplyBuilder()
                      .table("DATA", 2, {Bytes{9, 9}})
                      .table("RAW", 4, {Bytes{7, 7, 7, 7}, Bytes{8, 8, 8, 8}})
                      .build(),
                  nullptr, sent);
  ASSERT_TRUE(d.reply);
  auto& t = d.reply->tables;
  // Four tables: the server's two, then the sent ones the server did not return, in sent order.
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].name, "DATA");
  EXPECT_EQ(t[1].name, "RAW");
  auto raw = reply_table_rows(t[1]);
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)->row_count(), 2u);  // the server's table, not the sent one
  EXPECT_EQ(t[2].name, "FIELDS");
  // "AB" and "C" are blank-padded to three UTF-16LE characters each.
  EXPECT_EQ(t[2].rows.bytes(), (Bytes{'A', 0, 'B', 0, ' ', 0, 'C', 0, ' ', 0, ' ', 0}));
  EXPECT_EQ(t[2].declared_width, 6u);
  EXPECT_EQ(t[2].declared_count, 2u);
  // OPTIONS comes back unchanged after FIELDS, and RAW is not added a second time.
  EXPECT_EQ(t[3].name, "OPTIONS");
}

// ---------------------------------------------------------------- table deltas

Bytes delta_header(std::uint32_t op, std::uint32_t handle, std::uint32_t row) {
  // Three big-endian 32-bit fields, op, handle and row, making a 12-byte header.
  Bytes h;
  for (std::uint32_t v : {op, handle, row}) wire::append_be32(h, v);
  return h;
}

// A row of n copies of one character, so a rendered row shows up as that character.
Bytes row_of(char c, std::size_t n = 10) { return Bytes(n, static_cast<std::uint8_t>(c)); }

// Two sent tables: T1 with rows a, b, c of 10 bytes; T2 with one row z.
struct DeltaFixture {
  // Handles count from 1 in sent order: handle 1 is T1 and handle 2 is T2.
  wire::TableArg sent[2] = {
      wire::TableArg::byte_rows("T1", {row_of('a'), row_of('b'), row_of('c')}, 10),
      wire::TableArg::byte_rows("T2", {row_of('z', 4)}, 4),
  };
  // Only the reply differs between cases; the sent tables are the same fixture each time.
  ProtoResult<CallReply> run(ReplyBuilder b) { return decode(b.build(), nullptr, sent).reply; }
};

// The rows of a table (built on a copy), one character each.
std::string rows_text(ReplyTable t) {
  auto rows = reply_table_rows(t);
  if (!rows) return "<" + rows.error().message() + ">";
  std::string out;
  for (std::size_t i = 0; i < (*rows)->chunk_count(); ++i) {
    const auto c = (*rows)->chunk(i);
    out += c[0] ? static_cast<char>(c[0]) : '0';
    if (c[c.size() - 1] == 0) out += '_';  // padded
  }
  return out;
}

TEST(TableDeltas, OperationsChangeTheSentRows) {
  struct Case {
    const char* what;
    std::vector<std::pair<RecordId, Bytes>> records;
    std::string t1;
  };
  // As the cases use them: 4 appends at row count + 1, 6 inserts before the given row (count + 1
  // appends), 7 replaces a row's bytes, and 5 deletes. Rows count from 1.
  const Case cases[] = {
      {"append as row 4",
       {{RecordId::TableDeltaRowOp, delta_header(4, 1, 4)}, {RecordId::TableDeltaRow, row_of('d')}},
       "abcd"},
      {"insert as row 1",
       {{RecordId::TableDeltaRowOp, delta_header(6, 1, 1)}, {RecordId::TableDeltaRow, row_of('d')}},
       "dabc"},
      {"insert as row 4 appends",
       {{RecordId::TableDeltaRowOp, delta_header(6, 1, 4)}, {RecordId::TableDeltaRow, row_of('d')}},
       "abcd"},
      {"update row 2",
       {{RecordId::TableDeltaRowOp, delta_header(7, 1, 2)}, {RecordId::TableDeltaRow, row_of('x')}},
       "axc"},
      {"delete row 1, then update the new row 1",
       {{RecordId::TableDeltaDelete, delta_header(5, 1, 1)},
        {RecordId::TableDeltaRowOp, delta_header(7, 1, 1)},
        {RecordId::TableDeltaRow, row_of('y')}},
       "yc"},
      {"a row 7 bytes short is padded",
       {{RecordId::TableDeltaRowOp, delta_header(7, 1, 3)},
        {RecordId::TableDeltaRow, row_of('s', 3)}},
       "abs_"},
      {"longer header values are accepted",
       {{RecordId::TableDeltaDelete,
         [] {
           Bytes h = delta_header(5, 1, 3);
           h.push_back(9);
           return h;
         }()}},
       "ab"},
  };
  for (const auto& c : cases) {
    DeltaFixture f;
    ReplyBuilder b;
    // Only delta records are sent, so the sent tables are the only tables and come back in sent
    // order.
    for (const auto& [id, v] : c.records) b.raw(id, v);
    auto r = f.run(b);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    ASSERT_EQ(r->tables.size(), 2u) << c.what;
    EXPECT_EQ(r->tables[0].name, "T1");
    EXPECT_EQ(rows_text(r->tables[0]), c.t1) << c.what;
    // The padding marker is not a row: for "abs_" the count is 4 - 1 = 3.
    EXPECT_EQ(r->tables[0].declared_count, c.t1.size() - (c.t1.find('_') != std::string::npos));
    // T2 was never named by a delta, so its one row z is unchanged.
    EXPECT_EQ(r->tables[1].name, "T2");  // untouched: back unchanged
    EXPECT_EQ(rows_text(r->tables[1]), "z");
  }
}

TEST(TableDeltas, FaultsEndTheDecode) {
  struct Case {
    const char* what;
    std::vector<std::pair<RecordId, Bytes>> records;
    ProtocolError expected;
  };
  // Every structural fault is an unexpected record at the table delta step; only row numbers out
  // of range get their own error.
  auto ur = [](const char* detail) {
    return ProtocolError::unexpected_record(kStepTableDelta, detail);
  };
  // Row numbers are checked against the table's current 3 rows: appending needs 4, and updating 0
  // or deleting 4 are out of range. A 3-byte row is padded (above) but a 2-byte one is refused,
  // and an 11-byte header is refused where a 13-byte one was accepted.
  const Case cases[] = {
      {"append with row 3",
       {{RecordId::TableDeltaRowOp, delta_header(4, 1, 3)}, {RecordId::TableDeltaRow, row_of('d')}},
       ProtocolError::delta_row_count("T1", 3, 3)},
      {"update row 0",
       {{RecordId::TableDeltaRowOp, delta_header(7, 1, 0)}, {RecordId::TableDeltaRow, row_of('d')}},
       ProtocolError::delta_row_count("T1", 0, 3)},
      {"delete row 4",
       {{RecordId::TableDeltaDelete, delta_header(5, 1, 4)}},
       ProtocolError::delta_row_count("T1", 4, 3)},
      {"a row 8 bytes short",
       {{RecordId::TableDeltaRowOp, delta_header(7, 1, 1)},
        {RecordId::TableDeltaRow, row_of('d', 2)}},
       ur("a 2-byte row for T1, whose rows are 10 bytes")},
      {"a row 1 byte long",
       {{RecordId::TableDeltaRowOp, delta_header(7, 1, 1)},
        {RecordId::TableDeltaRow, row_of('d', 11)}},
       ur("a 11-byte row for T1, whose rows are 10 bytes")},
      {"handle beyond the sent tables",
       {{RecordId::TableDeltaDelete, delta_header(5, 3, 1)}},
       ur("block for input table 3, but the call sent 2")},
      {"handle 0",
       {{RecordId::TableDeltaRowOp, delta_header(4, 0, 1)}},
       ur("block for input table 0, but the call sent 2")},
      {"an 11-byte header",
       {{RecordId::TableDeltaRowOp, Bytes(11, 0)}},
       ur("11-byte block header")},
      {"two operations in a row",
       {{RecordId::TableDeltaRowOp, delta_header(4, 1, 4)},
        {RecordId::TableDeltaRowOp, delta_header(4, 1, 4)}},
       ur("a second operation before the first one's row")},
      {"an operation at the end",
       {{RecordId::TableDeltaRowOp, delta_header(4, 1, 4)}},
       ur("an operation with no row after it")},
      {"a row without operation",
       {{RecordId::TableDeltaRow, row_of('d')}},
       ur("a row with no operation in front of it")},
      {"delete code on a row operation",
       {{RecordId::TableDeltaRowOp, delta_header(5, 1, 1)}},
       ur("operation 5 on a record that carries a row")},
      {"append code on a delete",
       {{RecordId::TableDeltaDelete, delta_header(4, 1, 1)}},
       ur("operation 4 on a record that carries no row")},
      {"unknown replace code",
       {{RecordId::TableDeltaReplace, delta_header(9, 2, 0)}},
       ur("unknown replace operation 9 for T2")},
  };
  // Each fault fails the whole decode rather than just one table.
  for (const auto& c : cases) {
    DeltaFixture f;
    ReplyBuilder b;
    for (const auto& [id, v] : c.records) b.raw(id, v);
    auto r = f.run(b);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.expected) << c.what << ": " << r.error().message();
  }
}

TEST(TableDeltas, ReplaceStartsATableUnderTheSentName) {
  DeltaFixture f;
  // OTHER starts an ordinary table. Replace op 10 with handle 1 then starts a new T1, which takes
  // the header and content that follow.
  auto ok = f.run(ReplyBuilder()
                      .text(RecordId::TableName, "OTHER")
                      .raw(RecordId::TableDeltaReplace, delta_header(10, 1, 0))
                      .table_header(10, 1)
                      .raw(RecordId::TableContent, row_of('n')));
  ASSERT_TRUE(ok) << ok.error().message();
  const auto& t = ok->tables;
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].name, "OTHER");
  EXPECT_EQ(t[1].name, "T1");
  // T1 holds only the replacement's one row n.
  EXPECT_EQ(rows_text(t[1]), "n");  // the new rows; the unchanged copy is not added
  EXPECT_EQ(t[2].name, "T2");
}

TEST(TableDeltas, DeltaTablesAreAddedBesideAServerTableOfTheSameName) {
  DeltaFixture f;
  // A server table named T1 arrives, and then a delete on the sent T1.
  auto r = f.run(ReplyBuilder()
                     .table("T1", 10, {row_of('s')})
                     .raw(RecordId::TableDeltaDelete, delta_header(5, 1, 2)));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->tables.size(), 3u);
  EXPECT_EQ(rows_text(r->tables[0]), "s");   // the server's
  // Deleting row 2 of a, b, c leaves a and c. That table is listed after the server's T1, not
  // merged with it.
  EXPECT_EQ(rows_text(r->tables[1]), "ac");  // the delta's, appended all the same
  EXPECT_EQ(r->tables[2].name, "T2");
}

// ---------------------------------------------------------------- decimals

TEST(BcdDecimals, PackedValuesGetTheirDecimalPoint) {
  test::FakeSession s;
  // The decimals are placed in the session's cache ahead of time, so none have to be fetched.
  s.cache->put_element_decimals("SIM", "ZAMOUNT", 2);
  s.cache->put_element_decimals("SIM", "ZCOUNT", 0);
  // Only the BCD parameters added below are described.
  FunctionDescription d = description_of({});
  auto add = [&d](std::string name, std::string type_name) {
    ParameterDescription p;
    p.name = std::move(name);
    p.type = AbapType::Bcd;
    p.type_name = std::move(type_name);
    d.parameters.push_back(std::move(p));
  };
  add("AMOUNT", "ZAMOUNT");
  add("COUNT", "ZCOUNT");
  add("PLAIN", "");
  CallReply r;
  for (const char* n : {"AMOUNT", "COUNT", "PLAIN"}) {
    r.values.emplace_back(n, RfcValue::text("12345"));
    r.text_pairs.emplace_back(n, "12345");
  }
  // "amount" matches AMOUNT ignoring case and gets 2 decimals: "-5" becomes "-0.05", zero-padded
  // and keeping its sign.
  r.values.emplace_back("amount", RfcValue::text("-5"));  // found ignoring case
  r.text_pairs.emplace_back("amount", "-5");
  // The text pairs are updated alongside the values: "12345" with 2 decimals becomes "123.45". 0
  // decimals, or no type name, leave the value as it is.
  ASSERT_TRUE(apply_bcd_decimals(s.connection, d, r));
  EXPECT_EQ(r.values[0].second, RfcValue::text("123.45"));
  EXPECT_EQ(r.values[1].second, RfcValue::text("12345"));
  EXPECT_EQ(r.values[2].second, RfcValue::text("12345"));
  EXPECT_EQ(r.values[3].second, RfcValue::text("-0.05"));
  EXPECT_EQ(
      r.text_pairs,
      (std::vector<TextPair>{
          {"AMOUNT", "123.45"}, {"COUNT", "12345"}, {"PLAIN", "12345"}, {"amount", "-0.05"}}));
  // Everything came from the cache: nothing was sent on the connection.
  EXPECT_TRUE(s.state->sent.empty());
}

// ---------------------------------------------------------------- RfcTable

TEST(RfcTableRows, PushAndChunks) {
  RfcTable t;
  // An empty first row cannot set a width, so it is dropped and the count stays 0.
  ASSERT_TRUE(t.push_row({}));  // ignored: no width yet
  EXPECT_EQ(t.row_count(), 0u);
  // The first non-empty row fixes the width at 4; the shorter {5} that follows is padded with
  // zeros.
  ASSERT_TRUE(t.push_row(Bytes{1, 2, 3, 4}));
  ASSERT_TRUE(t.push_row(Bytes{5}));
  // A row wider than the width is refused and not stored, so the table keeps its two rows.
  auto too_wide = t.push_row(Bytes(5, 0));
  ASSERT_FALSE(too_wide);
  EXPECT_EQ(too_wide.error().message(),
            "unexpected record during table rows: a 5-byte row in a table of 4-byte rows");
  // Stored rows are contiguous: 4 bytes, then {5} padded to 4.
  EXPECT_EQ(t.bytes(), (Bytes{1, 2, 3, 4, 5, 0, 0, 0}));
  EXPECT_EQ(t.chunk_count(), 2u);

  RfcTable unit;
  // Width 0 is treated as 1 when chunking, so 3 bytes make 3 chunks.
  unit.assign(0, 0, Bytes{1, 2, 3});
  EXPECT_EQ(unit.chunk_count(), 3u);  // width 0 counts as 1

  // from_rows pads each row to the given width: {1,2,3} becomes 1, 2, 3, 0, 0.
  auto built = RfcTable::from_rows(5, std::vector<Bytes>{Bytes{1, 2, 3}});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->bytes(), (Bytes{1, 2, 3, 0, 0}));
}

}  // namespace
}  // namespace quib::proto
