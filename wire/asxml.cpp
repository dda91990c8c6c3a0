#include "wire/asxml.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include "wire/ascii.hpp"
#include "wire/base64.hpp"
#include "wire/utf.hpp"

namespace quib::wire {

namespace {

constexpr std::string_view kItem = "item";
constexpr std::string_view kLinesHint = "lines";
constexpr std::string_view kDocumentVersion = "1.0";
constexpr std::string_view kZeroDate = "0000-00-00";
constexpr std::string_view kZeroTime = "00:00:00";
// render_float: digits after the point of the scientific form, so that the
// fixed form holds 32 significant digits at most.
constexpr int kFloatDigitsAfterPoint = 31;
constexpr std::size_t kBase64LineLength = 76;

// Only "0", blanks and NULs (or nothing): the initial value of a date or time.
bool is_initial(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '0' || c == ' ' || c == '\0'; });
}

// digits x a, sep, digits x b, sep, digits x c.
bool matches_pattern(std::string_view s, std::size_t a, std::size_t b, std::size_t c, char sep) {
  if (s.size() != a + b + c + 2) return false;
  return all_digits(s.substr(0, a)) && s[a] == sep && all_digits(s.substr(a + 1, b)) &&
         s[a + 1 + b] == sep && all_digits(s.substr(a + b + 2, c));
}

AsxmlError refused(AbapType ty, const RfcValue& v) {
  return AsxmlError::cannot_render(ty, value_kind_word(v));
}

// The content a text gives: Text, or Empty when it is empty.
AsxmlStatus set_text(ScalarContent& out, std::string_view text) {
  out.kind = text.empty() ? ContentKind::Empty : ContentKind::Text;
  out.text.assign(text);
  return ok_unit;
}

AsxmlStatus set_bytes(ScalarContent& out, ByteView bytes) {
  out.kind = bytes.empty() ? ContentKind::Empty : ContentKind::Bytes;
  out.bytes.assign(bytes.begin(), bytes.end());
  return ok_unit;
}

AsxmlStatus render_date(AbapType ty, std::string_view t, ScalarContent& out) {
  if (is_initial(t)) return set_text(out, kZeroDate);
  if (t.size() == 8 && all_digits(t)) {
    const char d[10] = {t[0], t[1], t[2], t[3], '-', t[4], t[5], '-', t[6], t[7]};
    return set_text(out, std::string_view(d, sizeof d));
  }
  if (matches_pattern(t, 4, 2, 2, '-')) return set_text(out, t);
  return err(AsxmlError::cannot_render(ty, kWhatBadDate));
}

AsxmlStatus render_time(AbapType ty, std::string_view t, ScalarContent& out) {
  if (is_initial(t)) return set_text(out, kZeroTime);
  if (t.size() == 6 && all_digits(t)) {
    const char d[8] = {t[0], t[1], ':', t[2], t[3], ':', t[4], t[5]};
    return set_text(out, std::string_view(d, sizeof d));
  }
  if (matches_pattern(t, 2, 2, 2, ':')) return set_text(out, t);
  return err(AsxmlError::cannot_render(ty, kWhatBadTime));
}

// A packed or decimal-float text, given at least `decimals` places when it
// has fewer; never rounded, never checked to be a number.
AsxmlStatus render_decimal(AbapType ty, std::string_view t, std::uint32_t decimals,
                           ScalarContent& out) {
  if (decimals > kMaxDecimals) return err(AsxmlError::no_rendering(ty));
  if (t.empty()) t = "0";
  if (decimals == 0) return set_text(out, t);
  std::string_view body = t;
  const bool negative = !body.empty() && body[0] == '-';
  if (negative) body.remove_prefix(1);
  const std::size_t dot = body.find('.');
  const std::string_view int_part = body.substr(0, dot);
  const std::string_view frac =
      dot == std::string_view::npos ? std::string_view() : body.substr(dot + 1);
  if (frac.size() >= decimals) return set_text(out, t);
  out.kind = ContentKind::Text;
  out.text.clear();
  if (negative) out.text.push_back('-');
  out.text.append(int_part);
  out.text.push_back('.');
  out.text.append(frac);
  out.text.append(decimals - frac.size(), '0');
  return ok_unit;
}

AsxmlStatus render_utclong(AbapType ty, std::string_view t, ScalarContent& out) {
  // The initial value (no timestamp) has no dateTime form: an element
  // without content, which reads back as the initial value.
  if (t.empty()) return set_text(out, {});
  if (t.back() == 'Z' && t.find('T') != std::string_view::npos) return set_text(out, t);
  const std::size_t space = t.find(' ');
  if (space == std::string_view::npos) return err(AsxmlError::cannot_render(ty, kWhatNoSeparator));
  out.kind = ContentKind::Text;
  out.text.assign(t);
  out.text[space] = 'T';
  out.text.push_back('Z');
  return ok_unit;
}

AsxmlStatus render_bytes_to_width(AbapType ty, const Bytes& b, std::uint64_t width,
                                  ScalarContent& out) {
  if (width > kMaxRenderedByteWidth) return err(AsxmlError::no_rendering(ty));
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(b.size(), width));
  out.bytes.assign(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
  out.bytes.resize(static_cast<std::size_t>(width), 0x00);
  out.kind = out.bytes.empty() ? ContentKind::Empty : ContentKind::Bytes;
  return ok_unit;
}

// Digits of an integer in decimal, into `buf` (at least 20 bytes).
std::string_view int_text(std::int64_t v, char* buf) {
  auto r = std::to_chars(buf, buf + 24, v);
  return std::string_view(buf, static_cast<std::size_t>(r.ptr - buf));
}

// A text value as it stands, an integer as its decimal digits (written
// into `buf`, as int_text); nothing for any other kind.
std::optional<std::string_view> text_or_int(const RfcValue& v, char* buf) {
  if (v.is_text()) return v.as_text();
  if (v.is_int()) return int_text(v.as_int(), buf);
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// NestedValue

NestedValue NestedValue::structure(StructureFields fields) {
  NestedValue v;
  v.form_ = Form::Structure;
  v.fields_ = std::move(fields);
  return v;
}

NestedValue NestedValue::table(TableRows rows) {
  NestedValue v;
  v.form_ = Form::Table;
  v.rows_ = std::move(rows);
  return v;
}

NestedValue::Kind NestedValue::kind() const {
  switch (form_) {
    case Form::Scalar:
      return static_cast<Kind>(scalar_.kind());
    case Form::Structure:
      return Kind::Structure;
    case Form::Table:
      break;
  }
  return Kind::Table;
}

bool operator==(const NestedValue& a, const NestedValue& b) {
  if (a.form_ != b.form_) return false;
  switch (a.form_) {
    case NestedValue::Form::Scalar:
      return a.scalar_ == b.scalar_;
    case NestedValue::Form::Structure:
      return a.fields_ == b.fields_;
    case NestedValue::Form::Table:
      break;
  }
  return a.rows_ == b.rows_;
}

// ---------------------------------------------------------------------------
// Errors

std::string AsxmlError::message() const {
  if (kind_ == Kind::NoRendering)
    return fmt::format("basXML has no rendering for {}", ty_.display());
  return fmt::format("a {} cannot be rendered from a {} value", ty_.display(), what_);
}

std::string_view value_kind_word(const RfcValue& v) {
  switch (v.kind()) {
    case RfcValue::Kind::Text:
      return "text";
    case RfcValue::Kind::Int:
      return "integer";
    case RfcValue::Kind::Float:
      return "float";
    case RfcValue::Kind::Bytes:
      return "bytes";
    case RfcValue::Kind::Undecoded:
      return "undecoded";
  }
  return "undecoded";
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// 5^0 .. 5^19.
constexpr std::array<std::uint64_t, 20> kPowersOfFive = [] {
  std::array<std::uint64_t, 20> p{};
  p[0] = 1;
  for (std::size_t i = 1; i < p.size(); ++i) p[i] = 5 * p[i - 1];
  return p;
}();

// A double whose exact decimal expansion has at most 32 significant digits
// (every integer below 2^53, every fraction of few binary places) renders
// as that expansion: rounding to 32 digits changes nothing, and the last
// digit of a fraction is a 5, so no zero is trimmed. Written into `buf`
// (at least 64 bytes); false when the value is not of that kind. `v` is
// finite and not zero.
bool exact_short_float(double v, char* buf, std::size_t& len) {
  // |v| = mantissa * 2^exponent, the mantissa odd.
  const auto bits = std::bit_cast<std::uint64_t>(v);
  const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
  constexpr std::uint64_t kFractionMask = (std::uint64_t{1} << 52) - 1;
  std::uint64_t mantissa = bits & kFractionMask;
  int exponent = -1074;
  if (biased != 0) {
    mantissa |= std::uint64_t{1} << 52;
    exponent = biased - 1075;
  }
  if (mantissa == 0) return false;
  const int zeros = std::countr_zero(mantissa);
  mantissa >>= zeros;
  exponent += zeros;
  // A fraction of k binary places has k decimal places; 40 of them hold
  // 32 significant digits only when the value is below 1, which the digit
  // count below checks.
  constexpr int kMaxPlaces = 40;
  if (exponent < -kMaxPlaces || (exponent >= 0 && std::fabs(v) >= 0x1p53)) return false;
  const int places = exponent < 0 ? -exponent : 0;
  // Up to 19 places the digits come from integers: the whole part, and
  // the fraction f / 2^places = f * 5^places / 10^places, whose numerator
  // stays below 10^19.
  constexpr int kIntegerPlaces = 19;
  if (places <= kIntegerPlaces) {
    char* o = buf;
    if (v < 0) *o++ = '-';
    const std::uint64_t whole = places == 0 ? mantissa << exponent : mantissa >> places;
    char* const whole_digits = o;
    o = std::to_chars(o, buf + 64, whole).ptr;
    std::size_t significant = whole == 0 ? 0 : static_cast<std::size_t>(o - whole_digits);
    if (places > 0) {
      // Not zero: the mantissa is odd.
      std::uint64_t fraction =
          (mantissa & ((std::uint64_t{1} << places) - 1)) * kPowersOfFive[places];
      *o++ = '.';
      char* const end = o + places;
      for (char* d = end; d != o;) {
        *--d = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
      }
      if (whole == 0) {
        std::size_t zeros = 0;
        while (o[zeros] == '0') ++zeros;
        significant = static_cast<std::size_t>(places) - zeros;
      } else {
        significant += static_cast<std::size_t>(places);
      }
      o = end;
    }
    len = static_cast<std::size_t>(o - buf);
    return significant <= static_cast<std::size_t>(kFloatDigitsAfterPoint) + 1;
  }
  auto r = std::to_chars(buf, buf + 64, v, std::chars_format::fixed, places);
  if (r.ec != std::errc()) return false;
  len = static_cast<std::size_t>(r.ptr - buf);
  std::size_t significant = 0;
  bool leading = true;
  for (std::size_t i = 0; i < len; ++i) {
    const char c = buf[i];
    if (c < '0' || c > '9') continue;
    if (leading && c == '0') continue;
    leading = false;
    ++significant;
  }
  return significant <= static_cast<std::size_t>(kFloatDigitsAfterPoint) + 1;
}

}  // namespace

std::size_t render_float_into(double v, char* buf) {
  if (!std::isfinite(v)) return 0;
  // Zero keeps its sign: a negative zero reaches the server as the classic
  // route's eight bytes would carry it.
  if (v == 0) {
    const std::string_view zero = std::signbit(v) ? "-0" : "0";
    std::memcpy(buf, zero.data(), zero.size());
    return zero.size();
  }
  std::size_t quick_len = 0;
  if (exact_short_float(v, buf, quick_len)) return quick_len;
  // The decimal exponent of the value rounded to 32 significant digits.
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific,
                         kFloatDigitsAfterPoint);
  const std::string_view s(sci, static_cast<std::size_t>(r.ptr - sci));
  std::string_view exp_text = s.substr(s.find('e') + 1);
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  int e = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), e);
  const int places = kFloatDigitsAfterPoint - e;
  if (places < 0) {
    // 10^32 and above: the shortest digits that read back as the same
    // double, with a decimal exponent ("1e+32", "-1.7976931348623157e+308"),
    // as the server's own serialisation writes large floats.
    r = std::to_chars(buf, buf + kFloatTextRoom, v, std::chars_format::scientific);
    return static_cast<std::size_t>(r.ptr - buf);
  }
  // At most 32 digits before the point, or "0." and 31 - e <= 355 digits.
  r = std::to_chars(buf, buf + kFloatTextRoom, v, std::chars_format::fixed, places);
  std::string_view out(buf, static_cast<std::size_t>(r.ptr - buf));
  if (out.find('.') != std::string_view::npos) {
    out = out.substr(0, out.find_last_not_of('0') + 1);
    if (out.back() == '.') out.remove_suffix(1);
  }
  return out.size();
}

AsxmlResult<std::string> render_float(double v) {
  char buf[kFloatTextRoom];
  const std::size_t n = render_float_into(v, buf);
  if (n == 0) return err(AsxmlError::no_rendering(AbapType::Float));
  return std::string(buf, n);
}

AsxmlStatus render_text(std::string_view t, AbapType ty, std::uint32_t decimals,
                        ScalarContent& out) {
  switch (ty.kind) {
    case AbapType::Structure:
    case AbapType::DeepStructure:
    case AbapType::Table:
      return err(AsxmlError::cannot_render(ty, kWhatStructured));
    case AbapType::Char:
    case AbapType::Numc: {
      const std::size_t end = t.find_last_not_of(' ');
      return set_text(out,
                      end == std::string_view::npos ? std::string_view() : t.substr(0, end + 1));
    }
    case AbapType::String:
      return set_text(out, t);
    case AbapType::Date:
      return render_date(ty, trim_unicode(t), out);
    case AbapType::Time:
      return render_time(ty, trim_unicode(t), out);
    case AbapType::Utclong:
      return render_utclong(ty, trim_unicode(t), out);
    case AbapType::Bcd:
    case AbapType::DecFloat16:
    case AbapType::DecFloat34:
      return render_decimal(ty, trim_unicode(t), decimals, out);
    case AbapType::Int1:
    case AbapType::Int2:
    case AbapType::Int4:
    case AbapType::Int8: {
      const std::string_view trimmed = trim_unicode(t);
      return set_text(out, trimmed.empty() ? std::string_view("0") : trimmed);
    }
    case AbapType::Float:
    case AbapType::Byte:
    case AbapType::XString:
      return err(AsxmlError::cannot_render(ty, "text"));
    default:
      return err(AsxmlError::no_rendering(ty));
  }
}

AsxmlStatus render_scalar(const RfcValue& v, AbapType ty, std::uint32_t decimals,
                          std::uint64_t width, ScalarContent& out) {
  char digits[64];
  if (v.is_text()) return render_text(v.as_text(), ty, decimals, out);
  switch (ty.kind) {
    case AbapType::Structure:
    case AbapType::DeepStructure:
    case AbapType::Table:
      return err(AsxmlError::cannot_render(ty, kWhatStructured));
    case AbapType::Char:
    case AbapType::Numc:
    case AbapType::String: {
      const std::optional<std::string_view> given = text_or_int(v, digits);
      if (!given) return err(refused(ty, v));
      std::string_view t = *given;
      // Trailing blanks carry no meaning in fixed-length fields; in a
      // String they are data and travel unchanged, as they do in classic
      // calls.
      if (ty != AbapType::String) {
        const std::size_t end = t.find_last_not_of(' ');
        t = end == std::string_view::npos ? std::string_view() : t.substr(0, end + 1);
      }
      return set_text(out, t);
    }
    case AbapType::Date:
    case AbapType::Time:
    case AbapType::Bcd:
    case AbapType::DecFloat16:
    case AbapType::DecFloat34:
    case AbapType::Utclong: {
      const std::optional<std::string_view> given = text_or_int(v, digits);
      if (!given) return err(refused(ty, v));
      std::string_view t = *given;
      const std::string_view trimmed = trim_unicode(t);
      if (ty == AbapType::Date) return render_date(ty, trimmed, out);
      if (ty == AbapType::Time) return render_time(ty, trimmed, out);
      if (ty == AbapType::Utclong) return render_utclong(ty, trimmed, out);
      return render_decimal(ty, trimmed, decimals, out);
    }
    case AbapType::Float: {
      double d = 0;
      if (v.is_float())
        d = v.as_float();
      else if (v.is_int())
        d = static_cast<double>(v.as_int());
      else
        return err(refused(ty, v));
      char text[kFloatTextRoom];
      const std::size_t n = render_float_into(d, text);
      if (n == 0) return err(AsxmlError::no_rendering(AbapType::Float));
      return set_text(out, std::string_view(text, n));
    }
    case AbapType::Int1:
    case AbapType::Int2:
    case AbapType::Int4:
    case AbapType::Int8: {
      if (v.is_int()) return set_text(out, int_text(v.as_int(), digits));
      if (!v.is_text()) return err(refused(ty, v));
      const std::string_view trimmed = trim_unicode(v.as_text());
      return set_text(out, trimmed.empty() ? std::string_view("0") : trimmed);
    }
    case AbapType::Byte:
      if (!v.is_bytes()) return err(refused(ty, v));
      return render_bytes_to_width(ty, v.as_bytes(), width, out);
    case AbapType::XString:
      if (!v.is_bytes()) return err(refused(ty, v));
      return set_bytes(out, v.as_bytes());
    default:
      return err(AsxmlError::no_rendering(ty));
  }
}

AsxmlResult<ScalarContent> scalar_content(const TypedValue& tv) {
  const AbapType ty = tv.ty;
  switch (ty.kind) {
    case AbapType::Structure:
    case AbapType::DeepStructure:
    case AbapType::Table:
      return err(AsxmlError::cannot_render(ty, kWhatStructured));
    case AbapType::Unknown:
      return err(AsxmlError::no_rendering(ty));
    default:
      break;
  }
  if (!tv.value.is_scalar()) return err(AsxmlError::cannot_render(ty, kWhatStructured));
  ScalarContent c;
  QUIB_CHECK(render_scalar(tv.value.as_scalar(), ty, tv.decimals, tv.width, c));
  return c;
}

AsxmlResult<ElementId> value_to_element(BasxmlDocument& doc, std::string_view name,
                                        const TypedValue& value) {
  // Nesting is the caller's (the encoder stops at 32 levels), so the
  // recursion here is bounded by values this process built.
  if (value.value.is_structure()) {
    std::vector<ElementId> fields;
    fields.reserve(value.value.as_structure().size());
    for (const auto& [field_name, field] : value.value.as_structure()) {
      QUIB_TRY(ElementId id, value_to_element(doc, field_name, field));
      fields.push_back(id);
    }
    return doc.structure_element(name, fields);
  }
  if (value.value.is_table()) {
    std::vector<ElementId> rows;
    rows.reserve(value.value.as_table().size());
    for (const TypedValue& row : value.value.as_table()) {
      QUIB_TRY(ElementId id, value_to_element(doc, kItem, row));
      rows.push_back(id);
    }
    return doc.table_element(name, rows);
  }
  QUIB_TRY(ScalarContent c, scalar_content(value));
  switch (c.kind) {
    case ContentKind::Text:
      return doc.text_element(name, c.text);
    case ContentKind::Bytes:
      return doc.bytes_element(name, c.bytes);
    default:
      return doc.new_element(name);
  }
}

AsxmlResult<BasxmlDocument> params_to_elements(
    const std::vector<std::pair<std::string, TypedValue>>& params) {
  BasxmlDocument doc;
  doc.version = std::string(kDocumentVersion);
  for (const auto& [name, value] : params) {
    QUIB_TRY(ElementId id, value_to_element(doc, name, value));
    doc.add_param(id);
  }
  return doc;
}

// ---------------------------------------------------------------------------
// Reading

AsxmlResult<RfcValue> value_from_text(std::string_view text, AbapType ty, std::uint64_t width) {
  switch (ty.kind) {
    case AbapType::Char:
    case AbapType::Numc:
    case AbapType::String:
      return RfcValue::text(std::string(text));
    case AbapType::Date:
    case AbapType::Time: {
      std::string t(trim_unicode(text));
      // No content is a blank date or time, as a container carries one
      // ("0000-00-00" is the initial date, 00000000).
      if (t.empty())
        return RfcValue::text(
            std::string(static_cast<std::size_t>(std::min<std::uint64_t>(width / 2, 8)), ' '));
      const char sep = ty == AbapType::Date ? '-' : ':';
      t.erase(std::remove(t.begin(), t.end(), sep), t.end());
      return RfcValue::text(std::move(t));
    }
    case AbapType::Bcd:
    case AbapType::DecFloat16:
    case AbapType::DecFloat34: {
      const std::string_view t = trim_unicode(text);
      return RfcValue::text(t.empty() ? std::string("0") : std::string(t));
    }
    case AbapType::Float: {
      const std::string_view t = trim_unicode(text);
      if (t.empty()) return RfcValue::floating(0.0);
      if (auto d = parse_double_text(t)) return RfcValue::floating(*d);
      return err(AsxmlError::cannot_render(ty, kWhatNotFloat));
    }
    case AbapType::Int1:
    case AbapType::Int2:
    case AbapType::Int4:
    case AbapType::Int8: {
      const std::string_view t = trim_unicode(text);
      if (t.empty()) return RfcValue::integer(0);
      if (auto i = parse_int64_text(t)) return RfcValue::integer(*i);
      return err(AsxmlError::cannot_render(ty, kWhatNotInteger));
    }
    case AbapType::Byte:
      if (width > kMaxReadByteWidth) return err(AsxmlError::no_rendering(ty));
      return RfcValue::bytes(Bytes(static_cast<std::size_t>(width), 0x00));
    case AbapType::XString:
      return RfcValue::bytes(Bytes{});
    case AbapType::Utclong: {
      std::string t(trim_unicode(text));
      if (!t.empty() && t.back() == 'Z') t.pop_back();
      if (const std::size_t tee = t.find('T'); tee != std::string::npos) t[tee] = ' ';
      return RfcValue::text(std::move(t));
    }
    default:
      return err(AsxmlError::cannot_render(ty, kWhatStructured));
  }
}

AsxmlResult<RfcValue> value_from_content(const Content& content, AbapType ty, std::uint64_t width) {
  switch (content.kind()) {
    case ContentKind::Bytes: {
      if (ty != AbapType::Byte && ty != AbapType::XString)
        return err(AsxmlError::cannot_render(ty, "bytes"));
      const ByteView b = content.bytes();
      return RfcValue::bytes(Bytes(b.begin(), b.end()));
    }
    case ContentKind::Elements:
      return err(AsxmlError::cannot_render(ty, kWhatStructured));
    case ContentKind::Text:
      return value_from_text(content.text(), ty, width);
    case ContentKind::Empty:
      break;
  }
  return value_from_text({}, ty, width);
}

namespace {

std::string base64_lines(ByteView bytes) {
  const std::string flat = base64_encode(bytes);
  std::string out;
  out.reserve(flat.size() + flat.size() / kBase64LineLength);
  for (std::size_t i = 0; i < flat.size(); i += kBase64LineLength) {
    if (i > 0) out.push_back('\n');
    out.append(flat, i, kBase64LineLength);
  }
  return out;
}

}  // namespace

namespace {

DeepNode deep_node_of(const Element& element, ExpansionBudget* budget) {
  struct Work {
    Element element;
    DeepNode* node;
    bool table_row;  // a child of a table: named "item"
  };
  DeepNode root;
  // What a node costs is taken before it is made: the records of a node's
  // children when they are made, a node's name and text when it is filled
  // in (binary content becomes base64 text, four bytes for every three).
  const auto affords = [budget](std::uint64_t cost) {
    return budget == nullptr || (budget->take(cost) && budget->work(cost));
  };
  if (!affords(sizeof(DeepNode))) return root;
  std::vector<Work> work{{element, &root, false}};
  while (!work.empty()) {
    Work w = work.back();
    work.pop_back();
    w.node->name = w.table_row ? std::string(kItem) : unescape_name(w.element.name());
    const Content c = w.element.content();
    if (!affords(w.node->name.size() + c.text().size() + c.bytes().size() / 3 * 4 + 4)) break;
    if (c.is_elements() && !affords(c.children().size() * sizeof(DeepNode))) break;
    switch (c.kind()) {
      case ContentKind::Text:
        w.node->text = std::string(c.text());
        break;
      case ContentKind::Bytes:
        w.node->text = base64_lines(c.bytes());
        break;
      case ContentKind::Elements: {
        const bool is_table = w.element.attr(kLinesHint, Namespace::Hint).has_value();
        const ElementRange children = c.children();
        // Every child node exists before any address is handed out, so the
        // addresses stay valid while the subtrees are filled in.
        w.node->children.resize(children.size());
        std::size_t i = 0;
        for (Element child : children) {
          if (i == w.node->children.size()) break;
          work.push_back({child, &w.node->children[i++], is_table});
        }
        break;
      }
      case ContentKind::Empty:
        break;
    }
  }
  return root;
}

}  // namespace

DeepNode element_to_deep_node(const Element& element) { return deep_node_of(element, nullptr); }

DeepNode element_to_deep_node(const Element& element, ExpansionBudget& budget) {
  return deep_node_of(element, &budget);
}

}  // namespace quib::wire
