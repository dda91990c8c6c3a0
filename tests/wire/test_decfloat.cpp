/*
 * Tests the decimal-float wire codec, where decode_decfloat16/34 turn 8- or 16-byte little-endian
 * interchange values into text and encode_decfloat16/34 turn text back into bytes or a ValueError.
 * Hand-written cases pin exact texts, normalisation, refusals and the DPD declet helpers. The
 * General Decimal Arithmetic encode and canonical vectors, read from the installed Python test
 * data, are then checked in both directions. Finally, a Python decimal oracle checks random texts,
 * and every text that fits must re-encode to the same bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/testutil.hpp"
#include "wire/decfloat.hpp"

using namespace quib::wire;

namespace quib::wire {
// Lets gtest print a ValueError in failure messages through its debug text rather than as raw
// bytes.
void PrintTo(const ValueError& e, std::ostream* os) { *os << e.debug(); }
}  // namespace quib::wire

namespace {

using quib::test::B;
using quib::test::hex;

// Big-endian hex (as the decimal test files write the interchange value) to
// the little-endian wire bytes.
Bytes from_be_hex(std::string_view h) {
  Bytes b = quib::test::unhex(h);
  // The test files write the most significant byte first, so after the reversal the last wire byte
  // holds the sign and the top of the combination field.
  std::reverse(b.begin(), b.end());
  return b;
}

// The precision picks the codec: 16 selects the 8-byte format, and any other value selects the
// 16-byte, 34-digit one.
ValueResult<std::string> decode(ByteView b, int precision) {
  return precision == 16 ? decode_decfloat16(b) : decode_decfloat34(b);
}
ValueResult<Bytes> encode(std::string_view t, int precision) {
  return precision == 16 ? encode_decfloat16(t) : encode_decfloat34(t);
}

// ---------------------------------------------------------------------------

TEST(Dpd, DecletTablesAreInverse) {
  int non_canonical = 0;
  // Every one of the 1024 ten-bit patterns must decode below 1000, and re-encoding must give a
  // pattern no larger than the original. Exactly 24 patterns differ from their canonical form.
  for (unsigned d = 0; d < 1024; ++d) {
    const std::uint16_t v = dpd_declet_value(static_cast<std::uint16_t>(d));
    ASSERT_LT(v, 1000u);
    const std::uint16_t c = dpd_encode_declet(v);
    EXPECT_LE(c, d);  // the canonical declet is the smallest
    if (c != d) ++non_canonical;
  }
  EXPECT_EQ(non_canonical, 24);  // the standard's count of redundant declets
  for (unsigned v = 0; v < 1000; ++v)
    EXPECT_EQ(dpd_declet_value(dpd_encode_declet(static_cast<std::uint16_t>(v))), v);
  // Digits below 8 are their plain binary (three bits each).
  EXPECT_EQ(dpd_encode_declet(123), 0x0A3);
  EXPECT_EQ(dpd_encode_declet(999), 0x0FF);
  EXPECT_EQ(dpd_encode_declet(0), 0);
}

// The wire is little-endian, so bytes 7 and 6 are the top of the value. For example, 0x22 0x38
// reads as 0x2238, whose exponent field is 398, the decimal64 bias, giving exponent 0. All zero
// bytes give field 0, and so exponent -398.
TEST(DecFloatDecode, Examples) {
  struct Case {
    Bytes in;
    const char* out;
  } cases[] = {
      {Bytes(8), "0E-398"},                         // all zero bytes: the smallest exponent
      {B({0, 0, 0, 0, 0, 0, 0x38, 0x22}), "0"},     // 0 with exponent 0
      {B({0, 0, 0, 0, 0, 0, 0x38, 0xA2}), "-0"},    // sign bit on zero
      {B({0, 0, 0, 0, 0, 0, 0, 0x80}), "-0E-398"},  // only the sign bit
      {B({0xD0, 0, 0, 0, 0, 0, 0x30, 0x22}), "1.50"},
      {B({0x01, 0, 0, 0, 0, 0, 0x44, 0x22}), "1E+3"},
      {B({0x01, 0, 0, 0, 0, 0, 0x20, 0x22}), "0.000001"},
      {B({0x01, 0, 0, 0, 0, 0, 0x1C, 0x22}), "1E-7"},
      {B({0xA3, 0, 0, 0, 0, 0, 0x10, 0x22}), "1.23E-8"},   // 123E-10
      {B({0x34, 0x05, 0, 0, 0, 0, 0x30, 0x22}), "12.34"},  // 1234E-2
      {B({0x05, 0, 0, 0, 0, 0, 0x40, 0x22}), "5E+2"},
      {B({0, 0, 0, 0, 0, 0, 0, 0x78}), "Infinity"},
      {B({0, 0, 0, 0, 0, 0, 0, 0xF8}), "-Infinity"},
      {B({0, 0, 0, 0, 0, 0, 0, 0x7C}), "NaN"},
      {B({0, 0, 0, 0, 0, 0, 0, 0xFE}), "-NaN"},                      // signalling
      {B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), "NaN"},  // payload ignored
      {Bytes(16), "0E-6176"},
      {[] {
         Bytes b(16);
         b[14] = 0x08;
         // 0x2208 at the top of the 16-byte value is an exponent field of 6176, the decimal128
         // bias, so this zero has exponent 0.
         b[15] = 0x22;
         return b;
       }(),
       "0"},
  };
  // The input width selects the decoder: 8 bytes for the 16-digit format, 16 bytes for the
  // 34-digit one.
  for (const auto& c : cases) {
    auto r = c.in.size() == 8 ? decode_decfloat16(c.in) : decode_decfloat34(c.in);
    ASSERT_TRUE(r.ok()) << hex(c.in);
    EXPECT_EQ(*r, c.out) << hex(c.in);
  }
}

TEST(DecFloatDecode, NeedsTheExactWidth) {
  // The width must match exactly, both shorter and longer input are refused, and the error names
  // the expected and the given byte counts.
  EXPECT_EQ(decode_decfloat16(Bytes(7)).error().message(), "a decimal float needs 8 bytes, got 7");
  EXPECT_EQ(decode_decfloat16(Bytes(9)).error(), ValueError::decimal_width(8, 9));
  EXPECT_EQ(decode_decfloat34(Bytes(8)).error(), ValueError::decimal_width(16, 8));
  EXPECT_EQ(decode_decfloat34({}).error(), ValueError::decimal_width(16, 0));
}

TEST(DecFloatEncode, RoundTripsTheirText) {
  // Texts that come back exactly as written.
  for (const char* t : {"1.50", "1E+3", "0.000001", "1E-7", "-0", "-Infinity", "-NaN", "NaN",
                        "Infinity", "12.34", "5E+2", "9999999999999999", "1E+369", "1E-398",
                        "-1.234567890123456E+384", "0.00", "0E+3"}) {
    // These texts reach the format's edges without scaling: 16 coefficient digits, and the
    // exponents 369 and -398 of a single-digit coefficient.
    auto b = encode_decfloat16(t);
    ASSERT_TRUE(b.ok()) << t << ": " << b.error().message();
    EXPECT_EQ(*decode_decfloat16(*b), t);
  }
  // The 34-digit edges are a full coefficient and the exponents 6111 and -6176.
  for (const char* t : {"1234567890123456789012345678901234", "1E+6111", "1E-6176", "-0.1"}) {
    auto b = encode_decfloat34(t);
    ASSERT_TRUE(b.ok()) << t;
    EXPECT_EQ(*decode_decfloat34(*b), t);
  }
}

TEST(DecFloatEncode, Normalises) {
  struct Case {
    const char* in;
    const char* back;
  } cases[] = {
      {"123E-10", "1.23E-8"},
      {"1234e-2", "12.34"},
      {"0000001", "1"},
      {"+5", "5"},
      {" 2.5 ", "2.5"},
      {"-inf", "-Infinity"},
      {"INFINITY", "Infinity"},
      {"-nan", "-NaN"},
      {"+NaN", "NaN"},
      {".5", "0.5"},
      {"5.", "5"},
      {"1e+0", "1"},
      {"1E0003", "1E+3"},
      {"-0.0", "-0.0"},
      {"00.000", "0.000"},
  };
  // Encoding keeps the written digits and exponent, so trailing zeros and the sign of zero
  // survive. It drops whitespace, a plus sign, leading integer zeros and letter case.
  for (const auto& c : cases) {
    auto b = encode_decfloat16(c.in);
    ASSERT_TRUE(b.ok()) << c.in;
    EXPECT_EQ(*decode_decfloat16(*b), c.back) << c.in;
  }
  // The hex is in wire order, so the sign and combination byte comes last: 0xa2 is 0x22 with the
  // sign bit set.
  EXPECT_EQ(hex(*encode_decfloat16("-0")), "00000000000038a2");
  EXPECT_EQ(hex(*encode_decfloat16("-Infinity")), "00000000000000f8");
  EXPECT_EQ(hex(*encode_decfloat16("NaN")), "000000000000007c");
}

TEST(DecFloatEncode, Refusals) {
  // Malformed text, including exponent text beyond 32 bits, is not_a_number. A parseable value
  // whose coefficient has too many digits, or whose exponent falls outside the range, is
  // unrepresentable with the matching reason.
  const ValueError nan = ValueError::not_a_number();
  const ValueError coeff = ValueError::unrepresentable(kReasonDecfloatCoefficient);
  const ValueError expo = ValueError::unrepresentable(kReasonDecfloatExponent);
  struct Case {
    int precision;
    std::string in;
    ValueError e;
  } cases[] = {
      {16, "", nan},
      {16, "   ", nan},
      {16, ".", nan},
      {16, "1e", nan},
      {16, "1e+", nan},
      {16, "1.2.3", nan},
      {16, "12a", nan},
      {16, "+-5", nan},  // one sign at most
      {16, "--5", nan},
      {16, "-+inf", nan},
      {16, "--nan", nan},
      {16, "e5", nan},
      {16, "1e5e5", nan},
      {16, "1 2", nan},
      {16, "snan", nan},
      {16, "1e2147483648", nan},  // exponent text beyond 32 bits
      {16, "1e-2147483649", nan},
      {16, "12345678901234567", coeff},
      {16, "1.0000000000000000", coeff},
      {34, "12345678901234567890123456789012345", coeff},
      {16, "1E+370", expo},
      {16, "1E-399", expo},
      {16, "1.0E+385", expo},  // not clamped to 10E+384
      {16, "100E-400", expo},  // never re-scaled, although 1E-398 would fit
      {34, "1E+6112", expo},
      {34, "1E-6177", expo},
      {16, "0.1e-2147483648", expo},  // exponent minus fraction digits overflows
      {16, "1e2147483647", expo},
  };
  for (const auto& c : cases) {
    auto r = encode(c.in, c.precision);
    // The hex of unexpected bytes is streamed only when the assertion fails, that is, only when r
    // actually holds bytes.
    ASSERT_FALSE(r.ok()) << c.in << " -> " << hex(*r);
    EXPECT_EQ(r.error(), c.e) << c.in;
  }
  EXPECT_EQ(encode_decfloat16("1E+370").error().message(),
            "decimal float exponent is outside what the format can hold");
  EXPECT_EQ(encode_decfloat16("12345678901234567").error().message(),
            "decimal float coefficient is outside what the format can hold");
}

TEST(DecFloatEncode, LongTextsStayExact) {
  // Many fraction digits move the exponent; leading zeros do not count.
  std::string zeros(400, '0');
  // One digit after 390 zeros gives coefficient 1 and exponent -391. After 400 zeros the exponent
  // would be -401, below -398, and leading zeros before 16 digits never count against the
  // coefficient.
  EXPECT_EQ(*decode_decfloat16(*encode_decfloat16("0." + std::string(390, '0') + "1")), "1E-391");
  EXPECT_EQ(encode_decfloat16("0." + zeros + "1").error(),
            ValueError::unrepresentable(kReasonDecfloatExponent));
  EXPECT_TRUE(encode_decfloat16(zeros + "1234567890123456").ok());
}

// ---------------------------------------------------------------------------
// The decimal encoding vectors of the General Decimal Arithmetic test suite.

struct Vector {
  // One test line holds its id, the operation, the operand and the expected result, and either
  // side may be a #-prefixed hex value or a number text.
  std::string id, op, lhs, rhs;
  bool conditions;  // the result raises a condition (rounding, clamping, ...)
};

std::vector<Vector> read_vectors(const std::filesystem::path& file) {
  std::vector<Vector> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // Text after -- is a comment in the test files. Lines with other operations, directives or no
    // arrow are skipped by the checks below.
    if (auto c = line.find("--"); c != std::string::npos) line.resize(c);
    std::istringstream ls(line);
    Vector v;
    std::string arrow, rest;
    if (!(ls >> v.id >> v.op)) continue;
    if (v.op != "apply" && v.op != "canonical") continue;
    if (!(ls >> v.lhs >> arrow >> v.rhs) || arrow != "->") continue;
    // Any token after the result names a condition that the result raises.
    v.conditions = static_cast<bool>(ls >> rest);
    out.push_back(v);
  }
  return out;
}

// True for a NaN text with anything after "nan" (a payload) or for a signalling NaN, compared
// case-insensitively.
bool has_nan_payload_or_snan(const std::string& t) {
  std::string l;
  for (char c : t) l.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  const auto p = l.find("nan");
  if (p == std::string::npos) return false;
  return l.find("snan") != std::string::npos || p + 3 != l.size();
}

void run_vector_file(const char* name, int precision, int& checked) {
  const std::filesystem::path dir = "/usr/lib/python3.11/test/decimaltestdata";
  for (const Vector& v : read_vectors(dir / name)) {
    SCOPED_TRACE(std::string(name) + " " + v.id);
    // Results that raise a condition need rounding or clamping, which the codec does not do, so
    // they are not compared.
    if (v.conditions) continue;  // needs rounding or clamping
    const bool lhs_hex = v.lhs[0] == '#', rhs_hex = v.rhs[0] == '#';
    if (v.op == "canonical" && lhs_hex && rhs_hex) {
      // Decoding any encoding and encoding the text again gives the
      // canonical encoding.
      const Bytes in = from_be_hex(v.lhs.substr(1)), want = from_be_hex(v.rhs.substr(1));
      auto text = decode(in, precision);
      ASSERT_TRUE(text.ok());
      if (text->find("NaN") != std::string::npos) {
        // NaN payloads and signalling NaNs are not kept; plain NaNs are.
        Bytes plain(want.size());
        // This builds the plain quiet NaN with want's sign: zero bytes, and a last byte of 0x7C
        // with the sign bit added. A canonical form that differs carries a payload or signals, and
        // is skipped.
        plain.back() = static_cast<std::uint8_t>(0x7C | (want.back() & 0x80));
        if (want != plain) continue;
      }
      auto again = encode(*text, precision);
      ASSERT_TRUE(again.ok()) << *text;
      EXPECT_EQ(hex(*again), hex(want)) << *text;
      ++checked;
    } else if (lhs_hex && !rhs_hex) {
      const Bytes in = from_be_hex(v.lhs.substr(1));
      std::string want = v.rhs;
      // The vectors write signalling NaNs as sNaN, but the decoder yields plain NaN, so the
      // expectation is rewritten.
      if (want == "sNaN") want = "NaN";  // signalling NaNs read as NaN
      if (want == "-sNaN") want = "-NaN";
      if (has_nan_payload_or_snan(want)) continue;
      auto r = decode(in, precision);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, want);
      ++checked;
    } else if (!lhs_hex && rhs_hex) {
      // Texts with payloads or signalling NaNs cannot be encoded as written, so their vectors are
      // not checked.
      if (has_nan_payload_or_snan(v.lhs)) continue;
      auto r = encode(v.lhs, precision);
      ASSERT_TRUE(r.ok()) << v.lhs << ": " << r.error().message();
      EXPECT_EQ(hex(*r), hex(from_be_hex(v.rhs.substr(1)))) << v.lhs;
      ++checked;
    }
  }
}

TEST(DecFloatVectors, EncodeAndCanonicalFiles) {
  if (!std::filesystem::exists("/usr/lib/python3.11/test/decimaltestdata/ddEncode.decTest"))
    GTEST_SKIP() << "the decimal test vectors (libpython3.11-testsuite) are not installed";
  int dd = 0, dq = 0;
  run_vector_file("ddEncode.decTest", 16, dd);
  run_vector_file("ddCanonical.decTest", 16, dd);
  run_vector_file("dqEncode.decTest", 34, dq);
  run_vector_file("dqCanonical.decTest", 34, dq);
  // Most of each file applies; a parser that skipped everything would fail here.
  EXPECT_GT(dd, 250);
  EXPECT_GT(dq, 250);
}

// ---------------------------------------------------------------------------
// Python's decimal module on random texts.

TEST(DecFloatOracle, AgreesWithPythonDecimal) {
  // The script's output is read as tab-separated lines of precision, text and expected result. The
  // expected field is either the decoded text or !coefficient / !exponent for a refusal.
  std::istringstream in(quib::test::run_python("tests/wire/oracles/decimal_text.py 5150 20000"));
  std::string line;
  int n = 0, fitted = 0;
  while (std::getline(in, line)) {
    const auto t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    ASSERT_NE(t2, std::string::npos) << line;
    const int precision = std::stoi(line.substr(0, t1));
    const std::string text = line.substr(t1 + 1, t2 - t1 - 1), want = line.substr(t2 + 1);
    SCOPED_TRACE(line);
    auto r = encode(text, precision);
    // A refusal must match the reason that the oracle named, not just fail.
    if (want == "!coefficient") {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), ValueError::unrepresentable(kReasonDecfloatCoefficient));
    } else if (want == "!exponent") {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), ValueError::unrepresentable(kReasonDecfloatExponent));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      auto back = decode(*r, precision);
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, want);
      // The decoded text encodes to the same bytes (canonical round trip),
      // all zero bytes included.
      auto again = encode(*back, precision);
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(hex(*again), hex(*r));
      ++fitted;
    }
    ++n;
  }
  // Every one of the 20000 lines must have been read, and more than 5000 of them must have fitted
  // the format.
  EXPECT_EQ(n, 20000);
  EXPECT_GT(fitted, 5000);
}

}  // namespace
