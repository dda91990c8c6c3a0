// basXML calls: the request document and its container byte for byte, the
// choice of dictionary types, the refusals of the encoder, the reading of
// reply documents into the shapes of a classic reply (with their limits),
// the exchange over a scripted transport, and whole calls against the
// simulated ABAP system on both routes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>

#include "proto/call/basxml.hpp"
#include "proto/call/basxml_rows.hpp"
#include "proto/invoke/invoke.hpp"
#include "proto/invoke/lookups.hpp"
#include "proto/session/open.hpp"
#include "tests/proto/call_fakes.hpp"
#include "tests/proto/support/sim_process.hpp"
#include "tests/proto/support/sim_session.hpp"
#include "tests/support/descriptions.hpp"
#include "tests/support/testutil.hpp"
#include "tests/support/zlib_oracle.hpp"
#include "wire/basxml.hpp"
#include "wire/deflate.hpp"

namespace quib::proto {
namespace {

using test::B;
using test::cat;
using test::FakeSession;
using test::field;
using test::layout;
using test::param;
using test::ReplyBuilder;
using wire::AbapType;
using wire::BasxmlDocument;
using wire::Bytes;
using wire::ElementId;
using wire::RecordId;
using wire::RfcValue;
using wire::TableArg;
using namespace std::chrono_literals;

// The bytes of an ASCII text.
Bytes A(std::string_view s) { return wire::to_bytes(s); }

// ---------------------------------------------------------------- fixtures

// ZROW: ID Int4 at 0, NAME three characters at 4, SUB (a ZSUB of one Int1)
// at 10, LINES a table field at 16; 24 bytes.
BasxmlTypes row_types() {
  BasxmlTypes t;
  t["ZSUB"] = layout("ZSUB", {field("X", AbapType::Int1, 0, 1)}, 1);
  t["ZROW"] = layout("ZROW",
                     {field("ID", AbapType::Int4, 0, 4), field("NAME", AbapType::Char, 4, 6),
                      field("SUB", AbapType::Structure, 10, 1, 0, "STRU", "ZSUB"),
                      field("LINES", AbapType::Table, 16, 8, 0, "TTYP", "ZLINES")},
                     24);
  return t;
}

// Builds the 24-byte ZROW image. ID is little-endian at 0, and NAME is three UTF-16LE units at 4
// to 9: the text's bytes as low bytes, blank-filled. SUB's one byte X sits at 10, and LINES (16 to
// 23) stays zero. For example, `row_image(7, "Ab", 5)` starts 07 00 00 00 'A' 00 'b' 00 ' ' 00 05.
Bytes row_image(std::int32_t id, std::string_view name, std::uint8_t x) {
  Bytes img(24, 0);
  wire::store_le32(img.data(), static_cast<std::uint32_t>(id));
  for (std::size_t i = 0; i < 3; ++i) {
    img[4 + 2 * i] = i < name.size() ? static_cast<std::uint8_t>(name[i]) : ' ';
    img[5 + 2 * i] = 0;
  }
  img[10] = x;
  return img;
}

// Token-stream pieces written out from the format's tables, independently
// of the writer: a string is its one-byte length and its bytes.
Bytes str(std::string_view s) { return cat({B({static_cast<int>(s.size())}), A(s)}); }

constexpr std::string_view kUriA = "http://www.sap.com/abapxml";
constexpr std::string_view kUriB = "http://www.sap.com/abapxml/hint";

// Everything up to and including the opening of asx:values; the first
// parameter name is then string id 9.
Bytes prologue(std::string_view version = "1.0") {
  // The `version` argument is the only part a test can vary; every name and URI is introduced here
  // before the first parameter.
  return cat({A("BXML"),      B({0x3F}),      str("VER"),
              str("0.7"),     B({0x3F}),      str("ENC"),
              str("utf-8"),   B({0x2B}),      str("asx"),
              B({0x2B}),      str(kUriA),     B({0x3A, 2, 3}),
              B({0x2B}),      str("abap"),    B({0x3C, 4, 2}),
              B({0x2B}),      str("version"), B({0x40, 5, 1, 0x41}),
              str(version),   B({0x2B}),      str("asxhint"),
              B({0x2B}),      str(kUriB),     B({0x3A, 6, 7}),
              B({0x2A, 3}),   B({0x2B}),      str("values"),
              B({0x3C, 8, 2})});
}

// On a write failure this records a non-fatal test failure and returns empty bytes, so the
// comparison that follows fails and shows the difference.
Bytes written(const BasxmlDocument& doc) {
  auto w = wire::write_basxml(doc);
  EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error().message());
  return w.ok() ? w.value() : Bytes{};
}

// When the error is of another kind, a marked text with the real message is returned instead, so
// the expectation shows what came back. The label is checked as a side effect.
std::string unsupported_detail(const ProtocolError& e) {
  const auto* u = e.get<ProtocolError::UnsupportedInfo>();
  if (!u) return "not Unsupported: " + e.message();
  EXPECT_EQ(u->label, kStepBasxml);
  return u->detail;
}

// The detail of a reply that does not inflate or parse.
std::string reply_detail(const ProtocolError& e) {
  // Returns a marked text for any other error kind, so a failed expectation shows the real
  // message.
  const auto* b = e.get<ProtocolError::BasxmlReplyInfo>();
  if (!b) return "not BasxmlReply: " + e.message();
  return b->detail;
}

// ---------------------------------------------------------------- request

TEST(BasxmlRequest, ContainerRecordsByteForByte) {
  const std::vector<std::string> outputs = {"E_X", "T_ROWS"};
  auto r = basxml_request_container("Z_F", outputs, B({0xAA, 0xBB}));
  ASSERT_TRUE(r) << r.error().message();
  // Each record appears as its two-byte id, a two-byte big-endian length, the payload and the id
  // again. E_X is 6 bytes of UTF-16LE and T_ROWS 12, and the given payload AA BB sits in its own
  // record of length 2.
  const Bytes body = cat({
      B({0x05, 0x02, 0, 0, 0x05, 0x02}),
      B({0x00, 0x0B, 0, 6, '7', 0, '5', 0, '3', 0, 0x00, 0x0B}),
      B({0x01, 0x02, 0, 6, 'Z', 0, '_', 0, 'F', 0, 0x01, 0x02}),
      B({0x05, 0x12, 0, 0, 0x05, 0x12}),
      B({0x02, 0x05, 0, 6, 'E', 0, '_', 0, 'X', 0, 0x02, 0x05}),
      B({0x02, 0x05, 0, 12, 'T', 0, '_', 0, 'R', 0, 'O', 0, 'W', 0, 'S', 0, 0x02, 0x05}),
      B({0x40, 0x00, 0, 2, 0x01, 0x01, 0x40, 0x00}),
      B({0x40, 0x02, 0, 2, 0xAA, 0xBB, 0x40, 0x02}),
      B({0x40, 0x04, 0, 0, 0x40, 0x04}),
      B({0xFF, 0xFF, 0, 0, 0xFF, 0xFF}),
  });
  // After the body come two zero bytes, the body's length n as high byte then low byte, and a
  // fixed tail. A 300-byte body, for example, would give 0x01, 0x2C.
  const auto n = static_cast<int>(body.size());
  EXPECT_EQ(test::hex(r.value()),
            test::hex(cat({body, B({0, 0, n >> 8, n & 0xFF, 0, 0, 0x85, 0})})));
}

FunctionDescription scalar_function() {
  FunctionDescription d;
  d.name = "Z_F";
  d.basxml_supported = true;
  d.parameters = {param("I_CHAR", ParamDirection::Import, AbapType::Char, 20),
                  param("I_INT", ParamDirection::Import, AbapType::Int4, 4),
                  param("I_AMOUNT", ParamDirection::Import, AbapType::Bcd, 8, "ZAMOUNT"),
                  param("I_DATE", ParamDirection::Import, AbapType::Date, 16),
                  param("I_RAW", ParamDirection::Import, AbapType::Byte, 4),
                  param("I_EMPTY", ParamDirection::Import, AbapType::Char, 10),
                  param("E_OUT", ParamDirection::Export, AbapType::Char, 10)};
  return d;
}

// The scalar rules the document follows: a Char loses its trailing blanks, and the name is spelled
// as the description has it (I_CHAR, not i_char). A packed number takes the field's two decimals
// (12.5 becomes 12.50), and a date gains dashes. A Byte value is padded to its 4-byte width, an
// all-blank Char becomes an element with no content, and the export E_OUT is not sent.
TEST(BasxmlRequest, ScalarDocumentByteForByte) {
  const FunctionDescription d = scalar_function();
  const std::vector<ValueImport> imports = {
      {"i_char", RfcValue::text("AB  ")},   {"I_INT", RfcValue::integer(42)},
      {"I_AMOUNT", RfcValue::text("12.5")}, {"I_DATE", RfcValue::text("20240115")},
      {"I_RAW", RfcValue::bytes({1, 2})},   {"I_EMPTY", RfcValue::text("   ")}};
  // I_AMOUNT's two decimals come from this map, not from the description.
  auto doc = encode_basxml_request(d, {}, {{"I_AMOUNT", 2}}, imports, {});
  ASSERT_TRUE(doc) << doc.error().message();
  const Bytes expected = cat({
      prologue(),
      B({0x2B}),
      str("I_CHAR"),
      B({0x3C, 9, 1, 0x54}),
      str("AB"),
      B({0x3E}),
      B({0x2B}),
      str("I_INT"),
      B({0x3C, 10, 1, 0x54}),
      str("42"),
      B({0x3E}),
      B({0x2B}),
      str("I_AMOUNT"),
      B({0x3C, 11, 1, 0x54}),
      str("12.50"),
      B({0x3E}),
      B({0x2B}),
      str("I_DATE"),
      B({0x3C, 12, 1, 0x54}),
      str("2024-01-15"),
      B({0x3E}),
      B({0x2B}),
      str("I_RAW"),
      B({0x3C, 13, 1, 0x42, 4, 1, 2, 0, 0, 0x3E}),
      B({0x2B}),
      str("I_EMPTY"),
      B({0x3C, 14, 1, 0x3E}),
      B({0x3E, 0x3E}),
  });
  EXPECT_EQ(test::hex(written(doc.value())), test::hex(expected));
}

FunctionDescription row_function() {
  FunctionDescription d;
  d.name = "Z_ROWS";
  d.basxml_supported = true;
  d.parameters = {param("I_ROW", ParamDirection::Import, AbapType::Structure, 24, "ZROW"),
                  param("T_ROWS", ParamDirection::Table, AbapType::Table, 24, "ZROW"),
                  param("T_MORE", ParamDirection::Table, AbapType::Table, 24, "ZROW")};
  return d;
}

TEST(BasxmlRequest, StructuresAndTablesByteForByte) {
  const FunctionDescription d = row_function();
  const std::vector<ValueImport> imports = {{"I_ROW", RfcValue::bytes(row_image(7, "Ab", 5))}};
  // The second table is not given: it travels as an empty table. The third
  // table argument names no parameter and is not sent.
  const std::vector<TableArg> tables = {
      TableArg::byte_rows("t_rows", {row_image(1, "", 0), row_image(-2, "xyz", 9)}, 24),
      TableArg::byte_rows("T_UNKNOWN", {row_image(3, "", 0)}, 24)};
  auto doc = encode_basxml_request(d, row_types(), {}, imports, tables);
  ASSERT_TRUE(doc) << doc.error().message();
  // The zero-line hint refers to "lines" (id 15). That name is first introduced inside I_ROW's
  // table field LINES, so T_MORE reuses it.
  const Bytes lines0 = B({0x40, 15, 3, 0x41, 1, '0'});
  auto row = [&](std::string_view id, std::string_view name, std::string_view x) {
    // A row with an empty NAME still gets an element for it, just without text content, as the
    // first row of T_ROWS shows.
    return cat({B({0x3C, 17, 1}), B({0x3C, 10, 1, 0x54}), str(id), B({0x3E}), B({0x3C, 11, 1}),
                name.empty() ? Bytes{} : cat({B({0x54}), str(name)}), B({0x3E}),
                B({0x3C, 12, 1, 0x3C, 13, 1, 0x54}), str(x), B({0x3E, 0x3E}), B({0x3C, 14, 1}),
                lines0, B({0x3E}), B({0x3E})});
  };
  const Bytes expected = cat({
      prologue(),
      // I_ROW: ID, NAME, SUB { X }, LINES (an empty table with its hint)
      B({0x2B}),
      str("I_ROW"),
      B({0x3C, 9, 1}),
      B({0x2B}),
      str("ID"),
      B({0x3C, 10, 1, 0x54}),
      str("7"),
      B({0x3E}),
      B({0x2B}),
      str("NAME"),
      B({0x3C, 11, 1, 0x54}),
      str("Ab"),
      B({0x3E}),
      B({0x2B}),
      str("SUB"),
      B({0x3C, 12, 1}),
      B({0x2B}),
      str("X"),
      B({0x3C, 13, 1, 0x54}),
      str("5"),
      B({0x3E, 0x3E}),
      B({0x2B}),
      str("LINES"),
      B({0x3C, 14, 1}),
      B({0x2B}),
      str("lines"),
      lines0,
      B({0x3E}),
      B({0x3E}),
      // T_ROWS: two item rows, the hint saying 2; names as the description
      // spells them.
      B({0x2B}),
      str("T_ROWS"),
      B({0x3C, 16, 1, 0x40, 15, 3, 0x41, 1, '2'}),
      B({0x2B}),
      str("item"),
      row("1", "", "0"),
      row("-2", "xyz", "9"),
      B({0x3E}),
      B({0x2B}),
      str("T_MORE"),
      B({0x3C, 18, 1}),
      lines0,
      B({0x3E}),
      B({0x3E, 0x3E}),
  });
  EXPECT_EQ(test::hex(written(doc.value())), test::hex(expected));
}

TEST(BasxmlRequest, SelectsTheTypesADocumentNeeds) {
  FunctionDescription d;
  d.name = "Z_SEL";
  d.parameters = {param("I_STRUCT", ParamDirection::Import, AbapType::Structure, 8, "ZIN"),
                  param("E_STRUCT", ParamDirection::Export, AbapType::Structure, 8, "ZOUT"),
                  param("T_TAB", ParamDirection::Table, AbapType::Table, 8, "ZROW"),
                  param("E_DEEP", ParamDirection::Export, AbapType::DeepStructure, 8, "ZDEEP"),
                  param("E_TTYP", ParamDirection::Export, AbapType::Table, 8, "ZTTYP"),
                  param("C_AGAIN", ParamDirection::Changing, AbapType::Structure, 8, "ZOUT"),
                  param("T_NONAME", ParamDirection::Table, AbapType::Table, 8, ""),
                  param("E_FLAT", ParamDirection::Export, AbapType::Char, 8, "ZCHAR")};
  struct Case {
    std::vector<std::string> given;
    std::vector<std::string> expected;
  };
  // Structures behind exports and changings (ZOUT, listed once though two parameters use it) and
  // behind tables (ZROW) are always selected. An import's type (ZIN) is selected only when the
  // import is given, matched without regard to case. A deep or table-typed export (ZDEEP, ZTTYP)
  // is selected only when named. A table with an empty type name, or a flat Char with a type name,
  // selects nothing.
  const Case cases[] = {
      {{}, {"ZOUT", "ZROW"}},
      {{"i_struct"}, {"ZIN", "ZOUT", "ZROW"}},
      {{"E_DEEP", "e_ttyp", "T_NONAME", "E_FLAT"}, {"ZOUT", "ZROW", "ZDEEP", "ZTTYP"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(select_types_for_basxml(d, c.given), c.expected) << fmt::format("{}", c.given.size());
}

TEST(BasxmlRequest, RefusesWhatItCannotSpell) {
  FunctionDescription d = row_function();
  d.parameters.push_back(param("I_DATE", ParamDirection::Import, AbapType::Date, 16));
  d.parameters.push_back(param("I_TAB", ParamDirection::Import, AbapType::Table, 4, "ZFOUR"));
  d.parameters.push_back(param("I_ZERO", ParamDirection::Import, AbapType::Table, 4, "ZEMPTY"));
  d.parameters.push_back(param("I_SELF", ParamDirection::Import, AbapType::Structure, 16, "ZSELF"));
  BasxmlTypes types = row_types();
  types["ZFOUR"] = layout("ZFOUR", {field("N", AbapType::Int4, 0, 4)}, 4);
  types["ZEMPTY"] = layout("ZEMPTY", {}, 0);
  types["ZSELF"] = layout("ZSELF",
                          {field("ID", AbapType::Int4, 0, 4),
                           field("ME", AbapType::Structure, 8, 8, 0, "STRU", "ZSELF")},
                          16);
  struct Case {
    std::vector<ValueImport> imports;
    std::vector<TableArg> tables;
    BasxmlTypes types;
    std::string detail;
  };
  // Every refusal is Unsupported with the basXML label and names the parameter. It covers an
  // unknown name, a missing row type, a table given anything but bytes, and a byte count that is
  // not a whole number of rows. It also covers a zero-width row type, a pre-encoded text table,
  // and a layout that refers to itself.
  const std::vector<Case> cases = {
      {{{"I_NOPE", RfcValue::text("x")}}, {}, types, "Z_ROWS has no parameter named I_NOPE"},
      {{{"I_ROW", RfcValue::bytes(row_image(1, "", 0))}},
       {},
       {},
       "no row type described for I_ROW (ZROW)"},
      {{{"I_TAB", RfcValue::text("abcd")}},
       {},
       types,
       "table I_TAB needs its rows as bytes, got text"},
      {{{"I_TAB", RfcValue::integer(4)}},
       {},
       types,
       "table I_TAB needs its rows as bytes, got an integer"},
      {{{"I_TAB", RfcValue::floating(4)}},
       {},
       types,
       "table I_TAB needs its rows as bytes, got a float"},
      {{{"I_TAB", RfcValue::undecoded(AbapType::Int4, {1})}},
       {},
       types,
       "table I_TAB needs its rows as bytes, got an undecoded value"},
      {{{"I_TAB", RfcValue::bytes(Bytes(10, 0))}},
       {},
       types,
       "table I_TAB: 10 bytes is not a whole number of 4-byte rows"},
      {{{"I_ZERO", RfcValue::bytes(Bytes(3, 0))}},
       {},
       types,
       "table I_ZERO has a zero-width row type (ZEMPTY), so 3 bytes describe no rows"},
      {{},
       {TableArg::text_rows("T_ROWS", {"x"}, 24)},
       types,
       "table T_ROWS was given as a pre-encoded block"},
      {{},
       {TableArg::byte_rows("T_MORE", {row_image(1, "", 0)}, 24)},
       {},
       "no row type described for T_MORE (ZROW)"},
      {{{"I_SELF", RfcValue::bytes(Bytes(16, 0))}},
       {},
       types,
       "ZSELF.ME nests structures more than 32 deep; the layout refers to itself"},
  };
  for (const Case& c : cases) {
    auto r = encode_basxml_request(d, c.types, {}, c.imports, c.tables);
    ASSERT_FALSE(r) << c.detail;
    EXPECT_EQ(unsupported_detail(r.error()), c.detail);
  }
  // A nested row type that is missing names the path of its field.
  BasxmlTypes no_sub = row_types();
  no_sub.erase("ZSUB");
  // With ZSUB removed, the refusal names the field's path ZROW.SUB rather than the parameter
  // alone.
  auto r = encode_basxml_request(
      d, no_sub, {}, std::vector<ValueImport>{{"I_ROW", RfcValue::bytes(Bytes(24, 0))}}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(unsupported_detail(r.error()), "no row type described for ZROW.SUB (ZSUB)");
  // An image shorter than its layout's last field fails in the image codec.
  r = encode_basxml_request(d, types, {},
                            std::vector<ValueImport>{{"I_ROW", RfcValue::bytes(Bytes(9, 0))}}, {});
  ASSERT_FALSE(r);
  const auto* u = r.error().get<ProtocolError::UnexpectedRecordInfo>();
  ASSERT_NE(u, nullptr) << r.error().message();
  EXPECT_EQ(u->label, kStepStructureDecode);
}

// A chain of `levels` structures, each of one byte: ZN00 to the last hold
// a structure field NEXT of the next one, and the last holds an Int1 X.
BasxmlTypes nested_chain(std::size_t levels) {
  BasxmlTypes t;
  // Names run ZN00, ZN01, and so on. With 33 levels the last is ZN32 and holds X; with 34 levels
  // ZN32 holds NEXT pointing to ZN33, which is where the limit is hit.
  auto name = [](std::size_t i) { return fmt::format("ZN{:02}", i); };
  for (std::size_t i = 0; i + 1 < levels; ++i)
    t[name(i)] =
        layout(name(i), {field("NEXT", AbapType::Structure, 0, 1, 0, "STRU", name(i + 1))}, 1);
  t[name(levels - 1)] = layout(name(levels - 1), {field("X", AbapType::Int1, 0, 1)}, 1);
  return t;
}

// The parameter's own structure is at depth 0: 33 levels (down to depth 32)
// are encoded, a 34th is refused at the field that would open it. Requests
// and replies draw the line at the same place.
TEST(BasxmlNesting, ThirtyTwoLevelsBelowTheParameterAndNoMore) {
  FunctionDescription d;
  d.name = "Z_NEST";
  d.parameters = {param("I_S", ParamDirection::Import, AbapType::Structure, 1, "ZN00"),
                  param("E_S", ParamDirection::Export, AbapType::Structure, 1, "ZN00")};
  const std::string refused =
      "ZN32.NEXT nests structures more than 32 deep; the layout refers to itself";
  for (std::size_t levels : {33u, 34u}) {
    SCOPED_TRACE(levels);
    const BasxmlTypes types = nested_chain(levels);
    const std::vector<ValueImport> imports = {{"I_S", RfcValue::bytes(B({7}))}};
    auto request = encode_basxml_request(d, types, {}, imports, {});
    BasxmlDocument doc;
    // The reply's E_S element is empty, so every level decodes from empty content.
    doc.add_param(doc.new_element("E_S"));
    CallReply reply;
    auto decoded = decode_basxml_reply(doc, d, types, reply);
    // ZN00 sits at depth 0 and ZN32 at depth 32. The 34-level chain needs a depth of 33 below the
    // parameter, and both directions refuse it with the same words, the reply prefixing the
    // parameter's name.
    if (levels == 33) {
      ASSERT_TRUE(request) << request.error().message();
      ASSERT_TRUE(decoded) << decoded.error().message();
      // The innermost Int1 is the byte of the whole image.
      EXPECT_EQ(reply.values.at(0).second, RfcValue::bytes(B({0})));
    } else {
      ASSERT_FALSE(request);
      EXPECT_EQ(unsupported_detail(request.error()), refused);
      ASSERT_FALSE(decoded);
      EXPECT_EQ(reply_detail(decoded.error()), "E_S: " + refused);
    }
  }
}

TEST(BasxmlRequest, ScalarsAreHeldToTheirFieldsAsOnTheClassicRoute) {
  FunctionDescription d = scalar_function();
  d.parameters.push_back(param("I_NUMC", ParamDirection::Import, AbapType::Numc, 16));
  d.parameters.push_back(param("I_TIME", ParamDirection::Import, AbapType::Time, 12));
  // What the document carries: a Numc zero-filled, blank dates and times
  // as the initial ones.
  const std::vector<ValueImport> given = {{"I_NUMC", RfcValue::text("42")},
                                          {"I_DATE", RfcValue::text("        ")},
                                          {"I_TIME", RfcValue::text("")},
                                          {"I_CHAR", RfcValue::text("ten chars!")}};
  auto doc = encode_basxml_request(d, {}, {}, given, {});
  ASSERT_TRUE(doc) << doc.error().message();
  std::vector<std::pair<std::string, std::string>> texts;
  for (std::size_t i = 0; i < doc->param_count(); ++i) {
    const wire::Element e = doc->param(i);
    // Each parameter's text is collected in document order; a parameter without text content
    // contributes an empty string.
    texts.emplace_back(e.name(), e.content().is_text() ? std::string(e.content().text()) : "");
  }
  // The widths are in bytes, two per character. Numc 16 holds 8 digits, so "42" becomes
  // "00000042". A blank or empty date or time becomes the initial value, spelled with separators,
  // and the 20-byte I_CHAR takes its full 10 characters.
  EXPECT_EQ(texts, (std::vector<std::pair<std::string, std::string>>{{"I_NUMC", "00000042"},
                                                                     {"I_DATE", "0000-00-00"},
                                                                     {"I_TIME", "00:00:00"},
                                                                     {"I_CHAR", "ten chars!"}}));
  // What the classic route refuses is refused here too, naming the
  // parameter and the value.
  struct Case {
    ValueImport import;
    const char* message;
  };
  // Each refusal is a Value error that names the parameter, quotes the value and gives the rule.
  // The rules are: a date of 8 plain digits (so the dashed form is refused as input, too), and 10
  // characters for the 20-byte Char. A Numc takes only digits, an Int4 range check refuses
  // 1099511627776 (2 to the 40th), and a Byte has a 4-byte width.
  const Case refused[] = {
      {{"I_DATE", RfcValue::text("2024/01/15")},
       "I_DATE \"2024/01/15\": an ABAP Date takes 8 digits YYYYMMDD, a date, or an empty or "
       "all-blank text for the initial date 00000000"},
      {{"I_DATE", RfcValue::text("2024-01-15")},
       "I_DATE \"2024-01-15\": an ABAP Date takes 8 digits YYYYMMDD, a date, or an empty or "
       "all-blank text for the initial date 00000000"},
      {{"i_char", RfcValue::text("eleven char")},
       "I_CHAR \"eleven char\": 11 characters do not fit an ABAP Char of length 10"},
      {{"I_NUMC", RfcValue::text("1 2")},
       "I_NUMC \"1 2\": an ABAP Numc takes only digits: a text of digits or an integer of 0 or "
       "more"},
      {{"I_INT", RfcValue::integer(1ll << 40)},
       "I_INT 1099511627776: 1099511627776 does not fit in an ABAP Int4"},
      {{"I_RAW", RfcValue::bytes({1, 2, 3, 4, 5})},
       "I_RAW 0x0102030405: 5 bytes do not fit an ABAP Byte of width 4"},
  };
  for (const Case& c : refused) {
    auto r = encode_basxml_request(d, {}, {}, std::vector<ValueImport>{c.import}, {});
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), ProtocolError::Value) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(BasxmlRequest, ScalarsTravelAsTheClassicEncoderMakesThem) {
  // The document spells the value the field holds once encoded, never the
  // caller's text: what the server reads is what a classic request gives it.
  struct Case {
    AbapType type;
    std::uint32_t width;
    std::uint32_t decimals;
    RfcValue value;
    std::string content;  // the element's text; empty: no content
  };
  // A UTCLONG is a count of 100-nanosecond ticks. This one is 738901 days of 864000000000 ticks
  // (86400 s times ten million), then 378001234567 ticks (10 h 30 min 0.1234567 s), then one more.
  // The cases expect the same instant whether the value is given as that integer, as its
  // little-endian bytes, or as text.
  const std::uint64_t stamp = 738901ull * 864000000000ull + 378001234567ull + 1;
  Bytes stamp_bytes(8);
  wire::store_le64(stamp_bytes.data(), stamp);
  // The document carries the classic encoding's canonical form. Packed numbers are cut to the
  // field's decimals, with sign and leading zeros normalised, and a float has its shortest form in
  // exponent style. An integer loses its blanks and plus sign, a zero or empty UTCLONG has no
  // content, and a String keeps its embedded NULs.
  const std::vector<Case> cases = {
      {AbapType::Bcd, 4, 0, RfcValue::floating(1.0), "1"},
      {AbapType::Bcd, 4, 0, RfcValue::text("1.0"), "1"},
      {AbapType::Bcd, 4, 0, RfcValue::text(" -7.000 "), "-7"},
      {AbapType::Bcd, 8, 2, RfcValue::text("1.230"), "1.23"},
      {AbapType::Bcd, 8, 2, RfcValue::text("+0012.5"), "12.50"},
      {AbapType::Bcd, 8, 2, RfcValue::integer(-3), "-3.00"},
      {AbapType::Bcd, 8, 2, RfcValue::floating(0.25), "0.25"},
      {AbapType::Float, 8, 0, RfcValue::floating(1e32), "1e+32"},
      {AbapType::Float, 8, 0, RfcValue::text(" 2.5e300"), "2.5e+300"},
      {AbapType::Float, 8, 0, RfcValue::integer(3), "3"},
      {AbapType::Int4, 4, 0, RfcValue::text(" +12 "), "12"},
      {AbapType::Int1, 1, 0, RfcValue::text("255"), "255"},
      {AbapType::Utclong, 8, 0, RfcValue::text(""), ""},
      {AbapType::Utclong, 8, 0, RfcValue::integer(0), ""},
      {AbapType::Utclong, 8, 0, RfcValue::bytes(Bytes(8, 0)), ""},
      {AbapType::Utclong, 8, 0, RfcValue::integer(static_cast<std::int64_t>(stamp)),
       "2024-01-15T10:30:00.1234567Z"},
      {AbapType::Utclong, 8, 0, RfcValue::bytes(stamp_bytes), "2024-01-15T10:30:00.1234567Z"},
      {AbapType::Utclong, 8, 0, RfcValue::text("2024-1-15 10:30:00.1234567"),
       "2024-01-15T10:30:00.1234567Z"},
      {AbapType::DecFloat34, 16, 0, RfcValue::text("1.50"), "1.50"},
      {AbapType::String, 0, 0, RfcValue::text(std::string("a\0b\0", 4)), std::string("a\0b\0", 4)},
  };
  for (const Case& c : cases) {
    FunctionDescription d;
    d.name = "Z_ONE";
    d.parameters = {param("I_V", ParamDirection::Import, c.type, c.width)};
    const std::vector<ValueImport> imports = {{"I_V", c.value}};
    // The decimals map supplies each packed case's places; types that are not packed ignore them.
    auto doc = encode_basxml_request(d, {}, {{"I_V", c.decimals}}, imports, {});
    ASSERT_TRUE(doc) << c.value.debug() << ": " << doc.error().message();
    const wire::Content content = doc->param(0).content();
    EXPECT_EQ(content.is_empty(), c.content.empty()) << c.value.debug();
    EXPECT_EQ(std::string(content.text()), c.content) << c.value.debug();
  }
  // A timestamp past the last tick of the year 9999 is no UTCLONG: the
  // classic encoder refuses it, and the basXML route with it, as a value.
  FunctionDescription d;
  d.name = "Z_ONE";
  d.parameters = {param("I_V", ParamDirection::Import, AbapType::Utclong, 8)};
  auto r = encode_basxml_request(
      d, {}, {},
      std::vector<ValueImport>{
          {"I_V", RfcValue::integer(std::numeric_limits<std::int64_t>::max())}},
      {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProtocolError::Value) << r.error().message();
}

TEST(BasxmlRequest, FieldsWithoutBytesAndDefaults) {
  // Width-0 fields are read by nothing: an Int4 is sent as 0, a Char as an
  // empty element; a table field holding data is sent as an empty table.
  BasxmlTypes types;
  types["ZODD"] =
      layout("ZODD",
             {field("N", AbapType::Int4, 0, 0), field("C", AbapType::Char, 0, 0),
              field("F", AbapType::Float, 0, 0), field("T", AbapType::Table, 0, 8, 0, "TTYP"),
              field("R", AbapType::Byte, 8, 2)},
             10);
  // Only T is given. The others take defaults: width-0 fields give 0, empty text and 0.0, and the
  // table field is an empty table despite its eight 0xEE bytes. The unassigned 2-byte Byte gives
  // empty bytes yet keeps its width of 2.
  auto item = structure_items(*types["ZODD"], {{"T", RfcValue::bytes(Bytes(8, 0xEE))}}, types, 0);
  ASSERT_TRUE(item) << item.error().message();
  const auto& fields = item->value.as_structure();
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[0].value.value.as_scalar(), RfcValue::integer(0));
  EXPECT_EQ(fields[1].value.value.as_scalar(), RfcValue::text(""));
  EXPECT_EQ(fields[2].value.value.as_scalar(), RfcValue::floating(0.0));
  EXPECT_TRUE(fields[3].value.value.is_table());
  EXPECT_TRUE(fields[3].value.value.as_table().empty());
  EXPECT_EQ(fields[4].value.value.as_scalar(), RfcValue::bytes({}));
  EXPECT_EQ(fields[4].value.width, 2u);
}

TEST(BasxmlRequest, ElementaryTableLinesAreTheirValues) {
  // A table type whose line is one unnamed packed field: each row is an
  // item holding the number, not a structure of one nameless component.
  FunctionDescription d;
  d.name = "Z_DECS";
  d.parameters = {param("T_DECS", ParamDirection::Table, AbapType::Table, 4, "ZDEC_TAB")};
  BasxmlTypes types;
  // A field with an empty name is the whole line. Packed bytes 00 00 12 3C hold the digits 0000123
  // with sign nibble C, so at two decimals they read 1.23. The bytes 00 00 45 0D hold 0000450 with
  // sign nibble D, which reads -4.50.
  types["ZDEC_TAB"] = layout("ZDEC_TAB", {field("", AbapType::Bcd, 0, 4, 2, "DEC")}, 4);
  const std::vector<TableArg> tables = {
      TableArg::byte_rows("T_DECS", {B({0x00, 0x00, 0x12, 0x3C}), B({0x00, 0x00, 0x45, 0x0D})}, 4)};
  auto doc = encode_basxml_request(d, types, {}, {}, tables);
  ASSERT_TRUE(doc) << doc.error().message();
  const Bytes expected =
      cat({prologue(), B({0x2B}), str("T_DECS"), B({0x3C, 9, 1}), B({0x2B}), str("lines"),
           B({0x40, 10, 3, 0x41}), str("2"), B({0x2B}), str("item"), B({0x3C, 11, 1, 0x54}),
           str("1.23"), B({0x3E}), B({0x3C, 11, 1, 0x54}), str("-4.50"), B({0x3E}),
           B({0x3E, 0x3E, 0x3E})});
  EXPECT_EQ(test::hex(written(doc.value())), test::hex(expected));
}

TEST(BasxmlRequest, TheStreamedDocumentIsTheBuiltOne) {
  // write_basxml_request writes the tokens as it reads the values; its
  // bytes are those of the document encode_basxml_request builds.
  struct Case {
    const char* name;
    FunctionDescription description;
    BasxmlTypes types;
    BasxmlDecimals decimals;
    std::vector<ValueImport> imports;
    std::vector<TableArg> tables;
  };
  FunctionDescription scalars = scalar_function();
  scalars.parameters.push_back(param("I_STAMP", ParamDirection::Import, AbapType::Utclong, 8));
  scalars.parameters.push_back(param("I_FLOAT", ParamDirection::Import, AbapType::Float, 8));
  scalars.parameters.push_back(param("I_TEXT", ParamDirection::Import, AbapType::String, 0));
  // XMLTAB is matched to the table argument "xmltab" without regard to case; the other parameters
  // are checked in the same comparison.
  scalars.parameters.push_back(param("XMLTAB", ParamDirection::Table, AbapType::Table, 4, "ZDEC"));
  BasxmlTypes decs;
  decs["ZDEC"] = layout("ZDEC", {field("", AbapType::Bcd, 0, 4, 2, "DEC")}, 4);
  BasxmlTypes rows = row_types();
  rows["ZFOUR"] = layout("ZFOUR", {field("N", AbapType::Int4, 0, 4)}, 4);
  FunctionDescription with_value_table = row_function();
  with_value_table.parameters.push_back(
      param("I_TAB", ParamDirection::Import, AbapType::Table, 4, "ZFOUR"));
  // Rows whose every field is written straight from its bytes.
  BasxmlTypes flat;
  flat["ZFLAT"] = layout("ZFLAT",
                         {field("I1", AbapType::Int1, 0, 1), field("I2", AbapType::Int2, 2, 2),
                          field("I4", AbapType::Int4, 4, 4), field("I8", AbapType::Int8, 8, 8),
                          field("F", AbapType::Float, 16, 8), field("C", AbapType::Char, 24, 8),
                          field("N", AbapType::Numc, 32, 4), field("D", AbapType::Date, 36, 16),
                          field("T", AbapType::Time, 52, 12), field("P", AbapType::Bcd, 64, 4, 2),
                          field("X", AbapType::Byte, 68, 3)},
                         72);
  // Builds a 72-byte ZFLAT image from k. Int1 is 250 + k (so 255 wraps to a small byte for k = 6),
  // and the Int2, Int4 and Int8 fields are negative multiples of k. C is four UTF-16 units,
  // blank-padded, and N is two digits from k. P's last two bytes carry 0x12 + k and then a sign
  // nibble alternating between D (odd k) and C (even k). X starts with k.
  const auto flat_row = [](std::uint8_t k, double f, std::u16string_view c, std::string_view day) {
    Bytes r(72, 0);
    r[0] = static_cast<std::uint8_t>(250 + k);
    wire::store_le16(r.data() + 2, static_cast<std::uint16_t>(-300 * k));
    wire::store_le32(r.data() + 4, static_cast<std::uint32_t>(-70000 * k));
    wire::store_le64(r.data() + 8, static_cast<std::uint64_t>(-(1ll << 40) * k));
    std::memcpy(r.data() + 16, &f, 8);
    for (std::size_t i = 0; i < 4; ++i)
      wire::store_le16(r.data() + 24 + 2 * i, i < c.size() ? c[i] : u' ');
    for (std::size_t i = 0; i < 2; ++i) r[32 + 2 * i] = static_cast<std::uint8_t>('0' + k + i);
    for (std::size_t i = 0; i < 8 && i < day.size(); ++i)
      r[36 + 2 * i] = static_cast<std::uint8_t>(day[i]);
    for (std::size_t i = 0; i < 6; ++i) r[52 + 2 * i] = static_cast<std::uint8_t>('1' + i);
    r[66] = static_cast<std::uint8_t>(0x12 + k);
    r[67] = k % 2 ? 0x3D : 0x5C;
    r[68] = k;
    return r;
  };
  FunctionDescription flat_function;
  flat_function.name = "Z_FLAT";
  flat_function.parameters = {
      param("I_ROW", ParamDirection::Import, AbapType::Structure, 72, "ZFLAT"),
      param("T_FLAT", ParamDirection::Table, AbapType::Table, 72, "ZFLAT")};
  const std::vector<ValueImport> flat_import = {
      {"I_ROW", RfcValue::bytes(flat_row(0, 0.1, u"\u00e9\u20ac", "20240229"))}};
  // These rows mix a lone high surrogate, an empty date, the smallest subnormal double and a value
  // too large for a short form. All of them must stream exactly as the built document.
  const std::vector<TableArg> flat_rows = {TableArg::byte_rows(
      "T_FLAT",
      {flat_row(1, 2.5, u"ab", "20241231"), flat_row(2, -1e40, u"", ""),
       flat_row(3, 5e-324, u"\xd800x", "00000000"), flat_row(4, 123456789.0, u"abcd", "20240101")},
      72)};
  FunctionDescription nest;
  nest.name = "Z_NEST";
  nest.parameters = {param("I_S", ParamDirection::Import, AbapType::Structure, 1, "ZN00")};
  // Each case runs both writers and compares their bytes: scalar parameters with a 40000-character
  // String, structures with an unknown table argument, the deepest accepted chain, and flat rows.
  const std::vector<Case> cases = {
      {"scalars",
       scalars,
       decs,
       {{"I_AMOUNT", 2}},
       {{"i_char", RfcValue::text("AB  ")},
        {"I_INT", RfcValue::integer(42)},
        {"I_AMOUNT", RfcValue::text("12.5")},
        {"I_DATE", RfcValue::text("20240115")},
        {"I_RAW", RfcValue::bytes({1, 2})},
        {"I_EMPTY", RfcValue::text("   ")},
        {"I_STAMP", RfcValue::text("")},
        {"I_FLOAT", RfcValue::floating(-1.25e40)},
        {"I_TEXT", RfcValue::text(std::string(40000, 'x') + "é")}},
       {TableArg::byte_rows("xmltab", {B({0x00, 0x00, 0x12, 0x3C}), B({0x00, 0x00, 0x45, 0x0D})},
                            4)}},
      {"structures and tables",
       with_value_table,
       rows,
       {},
       {{"I_ROW", RfcValue::bytes(row_image(7, "Ab", 5))}, {"I_TAB", RfcValue::bytes(Bytes(8, 1))}},
       {TableArg::byte_rows("t_rows", {row_image(1, "", 0), row_image(-2, "xyz", 9)}, 24),
        TableArg::byte_rows("T_UNKNOWN", {row_image(3, "", 0)}, 24)}},
      {"33 levels of structures",
       nest,
       nested_chain(33),
       {},
       {{"I_S", RfcValue::bytes(B({7}))}},
       {}},
      {"flat rows", flat_function, flat, {}, flat_import, flat_rows},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = encode_basxml_request(c.description, c.types, c.decimals, c.imports, c.tables);
    ASSERT_TRUE(doc) << doc.error().message();
    auto streamed = write_basxml_request(c.description, c.types, c.decimals, c.imports, c.tables);
    ASSERT_TRUE(streamed) << streamed.error().message();
    EXPECT_EQ(test::hex(streamed.value()), test::hex(written(doc.value())));
  }
  // What either refuses, the other refuses too.
  auto refused = write_basxml_request(
      nest, nested_chain(34), {}, std::vector<ValueImport>{{"I_S", RfcValue::bytes(B({7}))}}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(unsupported_detail(refused.error()),
            "ZN32.NEXT nests structures more than 32 deep; the layout refers to itself");
  FunctionDescription blob;
  blob.name = "Z_BLOB";
  blob.parameters = {param("I_BLOB", ParamDirection::Import, AbapType::XString, 8)};
  // 2u << 20 is 2097152 bytes, exactly the size the message says binary content must stay below,
  // so the streaming writer refuses the blob too.
  refused = write_basxml_request(
      blob, {}, {}, std::vector<ValueImport>{{"I_BLOB", RfcValue::bytes(Bytes(2u << 20, 1))}}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(unsupported_detail(refused.error()),
            "document cannot be written as basXML: the binary content of element \"I_BLOB\" is "
            "2097152 bytes; binary content stops below 2097152 bytes");
}

// Every field kind that a table row's writer spells from its bytes, and
// widths that need a two-byte text length: 392 bytes.
BasxmlTypes every_kind_types() {
  BasxmlTypes t;
  t["ZALL"] = layout("ZALL",
                     {field("I1", AbapType::Int1, 0, 1), field("I2", AbapType::Int2, 2, 2),
                      field("I4", AbapType::Int4, 4, 4), field("I8", AbapType::Int8, 8, 8),
                      field("F", AbapType::Float, 16, 8), field("C", AbapType::Char, 24, 8),
                      field("LONG", AbapType::Char, 32, 300), field("N", AbapType::Numc, 332, 6),
                      field("D", AbapType::Date, 338, 16), field("T", AbapType::Time, 354, 12),
                      field("P", AbapType::Bcd, 366, 6, 3), field("P0", AbapType::Bcd, 372, 3),
                      field("X", AbapType::Byte, 375, 5), field("Y", AbapType::Byte, 380, 12)},
                     392);
  return t;
}

FunctionDescription every_kind_function() {
  FunctionDescription d;
  d.name = "Z_ALL";
  d.parameters = {param("T_ALL", ParamDirection::Table, AbapType::Table, 392, "ZALL"),
                  param("T_MORE", ParamDirection::Table, AbapType::Table, 392, "ZALL")};
  return d;
}

void put_units(Bytes& row, std::size_t at, std::size_t units, std::u16string_view text) {
  for (std::size_t i = 0; i < units; ++i)
    wire::store_le16(row.data() + at + 2 * i, i < text.size() ? text[i] : u' ');
}

// Row i of ZALL from a seeded generator: values of every shape that the
// general path spells differently (blank, initial, beyond ASCII, long,
// negative, of no short float form) mixed with plain ones.
Bytes every_kind_row(std::mt19937_64& rng) {
  // `pick(n)` draws an index below n from the seeded generator, so every run builds the same rows.
  const auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  Bytes r(392, 0);
  const std::uint64_t bits = rng();
  const std::int64_t ints[] = {0,
                               -1,
                               1,
                               127,
                               -128,
                               32767,
                               -32768,
                               2147483647,
                               -2147483647 - 1,
                               std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::int64_t>::max()};
  // One row in three takes a raw 64-bit pattern and the rest take one of the range edges. I2 and
  // I4 each take either the low bits of that value or other bits of `bits`, so both edge values
  // and plain values land in every width.
  const std::int64_t i8 = pick(3) == 0 ? static_cast<std::int64_t>(bits) : ints[pick(11)];
  r[0] = static_cast<std::uint8_t>(bits >> 8);
  wire::store_le16(r.data() + 2, static_cast<std::uint16_t>(pick(2) ? i8 : bits >> 16));
  wire::store_le32(r.data() + 4, static_cast<std::uint32_t>(pick(2) ? i8 : bits >> 24));
  wire::store_le64(r.data() + 8, static_cast<std::uint64_t>(i8));
  const double floats[] = {0.0,   -0.0,    0.25,       -12345.75, 0.1,     1e31,
                           -1e40, 5e-324,  0x1p-19,    0x3p-20,   0x1p-40, 0x1p-41,
                           1e-7,  1.0 / 3, 0x1p53 - 1, -0x1.8p53, 123.456};
  double f = floats[pick(std::size(floats))];
  // One float in four is a random bit pattern; NaN and infinity are replaced by 2.5, since they
  // have no rendering at all. Another share becomes a multiple of 1/64 up to about ±15625.
  if (pick(4) == 0) {
    f = std::bit_cast<double>(rng());
    if (!std::isfinite(f)) f = 2.5;
  } else if (pick(4) == 0) {
    f = static_cast<double>(static_cast<std::int64_t>(rng() % 2000000) - 1000000) / 64;
  }
  std::memcpy(r.data() + 16, &f, 8);
  const std::u16string_view chars[] = {u"",         u"ab",      u"a b ", u"ABCD", u"\u00e9t\u00e9",
                                       u"\xd800x",  u"x\xdc00", u"a\0b", u"  x",  u"\U0001F600",
                                       u"x\xd800 ", u"\u20ac  "};
  put_units(r, 24, 4, chars[pick(std::size(chars))]);
  // LONG holds up to 150 units (300 bytes), enough to need the two-byte text length. One filled
  // text in three gets a euro sign at a random place.
  std::u16string long_text(pick(151), u'x');
  if (!long_text.empty() && pick(3) == 0) long_text[pick(long_text.size())] = u'\u20ac';
  put_units(r, 32, 150, long_text);
  put_units(r, 332, 3, pick(4) ? u"042" : u"");
  const std::u16string_view dates[] = {u"20240229", u"00000000",  u"        ", u"\0\0\0\0\0\0\0\0",
                                       u" 0 0 0 0", u"\t0000000", u"19991231", u"0000000 "};
  put_units(r, 338, 8, dates[pick(std::size(dates))]);
  const std::u16string_view times[] = {u"123456", u"000000", u"      ", u"\t00000", u"235959"};
  put_units(r, 354, 6, times[pick(std::size(times))]);
  // Each of the nine bytes from 366 to 374 gets two decimal digits, one per nibble (47 becomes
  // 0x47). This covers P (366 to 371) and P0 (372 to 374).
  for (std::size_t k = 0; k < 9; ++k) {
    const std::uint8_t b = static_cast<std::uint8_t>(rng() % 100);
    r[366 + k] = static_cast<std::uint8_t>((b / 10) << 4 | b % 10);
  }
  const std::uint8_t signs[] = {0x0C, 0x0D, 0x0F};
  // The last nibble of each packed field is then set to one of the sign nibbles C, D or F.
  r[371] = static_cast<std::uint8_t>((r[371] & 0xF0) | signs[pick(3)]);
  r[374] = static_cast<std::uint8_t>((r[374] & 0xF0) | signs[pick(3)]);
  if (pick(8) == 0) std::fill(r.begin() + 366, r.begin() + 371, 0);  // zero, maybe "-0.000"
  // X and Y, from 375 to the row's end, are random bytes.
  for (std::size_t k = 375; k < 392; ++k) r[k] = static_cast<std::uint8_t>(rng());
  return r;
}

TEST(BasxmlRequest, RowsOfEveryKindAreTheBuiltDocument) {
  // A table's rows are written from tokens made once and values spelled
  // from their bytes, or left to the general path; whatever the mix, the
  // stream is the document that encode_basxml_request builds from the
  // decoded values. The second table reuses the first one's names.
  std::mt19937_64 rng(20261212);
  std::vector<Bytes> rows, more;
  for (int i = 0; i < 600; ++i) rows.push_back(every_kind_row(rng));
  for (int i = 0; i < 50; ++i) more.push_back(every_kind_row(rng));
  const std::vector<TableArg> tables = {TableArg::byte_rows("T_ALL", rows, 392),
                                        TableArg::byte_rows("T_MORE", more, 392)};
  const FunctionDescription d = every_kind_function();
  const BasxmlTypes types = every_kind_types();
  auto doc = encode_basxml_request(d, types, {}, {}, tables);
  ASSERT_TRUE(doc) << doc.error().message();
  auto streamed = write_basxml_request(d, types, {}, {}, tables);
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_EQ(test::hex(streamed.value()), test::hex(written(doc.value())));
}

TEST(BasxmlRequest, RowsThatCannotBeSpelledAreRefusedOnBothRoutes) {
  // A value of no rendering deep in a table (after rows written from
  // copied tokens) refuses the request as the document route does.
  const FunctionDescription d = every_kind_function();
  const BasxmlTypes types = every_kind_types();
  const auto with = [](std::size_t at, Bytes bytes) {
    std::mt19937_64 rng(7);
    std::vector<Bytes> rows;
    for (int i = 0; i < 20; ++i) rows.push_back(every_kind_row(rng));
    // Only row 12 of the twenty is changed, so rows written before the bad value exercise the
    // copied tokens first.
    std::copy(bytes.begin(), bytes.end(), rows[12].begin() + static_cast<std::ptrdiff_t>(at));
    return std::vector<TableArg>{TableArg::byte_rows("T_ALL", rows, 392)};
  };
  Bytes nan(8);
  const double q = std::numeric_limits<double>::quiet_NaN();
  std::memcpy(nan.data(), &q, 8);
  Bytes bad_date(16, 0);
  put_units(bad_date, 0, 8, u"2024-1-1");
  struct Case {
    const char* name;
    std::vector<TableArg> tables;
  };
  // The packed case writes 0xA1, whose high nibble 10 is no digit. The NaN float has no text form,
  // and the date "2024-1-1" fills the eight units in a form that is neither digits nor blanks.
  const std::vector<Case> cases = {
      {"a packed nibble above 9", with(366, B({0xA1}))},
      {"a NaN float", with(16, nan)},
      {"a date of another form", with(338, bad_date)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = encode_basxml_request(d, types, {}, {}, c.tables);
    auto streamed = write_basxml_request(d, types, {}, {}, c.tables);
    ASSERT_FALSE(doc);
    ASSERT_FALSE(streamed);
    // Both writers must fail with identical messages, not merely both fail.
    EXPECT_EQ(streamed.error().message(), doc.error().message());
  }
}

// ---------------------------------------------------------------- reply

FunctionDescription reply_function() {
  FunctionDescription d;
  d.name = "Z_REPLY";
  d.parameters = {param("E_CHAR", ParamDirection::Export, AbapType::Char, 20),
                  param("E_NUMC", ParamDirection::Export, AbapType::Numc, 8),
                  param("E_INT", ParamDirection::Export, AbapType::Int4, 4),
                  param("E_DATE", ParamDirection::Export, AbapType::Date, 16),
                  param("E_ROW", ParamDirection::Export, AbapType::Structure, 24, "ZROW"),
                  param("T_ROWS", ParamDirection::Table, AbapType::Table, 24, "ZROW"),
                  param("E_DEEP", ParamDirection::Export, AbapType::DeepStructure, 8, "ZDEEP"),
                  param("E_TTYP", ParamDirection::Export, AbapType::Table, 8, "ZTTYP")};
  return d;
}

ElementId row_element(BasxmlDocument& doc, std::string_view name, std::string_view id,
                      std::string_view text, std::string_view x) {
  // Builds a ZROW element: ID spelled "id" in lower case, NAME as given, and SUB holding X. The
  // LINES field is never given.
  const ElementId sub[] = {doc.text_element("X", x)};
  const ElementId fields[] = {doc.text_element("id", id), doc.text_element("NAME", text),
                              doc.structure_element("SUB", sub)};
  return doc.structure_element(name, fields);
}

TEST(BasxmlReply, ScalarsPaddedAndUnknownTextsKept) {
  BasxmlDocument doc;
  doc.add_param(doc.text_element("e_char", "AB"));
  doc.add_param(doc.text_element("E_NUMC", "12"));
  doc.add_param(doc.text_element("E_INT", " 42 "));
  doc.add_param(doc.text_element("E_DATE", "2024-01-15"));
  doc.add_param(doc.text_element("Z_EXTRA", "kept"));
  const ElementId kids[] = {doc.text_element("A", "x")};
  doc.add_param(doc.structure_element("Z_DROPPED", kids));
  CallReply reply;
  auto st = decode_basxml_reply(doc, reply_function(), {}, reply);
  ASSERT_TRUE(st) << st.error().message();
  // E_CHAR's 20 bytes give 10 characters, padded with blanks. E_NUMC's 8 bytes give 4 characters,
  // also blank-padded rather than zero-filled. E_INT is trimmed and parsed, and E_DATE loses its
  // dashes. The unknown text Z_EXTRA is kept as a value, while the unknown structure Z_DROPPED
  // appears nowhere.
  const std::vector<NamedValue> values = {{"E_CHAR", RfcValue::text("AB        ")},
                                          {"E_NUMC", RfcValue::text("12  ")},
                                          {"E_INT", RfcValue::integer(42)},
                                          {"E_DATE", RfcValue::text("20240115")},
                                          {"Z_EXTRA", RfcValue::text("kept")}};
  EXPECT_EQ(reply.values, values);
  // Text pairs list the text-valued entries only, so the integer E_INT has none.
  const std::vector<TextPair> pairs = {
      {"E_CHAR", "AB        "}, {"E_NUMC", "12  "}, {"E_DATE", "20240115"}, {"Z_EXTRA", "kept"}};
  EXPECT_EQ(reply.text_pairs, pairs);
}

TEST(BasxmlReply, StructuresAndTablesBecomeImagesOfTheirLayouts) {
  BasxmlDocument doc;
  doc.add_param(row_element(doc, "E_ROW", "7", "Ab", "5"));
  const ElementId rows[] = {row_element(doc, "item", "1", "a", "1"),
                            // A row that lacks fields: they are encoded from
                            // empty content.
                            doc.new_element("item"), row_element(doc, "item", "-3", "xyz", "255")};
  doc.add_param(doc.table_element("t_rows", rows));
  CallReply reply;
  auto st = decode_basxml_reply(doc, reply_function(), row_types(), reply);
  ASSERT_TRUE(st) << st.error().message();
  // Fields the elements do not name are encoded from empty content; the
  // table field stays zero.
  ASSERT_EQ(reply.values.size(), 1u);
  EXPECT_EQ(reply.values[0].first, "E_ROW");
  // ID is matched from "id" without regard to case, so the image equals the one the request side
  // builds from the same values.
  EXPECT_EQ(reply.values[0].second, RfcValue::bytes(row_image(7, "Ab", 5)));
  ASSERT_EQ(reply.tables.size(), 1u);
  const ReplyTable& t = reply.tables[0];
  // The table keeps the spelling of the document ("t_rows"), while its count and width come from
  // the document and the layout.
  EXPECT_EQ(t.name, "t_rows");
  EXPECT_EQ(t.declared_width, 24u);
  EXPECT_EQ(t.declared_count, 3u);
  EXPECT_EQ(t.rows.row_count(), 3u);
  EXPECT_EQ(t.rows.bytes(),
            cat({row_image(1, "a", 1), row_image(0, "", 0), row_image(-3, "xyz", 255)}));
}

TEST(BasxmlReply, ChildrenAreFoundByNameInAnyOrder) {
  // Children out of layout order, an unknown one, and a name given twice:
  // the first child of a name wins.
  BasxmlDocument doc;
  const ElementId sub[] = {doc.text_element("X", "3")};
  const ElementId kids[] = {doc.structure_element("SUB", sub), doc.text_element("name", "first"),
                            doc.text_element("EXTRA", "?"), doc.text_element("NAME", "second"),
                            doc.text_element("ID", "9")};
  doc.add_param(doc.structure_element("E_ROW", kids));
  CallReply reply;
  auto st = decode_basxml_reply(doc, reply_function(), row_types(), reply);
  ASSERT_TRUE(st) << st.error().message();
  // "name" matches NAME without regard to case and is the first child of that name. Its "first" is
  // cut to NAME's three characters, "fir"; EXTRA is ignored.
  EXPECT_EQ(reply.values[0].second, RfcValue::bytes(row_image(9, "fir", 3)));

  // A layout that names two fields alike (ignoring case) fills both from the
  // first child of that name; the request side takes the later value.
  BasxmlTypes types;
  types["ZDUP"] =
      layout("ZDUP", {field("A", AbapType::Int4, 0, 4), field("a", AbapType::Int4, 4, 4)}, 8);
  FunctionDescription d;
  d.name = "Z_DUP";
  d.parameters = {param("S", ParamDirection::Changing, AbapType::Structure, 8, "ZDUP")};
  BasxmlDocument dup;
  const ElementId two[] = {dup.text_element("a", "5"), dup.text_element("A", "6")};
  dup.add_param(dup.structure_element("S", two));
  CallReply dup_reply;
  ASSERT_TRUE(decode_basxml_reply(dup, d, types, dup_reply));
  // Both fields take 5, the text of the first child named like them ("a").
  EXPECT_EQ(dup_reply.values[0].second, RfcValue::bytes(B({5, 0, 0, 0, 5, 0, 0, 0})));
  auto request = encode_basxml_request(
      d, types, {}, std::vector<ValueImport>{{"S", RfcValue::bytes(B({1, 0, 0, 0, 2, 0, 0, 0}))}},
      {});
  ASSERT_TRUE(request) << request.error().message();
  const wire::Content fields = request->param(0).content();
  std::vector<std::string> texts;
  for (wire::Element f : fields.children()) texts.emplace_back(f.content().text());
  // Both request elements carry 2: each field is looked up by name without regard to case, so both
  // find the later field, the one holding 2.
  EXPECT_EQ(texts, (std::vector<std::string>{"2", "2"}));
}

TEST(BasxmlReply, ImageLengthIsTheLastFieldEnd) {
  BasxmlTypes types;
  // Int4 at 0 and Char at 4 of width 2: 6 bytes, though the size is 8.
  types["ZPAD"] =
      layout("ZPAD", {field("N", AbapType::Int4, 0, 4), field("C", AbapType::Char, 4, 2)}, 8);
  FunctionDescription d;
  d.name = "Z_PAD";
  d.parameters = {param("E_PAD", ParamDirection::Export, AbapType::Structure, 8, "ZPAD"),
                  param("T_PAD", ParamDirection::Table, AbapType::Table, 8, "ZPAD")};
  BasxmlDocument doc;
  const ElementId f[] = {doc.text_element("N", "1"), doc.text_element("C", "z")};
  doc.add_param(doc.structure_element("E_PAD", f));
  doc.add_param(doc.new_element("T_PAD"));
  CallReply reply;
  auto st = decode_basxml_reply(doc, d, types, reply);
  ASSERT_TRUE(st) << st.error().message();
  // The image ends at C's end, byte 6; the two bytes of size beyond the last field are not part of
  // it.
  EXPECT_EQ(reply.values[0].second, RfcValue::bytes(B({1, 0, 0, 0, 'z', 0})));
  ASSERT_EQ(reply.tables.size(), 1u);
  EXPECT_EQ(reply.tables[0].rows.row_count(), 0u);
  // A table's declared width follows the same rule, 6 rather than the layout's 8.
  EXPECT_EQ(reply.tables[0].declared_width, 6u);
}

TEST(BasxmlReply, DeepValuesFromElements) {
  BasxmlDocument doc;
  const ElementId items[] = {doc.text_element("item", "a"), doc.text_element("X", "b")};
  const ElementId deep[] = {doc.text_element("ID", "1"), doc.table_element("ITEMS", items),
                            doc.bytes_element("_--2FBIC_--2FRAW", B({1, 2, 3}))};
  doc.add_param(doc.structure_element("E_DEEP", deep));
  const ElementId lines[] = {doc.text_element("item", "one"), doc.text_element("item", "two")};
  doc.add_param(doc.table_element("E_TTYP", lines));
  CallReply reply;
  auto st = decode_basxml_reply(doc, reply_function(), {}, reply);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(reply.deep_nodes.size(), 2u);
  const wire::DeepNode& n = reply.deep_nodes[0];
  EXPECT_EQ(n.name, "E_DEEP");
  ASSERT_EQ(n.children.size(), 3u);
  EXPECT_EQ(n.children[1].children[1].name, "item");  // rows of a table are items
  // The element name is unescaped, with "_--2F" standing for '/'. The Bytes child is given as
  // base64 text: 01 02 03 is "AQID".
  EXPECT_EQ(n.children[2].name, "/BIC/RAW");
  EXPECT_EQ(n.children[2].text, "AQID");
  ASSERT_EQ(reply.deep_values.size(), 2u);
  // Deep fields list only the text-like children, so the table ITEMS is not among them. Each row
  // of E_TTYP becomes one field with an empty name.
  EXPECT_EQ(reply.deep_values[0].fields,
            (std::vector<wire::DeepField>{{"ID", "1"}, {"/BIC/RAW", "AQID"}}));
  EXPECT_EQ(reply.deep_values[1].rows,
            (std::vector<std::vector<wire::DeepField>>{{{"", "one"}}, {{"", "two"}}}));
  EXPECT_TRUE(reply.values.empty());
}

TEST(BasxmlReply, ElementaryTableLinesReadTheirItemsText) {
  FunctionDescription d;
  d.name = "Z_DECS";
  d.parameters = {param("T_DECS", ParamDirection::Table, AbapType::Table, 4, "ZDEC_TAB")};
  BasxmlTypes types;
  types["ZDEC_TAB"] = layout("ZDEC_TAB", {field("", AbapType::Bcd, 0, 4, 2, "DEC")}, 4);
  BasxmlDocument doc;
  const ElementId rows[] = {doc.text_element("item", "1.23"), doc.text_element("item", "-4.50"),
                            doc.new_element("item")};
  doc.add_param(doc.table_element("T_DECS", rows));
  CallReply reply;
  auto st = decode_basxml_reply(doc, d, types, reply);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(reply.tables.size(), 1u);
  EXPECT_EQ(reply.tables[0].rows.bytes(),
            cat({B({0, 0, 0x12, 0x3C}), B({0, 0, 0x45, 0x0D}), B({0, 0, 0, 0x0C})}));
}

TEST(BasxmlReply, RefusalsOfShapeAndLayout) {
  BasxmlTypes types = row_types();
  types["ZOVER"] =
      layout("ZOVER", {field("A", AbapType::Int4, 0, 4), field("B", AbapType::Int1, 3, 1)}, 4);
  types["ZFAR"] = layout("ZFAR", {field("A", AbapType::Int1, ~std::uint64_t{0}, 2)}, 4);
  types["ZHUGE"] =
      layout("ZHUGE", {field("A", AbapType::Byte, 0, (64u << 20) + 1)}, (64u << 20) + 1);
  types["ZNARROW"] =
      layout("ZNARROW", {field("ROW", AbapType::Structure, 0, 8, 0, "STRU", "ZROW")}, 8);
  types["ZSELF"] = layout("ZSELF", {field("ME", AbapType::Structure, 0, 4, 0, "STRU", "ZSELF")}, 4);
  FunctionDescription d;
  d.name = "Z_BAD";
  for (const char* t : {"ZOVER", "ZFAR", "ZHUGE", "ZNARROW", "ZSELF", "ZROW"})
    d.parameters.push_back(
        param(std::string("E_") + t, ParamDirection::Export, AbapType::Structure, 8, t));
  d.parameters.push_back(param("T_ROWS", ParamDirection::Table, AbapType::Table, 24, "ZROW"));
  d.parameters.push_back(param("T_NOTYPE", ParamDirection::Table, AbapType::Table, 24, "ZMISSING"));
  d.parameters.push_back(param("E_INT", ParamDirection::Export, AbapType::Int4, 4));

  struct Case {
    std::function<void(BasxmlDocument&)> build;
    std::string detail;
  };
  // Each case expects the reply detail, prefixed by the parameter's name where one applies; the
  // size limit on ZHUGE has no prefix. The checks cover ZOVER's B at byte 3 overlapping A (bytes 0
  // to 3) and ZFAR's offset, the largest 64-bit value. They also cover ZHUGE at one byte past 64
  // MiB, ZNARROW's 8-byte field for a 24-byte type, the self-reference, and text where components
  // belong.
  const std::vector<Case> cases = {
      {[](BasxmlDocument& doc) { doc.add_param(doc.new_element("E_ZOVER")); },
       "E_ZOVER: B overlaps another field in ZOVER"},
      {[](BasxmlDocument& doc) { doc.add_param(doc.new_element("E_ZFAR")); },
       "E_ZFAR: A has an out-of-range offset"},
      {[](BasxmlDocument& doc) { doc.add_param(doc.new_element("E_ZHUGE")); },
       "ZHUGE claims a 67108865-byte row, past the 67108864-byte limit"},
      {[](BasxmlDocument& doc) { doc.add_param(doc.new_element("E_ZNARROW")); },
       "E_ZNARROW: ZNARROW.ROW is 8 bytes but its type ZROW needs 24"},
      {[](BasxmlDocument& doc) { doc.add_param(doc.new_element("E_ZSELF")); },
       "E_ZSELF: ZSELF.ME nests structures more than 32 deep; the layout refers to itself"},
      {[](BasxmlDocument& doc) { doc.add_param(doc.text_element("E_ZROW", "flat")); },
       "E_ZROW carries Text(\"flat\") rather than components"},
      {[](BasxmlDocument& doc) {
         doc.add_param(doc.bytes_element("T_ROWS", B({1, 2})));
       },
       "table T_ROWS carries Bytes([1, 2]) rather than rows"},
      {[](BasxmlDocument& doc) {
         const ElementId rows[] = {doc.text_element("item", "flat")};
         doc.add_param(doc.table_element("T_ROWS", rows));
       },
       "table T_ROWS row 1: item carries Text(\"flat\") rather than components"},
      {[](BasxmlDocument& doc) { doc.add_param(doc.new_element("T_NOTYPE")); },
       "no row type described for T_NOTYPE (ZMISSING)"},
      {[](BasxmlDocument& doc) { doc.add_param(doc.text_element("E_INT", "4x")); },
       "E_INT: a Int4 cannot be rendered from a text that is not an integer value"},
      {[](BasxmlDocument& doc) { doc.add_param(row_element(doc, "E_ZROW", "1", "a", "9z")); },
       "E_ZROW: X: a Int1 cannot be rendered from a text that is not an integer value"},
  };
  for (const Case& c : cases) {
    BasxmlDocument doc;
    c.build(doc);
    CallReply reply;
    auto st = decode_basxml_reply(doc, d, types, reply);
    ASSERT_FALSE(st) << c.detail;
    EXPECT_EQ(reply_detail(st.error()), c.detail);
  }
  // A value the field codec refuses is a Value error: 300 does not fit an Int1.
  BasxmlDocument doc;
  // 300 is a well-formed integer, so the shape checks pass; the field codec then refuses it as a
  // Value error, not as a reply of the wrong shape.
  doc.add_param(row_element(doc, "E_ZROW", "1", "a", "300"));
  CallReply reply;
  auto st = decode_basxml_reply(doc, d, types, reply);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ProtocolError::Value) << st.error().message();
}

// A flat row type, whose rows are rebuilt from the stream without a tree:
// ID Int4 at 0, NAME five characters at 4, CITY twenty at 14, DAY a date
// at 54, AMOUNT packed at 70, CODE four digits at 78; 86 bytes.
BasxmlTypes flat_types() {
  BasxmlTypes t;
  t["ZFLAT"] =
      layout("ZFLAT",
             {field("ID", AbapType::Int4, 0, 4), field("NAME", AbapType::Char, 4, 10),
              field("CITY", AbapType::Char, 14, 40), field("DAY", AbapType::Date, 54, 16),
              field("AMOUNT", AbapType::Bcd, 70, 8, 2), field("CODE", AbapType::Numc, 78, 8)},
             86);
  return t;
}

FunctionDescription flat_function() {
  FunctionDescription d;
  d.name = "Z_FLAT";
  d.parameters = {param("T_FLAT", ParamDirection::Table, AbapType::Table, 86, "ZFLAT"),
                  param("E_INT", ParamDirection::Export, AbapType::Int4, 4)};
  return d;
}

// The reading of a document as the exchange reads it: parsed from its
// stream leaving the rows of flat tables out of the tree, then decoded
// with those rows rebuilt from the stream, at once or (LeftCompressed)
// left in the reply and read here through windows of `window` bytes.
// A table parameter whose rows hold one text element each, `field`.
void add_text_column_table(BasxmlDocument& doc, std::string_view table, std::string_view field,
                           const std::vector<std::string>& texts) {
  std::vector<ElementId> rows;
  for (const std::string& t : texts) {
    const ElementId f[] = {doc.text_element(field, t)};
    rows.push_back(doc.structure_element("item", f));
  }
  doc.add_param(doc.table_element(table, rows));
}

struct Streamed {
  // The reply starts as an error, so a `Streamed` whose reading never finished cannot pass for a
  // success.
  wire::Result<CallReply, ProtocolError> reply = wire::err(ProtocolError::basxml_reply(""));
  std::vector<Bytes> tables;  // every table's rows, read through windows
  std::vector<std::size_t> windows;
};

// Decodes `doc` the way the exchange does. It writes the bytes and parses them with the reply
// selection, then decodes the tree against the stream. Each table's rows are then gathered either
// from the reply or, when they were left in the stream, read window by window through a sink that
// checks every window's size against its row count and records it.
Streamed decode_streamed(const BasxmlDocument& doc, const FunctionDescription& d,
                         const BasxmlTypes& types, TableContent content, std::size_t window = 200) {
  Streamed out;
  auto stream = std::make_shared<const Bytes>(written(doc));
  const auto selection = reply_selection(d, types, true);
  wire::ExpansionBudget unbounded;
  // The unbounded budget lets a test's document parse and decode whatever its size; budgets are
  // tested separately.
  auto parsed = wire::parse_basxml(*stream, unbounded, selection.get());
  if (!parsed) {
    out.reply = wire::err(ProtocolError::basxml_reply(parsed.error().message()));
    return out;
  }
  auto tree = std::make_shared<const BasxmlDocument>(std::move(parsed).value());
  CallReply reply;
  auto st = decode_basxml_reply(tree, stream, d, types, reply, unbounded, content);
  if (!st) {
    out.reply = wire::err(std::move(st).error());
    return out;
  }
  for (const ReplyTable& t : reply.tables) {
    Bytes rows;
    if (t.basxml_rows) {
      // Rows left for streaming must not also be present in the reply's own bytes.
      EXPECT_TRUE(t.rows.bytes().empty());
      auto read = t.basxml_rows->read(window, {}, [&](wire::ByteView b, std::uint64_t n) {
        EXPECT_EQ(b.size(), n * t.basxml_rows->width());
        out.windows.push_back(static_cast<std::size_t>(n));
        rows.insert(rows.end(), b.begin(), b.end());
        return true;
      });
      if (!read) {
        out.reply = wire::err(std::move(read).error());
        return out;
      }
    } else {
      rows = t.rows.bytes();
    }
    out.tables.push_back(std::move(rows));
  }
  out.reply = std::move(reply);
  return out;
}

// Rows of every shape a peer may send, rebuilt from the stream (at once,
// and window by window) into exactly the images the tree gives, and every
// row the tree refuses refused with the same words.
TEST(BasxmlReply, RowsRebuiltFromTheStreamEqualTheTreesImages) {
  const BasxmlTypes types = flat_types();
  const FunctionDescription d = flat_function();
  const std::string long_text(16384 * 2 + 7, 'w');  // three text chunks
  auto row = [](BasxmlDocument& doc, std::vector<std::pair<std::string, std::string>> fields) {
    std::vector<ElementId> ids;
    for (const auto& [n, v] : fields) ids.push_back(doc.text_element(n, v));
    return doc.structure_element("item", ids);
  };
  BasxmlDocument good;
  {
    // Rows 1 to 9 cover a plain row and one out of order with a duplicate; the first of the two
    // NAME children wins. They go on to over-long texts, a surrogate pair cut by the field's end,
    // an empty row, and empty and padded values. They end with signed zeros, leading zeros, and
    // the Int4 extremes 2147483647 and -2147483648.
    std::vector<ElementId> rows = {
        row(good, {{"ID", "1"},
                   {"NAME", "Ab"},
                   {"CITY", "Köln"},
                   {"DAY", "2024-02-29"},
                   {"AMOUNT", "-12.5"},
                   {"CODE", "0042"}}),
        // Out of order, lower case, an unknown component and a repeated
        // one (the first counts), a supplementary character.
        row(good, {{"code", "7"},
                   {"XTRA", "x"},
                   {"name", "\xF0\x9F\x98\x80z"},
                   {"NAME", "no"},
                   {"id", "-3"}}),
        // Texts longer than their fields, one of several chunks.
        row(good, {{"NAME", "abcdefghij"}, {"CITY", long_text}}),
        // A supplementary character cut in the middle by the field's end.
        row(good, {{"NAME", "abcd\xF0\x9F\x98\x80"}}),
        good.new_element("item"),
        row(good, {{"ID", ""}, {"NAME", ""}, {"DAY", ""}, {"AMOUNT", " 3 "}}),
        row(good, {{"AMOUNT", "-0.00"}, {"ID", "-0"}}),
        row(good, {{"AMOUNT", "007.1"}, {"ID", "2147483647"}}),
        row(good, {{"AMOUNT", "0.05"}, {"ID", "-2147483648"}, {"DAY", "0000-00-00"}}),
    };
    // A component holding elements is no value: one more row with one that
    // is not a field, and an attribute on a row.
    const ElementId inner[] = {good.new_element("DEEP")};
    const ElementId odd[] = {good.structure_element("OTHER", inner), good.text_element("ID", "9")};
    rows.push_back(good.structure_element("item", odd));
    good.add_attr(rows.back(), "lines", wire::Namespace::Hint, "1");
    good.add_param(good.table_element("T_FLAT", rows));
    good.add_param(good.text_element("E_INT", "5"));
  }
  CallReply tree;
  auto st = decode_basxml_reply(good, d, types, tree);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(tree.tables.size(), 1u);
  ASSERT_EQ(tree.tables[0].rows.row_count(), 10u);
  const Bytes& images = tree.tables[0].rows.bytes();
  // A few bytes the tree is known to give: row 2's NAME, its first unit a
  // high surrogate, and row 4's NAME cut after that high surrogate.
  EXPECT_EQ(test::hex(Bytes(images.begin() + 86 + 4, images.begin() + 86 + 14)),
            test::hex(cat({B({0x3D, 0xD8, 0x00, 0xDE, 'z', 0, ' ', 0, ' ', 0})})));
  EXPECT_EQ(test::hex(Bytes(images.begin() + 3 * 86 + 4, images.begin() + 3 * 86 + 14)),
            test::hex(cat({B({'a', 0, 'b', 0, 'c', 0, 'd', 0, 0x3D, 0xD8})})));
  for (TableContent content : {TableContent::Expanded, TableContent::LeftCompressed}) {
    SCOPED_TRACE(static_cast<int>(content));
    Streamed s = decode_streamed(good, d, types, content);
    ASSERT_TRUE(s.reply) << s.reply.error().message();
    ASSERT_EQ(s.tables.size(), 1u);
    EXPECT_EQ(test::hex(s.tables[0]), test::hex(images));
    EXPECT_EQ(s.reply->values, tree.values);
    EXPECT_EQ(s.reply->tables[0].declared_count, 10u);
    if (content == TableContent::LeftCompressed) {
      // 200-byte windows hold two rows of 86 bytes.
      EXPECT_EQ(s.windows, (std::vector<std::size_t>{2, 2, 2, 2, 2}));
    }
  }

  struct Case {
    std::string what;
    std::function<ElementId(BasxmlDocument&)> bad_row;
    std::string detail;  // of a BasxmlReply; empty: only the two readers compared
  };
  // Each bad row sits second, before a third row that is also bad, so the fault reported is row
  // 2's. Cases with a detail check the words; the rest only require that both readers agree.
  const std::vector<Case> cases = {
      {"a row of text", [](BasxmlDocument& doc) { return doc.text_element("item", "flat"); },
       "table T_FLAT row 2: item carries Text(\"flat\") rather than components"},
      {"a row of bytes",
       [](BasxmlDocument& doc) {
         return doc.bytes_element("row", B({1, 2}));
       },
       "table T_FLAT row 2: row carries Bytes([1, 2]) rather than components"},
      {"an integer that is none",
       [&](BasxmlDocument& doc) {
         return row(doc, {{"CODE", "1"}, {"ID", "4x"}});
       },
       "table T_FLAT row 2: ID: a Int4 cannot be rendered from a text that is not an integer "
       "value"},
      {"a field holding elements",
       [](BasxmlDocument& doc) {
         const ElementId inner[] = {doc.new_element("X")};
         const ElementId f[] = {doc.structure_element("DAY", inner)};
         return doc.structure_element("item", f);
       },
       ""},
      {"more places than the field has",
       [&](BasxmlDocument& doc) {
         return row(doc, {{"AMOUNT", "1.234"}});
       },
       ""},
      {"an integer out of its range",
       [&](BasxmlDocument& doc) {
         return row(doc, {{"ID", "2147483648"}});
       },
       ""},
      {"bytes for a text field",
       [](BasxmlDocument& doc) {
         const ElementId f[] = {doc.bytes_element("NAME", B({7}))};
         return doc.structure_element("item", f);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BasxmlDocument doc;
    // Both streamed readings, with all rows at once and window by window, must fail with the
    // tree's exact message.
    const ElementId rows[] = {row(doc, {{"ID", "1"}}), c.bad_row(doc), row(doc, {{"ID", "x"}})};
    doc.add_param(doc.table_element("T_FLAT", rows));
    CallReply reply;
    auto refused = decode_basxml_reply(doc, d, types, reply);
    ASSERT_FALSE(refused);
    if (!c.detail.empty()) {
      EXPECT_EQ(reply_detail(refused.error()), c.detail);
    }
    for (TableContent content : {TableContent::Expanded, TableContent::LeftCompressed}) {
      Streamed s = decode_streamed(doc, d, types, content);
      ASSERT_FALSE(s.reply);
      EXPECT_EQ(s.reply.error().message(), refused.error().message());
    }
  }
}

// Texts of a CHAR 20 field (40 bytes) whose ASCII is widened eight bytes
// at a time: runs of eight before, after and across other characters, up
// to and past the field's end, give the images the tree gives.
TEST(BasxmlReply, AsciiRunsRebuiltFromTheStreamEqualTheTreesImages) {
  const BasxmlTypes types = flat_types();
  const FunctionDescription d = flat_function();
  // CITY holds 20 characters. The texts place runs of eight ASCII bytes before, after and across
  // two- and four-byte UTF-8 sequences, and some end exactly at, or past, the 20th character.
  const std::vector<std::string> cities = {
      "Hamburg-Altona",
      "abcdefgh\xC3\xA4rger und mehr",
      "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
      "0123456789abcdef\xF0\x9F\x98\x80tail",
      "0123456789abcdefghi\xF0\x9F\x98\x80",
      "abcdefghijklmnopqrs\xC3\xA4",
      "abcdefg\xC3\xA4hijklmnopqrstuvwxyz",
      "12345678",
      "1234567",
      "",
  };
  BasxmlDocument doc;
  add_text_column_table(doc, "T_FLAT", "CITY", cities);
  CallReply tree;
  auto st = decode_basxml_reply(doc, d, types, tree);
  ASSERT_TRUE(st) << st.error().message();
  const Bytes& images = tree.tables[0].rows.bytes();
  ASSERT_EQ(images.size(), cities.size() * 86);
  // Row 3's CITY: the first twenty letters, cut at the field's end.
  EXPECT_EQ(test::hex(Bytes(images.begin() + 2 * 86 + 14, images.begin() + 2 * 86 + 54)),
            test::hex(test::utf16("ABCDEFGHIJKLMNOPQRST")));
  for (TableContent content : {TableContent::Expanded, TableContent::LeftCompressed}) {
    Streamed s = decode_streamed(doc, d, types, content);
    ASSERT_TRUE(s.reply) << s.reply.error().message();
    EXPECT_EQ(test::hex(s.tables[0]), test::hex(images));
  }
}

// A table of many windows is rebuilt on a second thread a few windows
// ahead of the sink: the sink sees what the one-thread reading of fewer,
// larger windows gives (the same rows, the same fault after the rows
// before it), and a stop from the sink or from keep_going ends the reading
// at the window it came after.
TEST(BasxmlReply, RowsOfManyWindowsReadAsOnOneThread) {
  const BasxmlTypes types = flat_types();
  const FunctionDescription d = flat_function();
  constexpr int kRows = 40;
  constexpr std::size_t kWidth = 86;
  struct Read {
    std::vector<std::uint64_t> windows;
    Bytes rows;
    std::optional<std::string> error;
  };
  // The rows read through windows of `rows_per_window` rows, the sink or
  // keep_going saying stop after window `stop_at` (0: never).
  auto read = [&](const BasxmlDocument& doc, std::size_t rows_per_window, std::size_t sink_stop,
                  std::size_t keep_stop) {
    Read out;
    auto stream = std::make_shared<const Bytes>(written(doc));
    const auto selection = reply_selection(d, types, true);
    wire::ExpansionBudget unbounded;
    auto tree = std::make_shared<const BasxmlDocument>(
        wire::parse_basxml(*stream, unbounded, selection.get()).value());
    CallReply reply;
    EXPECT_TRUE(decode_basxml_reply(tree, stream, d, types, reply, unbounded,
                                    TableContent::LeftCompressed));
    EXPECT_EQ(reply.tables.size(), 1u);
    if (reply.tables.empty() || !reply.tables[0].basxml_rows) return out;
    std::size_t asked = 0;
    // `keep_going` returns false on its `keep_stop`-th call, and the sink returns false after its
    // `sink_stop`-th window; 0 matches neither, so nothing stops.
    auto st = reply.tables[0].basxml_rows->read(
        rows_per_window * kWidth, [&] { return ++asked != keep_stop; },
        [&](wire::ByteView b, std::uint64_t n) {
          out.windows.push_back(n);
          out.rows.insert(out.rows.end(), b.begin(), b.end());
          return out.windows.size() != sink_stop;
        });
    if (!st) out.error = st.error().message();
    return out;
  };
  auto document = [](int bad_row) {
    BasxmlDocument doc;
    std::vector<ElementId> rows;
    for (int i = 1; i <= kRows; ++i) {
      const ElementId f[] = {doc.text_element("ID", i == bad_row ? "4x" : std::to_string(i)),
                             doc.text_element("NAME", fmt::format("N{}", i))};
      rows.push_back(doc.structure_element("item", f));
    }
    doc.add_param(doc.table_element("T_FLAT", rows));
    return doc;
  };
  const std::string stopped = decoding_stopped().message();
  // 2 rows a window (20 windows) on two threads, 14 (3 windows) on one.
  {
    const BasxmlDocument good = document(0);
    const Read many = read(good, 2, 0, 0), few = read(good, 14, 0, 0);
    ASSERT_FALSE(many.error) << *many.error;
    ASSERT_FALSE(few.error) << *few.error;
    // 40 rows at 2 per window give 20 windows. At 14 per window they give 14, 14 and the remaining
    // 12.
    EXPECT_EQ(many.windows, std::vector<std::uint64_t>(20, 2));
    EXPECT_EQ(few.windows, (std::vector<std::uint64_t>{14, 14, 12}));
    EXPECT_EQ(many.rows.size(), kRows * kWidth);
    EXPECT_EQ(test::hex(many.rows), test::hex(few.rows));

    // The sink stopping after window 3 leaves exactly 3 windows delivered. `keep_going` saying no
    // at its fifth question leaves 5. Both end with the `decoding_stopped` error.
    const Read sink_stops = read(good, 2, 3, 0), keep_stops = read(good, 2, 0, 5);
    EXPECT_EQ(sink_stops.error, stopped);
    EXPECT_EQ(sink_stops.windows.size(), 3u);
    EXPECT_EQ(keep_stops.error, stopped);
    EXPECT_EQ(keep_stops.windows.size(), 5u);
    EXPECT_EQ(read(good, 14, 2, 0).windows.size(), 2u);
  }
  // A row that cannot be rebuilt: the windows before its own, then its
  // fault, in the words of the one-thread reading.
  for (int bad : {1, 7, 40}) {
    SCOPED_TRACE(bad);
    const BasxmlDocument doc = document(bad);
    const Read many = read(doc, 2, 0, 0), few = read(doc, 14, 0, 0);
    ASSERT_TRUE(many.error);
    EXPECT_EQ(many.error, few.error);
    EXPECT_EQ(
        *many.error,
        fmt::format("invalid basXML reply: table T_FLAT row {}: ID: a Int4 cannot be rendered "
                    "from a text that is not an integer value",
                    bad));
    // The windows before the faulty row's own are delivered whole: row 7 at 2 per window follows 3
    // windows (rows 1 to 6), and row 40 at 14 per window follows 2.
    EXPECT_EQ(many.windows.size(), static_cast<std::size_t>((bad - 1) / 2));
    EXPECT_EQ(few.windows.size(), static_cast<std::size_t>((bad - 1) / 14));
  }
}

// A table of several row marks read whole on four threads is the
// one-thread reading: the same bytes around the edges of the stretches
// between marks, the same fault for a row that cannot be rebuilt in the
// first, a middle or the last stretch (the first of two faulty rows), for
// a stream that no longer reads as it did, and a stop from the budget's
// owner.
TEST(BasxmlReply, RowsReadWholeOnSeveralThreadsAsOnOne) {
  const BasxmlTypes types = flat_types();
  const FunctionDescription d = flat_function();
  constexpr std::uint32_t kEvery = wire::kBasxmlRowMarkEvery;
  struct Table {
    std::shared_ptr<const Bytes> stream;
    std::shared_ptr<const BasxmlDocument> tree;
    std::optional<wire::BasxmlSpan> span;
  };
  auto table = [&](std::uint32_t rows, std::vector<std::uint32_t> bad) {
    BasxmlDocument doc;
    std::vector<ElementId> items;
    for (std::uint32_t i = 1; i <= rows; ++i) {
      const bool faulty = std::find(bad.begin(), bad.end(), i) != bad.end();
      const ElementId f[] = {doc.text_element("ID", faulty ? "4x" : std::to_string(i)),
                             doc.text_element("NAME", fmt::format("N{}", i % 977)),
                             doc.text_element("AMOUNT", fmt::format("{}.{}", i % 100, i % 7))};
      items.push_back(doc.structure_element("item", f));
    }
    doc.add_param(doc.table_element("T_FLAT", items));
    Table t;
    t.stream = std::make_shared<const Bytes>(written(doc));
    const auto selection = reply_selection(d, types, true);
    wire::ExpansionBudget unbounded;
    t.tree = std::make_shared<const BasxmlDocument>(
        wire::parse_basxml(*t.stream, unbounded, selection.get()).value());
    t.span = t.tree->param_span(0);
    return t;
  };
  auto rows_of = [&](const Table& t) {
    // The row reader takes the table's name, its layout, the stream, the tree and the table's span
    // in the stream.
    return BasxmlTableRows("T_FLAT", types.at("ZFLAT"), t.stream, t.tree, *t.span);
  };
  // Both readings of a table: its rows or its fault.
  auto both = [&](const Table& t) {
    std::pair<std::string, std::string> out;
    for (unsigned threads : {1u, 4u}) {
      wire::ExpansionBudget unbounded;
      auto all = rows_of(t).read_all(unbounded, threads);
      (threads == 1 ? out.first : out.second) =
          all ? test::hex(all.value()) : "fault: " + all.error().message();
    }
    return out;
  };
  // Row counts just below, at and just above one and two mark intervals, and five intervals plus
  // three, test the edges of the stretches that separate threads can read.
  for (const std::uint32_t rows :
       {kEvery - 1, kEvery, kEvery + 1, 2 * kEvery, 2 * kEvery + 1, 5 * kEvery + 3}) {
    SCOPED_TRACE(rows);
    const Table t = table(rows, {});
    ASSERT_TRUE(t.span.has_value());
    const auto [one, four] = both(t);
    // Each row is 86 bytes and hex doubles every byte, so the hex text has 172 characters per row.
    EXPECT_EQ(one.size(), std::size_t{rows} * 86 * 2);
    EXPECT_EQ(one, four);
  }
  constexpr std::uint32_t kRows = 5 * kEvery + 3;
  // The faults sit in the first row, in the middle stretches, and in the last row. One case has
  // two faulty rows, where only the earlier one, `bad[0]`, is reported by both readings.
  const std::vector<std::vector<std::uint32_t>> faults = {
      {1}, {3 * kEvery + 1}, {2 * kEvery + 7, 4 * kEvery}, {kRows}};
  for (const std::vector<std::uint32_t>& bad : faults) {
    SCOPED_TRACE(bad[0]);
    const auto [one, four] = both(table(kRows, bad));
    EXPECT_EQ(one, fmt::format("fault: invalid basXML reply: table T_FLAT row {}: ID: a Int4 "
                               "cannot be rendered from a text that is not an integer value",
                               bad[0]));
    EXPECT_EQ(four, one);
  }
  // A row's "<" in the middle stretch no longer a token.
  Table changed = table(kRows, {});
  Bytes altered = *changed.stream;
  // The third row mark's byte is zeroed, so the stream no longer matches the tree. The expected
  // message gives 20483 rows, which is 5 times 4096 plus 3, the table's `kRows`.
  altered[changed.tree->row_marks(*changed.span)[2]] = 0;
  changed.stream = std::make_shared<const Bytes>(std::move(altered));
  const auto [one, four] = both(changed);
  EXPECT_EQ(one,
            "fault: invalid basXML reply: table T_FLAT: its 20483 rows do not read again "
            "from the document");
  EXPECT_EQ(four, one);
  // The owner says stop at the first question.
  for (unsigned threads : {1u, 4u}) {
    int asked = 0;
    // A budget whose owner answers no at once: both readings must stop at the first question,
    // asked exactly once.
    wire::ExpansionBudget stopping(wire::ExpansionBudget::kUnlimited, [&] {
      ++asked;
      return false;
    });
    auto all = rows_of(table(kRows, {})).read_all(stopping, threads);
    ASSERT_FALSE(all) << threads;
    EXPECT_EQ(all.error().message(), decoding_stopped().message());
    EXPECT_EQ(asked, 1);
  }
}

TEST(BasxmlReply, FloatTextsRebuiltFromTheStreamEqualTheTreesImages) {
  // Texts of up to 15 digits are computed from their digits, longer ones
  // and other shapes parsed: each gives the double the tree reads.
  BasxmlTypes types;
  types["ZFLT"] = layout("ZFLT", {field("F", AbapType::Float, 0, 8)}, 8);
  FunctionDescription d;
  d.name = "Z_FLT";
  d.parameters = {param("T_FLT", ParamDirection::Table, AbapType::Table, 8, "ZFLT")};
  // The texts include shapes that exact parsing rounds differently from naive digit arithmetic:
  // 2.675, 9007199254740993 (2 to the 53rd plus one) and 0.30000000000000004. They also include
  // signed zeros, an exponent, a missing integer or fraction part, and leading zeros either side
  // of the 15-digit mark.
  const std::vector<std::string> texts = {"0",
                                          "0.0",
                                          "1",
                                          "-1",
                                          "0.1",
                                          "0.3",
                                          "-0.5",
                                          "2.675",
                                          "123456789012345",
                                          "1234567890.12345",
                                          "0.000000000000001",
                                          "999999999999999.9",
                                          "9007199254740993",
                                          "0.30000000000000004",
                                          "-0.0",
                                          "-0",
                                          "1e5",
                                          "1.",
                                          ".5",
                                          "00000000000000.1",
                                          "000000000000000.1"};
  BasxmlDocument doc;
  add_text_column_table(doc, "T_FLT", "F", texts);
  CallReply tree;
  auto st = decode_basxml_reply(doc, d, types, tree);
  ASSERT_TRUE(st) << st.error().message();
  const Bytes& images = tree.tables[0].rows.bytes();
  ASSERT_EQ(images.size(), texts.size() * 8);
  // 0.1 and 2.675 as their nearest doubles.
  EXPECT_EQ(wire::load_le64(images.data() + 4 * 8), 0x3FB999999999999Aull);
  EXPECT_EQ(wire::load_le64(images.data() + 7 * 8), 0x4005666666666666ull);
  for (TableContent content : {TableContent::Expanded, TableContent::LeftCompressed}) {
    SCOPED_TRACE(static_cast<int>(content));
    Streamed s = decode_streamed(doc, d, types, content);
    ASSERT_TRUE(s.reply) << s.reply.error().message();
    ASSERT_EQ(s.tables.size(), 1u);
    for (std::size_t i = 0; i < texts.size(); ++i)
      EXPECT_EQ(test::hex(Bytes(s.tables[0].begin() + 8 * i, s.tables[0].begin() + 8 * i + 8)),
                test::hex(Bytes(images.begin() + 8 * i, images.begin() + 8 * i + 8)))
          << texts[i];
  }
}

TEST(BasxmlReply, EmptyRowsCannotExpandPastTheBudget) {
  BasxmlTypes types;
  types["ZWIDE"] = layout("ZWIDE", {field("RAW", AbapType::Byte, 0, 1 << 20)}, 1 << 20);
  FunctionDescription d;
  d.name = "Z_WIDE";
  d.parameters = {param("T_WIDE", ParamDirection::Table, AbapType::Table, 1 << 20, "ZWIDE")};
  auto document = [](std::size_t rows) {
    BasxmlDocument doc;
    std::vector<ElementId> items;
    for (std::size_t i = 0; i < rows; ++i) items.push_back(doc.new_element("item"));
    doc.add_param(doc.table_element("T_WIDE", items));
    return doc;
  };
  // Four rows of 1 MiB and the table's entry fit a budget of exactly that
  // much; a byte less refuses the table.
  const std::uint64_t need = (4u << 20) + kReplyEntryCost + std::string_view("T_WIDE").size();
  wire::ExpansionBudget exact(need);
  CallReply ok;
  ASSERT_TRUE(decode_basxml_reply(document(4), d, types, ok, exact));
  EXPECT_EQ(ok.tables[0].rows.bytes().size(), 4u << 20);
  EXPECT_EQ(exact.left(), 0u);
  wire::ExpansionBudget short_by_one(need - 1);
  CallReply refused;
  auto st = decode_basxml_reply(document(4), d, types, refused, short_by_one);
  ASSERT_FALSE(st);
  EXPECT_EQ(reply_detail(st.error()), reply_budget_text(short_by_one));
}

TEST(BasxmlReply, ValuesAndTextPairsDrawFromTheBudget) {
  // 10000 parameters the description does not know, each a text: each
  // yields a value and a text pair, and both count.
  BasxmlDocument doc;
  for (int i = 0; i < 10000; ++i) doc.add_param(doc.text_element("X", "t"));
  // Each of the 10000 parameters yields both a value and a text pair. All 20000 entries are
  // charged `kReplyEntryCost` plus 2, matching the one-character name and the one-character text.
  const std::uint64_t need = 10000 * 2 * (kReplyEntryCost + 2);
  FunctionDescription d = reply_function();
  for (const std::uint64_t budget : {need, need - 1}) {
    wire::ExpansionBudget b(budget);
    CallReply reply;
    auto st = decode_basxml_reply(doc, d, {}, reply, b);
    EXPECT_EQ(st.ok(), budget == need) << budget;
  }
}

TEST(BasxmlReply, StructureImagesShareTheBudgetWithTables) {
  // Each export is a 4096-byte image and each table row another: every one
  // of them is taken from the reply's budget, so each costs at least its
  // 4096 bytes (far more than the fixed cost of an entry), and the exact
  // need fits where one byte less does not.
  BasxmlTypes types;
  types["ZWIDE"] = layout("ZWIDE", {field("RAW", AbapType::Byte, 0, 4096)}, 4096);
  FunctionDescription d;
  d.name = "Z_BUDGET";
  for (const char* name : {"E_A", "E_B", "E_C"})
    d.parameters.push_back(param(name, ParamDirection::Export, AbapType::Structure, 4096, "ZWIDE"));
  d.parameters.push_back(param("T_ROWS", ParamDirection::Table, AbapType::Table, 4096, "ZWIDE"));
  auto document = [](std::size_t structures, std::size_t rows) {
    BasxmlDocument doc;
    const char* names[] = {"E_A", "E_B", "E_C"};
    for (std::size_t i = 0; i < structures; ++i) doc.add_param(doc.new_element(names[i]));
    std::vector<ElementId> items;
    for (std::size_t i = 0; i < rows; ++i) items.push_back(doc.new_element("item"));
    doc.add_param(doc.table_element("T_ROWS", items));
    return doc;
  };
  // Measures what a document really draws from an unbounded budget, so the limits below are exact
  // rather than estimated.
  auto need = [&](std::size_t structures, std::size_t rows) {
    wire::ExpansionBudget unbounded;
    CallReply reply;
    auto st = decode_basxml_reply(document(structures, rows), d, types, reply, unbounded);
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(reply.values.size(), structures);
    return unbounded.used();
  };
  // Every further structure or row costs at least its full 4096-byte image, not just the fixed
  // entry cost.
  EXPECT_GE(need(2, 0), need(1, 0) + 4096);
  EXPECT_GE(need(3, 0), need(2, 0) + 4096);
  EXPECT_GE(need(1, 1), need(1, 0) + 4096);
  for (const auto& [structures, rows] :
       {std::pair<std::size_t, std::size_t>{2, 0}, {3, 0}, {1, 1}}) {
    SCOPED_TRACE(fmt::format("{} structures, {} rows", structures, rows));
    const std::uint64_t exact = need(structures, rows);
    for (const std::uint64_t budget : {exact, exact - 1}) {
      wire::ExpansionBudget b(budget);
      CallReply reply;
      auto st = decode_basxml_reply(document(structures, rows), d, types, reply, b);
      EXPECT_EQ(st.ok(), budget == exact) << budget;
      if (!st) {
        EXPECT_TRUE(b.exhausted()) << st.error().message();
      }
    }
  }
}

// ---------------------------------------------------------------- exchange

FunctionDescriptionPtr cache_description(FakeSession& s, FunctionDescription d) {
  // The description is cached under the system id "SIM", so the call finds it without a dictionary
  // lookup.
  auto p = std::make_shared<const FunctionDescription>(std::move(d));
  s.cache->put_function_description("SIM", p->name, p);
  return p;
}

Bytes deflated_document(const BasxmlDocument& doc) { return wire::deflate_raw(written(doc)); }

// The layouts of row_types() in the session's cache, so that a reply's
// types are described without dictionary calls.
void cache_row_types(FakeSession& s) {
  for (const auto& [name, l] : row_types()) s.cache->put_structure_layout("SIM", name, l);
}

TEST(BasxmlExchange, InvokeSendsTheDocumentAndReadsTheReply) {
  FakeSession s;
  FunctionDescription d = scalar_function();
  d.name = "Z_F";
  auto desc = cache_description(s, d);
  s.cache->put_element_decimals("SIM", "ZAMOUNT", 2);
  BasxmlDocument answer;
  answer.add_param(answer.text_element("E_OUT", "done"));
  // Deflated document bytes split into three payload records of 3, 2 and the remaining bytes; the
  // reader must join them before inflating.
  const Bytes payload = deflated_document(answer);
  // The payload in three records, beside a classic value that is dropped.
  s.reply(ReplyBuilder()
              .text_value("E_OUT", "classic")
              .raw(RecordId::BasxmlVersion, B({1, 1}))
              .raw(RecordId::BasxmlPayload, Bytes(payload.begin(), payload.begin() + 3))
              .raw(RecordId::BasxmlPayload, Bytes(payload.begin() + 3, payload.begin() + 5))
              .raw(RecordId::BasxmlPayload, Bytes(payload.begin() + 5, payload.end()))
              .raw(RecordId::BasxmlEnd, {})
              .build());
  const ValueImport imports[] = {{"i_int", RfcValue::integer(42)},
                                 {"I_AMOUNT", RfcValue::text("3")}};
  auto r = invoke(s.connection, "z_f", imports);
  ASSERT_TRUE(r) << r.error().message();
  // The classic E_OUT beside the document is dropped. The document's "done" is padded to the
  // field's 10 bytes, five characters.
  EXPECT_EQ(r->values, (std::vector<NamedValue>{{"E_OUT", RfcValue::text("done ")}}));

  ASSERT_EQ(s.state->sent.size(), 1u);
  const auto records = test::records_of(s.state->sent[0]);
  std::vector<RecordId> ids;
  for (const auto& rec : records) ids.push_back(rec.first);
  // The request keeps the classic records up to the requested outputs, then sends the document as
  // version, payload and end records instead of parameter records. The function name is uppercased
  // to Z_F, as the description spells it.
  EXPECT_EQ(ids, (std::vector<RecordId>{RecordId{0x0502}, RecordId::Kernel, RecordId::Function,
                                        RecordId{0x0512}, RecordId::RequestedOutput,
                                        RecordId::BasxmlVersion, RecordId::BasxmlPayload,
                                        RecordId::BasxmlEnd}));
  EXPECT_EQ(records[2].second, test::utf16("Z_F"));
  EXPECT_EQ(records[4].second, test::utf16("E_OUT"));
  // zlib reads the payload: the document with the imports under the
  // description's names, the packed number with its two decimals.
  auto doc = test::zlib_inflate(records[6].second);
  ASSERT_TRUE(doc.has_value());
  const Bytes expected =
      cat({prologue(), B({0x2B}), str("I_INT"), B({0x3C, 9, 1, 0x54}), str("42"), B({0x3E, 0x2B}),
           str("I_AMOUNT"), B({0x3C, 10, 1, 0x54}), str("3.00"), B({0x3E, 0x3E, 0x3E})});
  EXPECT_EQ(test::hex(*doc), test::hex(expected));
}

TEST(BasxmlExchange, ARefusedValueSendsNothingAndAnUncarriedOneTravelsClassic) {
  FakeSession s;
  cache_description(s, scalar_function());
  const ValueImport imports[] = {{"I_DATE", RfcValue::text("someday")}};
  // A date the encoder refuses fails the call before any bytes are sent.
  auto r = invoke(s.connection, "Z_F", imports);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProtocolError::Value);
  EXPECT_TRUE(s.state->sent.empty());

  // Binary content of 2 MiB does not fit the token stream's lengths: the
  // call travels in classic containers instead, the value whole.
  FakeSession big;
  FunctionDescription d;
  d.name = "Z_BLOB";
  d.basxml_supported = true;
  d.parameters = {param("I_BLOB", ParamDirection::Import, AbapType::XString, 8),
                  param("E_OUT", ParamDirection::Export, AbapType::Char, 10)};
  cache_description(big, d);
  big.reply(ReplyBuilder().text_value("E_OUT", "classic").build());
  const Bytes blob_bytes(2u << 20, 0x5A);
  const ValueImport blob[] = {{"i_blob", RfcValue::bytes(blob_bytes)}};
  r = invoke(big.connection, "z_blob", blob);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(big.state->sent.size(), 1u);
  std::vector<std::pair<RecordId, Bytes>> sent = test::records_of(big.state->sent[0]);
  std::vector<RecordId> ids;
  for (const auto& rec : sent) ids.push_back(rec.first);
  EXPECT_EQ(ids, (std::vector<RecordId>{RecordId{0x0502}, RecordId::Kernel, RecordId::Function,
                                        RecordId{0x0512}, RecordId::RequestedOutput,
                                        RecordId::ParameterName, RecordId::ParameterValue}));
  // On the classic route the names travel as the caller spelled them ("z_blob", "i_blob"), and the
  // 2 MiB value travels whole in one parameter record.
  EXPECT_EQ(sent[2].second, test::utf16("z_blob"));
  EXPECT_EQ(sent[5].second, test::utf16("i_blob"));
  EXPECT_EQ(sent[6].second, blob_bytes);
}

// The N element takes string id 9; each opening refers to it. The closers count `depth` plus two,
// because asx:values and asx:abap are still open.
Bytes nested_stream(std::size_t depth) {
  // asx:abap and asx:values are open already; `depth` more elements named N.
  Bytes out = cat({prologue(), B({0x2B}), str("N")});
  for (std::size_t i = 0; i < depth; ++i) out.insert(out.end(), {0x3C, 9, 1});
  for (std::size_t i = 0; i < depth + 2; ++i) out.push_back(0x3E);
  return out;
}

// A document of 68 MB in a reply of some hundreds of KB: read whole, the
// 17 million elements that match nothing passed over, the value after them
// delivered.
TEST(BasxmlExchange, DocumentsPast64MiBAreReadWhole) {
  const std::size_t filler = 17u << 20;
  // N is 9, E_FLAT 10 and E_INT 11. The 17 Mi empty N elements sit inside E_FLAT, which no
  // parameter of `reply_function` names, so its whole content is passed over.
  Bytes stream = cat({prologue(), B({0x2B}), str("N"), B({0x2B}), str("E_FLAT"), B({0x2B}),
                      str("E_INT"), B({0x3C, 10, 1})});
  stream.reserve(stream.size() + filler * 4 + 32);
  for (std::size_t i = 0; i < filler; ++i) stream.insert(stream.end(), {0x3C, 9, 1, 0x3E});
  const Bytes tail = cat({B({0x3E, 0x3C, 11, 1, 0x54}), str("5"), B({0x3E, 0x3E, 0x3E})});
  stream.insert(stream.end(), tail.begin(), tail.end());
  ASSERT_GT(stream.size(), 64u << 20);
  // The fast deflate level keeps the test quick; the stream is then released, since only the
  // payload is needed.
  const Bytes payload = test::zlib_deflate(stream, 1);
  stream = Bytes();
  FakeSession s;
  auto desc = cache_description(s, reply_function());
  cache_row_types(s);
  s.reply(ReplyBuilder().raw(RecordId::BasxmlPayload, payload).build());
  auto r = run_call(s.connection, encode_classic_request("Z_REPLY", {}, {}, {}).value(), desc);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->values, (std::vector<NamedValue>{{"E_INT", RfcValue::integer(5)}}));
  EXPECT_TRUE(s.connection.alive());
}

// A key and fifteen empty CHAR 40 fields over 100000 rows: 122 MB of row
// images from a reply of some hundreds of KB. Read for the binding, the
// rows stay in the document and come out a window at a time, every one of
// them as it should be.
TEST(BasxmlExchange, AKeyAndFifteenEmptyFieldsOver100000Rows) {
  constexpr std::uint32_t kRows = 100000;
  // KEY is 20 bytes (10 units) at 0, and F01 to F15 are 80 bytes each from byte 20. That gives 20
  // + 15 × 80 = 1220 bytes per row.
  std::vector<FieldLayout> fields = {field("KEY", AbapType::Char, 0, 20)};
  for (int i = 1; i <= 15; ++i)
    fields.push_back(field(fmt::format("F{:02}", i), AbapType::Char, 20 + 80 * (i - 1), 80));
  FunctionDescription d;
  d.name = "Z_WIDE";
  d.basxml_supported = true;
  d.parameters = {param("T_WIDE", ParamDirection::Table, AbapType::Table, 1220, "ZWIDE16")};
  // The stream: the table, then per row its key and fifteen empty elements.
  Bytes stream = cat({prologue(), B({0x2B}), str("T_WIDE"), B({0x3C, 9, 1, 0x2B}), str("item"),
                      B({0x2B}), str("KEY")});
  for (int i = 1; i <= 15; ++i) stream = cat({stream, B({0x2B}), str(fmt::format("F{:02}", i))});
  for (std::uint32_t r = 0; r < kRows; ++r) {
    const Bytes row =
        cat({B({0x3C, 10, 1, 0x3C, 11, 1, 0x54}), str(fmt::format("K{:07}", r)), B({0x3E})});
    stream.insert(stream.end(), row.begin(), row.end());
    for (int i = 0; i < 15; ++i)
      stream.insert(stream.end(), {0x3C, static_cast<std::uint8_t>(12 + i), 1, 0x3E});
    stream.push_back(0x3E);
  }
  stream.insert(stream.end(), {0x3E, 0x3E, 0x3E});
  FakeSession s;
  auto desc = cache_description(s, d);
  s.cache->put_structure_layout("SIM", "ZWIDE16", layout("ZWIDE16", fields, 1220));
  s.reply(ReplyBuilder().raw(RecordId::BasxmlPayload, test::zlib_deflate(stream, 6)).build());
  auto r = run_call(s.connection, encode_classic_request("Z_WIDE", {}, {}, {}).value(), desc, {},
                    TableContent::LeftCompressed);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->tables.size(), 1u);
  const ReplyTable& t = r->tables[0];
  ASSERT_NE(t.basxml_rows, nullptr);
  EXPECT_EQ(t.declared_count, kRows);
  EXPECT_EQ(t.declared_width, 1220u);
  Bytes blanks;
  // The 600 blank units, each 0x20 0x00, are the 1200 bytes of the fifteen empty 40-character
  // fields.
  for (int i = 0; i < 600; ++i) blanks.insert(blanks.end(), {0x20, 0});
  std::uint64_t seen = 0;
  std::size_t windows = 0, wrong = 0;
  // A window of 524288 bytes holds 429 whole rows (523380 bytes). The sink checks every row's key
  // and blanks and counts the mismatches instead of failing at each one.
  auto read = t.basxml_rows->read(512u << 10, {}, [&](wire::ByteView rows, std::uint64_t n) {
    ++windows;
    EXPECT_LE(rows.size(), 512u << 10);
    for (std::uint64_t i = 0; i < n; ++i, ++seen) {
      const wire::ByteView row = rows.subspan(static_cast<std::size_t>(i * 1220), 1220);
      // "K0000000" fills 8 of KEY's 10 units, and two blank units fill the rest.
      const Bytes key = cat({test::utf16(fmt::format("K{:07}", seen)), B({0x20, 0, 0x20, 0})});
      wrong += !std::equal(key.begin(), key.end(), row.begin()) ||
               !std::equal(blanks.begin(), blanks.end(), row.begin() + 20);
    }
    return true;
  });
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(seen, kRows);
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(windows, (kRows + 428) / 429);  // 429 rows of 1220 bytes to a window
}

TEST(BasxmlExchange, ReplyLimitsAndFailures) {
  const FunctionDescription d = reply_function();
  BasxmlDocument good;
  good.add_param(good.text_element("E_INT", "5"));
  struct Case {
    std::string what;
    Bytes payload;
    std::function<void(ReplyBuilder&)> extra;
    std::string detail;  // empty: an AbapException
  };
  // 64 MiB and a byte of zeros in some 65 KB: nothing refuses its size; it
  // is read whole and found to be no document.
  const Bytes bomb = test::zlib_deflate(Bytes((64u << 20) + 1, 0), 9);
  // The offset of the 127th opening: the prologue, then the three bytes that introduce "N" (token,
  // length, letter), then 126 openings of three bytes each.
  const std::size_t deep_offset = prologue().size() + 3 + 126 * 3;
  const Bytes stream = written(good);
  const Bytes deflated = deflated_document(good);
  // Empty parameters, four bytes each, that deflate about 1000-fold: not
  // refused for how far they expand (below).
  const std::size_t flat = 2u << 20;
  Bytes flat_stream = cat({prologue(), B({0x2B}), str("N")});
  for (std::size_t i = 0; i < flat; ++i) flat_stream.insert(flat_stream.end(), {0x3C, 9, 1, 0x3E});
  flat_stream.insert(flat_stream.end(), {0x3E, 0x3E});
  const Bytes empty_elements = test::zlib_deflate(flat_stream, 9);
  const std::vector<Case> cases = {
      {"64 MiB of zeros", bomb, nullptr, "reply document: payload does not start with BXML"},
      {"not DEFLATE", B({0xFF, 0xFF}), nullptr,
       "inflating the reply: UnsupportedBlockType { block_type: 3 }"},
      {"not basXML", wire::deflate_raw(A("<abap/>")), nullptr,
       "reply document: payload does not start with BXML"},
      {"129 open elements", wire::deflate_raw(nested_stream(127)), nullptr,
       fmt::format("reply document: resource limit exceeded at {}: element nesting depth",
                   deep_offset)},
      {"a stream that stops early", wire::deflate_raw(Bytes(stream.begin(), stream.end() - 3)),
       nullptr, "reply document: token stream ended mid-token"},
      {"a text whose declared length passes the stream's end",
       wire::deflate_raw(cat({prologue(), B({0x2B}), str("E_INT"), B({0x3C, 9, 1, 0x54, 40}),
                              A("5"), B({0x3E, 0x3E, 0x3E})})),
       nullptr, "reply document: token stream ended mid-token"},
      {"a DEFLATE stream cut short", Bytes(deflated.begin(), deflated.end() - 2), nullptr,
       "inflating the reply: UnexpectedEnd"},
      {"an ABAP exception beside the document", deflated_document(good),
       [](ReplyBuilder& b) { b.text(RecordId::AbapExceptionKey, "BOOM"); }, ""},
  };
  for (const Case& c : cases) {
    FakeSession s;
    auto desc = cache_description(s, d);
    cache_row_types(s);
    ReplyBuilder b;
    b.raw(RecordId::BasxmlPayload, c.payload);
    if (c.extra) c.extra(b);
    s.reply(b.build());
    // Every case goes through the full exchange. An empty detail means the ABAP exception record
    // must win over a document that is itself valid.
    auto r = run_call(s.connection, encode_classic_request("Z_REPLY", {}, {}, {}).value(), desc);
    ASSERT_FALSE(r) << c.what;
    if (c.detail.empty()) {
      ASSERT_EQ(r.error().kind(), ProtocolError::AbapException) << r.error().message();
      EXPECT_EQ(r.error().get<ProtocolError::AbapExceptionInfo>()->key, "BOOM");
    } else {
      EXPECT_EQ(reply_detail(r.error()), c.detail) << c.what;
    }
  }
  // Nothing is refused for how far the reply expands: the empty
  // parameters are read.
  {
    FakeSession s;
    auto desc = cache_description(s, d);
    cache_row_types(s);
    s.reply(ReplyBuilder().raw(RecordId::BasxmlPayload, empty_elements).build());
    auto r = run_call(s.connection, encode_classic_request("Z_REPLY", {}, {}, {}).value(), desc);
    ASSERT_TRUE(r) << r.error().message();
  }
  // 128 open elements, the root included, are accepted.
  FakeSession s;
  auto desc = cache_description(s, d);
  cache_row_types(s);
  // Opening 126 levels, plus asx:abap and asx:values, gives 128 open elements, the limit, which is
  // accepted; one level more fails in the case above.
  s.reply(
      ReplyBuilder().raw(RecordId::BasxmlPayload, wire::deflate_raw(nested_stream(126))).build());
  auto r = run_call(s.connection, encode_classic_request("Z_REPLY", {}, {}, {}).value(), desc);
  EXPECT_TRUE(r) << r.error().message();
}

TEST(BasxmlExchange, DeepSectionsBesideTheDocumentAreKept) {
  FakeSession s;
  auto desc = cache_description(s, reply_function());
  cache_row_types(s);
  BasxmlDocument doc;
  doc.add_param(doc.text_element("E_INT", "5"));
  // A deep-content section arriving before the document is kept as a deep node, next to the value
  // from the document.
  s.reply(ReplyBuilder()
              .raw(RecordId::DeepSection, {})
              .raw(RecordId::DeepContent, A("<E_X><A>1</A></E_X>"))
              .raw(RecordId::DeepSection, {})
              .raw(RecordId::BasxmlPayload, deflated_document(doc))
              .build());
  auto r = run_call(s.connection, encode_classic_request("Z_REPLY", {}, {}, {}).value(), desc);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->values, (std::vector<NamedValue>{{"E_INT", RfcValue::integer(5)}}));
  ASSERT_EQ(r->deep_nodes.size(), 1u);
  EXPECT_EQ(r->deep_nodes[0].name, "E_X");
}

// ---------------------------------------------------------------- the simulator

class SimBasxml : public test::SimSuite {
 protected:
  // The simulator cuts every basXML reply into 64-byte payload records, and accepts basXML for the
  // listed functions. Z_SIM_SPLIT answers with an oversized zero document, and Z_SIM_SLEEP with
  // one nested too deep; `HostileReplyPayloads` relies on both.
  static void SetUpTestSuite() {
    // Replies in BasxmlPayload records of 64 bytes; DDIF_FIELDINFO_GET
    // accepts basXML too, so the dictionary calls of a basXML call could
    // go round in circles.
    start_sim({}, R"({"basxml_piece": 64, "functions": {)"
                  R"("Z_SIM_ECHO": {"basxml": "X"}, "Z_SIM_STRUCT": {"basxml": "X"},)"
                  R"("Z_SIM_TABLE": {"basxml": "X"}, "Z_SIM_NEST": {"basxml": "X"},)"
                  R"("Z_SIM_RAISE": {"basxml": "X"}, "DDIF_FIELDINFO_GET": {"basxml": "X"},)"
                  R"("Z_SIM_SPLIT": {"basxml": "X", "basxml_reply": "bomb"},)"
                  R"("Z_SIM_SLEEP": {"basxml": "X", "basxml_reply": "deep"}}})");
  }

  // Each test opens its own session with the chosen mode, so the two routes can be compared on one
  // simulator.
  static RfcConnection open(BasxmlMode mode) {
    ConnectionParams p = test::sim_logon_params(*sim_);
    p.basxml_mode = mode;
    return test::open_sim_session(p);
  }

  static std::size_t count(test::SimLogFilter f) { return sim_->entries(f).size(); }
};

TEST_F(SimBasxml, EchoGivesTheSameValuesOnBothRoutes) {
  const std::vector<ValueImport> imports = {
      {"I_CHAR", RfcValue::text("Grüße")},    {"I_NUMC", RfcValue::text("00000042")},
      {"I_DATS", RfcValue::text("20240229")}, {"I_TIMS", RfcValue::text("235959")},
      {"I_PACKED", RfcValue::text("-12.5")},  {"I_FLOAT", RfcValue::floating(0.1)},
      {"I_INT1", RfcValue::integer(255)},     {"I_INT2", RfcValue::integer(-32768)},
      {"I_INT8", RfcValue::integer(-5)},      {"I_RAW", RfcValue::bytes({0xDE, 0xAD})},
      {"I_STRING", RfcValue::text("  lead")}, {"I_XSTRING", RfcValue::bytes({0, 1, 2})},
      {"C_COUNTER", RfcValue::integer(9)}};
  std::vector<CallReply> replies;
  // The same imports go first over the classic route and then over basXML. Values are compared
  // after sorting by name, since the two routes may list them in different orders.
  for (BasxmlMode mode : {BasxmlMode::Off, BasxmlMode::On}) {
    RfcConnection c = open(mode);
    auto r = invoke(c, "Z_SIM_ECHO", imports);
    ASSERT_TRUE(r) << r.error().message();
    replies.push_back(std::move(r).value());
  }
  auto sorted = [](std::vector<NamedValue> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return v;
  };
  EXPECT_EQ(sorted(replies[0].values), sorted(replies[1].values));
  const RfcValue* seen = replies[1].value("E_SEEN");
  ASSERT_NE(seen, nullptr);
  EXPECT_NE(seen->as_text().find("I_PACKED=-12.50"), std::string::npos) << seen->as_text();
  // C_COUNTER is a changing parameter: 9 goes in and the function returns 10.
  EXPECT_EQ(*replies[1].value("C_COUNTER"), RfcValue::integer(10));
  // The second request travelled as basXML and passed the strict checks.
  EXPECT_EQ(count({.event = "basxml-request", .function = "Z_SIM_ECHO"}), 1u);
  EXPECT_EQ(count({.event = "check"}), 0u);
}

TEST_F(SimBasxml, StructuresNestedStructuresAndTables) {
  RfcConnection c = open(BasxmlMode::Auto);
  auto row = describe_structure(c, "ZSIM_ROW");
  ASSERT_TRUE(row) << row.error().message();
  const std::vector<NamedValue> fields = {{"ID", RfcValue::integer(77)},
                                          {"NAME", RfcValue::text("Zoë")},
                                          {"AMOUNT", RfcValue::text("-1.25")},
                                          {"DAY", RfcValue::text("20240301")},
                                          {"SCORE", RfcValue::floating(2.5)}};
  auto image = encode_structure(**row, fields);
  ASSERT_TRUE(image) << image.error().message();
  auto s = invoke(c, "Z_SIM_STRUCT", std::vector<ValueImport>{{"I_ROW", RfcValue::bytes(*image)}});
  ASSERT_TRUE(s) << s.error().message();
  // NAME is padded to its 20 characters: "Zoë" and 17 blanks.
  EXPECT_EQ(s->value("E_SEEN")->as_text(),
            "ID=77;NAME=Zoë" + std::string(17, ' ') + ";AMOUNT=-1.25;DAY=20240301;SCORE=2.5");
  EXPECT_EQ(*s->value("E_ROW"), RfcValue::bytes(*image));

  // The nested structure inside ZSIM_NEST travels component by component.
  auto nest = describe_structure(c, "ZSIM_NEST");
  ASSERT_TRUE(nest) << nest.error().message();
  const std::vector<NamedValue> outer = {{"ID", RfcValue::integer(1)},
                                         {"ROW", RfcValue::bytes(*image)},
                                         {"FLAG", RfcValue::text("X")}};
  auto nest_image = encode_structure(**nest, outer);
  ASSERT_TRUE(nest_image) << nest_image.error().message();
  auto n =
      invoke(c, "Z_SIM_NEST", std::vector<ValueImport>{{"I_NEST", RfcValue::bytes(*nest_image)}});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->value("E_SEEN")->as_text(), "ID=1;ROW.ID=77;ROW.NAME=Zoë;FLAG=X");

  // Table rows through invoke_basxml: T_IN comes back unchanged beside the
  // generated T_OUT rows.
  auto d = function_description(c, "Z_SIM_TABLE");
  ASSERT_TRUE(d) << d.error().message();
  const TableArg t_in = TableArg::byte_rows("T_IN", {*image}, (*row)->size);
  auto t = invoke_basxml(c, *d, std::vector<ValueImport>{{"ROW_COUNT", RfcValue::integer(250)}},
                         std::vector<TableArg>{t_in});
  ASSERT_TRUE(t) << t.error().message();
  // The 250 requested rows and the one row of T_IN give 251.
  EXPECT_EQ(*t->value("E_ROWS"), RfcValue::integer(251));
  const ReplyTable* out = t->table("T_OUT");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->rows.row_count(), 251u);
  auto last = decode_structure(**row, out->rows.chunk(250));
  ASSERT_TRUE(last) << last.error().message();
  // The last row of T_OUT carries the given row's NAME, and the first row carries an AMOUNT of
  // 1.25.
  EXPECT_EQ((*last)[1].second, RfcValue::text("Zoë" + std::string(17, ' ')));
  auto first = decode_structure(**row, out->rows.chunk(0));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[2].second, RfcValue::text("1.25"));
  ASSERT_NE(t->table("T_IN"), nullptr);
  EXPECT_EQ(count({.event = "check"}), 0u);
  // The dictionary function accepts basXML as well: the outer lookups
  // travelled as basXML, the lookups of their own types classic.
  EXPECT_GE(count({.event = "basxml-request", .function = "DDIF_FIELDINFO_GET"}), 1u);
}

TEST_F(SimBasxml, DeepValuesAndAbapExceptions) {
  RfcConnection c = open(BasxmlMode::Auto);
  auto r = invoke(c, "Z_SIM_DEEPVAL", std::vector<ValueImport>{{"COUNT", RfcValue::integer(3)}});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->deep_values.size(), 2u);
  EXPECT_EQ(r->deep_values[0].name, "ES_DEEP");
  EXPECT_EQ(r->deep_values[0].fields,
            (std::vector<wire::DeepField>{{"ID", "3"}, {"NAME", "deep & <value>"}}));
  EXPECT_EQ(r->deep_values[0].rows.size(), 1u);
  EXPECT_EQ(r->deep_values[1].rows.size(), 3u);
  EXPECT_EQ(*r->value("E_COUNT"), RfcValue::integer(3));

  auto e = invoke(c, "Z_SIM_RAISE",
                  std::vector<ValueImport>{{"KEY", RfcValue::text("SIM_ERROR")},
                                           {"TEXT", RfcValue::text("raised beside a document")},
                                           {"MSGV1", RfcValue::text("v1")}});
  ASSERT_FALSE(e);
  const auto* info = e.error().get<ProtocolError::AbapExceptionInfo>();
  ASSERT_NE(info, nullptr) << e.error().message();
  EXPECT_EQ(info->key, "SIM_ERROR");
  EXPECT_EQ(info->msg_v1, "v1");
  EXPECT_TRUE(c.alive());
  EXPECT_EQ(count({.event = "basxml-reply", .function = "Z_SIM_RAISE"}), 1u);
}

TEST_F(SimBasxml, HostileReplyPayloads) {
  RfcConnection c = open(BasxmlMode::Auto);
  // More than 64 MiB of zeros in some 65 KB: read whole, and no document.
  auto bomb = invoke(c, "Z_SIM_SPLIT", {});
  ASSERT_FALSE(bomb);
  EXPECT_EQ(reply_detail(bomb.error()), "reply document: payload does not start with BXML");
  auto deep = invoke(c, "Z_SIM_SLEEP", {});
  ASSERT_FALSE(deep);
  EXPECT_NE(reply_detail(deep.error()).find("element nesting depth"), std::string::npos);
  // The conversation goes on.
  auto again =
      invoke(c, "STFC_CONNECTION", std::vector<ValueImport>{{"REQUTEXT", RfcValue::text("x")}});
  EXPECT_TRUE(again) << again.error().message();
}

TEST_F(SimBasxml, ModeOffKeepsEveryCallClassic) {
  RfcConnection c = open(BasxmlMode::Off);
  // The log count before the call is taken so that earlier tests' basXML requests do not count.
  const std::size_t before = count({.event = "basxml-request"});
  auto r = invoke(c, "Z_SIM_DEEPVAL", {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->deep_values.size(), 2u);  // as DeepContent sections
  EXPECT_EQ(count({.event = "basxml-request"}), before);
}

}  // namespace
}  // namespace quib::proto
