/*
 * Converts between decimal text and the 8- and 16-byte decimal interchange formats, with densely
 * packed coefficients stored little-endian. A Format gives each width's field sizes and bias, and
 * decode and encode share it. Both declet tables come from one decode function, so each declet
 * that encode writes reads back as its value. Decoding keeps the exponent exactly as sent and
 * prints the General Decimal Arithmetic scientific string. Encoding accepts a sign, infinities,
 * NaN, fractions and an exponent, and returns an error instead of rounding when the coefficient or
 * exponent does not fit.
 */
#include "wire/decfloat.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "wire/ascii.hpp"
#include "wire/utf.hpp"

namespace quib::wire {

namespace {

using u128 = unsigned __int128;

// The parameters of one interchange format.
struct Format {
  unsigned total_bits;     // 64 or 128
  // With the two exponent bits from the combination field, the exponent has 10 or 14 bits.
  unsigned exp_cont_bits;  // 8 or 12
  // Each declet holds three digits and the combination field holds one more: 3 * 5 + 1 = 16 and 3
  // * 11 + 1 = 34.
  unsigned declets;        // 5 or 11
  unsigned digits;         // 16 or 34
  int bias;                // 398 or 6176
  // 3 * 2^exp_cont_bits - 1 (3 * 256 - 1 = 767). The top two exponent bits stop at 2, because 3
  // would collide with the 11xxx combination patterns.
  int max_biased;          // 767 or 12287
  std::size_t bytes;       // 8 or 16
};

constexpr Format kDecimal64{64, 8, 5, 16, 398, 767, 8};
constexpr Format kDecimal128{128, 12, 11, 34, 6176, 12287, 16};

// Finite encodings never produce 11110 or 11111, because exp_msb stays at most 2.
constexpr unsigned kCombInfinity = 0x1E;
constexpr unsigned kCombNaN = 0x1F;

// Decodes one declet (bits p q r s t u v w x y, p the most significant) into
// its three digits, as the IEEE 754-2008 DPD table defines.
constexpr std::uint16_t decode_declet(unsigned b) {
  const unsigned p = (b >> 9) & 1, q = (b >> 8) & 1, r = (b >> 7) & 1, s = (b >> 6) & 1,
                 t = (b >> 5) & 1, u = (b >> 4) & 1, v = (b >> 3) & 1, w = (b >> 2) & 1,
                 x = (b >> 1) & 1, y = b & 1;
  const unsigned pqr = 4 * p + 2 * q + r, stu = 4 * s + 2 * t + u, wxy = 4 * w + 2 * x + y;
  const unsigned pqy = 4 * p + 2 * q + y, pqu = 4 * p + 2 * q + u, sty = 4 * s + 2 * t + y;
  unsigned d1, d2, d3;
  // Here all three digits are below 8, and each is held in three plain bits.
  if (v == 0) {
    d1 = pqr, d2 = stu, d3 = wxy;
  } else {
    // Here w x, or s t when w x are 11, tell which digits are 8 or 9. Such a digit keeps only its
    // low bit (r, u or y), and the bits it frees carry the other digits. For example, declet 0x008
    // decodes to 008.
    switch (2 * w + x) {
      case 0:
        d1 = pqr, d2 = stu, d3 = 8 + y;
        break;
      case 1:
        d1 = pqr, d2 = 8 + u, d3 = sty;
        break;
      case 2:
        d1 = 8 + r, d2 = stu, d3 = pqy;
        break;
      default:
        switch (2 * s + t) {
          case 0:
            d1 = 8 + r, d2 = 8 + u, d3 = pqy;
            break;
          case 1:
            d1 = 8 + r, d2 = pqu, d3 = 8 + y;
            break;
          case 2:
            d1 = pqr, d2 = 8 + u, d3 = 8 + y;
            break;
          default:
            d1 = 8 + r, d2 = 8 + u, d3 = 8 + y;
            break;
        }
    }
  }
  return static_cast<std::uint16_t>(d1 * 100 + d2 * 10 + d3);
}

constexpr std::array<std::uint16_t, 1024> make_decode_table() {
  std::array<std::uint16_t, 1024> t{};
  for (unsigned i = 0; i < 1024; ++i) t[i] = decode_declet(i);
  return t;
}
constexpr std::array<std::uint16_t, 1024> kDecodeTable = make_decode_table();

// The digits-to-declet table: the inverse of decoding, keeping the smallest
// declet of each value (the canonical one). Built once, on first use.
const std::array<std::uint16_t, 1000>& encode_table() {
  static const std::array<std::uint16_t, 1000> table = [] {
    std::array<std::uint16_t, 1000> t{};
    std::array<bool, 1000> seen{};
    for (unsigned d = 0; d < 1024; ++d) {
      const std::uint16_t v = kDecodeTable[d];
      if (!seen[v]) {
        seen[v] = true;
        t[v] = static_cast<std::uint16_t>(d);
      }
    }
    return t;
  }();
  return table;
}

u128 load_le(ByteView b) {
  u128 v = 0;
  // Walking from the last byte down leaves byte 0 in the lowest eight bits. For 8 bytes, the upper
  // 64 bits stay zero.
  for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | b[i];
  return v;
}

Bytes store_le(u128 v, std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
  return out;
}

// The scientific string of the General Decimal Arithmetic for a finite number.
std::string scientific_string(bool negative, std::string_view digits, std::int64_t q) {
  std::string out;
  if (negative) out.push_back('-');
  const auto n = static_cast<std::int64_t>(digits.size());
  // This is the exponent of the first digit. For example, "12345" with q = -2 gives 2.
  const std::int64_t adjusted = q + (n - 1);
  // Plain notation is used only for a non-positive exponent with an adjusted exponent of at least
  // -6.
  if (q <= 0 && adjusted >= -6) {
    if (q == 0) {
      out += digits;
    } else if (n > -q) {
      out.append(digits.substr(0, static_cast<std::size_t>(n + q)));
      out.push_back('.');
      out.append(digits.substr(static_cast<std::size_t>(n + q)));
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-q - n), '0');
      out += digits;
    }
    return out;
  }
  // Exponent form: "123" with q = 1 gives "1.23E+3", and "5" with q = -8 gives "5E-8".
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits.substr(1));
  }
  out += adjusted < 0 ? "E-" : "E+";
  out += std::to_string(adjusted < 0 ? -adjusted : adjusted);
  return out;
}

ValueResult<std::string> decode(ByteView bytes, const Format& f) {
  if (bytes.size() != f.bytes) return err(ValueError::decimal_width(f.bytes, bytes.size()));
  // All zero bytes are a zero with the smallest exponent (0E-398 for 16
  // digits), read as any other value: the exponent is what was sent.
  const u128 v = load_le(bytes);
  const bool negative = ((v >> (f.total_bits - 1)) & 1) != 0;
  // These are the five bits just below the sign.
  const unsigned comb = static_cast<unsigned>(v >> (f.total_bits - 6)) & 0x1F;
  if (comb == kCombNaN) return std::string(negative ? "-NaN" : "NaN");
  if (comb == kCombInfinity) return std::string(negative ? "-Infinity" : "Infinity");
  unsigned exp_msb, lead;
  // Top bits 11: the lead digit is 8 or 9 with its low bit last, and the two middle bits are the
  // top of the exponent. Otherwise the top two bits are the exponent and the low three bits are a
  // lead digit from 0 to 7. For example, 11010 gives exp_msb 1 and lead 8.
  if ((comb >> 3) == 3) {
    exp_msb = (comb >> 1) & 3;
    lead = 8 + (comb & 1);
  } else {
    exp_msb = comb >> 3;
    lead = comb & 7;
  }
  // Decimal64: 64 - 6 - 8 = 50, exactly the five declets below. Decimal128: 128 - 6 - 12 = 110,
  // for eleven declets.
  const unsigned cont_shift = f.total_bits - 6 - f.exp_cont_bits;
  const unsigned cont = static_cast<unsigned>(v >> cont_shift) & ((1u << f.exp_cont_bits) - 1);
  const int biased = static_cast<int>((exp_msb << f.exp_cont_bits) | cont);
  std::string digits;
  digits.reserve(f.digits);
  if (lead) digits.push_back(static_cast<char>('0' + lead));
  // The highest declet is read first. Leading zeros are skipped, so the coefficient has none.
  for (unsigned i = f.declets; i-- > 0;) {
    const unsigned d = static_cast<unsigned>(v >> (10 * i)) & 0x3FF;
    const unsigned val = kDecodeTable[d];
    const char three[3] = {static_cast<char>('0' + val / 100),
                           static_cast<char>('0' + val / 10 % 10),
                           static_cast<char>('0' + val % 10)};
    for (char c : three)
      if (!digits.empty() || c != '0') digits.push_back(c);
  }
  // An all-zero coefficient prints as "0" with its exponent kept, for example "0E+3".
  if (digits.empty()) digits.push_back('0');
  // exp_msb is at most 2 here, so the biased exponent never passes max_biased.
  return scientific_string(negative, digits, biased - f.bias);
}

ValueResult<Bytes> encode(std::string_view text, const Format& f) {
  const std::string t = ascii_lower(trim_unicode(text));
  std::string_view s = t;
  // The sign is read before it is stripped, so "-0" and "-nan" keep a set sign bit.
  const bool negative = !s.empty() && s[0] == '-';
  // At most one sign: a second one makes the text no number.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  const u128 sign_bit = negative ? (u128{1} << (f.total_bits - 1)) : 0;
  // Only the sign and combination bits are set; the rest stay zero.
  if (s == "inf" || s == "infinity")
    return store_le(sign_bit | (u128{kCombInfinity} << (f.total_bits - 6)), f.bytes);
  if (s == "nan") return store_le(sign_bit | (u128{kCombNaN} << (f.total_bits - 6)), f.bytes);

  std::string_view mantissa = s;
  std::int64_t exp_value = 0;
  if (auto e = s.find('e'); e != std::string_view::npos) {
    mantissa = s.substr(0, e);
    std::string_view et = s.substr(e + 1);
    bool eneg = false;
    if (!et.empty() && (et[0] == '+' || et[0] == '-')) {
      eneg = et[0] == '-';
      et.remove_prefix(1);
    }
    // This rejects "1e" and "1e+" as well as any non-digit after the marker.
    if (et.empty() || !all_digits(et)) return err(ValueError::not_a_number());
    for (char c : et) {
      exp_value = exp_value * 10 + (c - '0');
      // Accumulation stops just past 2^31, so a long run of digits cannot overflow int64.
      // 2147483648 itself passes, because its negation is the int32 minimum.
      if (exp_value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1)
        return err(ValueError::not_a_number());
    }
    if (eneg) exp_value = -exp_value;
    if (exp_value > std::numeric_limits<std::int32_t>::max() ||
        exp_value < std::numeric_limits<std::int32_t>::min())
      return err(ValueError::not_a_number());
  }
  std::string_view int_part = mantissa, frac = {};
  if (auto dot = mantissa.find('.'); dot != std::string_view::npos) {
    int_part = mantissa.substr(0, dot);
    frac = mantissa.substr(dot + 1);
  }
  // A lone "." or empty text has no digits.
  if (int_part.empty() && frac.empty()) return err(ValueError::not_a_number());
  if (!all_digits(int_part) || !all_digits(frac)) return err(ValueError::not_a_number());

  // Coefficient digits without leading zeros; trailing zeros stay.
  std::size_t skip = 0;
  while (skip < int_part.size() && int_part[skip] == '0') ++skip;
  std::string digits(int_part.substr(skip));
  // With an all-zero integer part, the fraction's leading zeros are dropped as well: "0.0012"
  // gives "12" with q = -4. Trailing zeros stay: "1.50" gives "150" with q = -2.
  if (digits.empty()) {
    std::size_t fz = 0;
    while (fz < frac.size() && frac[fz] == '0') ++fz;
    digits.assign(frac.substr(fz));
  } else {
    digits.append(frac);
  }
  // There is no rounding. Seventeen significant digits are refused for decimal64, even when the
  // extra one is a trailing zero.
  if (digits.size() > f.digits) return err(ValueError::unrepresentable(kReasonDecfloatCoefficient));

  // frac.size() is bounded by the text length; compare before subtracting.
  if (frac.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    return err(ValueError::unrepresentable(kReasonDecfloatExponent));
  // For example, "1.5e3" gives 3 - 1 = 2, so 15E+2.
  const std::int64_t q = exp_value - static_cast<std::int64_t>(frac.size());
  if (q < std::numeric_limits<std::int32_t>::min() || q > std::numeric_limits<std::int32_t>::max())
    return err(ValueError::unrepresentable(kReasonDecfloatExponent));
  // For decimal64, q may run from -398 to 369.
  const std::int64_t biased = q + f.bias;
  if (biased < 0 || biased > f.max_biased)
    return err(ValueError::unrepresentable(kReasonDecfloatExponent));

  // Assemble: digits filled on the left to the precision; the first goes
  // into the combination field, the rest into declets.
  std::string padded(f.digits - digits.size(), '0');
  padded += digits;
  const unsigned lead = static_cast<unsigned>(padded[0] - '0');
  const unsigned exp_msb = static_cast<unsigned>(biased >> f.exp_cont_bits) & 3;
  // A lead of 8 or 9 uses the 11 e e d pattern. For example, lead 9 with exp_msb 2 gives 11101.
  const unsigned comb = lead >= 8 ? (0x18 | (exp_msb << 1) | (lead & 1)) : ((exp_msb << 3) | lead);
  const auto& table = encode_table();
  u128 v = sign_bit | (u128{comb} << (f.total_bits - 6));
  v |= u128(static_cast<std::uint64_t>(biased) & ((1u << f.exp_cont_bits) - 1))
       << (f.total_bits - 6 - f.exp_cont_bits);
  // Declet i takes padded digits 1 + 3i to 3 + 3i, and the first declet goes into the highest bits
  // (shift 40 for decimal64).
  for (unsigned i = 0; i < f.declets; ++i) {
    const std::size_t at = 1 + 3 * static_cast<std::size_t>(i);
    const unsigned val = static_cast<unsigned>(
        (padded[at] - '0') * 100 + (padded[at + 1] - '0') * 10 + (padded[at + 2] - '0'));
    v |= u128{table[val]} << (10 * (f.declets - 1 - i));
  }
  return store_le(v, f.bytes);
}

}  // namespace

// The mask keeps any 16-bit input inside the 1024-entry table.
std::uint16_t dpd_declet_value(std::uint16_t declet) { return kDecodeTable[declet & 0x3FF]; }
// The modulo keeps the index below 1000. The declet returned is the canonical one.
std::uint16_t dpd_encode_declet(std::uint16_t value) { return encode_table()[value % 1000]; }

ValueResult<std::string> decode_decfloat16(ByteView bytes) { return decode(bytes, kDecimal64); }
ValueResult<std::string> decode_decfloat34(ByteView bytes) { return decode(bytes, kDecimal128); }
ValueResult<Bytes> encode_decfloat16(std::string_view text) { return encode(text, kDecimal64); }
ValueResult<Bytes> encode_decfloat34(std::string_view text) { return encode(text, kDecimal128); }

}  // namespace quib::wire
