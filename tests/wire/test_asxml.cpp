// asXML values: scalar rendering by field type, float rendering against
// Python's formatting and decimal, element building, reading contents back,
// and structured elements as deep nodes.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/testutil.hpp"
#include "wire/asxml.hpp"
#include "wire/basxml.hpp"

using namespace quib::wire;

namespace {

// Wraps a scalar in a NestedValue with its type; decimals matter for packed and decimal-float
// kinds, width for byte fields, and a width of 0 on a Byte field renders as empty content, as the
// B({1}) case below shows.
TypedValue tv(RfcValue v, AbapType ty, std::uint32_t decimals = 0, std::uint64_t width = 0) {
  return TypedValue{NestedValue(std::move(v)), ty, decimals, width};
}
// One-letter makers for the four RfcValue kinds, so the case tables stay one line per case.
RfcValue T(std::string s) { return RfcValue::text(std::move(s)); }
RfcValue I(std::int64_t v) { return RfcValue::integer(v); }
RfcValue F(double v) { return RfcValue::floating(v); }
RfcValue B(Bytes b) { return RfcValue::bytes(std::move(b)); }

// Expected contents: text_c fills only the text, bytes_c only the bytes, and the
// default-constructed empty_c is what the renderer returns for blank fixed-length texts, the
// initial timestamp and zero-width bytes.
ScalarContent text_c(std::string s) { return ScalarContent{ContentKind::Text, std::move(s), {}}; }
ScalarContent bytes_c(Bytes b) { return ScalarContent{ContentKind::Bytes, {}, std::move(b)}; }
const ScalarContent empty_c{};

// Runs a script under tests/wire/oracles with the given arguments and splits its output into
// lines, each cut at the first blank into a key and the rest; "ab 12 x" gives ("ab", "12 x"), and
// a line with no blank, such as an empty one, is dropped.
std::vector<std::pair<std::string, std::string>> oracle_lines(const std::string& args) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string text = quib::test::run_python("tests/wire/oracles/" + args);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    // The last line may lack a line feed; it then runs to the end of the output.
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(pos, nl - pos);
    // Moving past the line feed ends the loop once pos passes the end, so a trailing line feed
    // adds no empty line.
    pos = nl + 1;
    const std::size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    out.emplace_back(line.substr(0, sp), line.substr(sp + 1));
  }
  return out;
}

// The oracle writes texts as the hex of their bytes, "=" for the empty one.
std::string oracle_text(std::string_view h) {
  // unhex_text turns the hex back into the raw text bytes; the "=" marker yields the empty string,
  // which the callers then treat as blank text.
  return h == "=" ? std::string() : quib::test::unhex_text(h);
}

}  // namespace

namespace quib::wire {
// Failure messages show small trees as name[text]{children}.
void PrintTo(const DeepNode& n, std::ostream* os) {
  *os << n.name << "[" << n.text << "]{";
  // Children print in order, each with its own brackets, so nesting shows in the failure text.
  for (const DeepNode& c : n.children) PrintTo(c, os);
  *os << "}";
}
// The kind prints as its number, then the text and the byte count, enough to tell text, bytes and
// empty content apart.
void PrintTo(const ScalarContent& c, std::ostream* os) {
  *os << static_cast<int>(c.kind) << ":" << c.text << ":" << c.bytes.size() << " bytes";
}
}  // namespace quib::wire

// scalar_content per field type: fixed-length texts lose trailing blanks, dates and times gain
// separators, packed values are filled to their decimals, and nothing checks ranges (Int1 300,
// month 13 pass through).
TEST(AsxmlScalar, RenderingByFieldType) {
  struct Case {
    TypedValue value;
    ScalarContent expected;
  };
  // Notable cases: a Utclong that already ends in "Z" gets a second one, since only the blank
  // separator is replaced and a "Z" appended; an XString ignores its width while a Byte field is
  // cut or zero-padded to it.
  const std::vector<Case> cases = {
      // Fixed-length text kinds: trailing blanks (U+0020 only) go; a String
      // keeps them, they are part of its value.
      {tv(T("ABC   "), AbapType::Char), text_c("ABC")},
      {tv(T("   "), AbapType::Char), empty_c},
      {tv(T("12 "), AbapType::Numc), text_c("12")},
      {tv(T(""), AbapType::String), empty_c},
      {tv(T("  lead\t "), AbapType::String), text_c("  lead\t ")},
      {tv(T(" spaced "), AbapType::String), text_c(" spaced ")},
      {tv(T("A\xC2\xA0"), AbapType::Char), text_c("A\xC2\xA0")},
      {tv(I(-42), AbapType::Numc), text_c("-42")},
      // Dates.
      {tv(T("20240115"), AbapType::Date), text_c("2024-01-15")},
      {tv(T("2024-01-15"), AbapType::Date), text_c("2024-01-15")},
      {tv(T(" 20240115 "), AbapType::Date), text_c("2024-01-15")},
      {tv(T(""), AbapType::Date), text_c("0000-00-00")},
      {tv(T("00000000"), AbapType::Date), text_c("0000-00-00")},
      {tv(T(std::string("0 \0 0", 5)), AbapType::Date), text_c("0000-00-00")},
      {tv(I(20240115), AbapType::Date), text_c("2024-01-15")},
      {tv(I(0), AbapType::Date), text_c("0000-00-00")},
      {tv(T("20241345"), AbapType::Date), text_c("2024-13-45")},
      // Times.
      {tv(T("123045"), AbapType::Time), text_c("12:30:45")},
      {tv(T("12:30:45"), AbapType::Time), text_c("12:30:45")},
      {tv(I(0), AbapType::Time), text_c("00:00:00")},
      {tv(T("000000"), AbapType::Time), text_c("00:00:00")},
      // Packed and decimal-float values, filled to their decimals.
      {tv(I(5), AbapType::Bcd, 2), text_c("5.00")},
      {tv(T("3.14159"), AbapType::Bcd, 2), text_c("3.14159")},
      {tv(T(""), AbapType::Bcd, 2), text_c("0.00")},
      {tv(T("12.5"), AbapType::Bcd, 3), text_c("12.500")},
      {tv(T("7"), AbapType::DecFloat16, 2), text_c("7.00")},
      {tv(T("-7"), AbapType::DecFloat34, 1), text_c("-7.0")},
      {tv(T(" -0.5 "), AbapType::Bcd, 2), text_c("-0.50")},
      {tv(T("12.50"), AbapType::Bcd, 2), text_c("12.50")},
      {tv(T("12.5"), AbapType::Bcd, 0), text_c("12.5")},
      {tv(T(""), AbapType::Bcd, 0), text_c("0")},
      {tv(T("1E5"), AbapType::DecFloat34, 0), text_c("1E5")},
      // Floats.
      {tv(I(3), AbapType::Float), text_c("3")},
      {tv(F(1.5), AbapType::Float), text_c("1.5")},
      {tv(F(-0.0), AbapType::Float), text_c("-0")},
      // Integers: integers in decimal, texts trimmed and otherwise unchecked.
      {tv(I(-9223372036854775807 - 1), AbapType::Int8), text_c("-9223372036854775808")},
      {tv(I(300), AbapType::Int1), text_c("300")},
      {tv(T(" 12 "), AbapType::Int4), text_c("12")},
      {tv(T(""), AbapType::Int2), text_c("0")},
      {tv(T("abc"), AbapType::Int4), text_c("abc")},
      // Byte fields are cut or padded to their width.
      {tv(B({1, 2}), AbapType::Byte, 0, 4), bytes_c({1, 2, 0, 0})},
      {tv(B({1, 2, 3, 4, 5}), AbapType::Byte, 0, 4), bytes_c({1, 2, 3, 4})},
      {tv(B({}), AbapType::Byte, 0, 4), bytes_c({0, 0, 0, 0})},
      {tv(B({1}), AbapType::Byte, 0, 0), empty_c},
      {tv(B({0, 1, 2}), AbapType::XString, 0, 1), bytes_c({0, 1, 2})},
      {tv(B({}), AbapType::XString), empty_c},
      // Timestamps.
      {tv(T("2024-01-15T10:30:00Z"), AbapType::Utclong), text_c("2024-01-15T10:30:00Z")},
      {tv(T("2024-01-15 10:30:00"), AbapType::Utclong), text_c("2024-01-15T10:30:00Z")},
      {tv(T("2024-01-15 10:30:00.1234567"), AbapType::Utclong),
       text_c("2024-01-15T10:30:00.1234567Z")},
      {tv(T("2024-01-15 10:30:00Z"), AbapType::Utclong), text_c("2024-01-15T10:30:00ZZ")},
      {tv(T(" 2024-01-15 10:30:00 "), AbapType::Utclong), text_c("2024-01-15T10:30:00Z")},
      // The initial timestamp (no time at all): an element without content.
      {tv(T(""), AbapType::Utclong), empty_c},
      {tv(T("  "), AbapType::Utclong), empty_c},
      // Floats past fixed notation's 32 digits: with an exponent.
      {tv(F(1e40), AbapType::Float), text_c("1e+40")},
      {tv(I(std::numeric_limits<std::int64_t>::min()), AbapType::Float),
       text_c("-9223372036854775808")},
  };
  // Each case must render; the failure text names the type and the value so a broken row can be
  // found in the table.
  for (const Case& c : cases) {
    auto r = scalar_content(c.value);
    ASSERT_TRUE(r.ok()) << c.value.ty.display() << " " << c.value.value.as_scalar().debug() << ": "
                        << r.error().message();
    // ScalarContent equality covers kind, text and bytes, so an empty text and empty content are
    // told apart.
    EXPECT_EQ(r.value(), c.expected)
        << c.value.ty.display() << " " << c.value.value.as_scalar().debug();
  }
}

// Inputs the renderer refuses, with the exact message: wrong value kinds, bad date and time forms,
// non-finite floats, and widths or decimals too large for basXML.
TEST(AsxmlScalar, Refusals) {
  struct Case {
    TypedValue value;
    std::string message;
  };
  // Messages take the form "a <type> cannot be rendered from a <description> value", while types
  // or values with no basXML form at all give "basXML has no rendering for <type>".
  const std::vector<Case> cases = {
      {tv(T("2024/01/15"), AbapType::Date),
       "a Date cannot be rendered from a a date in neither YYYYMMDD nor YYYY-MM-DD form value"},
      {tv(T("2024-1-15"), AbapType::Date),
       "a Date cannot be rendered from a a date in neither YYYYMMDD nor YYYY-MM-DD form value"},
      {tv(T("２０２４０１１５"), AbapType::Date),
       "a Date cannot be rendered from a a date in neither YYYYMMDD nor YYYY-MM-DD form value"},
      {tv(I(-1), AbapType::Date),
       "a Date cannot be rendered from a a date in neither YYYYMMDD nor YYYY-MM-DD form value"},
      {tv(T("12:30"), AbapType::Time),
       "a Time cannot be rendered from a a time in neither HHMMSS nor HH:MM:SS form value"},
      {tv(I(93045), AbapType::Time),
       "a Time cannot be rendered from a a time in neither HHMMSS nor HH:MM:SS form value"},
      {tv(F(1.5), AbapType::Bcd, 2), "a Bcd cannot be rendered from a float value"},
      {tv(T("1.5"), AbapType::Float), "a Float cannot be rendered from a text value"},
      {tv(F(std::numeric_limits<double>::quiet_NaN()), AbapType::Float),
       "basXML has no rendering for Float"},
      {tv(F(-std::numeric_limits<double>::infinity()), AbapType::Float),
       "basXML has no rendering for Float"},
      {tv(F(2.5), AbapType::Int4), "a Int4 cannot be rendered from a float value"},
      {tv(B({1}), AbapType::Char), "a Char cannot be rendered from a bytes value"},
      {tv(T("01"), AbapType::Byte, 0, 1), "a Byte cannot be rendered from a text value"},
      {tv(I(1), AbapType::XString), "a XString cannot be rendered from a integer value"},
      {tv(RfcValue::undecoded(AbapType::Char, {1}), AbapType::Char),
       "a Char cannot be rendered from a undecoded value"},
      {tv(RfcValue::undecoded(AbapType::Int4, {1}), AbapType::Int4),
       "a Int4 cannot be rendered from a undecoded value"},
      {tv(T("2024-01-15T10:30:00"), AbapType::Utclong),
       "a Utclong cannot be rendered from a a timestamp without a date/time separator value"},
      {tv(F(1.0), AbapType::Utclong), "a Utclong cannot be rendered from a float value"},
      {tv(T("x"), AbapType::Structure), "a Structure cannot be rendered from a structured value"},
      {tv(B({}), AbapType::DeepStructure),
       "a DeepStructure cannot be rendered from a structured value"},
      {tv(T("x"), AbapType::Table), "a Table cannot be rendered from a structured value"},
      {tv(T("x"), AbapType::unknown('z')), "basXML has no rendering for Unknown(z)"},
      // Widths and decimals come from the partner's dictionary: values that
      // basXML cannot carry are refused before anything is built for them.
      {tv(B({1}), AbapType::Byte, 0, kMaxRenderedByteWidth + 1),
       "basXML has no rendering for Byte"},
      {tv(B({1}), AbapType::Byte, 0, std::numeric_limits<std::uint64_t>::max()),
       "basXML has no rendering for Byte"},
      {tv(T("1"), AbapType::Bcd, 4000000000u), "basXML has no rendering for Bcd"},
  };
  // Every case must fail and its message must match in full.
  for (const Case& c : cases) {
    auto r = scalar_content(c.value);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The error carries its kind, type and description.
  auto r = scalar_content(tv(T("2024/01/15"), AbapType::Date));
  // Beyond the message, the error compares equal as a structured value: the cannot_render kind,
  // the Date type and the kWhatBadDate description.
  EXPECT_EQ(r.error(), AsxmlError::cannot_render(AbapType::Date, kWhatBadDate));
  // Infinity gives the no_rendering kind rather than cannot_render, since a float value is right
  // for a Float field.
  EXPECT_EQ(scalar_content(tv(F(std::numeric_limits<double>::infinity()), AbapType::Float)).error(),
            AsxmlError::no_rendering(AbapType::Float));
}

// render_float below 10^32: fixed notation with at most 32 significant digits and no trailing
// zeros, so 0.1 shows the first 32 digits of its exact binary value and 100.0 shows as "100".
TEST(AsxmlFloat, Examples) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.5, "1.5"},
      {100.0, "100"},
      {-2.25, "-2.25"},
      {0.1, "0.10000000000000000555111512312578"},
      {9.99e31, "99900000000000001451671565631488"},
      {1.0, "1"},
      // The double nearest 1e-7 lies below it: its exponent is -8.
      {-1e-7, "-0.000000099999999999999995474811182588626"},
      // The smallest subnormal: 323 zeros after the point, then 32 digits.
      {5e-324, "0." + std::string(323, '0') + "49406564584124654417656879286822"},
      // Exact expansions of up to 19 binary places, and the longest ones
      // that still have 32 significant digits or fewer.
      {0x1p-19, "0.0000019073486328125"},
      {0x3p-20, "0.00000286102294921875"},
      {(0x1p53 - 1) * 0x1p-19, "17179869183.9999980926513671875"},
      {-(0x1p52 + 1) * 0x1p-19, "-8589934592.0000019073486328125"},
      {0x1p53 - 1, "9007199254740991"},
      {0x1p-40, "0.0000000000009094947017729282379150390625"},
  };
  // Every example must render and match its text exactly.
  for (const auto& [v, text] : cases) {
    auto r = render_float(v);
    ASSERT_TRUE(r.ok()) << v;
    EXPECT_EQ(r.value(), text) << v;
  }
  // Zero keeps its sign: positive zero gives "0", negative zero "-0".
  EXPECT_EQ(render_float(0.0).value(), "0");
  EXPECT_EQ(render_float(-0.0).value(), "-0");
  // From 10^32 on (after rounding to 32 digits): the shortest digits that
  // read back as the same double, with an exponent.
  const std::vector<std::pair<double, std::string>> large = {
      {1e32, "1e+32"},
      {-1e300, "-1e+300"},
      {-1e32, "-1e+32"},
      {1.2345e40, "1.2345e+40"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  // From 10^32 on the form switches to the shortest digits that round-trip plus an exponent, so
  // 1e32 gives "1e+32" rather than 33 digits.
  for (const auto& [v, text] : large) {
    auto r = render_float(v);
    ASSERT_TRUE(r.ok()) << v;
    EXPECT_EQ(r.value(), text) << v;
  }
  // Infinities and NaN have no rendering and are refused.
  EXPECT_FALSE(render_float(std::numeric_limits<double>::infinity()).ok());
  EXPECT_FALSE(render_float(std::numeric_limits<double>::quiet_NaN()).ok());
}

// Compares render_float with the Python oracle on kCount values; each line carries a double's bit
// pattern in hex and the expected text, or "-" where the oracle has no rendering.
TEST(AsxmlFloat, AgreesWithPythonFormattingAndDecimal) {
  constexpr int kCount = 4000;
  const auto lines = oracle_lines("asxml_numbers.py render 20260903 " + std::to_string(kCount));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kCount));
  int rendered = 0;
  for (const auto& [bits, expected] : lines) {
    // Rebuilding the double from its bit pattern keeps every value exact, including NaN and
    // infinity patterns, which a decimal text could not carry.
    const double v = std::bit_cast<double>(std::stoull(bits, nullptr, 16));
    auto r = render_float(v);
    // A "-" line must fail with the Float no_rendering error; such lines are skipped for the
    // read-back check.
    if (expected == "-") {
      EXPECT_FALSE(r.ok()) << bits;
      if (!r.ok()) {
        EXPECT_EQ(r.error(), AsxmlError::no_rendering(AbapType::Float)) << bits;
      }
      continue;
    }
    ASSERT_TRUE(r.ok()) << bits << " expected " << expected;
    EXPECT_EQ(r.value(), expected) << bits;
    // 32 significant digits always read back as the same double.
    auto back = parse_double_text(r.value());
    ASSERT_TRUE(back.has_value()) << r.value();
    // Both sides map either zero to +0.0 before the bit comparison, so the sign of zero is not
    // compared here; every other value must come back bit for bit.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*back == 0 ? 0.0 : *back),
              std::bit_cast<std::uint64_t>(v == 0 ? 0.0 : v))
        << r.value();
    ++rendered;
  }
  // More than half the values must have rendered, so an oracle answering mostly "-" would fail
  // instead of passing on its failures.
  EXPECT_GT(rendered, kCount / 2);
}

// value_from_content, the reader: texts for dates, times, numbers and floats are trimmed, while
// Char and String contents are kept as they are.
TEST(AsxmlRead, ValuesFromContent) {
  BasxmlDocument doc;
  // Builds a text element in the shared document and hands back its content; every call adds one
  // more element to doc.
  auto text = [&](std::string_view s) { return doc.element(doc.text_element("v", s)).content(); };
  struct Case {
    std::string text;
    AbapType ty;
    std::uint64_t width;
    RfcValue expected;
  };
  // The reader's forms: dates lose their dashes, Byte fields read from text become zeros of the
  // width, an XString from text is empty, empty numeric contents read as 0, and float overflow
  // gives infinity while underflow gives 0.
  const std::vector<Case> cases = {
      {" a ", AbapType::Char, 6, T(" a ")},
      {"", AbapType::Numc, 2, T("")},
      {" x ", AbapType::String, 0, T(" x ")},
      {"2024-01-15", AbapType::Date, 16, T("20240115")},
      {" 2024-01-15 ", AbapType::Date, 16, T("20240115")},
      {"12:30:45", AbapType::Time, 12, T("123045")},
      {" 12.50 ", AbapType::Bcd, 4, T("12.50")},
      {"", AbapType::DecFloat16, 8, T("0")},
      {"-1E+5", AbapType::DecFloat34, 16, T("-1E+5")},
      {" 1.5 ", AbapType::Float, 8, F(1.5)},
      {"", AbapType::Float, 8, F(0.0)},
      {"+2.5e3", AbapType::Float, 8, F(2500.0)},
      {"-INF", AbapType::Float, 8, F(-std::numeric_limits<double>::infinity())},
      {"Infinity", AbapType::Float, 8, F(std::numeric_limits<double>::infinity())},
      {"1e400", AbapType::Float, 8, F(std::numeric_limits<double>::infinity())},
      {"-1e400", AbapType::Float, 8, F(-std::numeric_limits<double>::infinity())},
      {"1e-400", AbapType::Float, 8, F(0.0)},
      {".5", AbapType::Float, 8, F(0.5)},
      {"5.", AbapType::Float, 8, F(5.0)},
      {" 42 ", AbapType::Int4, 4, I(42)},
      {"", AbapType::Int4, 4, I(0)},
      {"+7", AbapType::Int1, 1, I(7)},
      {"-9223372036854775808", AbapType::Int8, 8, I(-9223372036854775807 - 1)},
      {"70000", AbapType::Int2, 2, I(70000)},  // no range check by field size
      {"ignored", AbapType::Byte, 3, B({0, 0, 0})},
      {"", AbapType::Byte, 0, B({})},
      {"ignored", AbapType::XString, 3, B({})},
      {"2024-01-15T10:30:00.1234567Z", AbapType::Utclong, 8, T("2024-01-15 10:30:00.1234567")},
      {"2024-01-15T10:30:00ZZ", AbapType::Utclong, 8, T("2024-01-15 10:30:00Z")},
      {"2024-01-15 10:30:00", AbapType::Utclong, 8, T("2024-01-15 10:30:00")},
  };
  // Each case must read and compare equal, and the failure text quotes the content with its type.
  for (const Case& c : cases) {
    auto r = value_from_content(text(c.text), c.ty, c.width);
    ASSERT_TRUE(r.ok()) << c.ty.display() << " '" << c.text << "': " << r.error().message();
    EXPECT_EQ(r.value(), c.expected) << c.ty.display() << " '" << c.text << "'";
  }
  // NaN compares unequal to itself: check it on its own.
  auto nan = value_from_content(text(" nan "), AbapType::Float, 8);
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(nan.value().as_float()));
}

// Contents the reader refuses: integer texts that are not plain decimals in range, float texts
// with junk, and contents of the wrong kind for the type.
TEST(AsxmlRead, RefusedContents) {
  BasxmlDocument doc;
  // One content of each kind: a text, bytes, child elements and an empty element.
  const Content text_4x = doc.element(doc.text_element("v", "4x")).content();
  const Content bytes = doc.element(doc.bytes_element("v", Bytes{1, 2})).content();
  const ElementId inner = doc.text_element("F", "1");
  const Content children =
      doc.element(doc.structure_element("S", std::vector<ElementId>{inner})).content();
  const Content empty = doc.element(doc.new_element("e")).content();
  auto text = [&](std::string_view s) { return doc.element(doc.text_element("v", s)).content(); };
  struct Case {
    Content content;
    AbapType ty;
    std::string message;
  };
  // Int8 accepts -2^63 but refuses 9223372036854775808; hex, embedded blanks and decimals are
  // refused for integers, and "nan(1)", hex floats, commas, a lone "." and "1e" for floats.
  const std::vector<Case> cases = {
      {text_4x, AbapType::Int4,
       "a Int4 cannot be rendered from a text that is not an integer value"},
      {text("9223372036854775808"), AbapType::Int8,
       "a Int8 cannot be rendered from a text that is not an integer value"},
      {text("- 4"), AbapType::Int4,
       "a Int4 cannot be rendered from a text that is not an integer value"},
      {text("0x10"), AbapType::Int4,
       "a Int4 cannot be rendered from a text that is not an integer value"},
      {text("1.0"), AbapType::Int2,
       "a Int2 cannot be rendered from a text that is not an integer value"},
      {text("1.5x"), AbapType::Float,
       "a Float cannot be rendered from a text that is not a float value"},
      {text("nan(1)"), AbapType::Float,
       "a Float cannot be rendered from a text that is not a float value"},
      {text("0x1p3"), AbapType::Float,
       "a Float cannot be rendered from a text that is not a float value"},
      {text("1,5"), AbapType::Float,
       "a Float cannot be rendered from a text that is not a float value"},
      {text("."), AbapType::Float,
       "a Float cannot be rendered from a text that is not a float value"},
      {text("1e"), AbapType::Float,
       "a Float cannot be rendered from a text that is not a float value"},
      {bytes, AbapType::Char, "a Char cannot be rendered from a bytes value"},
      {bytes, AbapType::String, "a String cannot be rendered from a bytes value"},
      {children, AbapType::Char, "a Char cannot be rendered from a structured value"},
      {children, AbapType::Byte, "a Byte cannot be rendered from a structured value"},
      {empty, AbapType::Structure, "a Structure cannot be rendered from a structured value"},
      {text("x"), AbapType::Table, "a Table cannot be rendered from a structured value"},
      {empty, AbapType::unknown('q'), "a Unknown(q) cannot be rendered from a structured value"},
      {empty, AbapType::Byte, "basXML has no rendering for Byte"},
  };
  // Only the final case, a Byte field with empty content, gets a width one past kMaxReadByteWidth;
  // all other cases read with width 4.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // The last case: a Byte field read from text is zero-filled to its width,
    // which the partner's dictionary gives; an absurd width is refused.
    const std::uint64_t width =
        c.ty == AbapType::Byte && c.content.is_empty() ? kMaxReadByteWidth + 1 : 4;
    auto r = value_from_content(c.content, c.ty, width);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Bytes content is taken as it is for byte fields: no padding on reading.
  EXPECT_EQ(value_from_content(bytes, AbapType::Byte, 3).value(), B({1, 2}));
  EXPECT_EQ(value_from_content(bytes, AbapType::XString, 0).value(), B({1, 2}));
}

// Compares the Float reader with the Python oracle; each line is a text in hex and the expected
// double's bits in hex, "nan", or "-" for a refusal.
TEST(AsxmlRead, FloatTextsAgreeWithPythonFloat) {
  constexpr int kCount = 3000;
  const auto lines = oracle_lines("asxml_numbers.py float 20260903 " + std::to_string(kCount));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kCount));
  for (const auto& [hex_text, expected] : lines) {
    const std::string text = oracle_text(hex_text);
    auto r = value_from_text(text, AbapType::Float, 8);
    // Blank means only blanks, tabs and line feeds here; such a text must read as 0.0 whatever the
    // oracle says.
    if (text.find_first_not_of(" \t\n") == std::string::npos) {
      // Python refuses blank text; an empty field reads as 0.
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r.value(), F(0.0));
    } else if (expected == "-") {
      EXPECT_FALSE(r.ok()) << "'" << text << "'";
    } else if (expected == "nan") {
      ASSERT_TRUE(r.ok()) << "'" << text << "'";
      EXPECT_TRUE(std::isnan(r.value().as_float())) << "'" << text << "'";
    } else {
      ASSERT_TRUE(r.ok()) << "'" << text << "'";
      // The double is compared by bit pattern against the oracle's hex, so the sign of zero must
      // match too.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(r.value().as_float()),
                std::stoull(expected, nullptr, 16))
          << "'" << text << "'";
    }
  }
}

// The same comparison for Int8 texts; expected values are plain decimals read with stoll.
TEST(AsxmlRead, IntegerTextsAgreeWithPythonInt) {
  constexpr int kCount = 3000;
  const auto lines = oracle_lines("asxml_numbers.py int 20260903 " + std::to_string(kCount));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kCount));
  for (const auto& [hex_text, expected] : lines) {
    const std::string text = oracle_text(hex_text);
    auto r = value_from_text(text, AbapType::Int8, 8);
    if (text.find_first_not_of(" \t\n") == std::string::npos) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r.value(), I(0));
    } else if (expected == "-") {
      EXPECT_FALSE(r.ok()) << "'" << text << "'";
    } else {
      ASSERT_TRUE(r.ok()) << "'" << text << "'";
      EXPECT_EQ(r.value(), I(std::stoll(expected))) << "'" << text << "'";
    }
  }
}

// params_to_elements builds one element per parameter: structures as child elements, tables as
// "item" children with a row count, scalars as rendered content.
TEST(AsxmlWrite, ElementsForStructuresTablesAndScalars) {
  // The fields exercise trimming (NAME), a blank field that becomes empty content (BLANK), date
  // formatting, byte padding to width 4, and a name starting with "xml".
  StructureFields fields = {
      {"NAME", tv(T("ABC   "), AbapType::Char)},   {"BLANK", tv(T("   "), AbapType::Char)},
      {"DATE", tv(T("20240115"), AbapType::Date)}, {"RAW", tv(B({1, 2}), AbapType::Byte, 0, 4)},
      {"xmlData", tv(I(1), AbapType::Int4)},
  };
  TableRows rows;
  for (int i = 0; i < 3; ++i) rows.push_back(tv(I(i), AbapType::Int4));
  // Besides a filled table and structure, an empty table and an empty structure are built, whose
  // elements differ: only the table carries a row count.
  std::vector<std::pair<std::string, TypedValue>> params = {
      {"S", TypedValue{NestedValue::structure(fields), AbapType::Structure}},
      {"T", TypedValue{NestedValue::table(rows), AbapType::Table}},
      {"E", TypedValue{NestedValue::table({}), AbapType::Table}},
      {"ES", TypedValue{NestedValue::structure({}), AbapType::Structure}},
      {"P", tv(I(5), AbapType::Bcd, 2)},
  };
  auto r = params_to_elements(params);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const BasxmlDocument& doc = r.value();
  // The document is built with version "1.0" and one param per input, in input order.
  EXPECT_EQ(doc.version, "1.0");
  ASSERT_EQ(doc.param_count(), 5u);

  const Element s = doc.param(0);
  EXPECT_EQ(s.name(), "S");
  EXPECT_TRUE(s.attrs().empty());
  ASSERT_TRUE(s.content().is_elements());
  std::vector<Element> kids(s.content().children().begin(), s.content().children().end());
  ASSERT_EQ(kids.size(), 5u);
  EXPECT_EQ(kids[0].name(), "NAME");
  EXPECT_EQ(kids[0].content().text(), "ABC");
  EXPECT_TRUE(kids[1].content().is_empty());
  EXPECT_EQ(kids[2].content().text(), "2024-01-15");
  EXPECT_EQ(Bytes(kids[3].content().bytes().begin(), kids[3].content().bytes().end()),
            (Bytes{1, 2, 0, 0}));
  EXPECT_EQ(kids[4].name(), "xmlData");  // names are used as given

  const Element t = doc.param(1);
  // Tables carry their row count in the "lines" attribute of the hint namespace.
  EXPECT_EQ(t.attr("lines", Namespace::Hint), std::optional<std::string_view>("3"));
  std::vector<Element> items(t.content().children().begin(), t.content().children().end());
  ASSERT_EQ(items.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(items[i].name(), "item");
    EXPECT_EQ(items[i].content().text(), std::to_string(i));
  }
  const Element e = doc.param(2);
  // An empty table still carries lines="0" but has no content.
  EXPECT_EQ(e.attr("lines", Namespace::Hint), std::optional<std::string_view>("0"));
  EXPECT_TRUE(e.content().is_empty());
  // An empty structure has neither content nor attributes.
  EXPECT_TRUE(doc.param(3).content().is_empty());
  EXPECT_TRUE(doc.param(3).attrs().empty());
  // The packed value 5 with 2 decimals is filled out to "5.00".
  EXPECT_EQ(doc.param(4).content().text(), "5.00");

  // The document goes through the token codec and reads back the same.
  auto bytes = write_basxml(doc);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  auto back = parse_basxml(bytes.value());
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_EQ(back.value().param_count(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    DeepNode expected = element_to_deep_node(doc.param(i));
    // The token writer keeps names that begin with "xml" from being read as
    // reserved ones.
    if (i == 0) expected.children[4].name = "x-mlData";
    EXPECT_EQ(element_to_deep_node(back.value().param(i)), expected) << i;
  }
}

// A failing row ends the build: the bad date in the table's second row is the error returned, not
// the later unknown type, so nothing after it is rendered.
TEST(AsxmlWrite, FirstErrorEndsTheDocument) {
  TableRows rows = {tv(T("20240115"), AbapType::Date), tv(T("bad"), AbapType::Date)};
  std::vector<std::pair<std::string, TypedValue>> params = {
      {"OK", tv(T("x"), AbapType::Char)},
      {"T", TypedValue{NestedValue::table(rows), AbapType::Table}},
      {"LATER", tv(T("x"), AbapType::unknown('?'))},
  };
  auto r = params_to_elements(params);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), AsxmlError::cannot_render(AbapType::Date, kWhatBadDate));

  // A scalar value where the type wants a structure, and the reverse.
  EXPECT_EQ(params_to_elements({{"S", tv(T("x"), AbapType::Structure)}}).error().message(),
            "a Structure cannot be rendered from a structured value");
  // A structure handed to a Char field is refused with the same "structured value" wording as the
  // reverse case above.
  TypedValue nested{NestedValue::structure({{"F", tv(T("1"), AbapType::Char)}}), AbapType::Char};
  EXPECT_EQ(scalar_content(nested).error().message(),
            "a Char cannot be rendered from a structured value");
}

// Each value is written alone as param V, turned to bytes, parsed, and read back with its own type
// and width.
TEST(AsxmlRead, RoundTripThroughWriting) {
  // What the writer renders, the reader turns back into the value it came
  // from (in the reader's form: dates without dashes, floats exactly).
  struct Case {
    TypedValue value;
    RfcValue back;
  };
  // Round trips keep values except where rendering changes them: Char loses trailing blanks and
  // Byte keeps the zero padding it got at its width of 3; floats return bit for bit.
  const std::vector<Case> cases = {
      {tv(T("20240115"), AbapType::Date), T("20240115")},
      {tv(T("123045"), AbapType::Time), T("123045")},
      {tv(F(0.1), AbapType::Float), F(0.1)},
      {tv(F(-123456.789e-30), AbapType::Float), F(-123456.789e-30)},
      {tv(F(-2.5e300), AbapType::Float), F(-2.5e300)},
      {tv(T(""), AbapType::Utclong), T("")},
      {tv(I(-42), AbapType::Int4), I(-42)},
      {tv(T("2024-01-15 10:30:00.1234567"), AbapType::Utclong), T("2024-01-15 10:30:00.1234567")},
      {tv(B({9, 8}), AbapType::Byte, 0, 3), B({9, 8, 0})},
      {tv(T("ABC  "), AbapType::Char), T("ABC")},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, TypedValue>> params = {{"V", c.value}};
    auto doc = params_to_elements(params);
    ASSERT_TRUE(doc.ok());
    auto bytes = write_basxml(doc.value());
    ASSERT_TRUE(bytes.ok());
    auto parsed = parse_basxml(bytes.value());
    ASSERT_TRUE(parsed.ok());
    // The reader gets the same type and width the writer used, so the Byte case comes back as
    // three bytes.
    auto v = value_from_content(parsed.value().param(0).content(), c.value.ty, c.value.width);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(v.value(), c.back) << c.value.ty.display();
  }
}

// element_to_deep_node: bytes become base64 text, encoded names are decoded, table rows become
// "item" nodes whatever their names, and a structure stays a structure.
TEST(AsxmlDeep, ElementsAsDeepNodes) {
  BasxmlDocument doc;
  Bytes hundred(100);
  // The byte values are i*7 cut to eight bits, so the base64 text is not one repeated pattern.
  for (std::size_t i = 0; i < hundred.size(); ++i) hundred[i] = static_cast<std::uint8_t>(i * 7);
  const ElementId raw = doc.bytes_element("RAW", hundred);
  // Going by the expected tree below, each "_--2F" in the name becomes "/", giving "/BIC/F".
  const ElementId name = doc.text_element("_--2FBIC_--2FF", "v");
  const ElementId empty = doc.new_element("EMPTY");
  const ElementId r1c = doc.text_element("C", "1");
  const ElementId r1 = doc.structure_element("ROW_ONE", std::vector<ElementId>{r1c});
  const ElementId r2 = doc.text_element("whatever", "2");
  const ElementId table = doc.table_element("TAB", std::vector<ElementId>{r1, r2});
  // A "lines" attribute outside the hint namespace does not make a table.
  const ElementId fake_row = doc.text_element("ROW", "3");
  const ElementId fake = doc.structure_element("NOTAB", std::vector<ElementId>{fake_row});
  // This "lines" attribute sits in no namespace, so NOTAB keeps its child's name "ROW" instead of
  // turning it into "item".
  doc.add_attr(fake, "lines", Namespace::None, "1");
  const ElementId top =
      doc.structure_element("TOP", std::vector<ElementId>{raw, name, empty, table, fake});

  const DeepNode node = element_to_deep_node(doc.element(top));
  const std::string b64 = node.children.at(0).text;
  // 100 bytes make 34 groups of four, 136 characters, broken by a line feed after the first 76;
  // 100 mod 3 is 1, hence the "==" padding.
  EXPECT_EQ(b64.size(), 137u);  // 136 characters and one line feed
  EXPECT_EQ(b64.find('\n'), 76u);
  // The first eight characters encode the first six bytes, so the byte order is checked at the
  // front as well.
  EXPECT_EQ(b64.substr(0, 8), "AAcOFRwj");
  EXPECT_EQ(b64.substr(b64.size() - 2), "==");

  const DeepNode expected(
      "TOP", "",
      {DeepNode("RAW", b64), DeepNode("/BIC/F", "v"), DeepNode("EMPTY", ""),
       DeepNode("TAB", "", {DeepNode("item", "", {DeepNode("C", "1")}), DeepNode("item", "2")}),
       DeepNode("NOTAB", "", {DeepNode("ROW", "3")})});
  EXPECT_EQ(node, expected);

  // Flattened, the table's rows are what the reply decoders hand on.
  FlatDeepValue flat = deep_value_from_node(node.children[3]);
  EXPECT_EQ(flat.rows, (std::vector<std::vector<DeepField>>{{{"C", "1"}}, {{"", "2"}}}));
}

TEST(AsxmlDeep, NodesAreTakenFromTheBudgetAsTheyAreFilledIn) {
  // A table of 1000 rows of one text each: every node costs its record,
  // name and text (and an allowance for base64), taken before it is made.
  // With exactly what the tree costs it comes out whole; with less the
  // filling stops, the budget exhausted, having made no more than it took.
  BasxmlDocument doc;
  std::vector<ElementId> rows;
  for (int i = 0; i < 1000; ++i) rows.push_back(doc.text_element("item", std::to_string(i)));
  const ElementId table = doc.table_element("TAB", rows);
  const DeepNode whole = element_to_deep_node(doc.element(table));
  // The base64 allowance of a node without binary content.
  const std::uint64_t cost = deep_tree_cost(whole) + 1001 * 4;
  ExpansionBudget exact(cost);
  // With exactly the whole cost the tree comes out equal and the budget is not exhausted, so the
  // cost counts each node once.
  EXPECT_EQ(element_to_deep_node(doc.element(table), exact), whole);
  EXPECT_FALSE(exact.exhausted());
  // With half the cost the filling stops partway, and the nodes made cost no more than the budget
  // recorded as used.
  ExpansionBudget half(cost / 2);
  const DeepNode cut = element_to_deep_node(doc.element(table), half);
  EXPECT_TRUE(half.exhausted());
  EXPECT_LE(deep_tree_cost(cut), half.used());
}

// Base64 line lengths: n bytes give 4 * ceil(n / 3) characters with a line break after every 76
// (57 bytes); 100 bytes give 76 + 60, 300 give five lines of 76 and one of 20.
TEST(AsxmlDeep, Base64LineBreaks) {
  BasxmlDocument doc;
  const std::vector<std::pair<std::size_t, std::vector<std::size_t>>> cases = {
      {1, {4}},        {57, {76}},      {58, {76, 4}},
      {114, {76, 76}}, {100, {76, 60}}, {300, {76, 76, 76, 76, 76, 20}},
  };
  for (const auto& [n, line_lengths] : cases) {
    const DeepNode node = element_to_deep_node(doc.element(doc.bytes_element("B", Bytes(n, 0xAB))));
    std::vector<std::size_t> got;
    std::size_t start = 0;
    // Lengths between line feeds, the last counted even without a line feed; a trailing line feed
    // would add a final 0, and none of the cases expects one, so a full last line ends without a
    // break.
    while (true) {
      const std::size_t nl = node.text.find('\n', start);
      got.push_back((nl == std::string::npos ? node.text.size() : nl) - start);
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    EXPECT_EQ(got, line_lengths) << n;
  }
}

// A chain 200000 structures deep, built one level at a time around a single text leaf; converting
// it must not exhaust the stack.
TEST(AsxmlDeep, DeepElementTreesAreConvertedWithoutRecursion) {
  constexpr std::size_t kDepth = 200000;
  BasxmlDocument doc;
  ElementId id = doc.text_element("L", "bottom");
  for (std::size_t i = 1; i < kDepth; ++i)
    id = doc.structure_element("L", std::vector<ElementId>{id});
  const DeepNode node = element_to_deep_node(doc.element(id));
  const DeepNode* n = &node;
  std::size_t depth = 1;
  // The depth is counted with a loop instead of recursion for the same reason: the chain is too
  // deep to walk recursively.
  while (!n->children.empty()) {
    n = &n->children[0];
    ++depth;
  }
  EXPECT_EQ(depth, kDepth);
  EXPECT_EQ(n->text, "bottom");
}
