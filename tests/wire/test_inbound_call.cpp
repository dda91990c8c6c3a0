// Inbound calls of a registered server: the reassembly of a call from the
// records a gateway sends (written out from the format, with ignored bytes
// filled in), and the decoding of a call's container records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/server_frames.hpp"
#include "tests/support/testutil.hpp"
#include "wire/container.hpp"
#include "wire/inbound_call.hpp"

using namespace quib::wire;

namespace {

using quib::test::announcement;
using quib::test::call_container;
using quib::test::conv;
using quib::test::inbound_record;
using quib::test::unhex;

// Builds a container from (id, value) pairs with the container writer, reads
// it back with the reader and decodes the records, the way a server does.
struct InboundFixture {
  // Collects the records in order; decode() consumes it through finish_container.
  ContainerWriter w;
  // Both overloads return the fixture so records chain; text is added as its bytes, unchanged.
  InboundFixture& add(RecordId id, std::string_view value) {
    w.put_record(id, as_bytes(value));
    return *this;
  }
  InboundFixture& add(RecordId id, const Bytes& value) {
    w.put_record(id, value);
    return *this;
  }
  // Rvalue-qualified because it moves the writer out; since add returns an lvalue reference, tests
  // wrap the chain in std::move before calling it.
  InboundCall decode() && {
    auto bytes = std::move(w).finish_container();
    EXPECT_TRUE(bytes.ok());
    // Kept in the fixture rather than a local, so the bytes stay alive while the reader and the
    // decoded records that were built over them are in use.
    container = std::move(bytes).value();
    auto reader = ContainerReader::create(container);
    EXPECT_TRUE(reader.ok());
    auto records = reader.value().read_all_records();
    EXPECT_TRUE(records.ok());
    // Decodes the same records twice, once keeping table rows (the default) and once only counting
    // them.
    InboundCall kept = decode_inbound_call(records.value());
    // Counting the rows instead of keeping them changes nothing else.
    InboundCall counted = decode_inbound_call(records.value(), InboundRows::Count);
    // The counted decode must equal the kept one with every table's rows emptied; names, widths,
    // short marks and the row count (the last InboundTable field) must still match, e.g. a table
    // with two content records still reports 2.
    InboundCall expected = kept;
    for (InboundTable& t : expected.tables) t.rows.clear();
    EXPECT_EQ(counted, expected);
    return kept;
  }
  Bytes container;
};

}  // namespace

// ---------------------------------------------------------------- reassembly

TEST(InboundAssembler, ReassemblesContinuations) {
  // A full container for a call whose decoded fields are checked below; it is cut into three
  // records here.
  const Bytes container = call_container();
  InboundAssembler a;
  // A fresh assembler waits for the announcement before any request record.
  EXPECT_EQ(a.next_step(), ServerStep::Announcement);
  ASSERT_TRUE(a.push(announcement("12345678")).ok());
  EXPECT_EQ(a.conversation_id(), conv("12345678"));
  // The announcement's conversation id is kept and every later record is checked against it.
  EXPECT_EQ(a.next_step(), ServerStep::Request);
  // Three records; the first declares fewer bytes than it carries (the
  // rest is ignored), the last carries the mark.
  const ByteView c(container);
  // Function 0x03 starts a request; false leaves the last-record mark unset, so more records must
  // follow.
  Bytes first = inbound_record(0x03, "12345678", c.first(10), false);
  // Appends one byte past the declared length; the payload check at the end proves it is not
  // reassembled.
  first.push_back(0xEE);
  ASSERT_TRUE(a.push(first).ok());
  // After a request without the mark, only a continuation (function 0x09) is accepted.
  EXPECT_EQ(a.next_step(), ServerStep::Continuation);
  ASSERT_TRUE(a.push(inbound_record(0x09, "12345678", c.subspan(10, 30), false)).ok());
  EXPECT_FALSE(a.complete());
  // Offsets 0..10, 10..40 and 40..end cover the container exactly once, so the payload must equal
  // it byte for byte.
  ASSERT_TRUE(a.push(inbound_record(0x09, "12345678", c.subspan(40), true)).ok());
  ASSERT_TRUE(a.complete());
  EXPECT_EQ(a.payload(), container);
  // Reassembly never reads the container; only decode() parses it into the call.
  auto call = a.decode();
  ASSERT_TRUE(call.ok()) << call.error().message();
  EXPECT_EQ(call.value().function, "STFC_CONNECTION");
  EXPECT_EQ(call.value().user, "TESTER");
  EXPECT_EQ(call.value().system_id, "QSI");
  EXPECT_EQ(call.value().program, "SAPLSIM");
  ASSERT_EQ(call.value().parameters.size(), 1u);
  EXPECT_EQ(call.value().parameters[0].first, "REQUTEXT");
  EXPECT_EQ(call.value().parameters[0].second, to_bytes("hello"));
  EXPECT_EQ(call.value().requested_outputs, std::vector<std::string>{"ECHOTEXT"});
}

TEST(InboundAssembler, AnyNonZeroMarkByteEndsTheRequest) {
  // Offsets 60 to 63 are the four mark bytes: setting any one of them alone, to any non-zero
  // value, makes the record the last one.
  for (std::size_t at = 60; at < 64; ++at) {
    Bytes r = inbound_record(0x03, "12345678", call_container(), false);
    r[at] = 0x80;
    InboundAssembler a;
    ASSERT_TRUE(a.push(announcement("12345678")).ok());
    ASSERT_TRUE(a.push(r).ok());
    EXPECT_TRUE(a.complete()) << at;
  }
  // The bytes around the mark do not end it.
  Bytes r = inbound_record(0x03, "12345678", call_container(), false);
  r[59] = 0x01;  // part of the payload length: the request declares 256 more bytes
  // Appends the 256 declared bytes so the record is not refused as short.
  r.resize(r.size() + 256, 0);
  // Offset 64 is the first byte after the mark, so the record stays not-last and the assembler
  // waits for a continuation.
  r[64] = 0x01;
  InboundAssembler a;
  ASSERT_TRUE(a.push(announcement("12345678")).ok());
  ASSERT_TRUE(a.push(r).ok());
  EXPECT_FALSE(a.complete());
}

TEST(InboundAssembler, MalformedRecords) {
  const Bytes body = call_container();
  // One byte short of a full announcement; the expected message shows the full one is 80 bytes.
  Bytes short_announcement = announcement("12345678");
  short_announcement.pop_back();
  // A single request that carries the mark, used both as a wrong announcement and as a finished
  // request followed by one more record.
  const Bytes complete = inbound_record(0x03, "12345678", body);
  struct Case {
    const char* name;
    std::vector<Bytes> frames;  // pushed in order; the last one fails
    ServerRecordError::Kind kind;
    ServerStep step;
    std::string message;
  };
  // Step is what the assembler was waiting for when the failing record arrived, not what that
  // record claims to be: a request pushed first fails at Announcement. The function byte is byte
  // 1, so a one-byte record has none and is reported as function 0x00 instead of as short, while
  // three bytes with 0x03 at byte 1 are short. A continuation after the mark fails as
  // RecordAfterLast at the Continuation step.
  const std::vector<Case> cases = {
      {"short announcement",
       {short_announcement},
       ServerRecordError::ShortRecord,
       ServerStep::Announcement,
       "a 79-byte record"},
      {"request as announcement",
       {complete},
       ServerRecordError::WrongRequest,
       ServerStep::Announcement,
       "function 0x03"},
      {"data record as request",
       {announcement("12345678"), inbound_record(0xCB, "12345678", body)},
       ServerRecordError::WrongRequest,
       ServerStep::Request,
       "function 0xcb"},
      {"one-byte request",
       {announcement("12345678"), Bytes{0x06}},
       ServerRecordError::WrongRequest,
       ServerStep::Request,
       "function 0x00"},
      {"short request",
       {announcement("12345678"), Bytes{0x06, 0x03, 0x00}},
       ServerRecordError::ShortRecord,
       ServerStep::Request,
       "a 3-byte record"},
      {"other conversation",
       {announcement("12345678"), inbound_record(0x03, "1234567X", body)},
       ServerRecordError::OtherConversation,
       ServerStep::Request,
       "conversation 1234567X, but the announcement opened 12345678"},
      {"declared beyond present",
       {announcement("12345678"), inbound_record(0x03, "12345678", unhex("0102"), true, 100)},
       ServerRecordError::ShortPayload,
       ServerStep::Request,
       "a record declaring 100 payload bytes with 2 present"},
      {"request where a continuation is due",
       {announcement("12345678"), inbound_record(0x03, "12345678", ByteView(body).first(7), false),
        inbound_record(0x03, "12345678", ByteView(body).subspan(7))},
       ServerRecordError::ContinuationDue,
       ServerStep::Continuation,
       "function 0x03 where a continuation was due; 7 bytes reassembled so far"},
      {"continuation of another conversation",
       {announcement("12345678"), inbound_record(0x03, "12345678", ByteView(body).first(7), false),
        inbound_record(0x09, "99999999", ByteView(body).subspan(7))},
       ServerRecordError::OtherConversation,
       ServerStep::Continuation,
       "conversation 99999999, but the announcement opened 12345678"},
      {"short continuation",
       {announcement("12345678"), inbound_record(0x03, "12345678", ByteView(body).first(7), false),
        Bytes{0x06, 0x09}},
       ServerRecordError::ShortRecord,
       ServerStep::Continuation,
       "a 2-byte record"},
      {"a record after the last one",
       {announcement("12345678"), complete, inbound_record(0x09, "12345678", body)},
       ServerRecordError::RecordAfterLast,
       ServerStep::Continuation,
       "a record after the last one"},
  };
  for (const auto& c : cases) {
    // A new assembler per case, so state from one case cannot carry into the next.
    InboundAssembler a;
    // Every frame before the last must be accepted; otherwise the error checked below would not be
    // the one the case is about.
    for (std::size_t i = 0; i + 1 < c.frames.size(); ++i)
      ASSERT_TRUE(a.push(c.frames[i]).ok()) << c.name;
    auto last = a.push(c.frames.back());
    ASSERT_FALSE(last.ok()) << c.name;
    EXPECT_EQ(last.error().kind, c.kind) << c.name;
    EXPECT_EQ(last.error().step, c.step) << c.name;
    // The whole message text is compared, including the conversation ids and byte counts built
    // into it.
    EXPECT_EQ(last.error().message(), c.message) << c.name;
  }
}

TEST(InboundAssembler, RequestLimitBoundsTheReassembly) {
  // The argument bounds the reassembled payload, counted across the request and all its
  // continuations.
  InboundAssembler a(64);
  ASSERT_TRUE(a.push(announcement("12345678")).ok());
  ASSERT_TRUE(a.push(inbound_record(0x03, "12345678", Bytes(40, 1), false)).ok());
  // Exactly up to the limit.
  ASSERT_TRUE(a.push(inbound_record(0x09, "12345678", Bytes(24, 2), false)).ok());
  // One byte more would make 65 bytes, so this push is refused even though it carries the mark.
  auto over = a.push(inbound_record(0x09, "12345678", Bytes(1, 3), true));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, ServerRecordError::RequestTooLarge);
  EXPECT_EQ(over.error().step, ServerStep::Continuation);
  EXPECT_EQ(over.error().message(), "a request of more than 64 bytes; 64 bytes reassembled so far");
  // The refused record adds nothing; the payload keeps the 64 bytes accepted before it.
  EXPECT_EQ(a.payload().size(), 64u);
}

TEST(InboundAssembler, UnreadableContainerIsContainerError) {
  InboundAssembler a;
  ASSERT_TRUE(a.push(announcement("12345678")).ok());
  // A record that declares 3 bytes and ends before its closing id.
  ASSERT_TRUE(a.push(inbound_record(0x03, "12345678", unhex("01020003414243"))).ok());
  auto call = a.decode();
  ASSERT_FALSE(call.ok());
  // A container failure is wrapped as kind Container, with the container's own error kept inside
  // and its message passed through unchanged.
  EXPECT_EQ(call.error().kind, ServerRecordError::Container);
  EXPECT_EQ(call.error().container.kind, ContainerErrorKind::Truncated);
  EXPECT_EQ(call.error().message(), call.error().container.message());
}

// Checks is_inbound_announcement, which needs a record of full announcement length whose byte 1 is
// the announcement byte.
TEST(InboundAnnouncement, AWholeHeaderWithTheAnnouncementByte) {
  Bytes other = announcement("12345678");
  // Byte 1 is the function byte; changing it alone must turn the record into a non-announcement.
  other[1] = 0xCB;
  Bytes cut = announcement("12345678");
  cut.pop_back();
  // The last case is built like a request but with function byte 0xCF, and it still counts, so the
  // check looks at length and byte 1, not at how the record was built.
  const std::vector<std::pair<Bytes, bool>> cases = {
      {announcement("12345678"), true},
      {cut, false},
      {other, false},
      {inbound_record(0xCF, "12345678", unhex("0102")), true},
  };
  for (const auto& [record, is] : cases)
    EXPECT_EQ(is_inbound_announcement(record), is) << record.size() << " " << int(record[1]);
}

// ---------------------------------------------------------------- decoding

TEST(InboundCall, RequestPayloadIsReadUpToEnd) {
  // Records written out: id, length, value, id; then the end record.
  const Bytes records = unhex(
      "0102 000F 53544643 5F434F4E4E454354494F4E 0102"  // Function
      "0201 0004 4E414D45 0201"                         // ParameterName NAME
      "0203 0002 0102 0203");                           // ParameterValue
  Bytes payload = records;
  // The end record is id FFFF, length 0, id FFFF, in the same id, length, value, id layout as the
  // records above.
  append_bytes(payload, unhex("FFFF 0000 FFFF"));
  // Bytes after the end record are not looked at.
  append_bytes(payload, unhex("0102 0001 58"));
  auto call = decode_inbound_request(payload);
  ASSERT_TRUE(call.ok()) << call.error().message();
  // Only the fields carried by the records are set; all others keep their defaults.
  InboundCall expected;
  expected.function = "STFC_CONNECTION";
  expected.parameters = {{"NAME", unhex("0102")}};
  EXPECT_EQ(call.value(), expected);

  // Without the end record the request does not read.
  auto cut = decode_inbound_request(records);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind, ServerRecordError::Container);
  EXPECT_EQ(cut.error().container.kind, ContainerErrorKind::MissingEnd);
}

TEST(InboundCall, DecodesAFullRequest) {
  // A table header: the first four bytes give the row width, 0x10 = 16, big-endian.
  Bytes header = unhex("00 00 00 10 00 00 00 02");
  InboundCall call = std::move(InboundFixture()
                                   .add(RecordId{0x0502}, "")
                                   .add(RecordId::Function, "  Z_TEST_FUNC  ")
                                   .add(RecordId::Destination, "DEST")
                                   .add(RecordId::User, "ALICE\n")
                                   .add(RecordId::Client, "001")
                                   .add(kInboundSystemId, "NPL")
                                   .add(kInboundCallerHost, "abap-host")
                                   .add(RecordId::Program, "SAPMSSY1")
                                   .add(RecordId::RequestedOutput, "EXPORT1")
                                   .add(RecordId::ParameterName, "IMPORT1")
                                   .add(RecordId::ParameterValue, unhex("41 00 20 00"))
                                   .add(RecordId::TableName, "TAB")
                                   .add(RecordId::TableHeader, header)
                                   .add(RecordId::TableContent, unhex("01 02"))
                                   .add(RecordId::TableContent, Bytes{})
                                   .add(RecordId::RequestedOutput, "EXPORT2")
                                   .add(RecordId{0x0667}, unhex("00 00")))
                         .decode();
  // The records with ids 0x0502 and 0x0667 leave no trace; Function and User lose their
  // surrounding spaces and newline.
  InboundCall expected;
  expected.function = "Z_TEST_FUNC";
  expected.destination = "DEST";
  expected.user = "ALICE";
  expected.client = "001";
  expected.system_id = "NPL";
  expected.caller_host = "abap-host";
  expected.program = "SAPMSSY1";
  // Parameter values are raw bytes, never trimmed or decoded.
  expected.parameters = {{"IMPORT1", unhex("41 00 20 00")}};
  // Width 16 comes from the header and short_header stays false because it has at least four
  // bytes; the last field, 2, counts the two TableContent records, the empty one included.
  expected.tables = {InboundTable{"TAB", {unhex("01 02"), Bytes{}}, 16, false, 2}};
  // Requested outputs are collected in order, even when other records come between them.
  expected.requested_outputs = {"EXPORT1", "EXPORT2"};
  EXPECT_EQ(call, expected);
}

TEST(InboundCall, RecordOrderRules) {
  // The last scalar record wins, except Program, whose first non-empty value
  // stays.
  InboundCall a = std::move(InboundFixture()
                                .add(RecordId::Program, "")
                                .add(RecordId::Program, "   ")
                                .add(RecordId::Program, "P1")
                                .add(RecordId::Program, "P2")
                                .add(RecordId::Function, "F1")
                                .add(RecordId::Function, "F2")
                                .add(RecordId::User, "U1")
                                .add(RecordId::User, ""))
                      .decode();
  // The empty and whitespace-only Program values do not count as non-empty, so P1 stays and P2 is
  // ignored; User shows last-wins applies even when the last value is empty.
  EXPECT_EQ(a.program, "P1");
  EXPECT_EQ(a.function, "F2");
  EXPECT_EQ(a.user, "");

  // A name without a value is replaced by the next name; a value without a
  // name is dropped; a name left pending at the end is dropped.
  InboundCall b = std::move(InboundFixture()
                                .add(RecordId::ParameterValue, "orphan")
                                .add(RecordId::ParameterName, "FIRST")
                                .add(RecordId::ParameterName, "SECOND")
                                .add(RecordId::ParameterValue, "v2")
                                .add(RecordId::ParameterValue, "v3")
                                .add(RecordId::ParameterName, "THIRD")
                                .add(RecordId::ParameterValue, "")
                                .add(RecordId::ParameterName, "PENDING"))
                      .decode();
  // Traced: orphan has no name and is dropped; FIRST is replaced by SECOND; v2 pairs with SECOND;
  // v3 comes after that pair with no name pending and is dropped; THIRD keeps its empty value;
  // PENDING never gets a value.
  const std::vector<std::pair<std::string, Bytes>> params = {{"SECOND", to_bytes("v2")},
                                                             {"THIRD", Bytes{}}};
  EXPECT_EQ(b.parameters, params);

  // Table records apply to the last table; before any table they are dropped.
  InboundCall c = std::move(InboundFixture()
                                .add(RecordId::TableContent, "early")
                                .add(RecordId::TableHeader, unhex("00 00 00 08"))
                                .add(RecordId::TableName, "T1")
                                .add(RecordId::TableContent, "r1")
                                .add(RecordId::TableName, "T2")
                                .add(RecordId::TableHeader, unhex("00 01"))
                                .add(RecordId::TableContent, "r2")
                                .add(RecordId::TableContent, "r3"))
                      .decode();
  // early and the header before T1 apply to no table, so T1 has width 0 and one row; T2's 2-byte
  // header is short, which marks it but leaves width 0, and it has two rows.
  const std::vector<InboundTable> tables = {
      InboundTable{"T1", {to_bytes("r1")}, 0, false, 1},
      InboundTable{"T2", {to_bytes("r2"), to_bytes("r3")}, 0, true, 2},
  };
  EXPECT_EQ(c.tables, tables);

  // A header of exactly 4 bytes sets the width; bytes after them are not read;
  // a later short header marks the table but keeps the width.
  InboundCall d = std::move(InboundFixture()
                                .add(RecordId::TableName, "T")
                                .add(RecordId::TableHeader, unhex("00 01 00 00"))
                                .add(RecordId::TableHeader, unhex("12 34 56 78 FF FF FF FF"))
                                .add(RecordId::TableHeader, unhex("99")))
                      .decode();
  ASSERT_EQ(d.tables.size(), 1u);
  // The second header replaces the first width (0x00010000) with its first four bytes; the
  // trailing FF bytes are not read, and the one-byte third header leaves this width as it is.
  EXPECT_EQ(d.tables[0].row_width, 0x12345678u);
  EXPECT_TRUE(d.tables[0].short_header);
}

TEST(InboundCall, FourHeaderBytesGiveTheWidth) {
  // A table's only header: the width needs its 4 bytes, the row count is
  // never needed.
  struct Case {
    const char* header;
    std::uint32_t width;
    bool short_header;
  };
  // Empty and 3-byte headers give width 0 and the short mark; 4, 7 and 8 bytes all give the width
  // from the first four and no mark, so an incomplete second word never makes a header short.
  const Case cases[] = {
      {"", 0, true},
      {"00 00 01", 0, true},
      {"00 00 01 02", 0x0102, false},
      {"00 00 01 02 00 00 00", 0x0102, false},
      {"00 00 01 02 00 00 00 05", 0x0102, false},
  };
  for (const Case& c : cases) {
    InboundCall call = std::move(InboundFixture()
                                     .add(RecordId::TableName, "T")
                                     .add(RecordId::TableHeader, unhex(c.header)))
                           .decode();
    ASSERT_EQ(call.tables.size(), 1u) << c.header;
    // The table has no content records, so only the name, width and short mark are given.
    EXPECT_EQ(call.tables[0], (InboundTable{"T", {}, c.width, c.short_header})) << c.header;
  }
}

TEST(InboundCall, TextsAreLossyUtf8AndTrimmed) {
  InboundCall call = std::move(InboundFixture()
                                   .add(RecordId::Function, Bytes{'F', 0xFF, 'N'})
                                   .add(RecordId::User, "\xC3\xA9l\xC3\xA8ve ")
                                   .add(RecordId::ParameterName, "\tNAME ")
                                   .add(RecordId::ParameterValue, "  raw  ")
                                   .add(RecordId::TableName, " TAB\n"))
                         .decode();
  // The invalid byte 0xFF becomes the replacement character U+FFFD, encoded EF BF BD, between the
  // valid letters.
  EXPECT_EQ(call.function, "F\xEF\xBF\xBDN");
  // Valid multi-byte UTF-8 is kept as it is; only the trailing space goes.
  EXPECT_EQ(call.user, "\xC3\xA9l\xC3\xA8ve");
  ASSERT_EQ(call.parameters.size(), 1u);
  EXPECT_EQ(call.parameters[0].first, "NAME");
  // Parameter names are trimmed of tabs and spaces, but the value keeps its spaces.
  EXPECT_EQ(call.parameters[0].second, to_bytes("  raw  "));
  ASSERT_EQ(call.tables.size(), 1u);
  EXPECT_EQ(call.tables[0].name, "TAB");
}

TEST(InboundCall, RecordsOfOtherMessagesAreIgnored) {
  InboundCall call = std::move(InboundFixture()
                                   .add(RecordId::Password, "secret")
                                   .add(RecordId::Language, "E")
                                   .add(RecordId::AbapExceptionKey, "KEY")
                                   .add(RecordId::TableCompressed, "zz")
                                   .add(RecordId{0x0004}, "x"))
                         .decode();
  // None of these ids set a field of the call, so the result equals a default InboundCall.
  EXPECT_EQ(call, InboundCall{});
}
