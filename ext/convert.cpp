#include "ext/convert.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <span>

#include "ext/args.hpp"
#include "ext/errors.hpp"
#include "proto/base/error.hpp"
#include "wire/ascii.hpp"
#include "wire/asxml.hpp"
#include "wire/base64.hpp"
#include "wire/utf.hpp"

namespace quib::ext {

using wire::AbapType;
using wire::Bytes;
using wire::RfcValue;

namespace {

// What refusals say the field wanted.
constexpr std::string_view kWantString = "a string";
constexpr std::string_view kWantDate = "a date or string";
constexpr std::string_view kWantTime = "a time or string";
constexpr std::string_view kWantFloat = "a float";
constexpr std::string_view kWantInteger = "an integer";
constexpr std::string_view kWantBytes = "bytes";
constexpr std::string_view kWantAny = "a string, integer or bytes";
constexpr std::string_view kWantNumber = "a number or string";
constexpr std::string_view kWantDict = "a dict";
constexpr std::string_view kWantDigits = "a string of digits, an integer or a Decimal";

// The outcome of trying one way of reading an object: it fits, it does not
// fit (try the next way), or Python raised something that must propagate.
enum class Fit { Yes, No, Error };

// A failed protocol call that only says "not this kind of object" is a
// refusal; anything else Python raised (a failing __index__, a signalling
// NaN) propagates unchanged.
Fit refusal_or_error() {
  if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_OverflowError)) {
    PyErr_Clear();
    return Fit::No;
  }
  return Fit::Error;
}

std::optional<std::string> utf8_of(PyObject* str) {
  std::string text;
  if (!str_to_utf8(str, text)) return std::nullopt;
  return text;
}

std::optional<RfcValue> text_of(PyObject* str) {
  std::string text;
  if (!str_to_utf8(str, text)) return std::nullopt;
  return std::optional<RfcValue>(std::in_place, RfcValue::text(std::move(text)));
}

// The integer protocol (int, bool, __index__) into a signed 64-bit value.
Fit as_int64(PyObject* obj, std::int64_t& out) {
  long long v = PyLong_AsLongLong(obj);
  if (v == -1 && PyErr_Occurred()) return refusal_or_error();
  out = v;
  return Fit::Yes;
}

// Python's float conversion of a number (float, int, __float__, __index__).
Fit as_double(PyObject* obj, double& out) {
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) return refusal_or_error();
  out = v;
  return Fit::Yes;
}

// A sequence of integers from 0 to 255 that is not a str.
Fit as_byte_sequence(PyObject* obj, Bytes& out) {
  if (PyUnicode_Check(obj)) return Fit::No;
  if (PyBytes_Check(obj)) {
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(obj, &p, &n) < 0) return Fit::Error;
    out.assign(p, p + n);
    return Fit::Yes;
  }
  if (PyByteArray_Check(obj)) {
    const char* p = PyByteArray_AsString(obj);
    const Py_ssize_t n = PyByteArray_Size(obj);
    if (!p || n < 0) return Fit::Error;
    out.assign(p, p + n);
    return Fit::Yes;
  }
  if (!PySequence_Check(obj)) return Fit::No;
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) return refusal_or_error();
  out.clear();
  // No reservation from the length: a virtual sequence (a range) may claim
  // far more items than it is sensible to allocate for up front.
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item(PySequence_GetItem(obj, i));
    if (!item) return refusal_or_error();
    long v = PyLong_AsLong(item.get());
    if (v == -1 && PyErr_Occurred()) return refusal_or_error();
    if (v < 0 || v > 255) return Fit::No;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return Fit::Yes;
}

// 1 when `obj` is an instance of the cached class, 0 when not, -1 with the
// Python error set (the import failed, or the instance test raised).
int is_instance(ModuleState& ms, PyObject* obj, PyObject* (*cls)(ModuleState&)) {
  PyObject* type = cls(ms);
  if (!type) return -1;
  return PyObject_IsInstance(obj, type);
}

// The attributes of a date (year, month, day) or a time (hour, minute,
// second) and the digits each takes.
struct DigitField {
  const char* attribute;
  int digits;
};
constexpr DigitField kDateFields[] = {{"year", 4}, {"month", 2}, {"day", 2}};
constexpr DigitField kTimeFields[] = {{"hour", 2}, {"minute", 2}, {"second", 2}};

// YYYYMMDD of a date, HHMMSS of a time, from its fields, each filled with
// zeros on the left: date(1, 1, 1) is 00010101 (strftime's %Y would give
// 10101 on this platform). A field that cannot be read as an int raises.
std::optional<RfcValue> digits_of(PyObject* obj, std::span<const DigitField> fields) {
  std::string text;
  for (const DigitField& f : fields) {
    PyRef v(PyObject_GetAttrString(obj, f.attribute));
    if (!v) return std::nullopt;
    const long n = PyLong_AsLong(v.get());
    if (n == -1 && PyErr_Occurred()) return std::nullopt;
    text += fmt::format("{:0{}d}", n, f.digits);
  }
  return RfcValue::text(std::move(text));
}

std::optional<RfcValue> date_or_time(ModuleState& ms, const ValuePlace& where, PyObject* obj,
                                     PyObject* (*cls)(ModuleState&),
                                     std::span<const DigitField> fields, std::string_view what) {
  if (PyUnicode_Check(obj)) return text_of(obj);
  const int is = is_instance(ms, obj, cls);
  if (is < 0) return std::nullopt;
  if (is) return digits_of(obj, fields);
  conversion_error(what, where, obj);
  return std::nullopt;
}

// Tries one way of reading `obj`: when the object fits, its value as the
// field value `make` gives; when Python raised, nothing (the error set);
// when it does not fit, whatever `otherwise()` gives.
template <class T, class Make, class Otherwise>
std::optional<RfcValue> first_fit(Fit (*read)(PyObject*, T&), PyObject* obj, Make make,
                                  Otherwise otherwise) {
  T v{};
  switch (read(obj, v)) {
    case Fit::Yes:
      return make(std::move(v));
    case Fit::Error:
      return std::nullopt;
    case Fit::No:
      break;
  }
  return otherwise();
}

void refused_value(ModuleState& ms, const ValuePlace& where, wire::ValueError e, PyObject* obj);

std::optional<RfcValue> to_float(ModuleState& ms, const ValuePlace& where, PyObject* obj) {
  return first_fit(
      as_double, obj,
      [&](double d) -> std::optional<RfcValue> {
        // A number that is not a float but converts to an infinity (a
        // Decimal beyond the double range, Decimal("Infinity")) is refused
        // as the field encoder refuses its text, which tells the two apart;
        // the refusal shows the object.
        if (std::isinf(d) && !PyFloat_Check(obj)) {
          auto text = number_or_string(ms, where, obj);
          if (!text) return std::nullopt;
          auto refused = wire::encode_given_value(RfcValue::text(*text), AbapType::Float, 8, 0);
          if (refused) return RfcValue::floating(d);
          refused_value(ms, where, std::move(refused).error(), obj);
          return std::nullopt;
        }
        return RfcValue::floating(d);
      },
      [&]() -> std::optional<RfcValue> {
        auto text = number_or_string(ms, where, obj);
        if (!text) return std::nullopt;
        // An int beyond the double range is refused as the field encoder
        // refuses the text of one, showing the int.
        if (auto parsed = wire::parse_double_text(*text)) {
          if (!std::isinf(*parsed)) return RfcValue::floating(*parsed);
          // A text: kept, for the field encoder to tell "inf" from "1e400".
          if (PyUnicode_Check(obj)) return RfcValue::text(std::move(*text));
          refused_value(ms, where, wire::ValueError::unrepresentable(wire::kReasonBeyondDouble),
                        obj);
          return std::nullopt;
        }
        conversion_error(kWantFloat, where, obj);
        return std::nullopt;
      });
}

// A value its field cannot hold: the field encoder's refusal at `where`,
// showing the object.
void refused_value(ModuleState& ms, const ValuePlace& where, wire::ValueError e, PyObject* obj) {
  e.at(where.text(), shown_object(obj));
  raise_protocol_error(ms, proto::ProtocolError(std::move(e)));
}

// An integer beyond 64 bits (an int, or the text of one): a value its field
// cannot hold, refused as the field encoder refuses one within 64 bits,
// with its place and value.
void out_of_range_error(ModuleState& ms, const ValuePlace& where, AbapType type,
                        std::string shown) {
  wire::ValueError e = wire::ValueError::unrepresentable(
      fmt::format("an integer beyond 64 bits for an ABAP {}", type.display()));
  e.at(where.text(), std::move(shown));
  raise_protocol_error(ms, proto::ProtocolError(std::move(e)));
}
void out_of_range_error(ModuleState& ms, const ValuePlace& where, AbapType type, PyObject* obj) {
  out_of_range_error(ms, where, type, shown_object(obj));
}

// Sign and ASCII digits only, after trimming: the text of an integer,
// whatever its size.
bool integer_syntax(std::string_view text) {
  std::string_view t = wire::trim_unicode(text);
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  return !t.empty() && wire::all_digits(t);
}

// An integer of 64 bits as an integer value; an int beyond 64 bits is
// refused as out of range for the field, any other object goes to
// `otherwise()`.
template <class Otherwise>
std::optional<RfcValue> integer_or(ModuleState& ms, const ValuePlace& where, AbapType type,
                                   PyObject* obj, Otherwise otherwise) {
  return first_fit(
      as_int64, obj, [](std::int64_t v) { return RfcValue::integer(v); },
      [&]() -> std::optional<RfcValue> {
        if (PyLong_Check(obj)) {
          // An int that as_int64 refused can only be one that does not fit.
          out_of_range_error(ms, where, type, obj);
          return std::nullopt;
        }
        return otherwise();
      });
}

std::optional<RfcValue> to_integer(ModuleState& ms, const ValuePlace& where, AbapType type,
                                   PyObject* obj) {
  return integer_or(ms, where, type, obj, [&]() -> std::optional<RfcValue> {
    if (PyUnicode_Check(obj)) {
      auto text = utf8_of(obj);
      if (!text) return std::nullopt;
      if (auto parsed = wire::parse_int64_text(*text)) return RfcValue::integer(*parsed);
      if (integer_syntax(*text)) {
        out_of_range_error(ms, where, type, wire::shown_text(*text));
        return std::nullopt;
      }
    }
    conversion_error(kWantInteger, where, obj);
    return std::nullopt;
  });
}

// A byte sequence as a byte value; anything else is refused as not `what`.
std::optional<RfcValue> to_bytes(const ValuePlace& where, PyObject* obj,
                                 std::string_view what = kWantBytes) {
  return first_fit(
      as_byte_sequence, obj, [](Bytes b) { return RfcValue::bytes(std::move(b)); },
      [&]() -> std::optional<RfcValue> {
        conversion_error(what, where, obj);
        return std::nullopt;
      });
}

// Utclong, the structured kinds and Unknown: a str, else an integer, else a
// byte sequence, each passed on as it is.
std::optional<RfcValue> to_any(ModuleState& ms, const ValuePlace& where, AbapType type,
                               PyObject* obj) {
  if (PyUnicode_Check(obj)) return text_of(obj);
  return integer_or(ms, where, type, obj, [&] { return to_bytes(where, obj, kWantAny); });
}

// Numc takes digits: a str, an int or a Decimal, whose text the field
// encoder holds to digits; a float (binary, never exactly the digits
// meant) or a bool is a type it does not take.
std::optional<RfcValue> to_numc(ModuleState& ms, const ValuePlace& where, PyObject* obj) {
  if (PyFloat_Check(obj) || PyBool_Check(obj)) {
    conversion_error(kWantDigits, where, obj);
    return std::nullopt;
  }
  const int is_decimal =
      PyUnicode_Check(obj) || PyLong_Check(obj) ? 1 : is_instance(ms, obj, decimal_type);
  if (is_decimal < 0) return std::nullopt;
  if (!is_decimal) {
    conversion_error(kWantDigits, where, obj);
    return std::nullopt;
  }
  auto text = number_or_string(ms, where, obj);
  if (!text) return std::nullopt;
  return RfcValue::text(std::move(*text));
}

// A str that UTF-8 cannot carry (a lone surrogate) fails with
// UnicodeEncodeError naming nothing: it becomes the refusal of a value
// its field cannot hold, naming the place and the character.
void locate_unencodable_text(ModuleState& ms, const ValuePlace& where, PyObject* obj) {
  if (!PyUnicode_Check(obj) || !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return;
  PyErr_Clear();
  const Py_ssize_t n = PyUnicode_GetLength(obj);
  Py_ssize_t at = 0;
  Py_UCS4 c = 0;
  for (; at < n; ++at) {
    c = PyUnicode_ReadChar(obj, at);
    if (c >= 0xD800 && c <= 0xDFFF) break;
  }
  PyErr_Clear();
  wire::ValueError e = wire::ValueError::unrepresentable(
      fmt::format("a lone surrogate U+{:04X} at character {}", static_cast<unsigned>(c), at));
  e.at(where.text(), shown_object(obj));
  raise_protocol_error(ms, proto::ProtocolError(std::move(e)));
}

// ---------------------------------------------------------------- back to Python

// White space removal (the Unicode rule; the blanks that fill fixed-width
// fields are skipped without decoding).
std::string_view trim_end(std::string_view s) { return wire::trim_end_unicode(s); }
std::string_view trim(std::string_view s) { return wire::trim_unicode(s); }

PyObject* new_str(std::string_view s) { return str_from_utf8(s); }

PyObject* new_bytes(const Bytes& b) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                   static_cast<Py_ssize_t>(b.size()));
}

int digits_value(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// What a value holds, for the refusal of one that cannot be converted.
std::string value_shown(const RfcValue& value) {
  switch (value.kind()) {
    case RfcValue::Kind::Text:
      return fmt::format("the text {}", debug_quote(value.as_text()));
    case RfcValue::Kind::Int:
      return fmt::format("the integer {}", value.as_int());
    case RfcValue::Kind::Float:
      return fmt::format("the float {}", wire::float_shortest_text(value.as_float()));
    case RfcValue::Kind::Bytes:
      return fmt::format("{} bytes", value.as_bytes().size());
    case RfcValue::Kind::Undecoded:
      return fmt::format("{} undecoded bytes", value.as_undecoded().bytes.size());
  }
  return "a value";
}

// Every value that cannot become the Python object of its type fails here,
// where it is read, instead of turning into an empty or zero value that
// looks genuine.
PyObject* raise_unconvertible(ModuleState& ms, std::string_view name, AbapType type,
                              const RfcValue& value) {
  return raise_external(ms, fmt::format("field {} of type {} holds {}, which cannot be converted",
                                        debug_quote(name), type.display(), value_shown(value)));
}

// A Date (`date`) or Time field: its text as it is without dtime, else
// None for a blank one (and for the initial date, any number of zeros),
// else the datetime object of its digits.
PyObject* date_or_time_to_py(ModuleState& ms, std::string_view name, AbapType type,
                             const RfcValue& value, ReadFlags flags, bool date) {
  if (!value.is_text()) return raise_unconvertible(ms, name, type, value);
  const std::string& text = value.as_text();
  if (!flags.dtime) return new_str(text);
  const std::string_view t = trim(text);
  if (t.empty()) Py_RETURN_NONE;
  if (date && t.find_first_not_of('0') == std::string_view::npos) Py_RETURN_NONE;
  // A text that is no date or time Python can hold comes back as it was
  // received, rather than losing the whole result.
  if (t.size() != (date ? kDateDigits : kTimeDigits) || !wire::all_digits(t)) return new_str(text);
  return date ? date_from_digits(ms, t) : time_from_digits(ms, t);
}

PyObject* decimal_to_py(ModuleState& ms, std::string_view name, AbapType type,
                        const RfcValue& value) {
  std::string text;
  switch (value.kind()) {
    case RfcValue::Kind::Text: {
      const std::string_view t = trim(value.as_text());
      text = t.empty() ? std::string("0") : std::string(t);
      break;
    }
    case RfcValue::Kind::Int:
      text = std::to_string(value.as_int());
      break;
    case RfcValue::Kind::Float:
      text = wire::float_shortest_text(value.as_float());
      break;
    default:
      return raise_unconvertible(ms, name, type, value);
  }
  PyObject* number = decimal_from_text(ms, text);
  // A text that is no number: the field's own refusal rather than
  // decimal's signal.
  if (!number && !PyErr_ExceptionMatches(PyExc_MemoryError) &&
      PyErr_ExceptionMatches(PyExc_ArithmeticError)) {
    PyErr_Clear();
    return raise_unconvertible(ms, name, type, value);
  }
  return number;
}

// Three numbers from digits, the first `a` of them, the next `b`, the rest,
// as the arguments of `cls` (date or time). Digits that make no date or
// time (month 13, hour 24: datetime's ValueError) give the digits as a
// str, as they were received.
PyObject* from_digits(PyObject* cls, std::string_view d, std::size_t a, std::size_t b) {
  if (!cls) return nullptr;
  PyObject* made =
      PyObject_CallFunction(cls, "iii", digits_value(d.substr(0, a)), digits_value(d.substr(a, b)),
                            digits_value(d.substr(a + b)));
  if (made || !PyErr_ExceptionMatches(PyExc_ValueError)) return made;
  PyErr_Clear();
  return new_str(d);
}

PyObject* cached_type(PyObject*& cell, const char* module, const char* attr) {
  if (cell) return cell;
  PyRef mod(PyImport_ImportModule(module));
  if (!mod) return nullptr;
  cell = PyObject_GetAttrString(mod.get(), attr);  // kept in the state
  return cell;
}

}  // namespace

PyObject* datetime_date_type(ModuleState& ms) {
  return cached_type(ms.date_type, "datetime", "date");
}

PyObject* datetime_time_type(ModuleState& ms) {
  return cached_type(ms.time_type, "datetime", "time");
}

PyObject* decimal_type(ModuleState& ms) {
  return cached_type(ms.decimal_type, "decimal", "Decimal");
}

PyObject* date_from_digits(ModuleState& ms, std::string_view digits) {
  return from_digits(datetime_date_type(ms), digits, 4, 2);
}

PyObject* time_from_digits(ModuleState& ms, std::string_view digits) {
  return from_digits(datetime_time_type(ms), digits, 2, 2);
}

namespace {

// decimal.Decimal(arg). Reading a table makes millions of them, so the
// call goes straight to the type's tp_new when the type has no __init__
// of its own: calling the type would do just that and then run
// object.__init__, which does nothing.
PyObject* new_decimal(ModuleState& ms, PyObject* arg) {
  PyObject* cls = decimal_type(ms);
  if (!cls) return nullptr;
  PyRef args(PyTuple_Pack(1, arg));
  if (!args) return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  static void* const object_init = PyType_GetSlot(&PyBaseObject_Type, Py_tp_init);
  auto* tp_new = reinterpret_cast<newfunc>(PyType_GetSlot(type, Py_tp_new));
  if (tp_new && PyType_GetSlot(type, Py_tp_init) == object_init)
    return tp_new(type, args.get(), nullptr);
  return PyObject_Call(cls, args.get(), nullptr);
}

}  // namespace

PyObject* decimal_from_text(ModuleState& ms, std::string_view text) {
  PyRef arg(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!arg) return nullptr;
  return new_decimal(ms, arg.get());
}

PyObject* decimal_from_integer(ModuleState& ms, long long value) {
  PyRef arg(PyLong_FromLongLong(value));
  if (!arg) return nullptr;
  return new_decimal(ms, arg.get());
}

std::string no_such_parameter(std::string_view function, std::string_view key) {
  return fmt::format("{} has no parameter named {}", function, debug_quote(key));
}

const proto::ParameterDescription* named_parameter(const ModuleState& ms, std::string_view function,
                                                   const proto::FunctionDescription& d,
                                                   std::string_view key) {
  const proto::ParameterDescription* p = d.find_parameter(key);
  if (!p) raise_invalid_parameter(ms, no_such_parameter(function, key));
  return p;
}

std::string shown_object(PyObject* obj) {
  if (PyUnicode_Check(obj)) {
    std::string text;
    if (str_to_utf8(obj, text)) return wire::shown_text(text);
    PyErr_Clear();
    // A str that UTF-8 cannot carry (a lone surrogate): shown with that
    // character escaped.
    PyRef escaped(PyUnicode_AsEncodedString(obj, "utf-8", "backslashreplace"));
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (escaped && PyBytes_AsStringAndSize(escaped.get(), &p, &n) == 0)
      return wire::shown_text(std::string_view(p, static_cast<std::size_t>(n)));
    PyErr_Clear();
    return "?";
  }
  // repr() runs the object's own code, which may fail: the refusal is
  // raised all the same, with "?" for the value.
  PyRef repr(PyObject_Repr(obj));
  std::string text;
  if (!repr || !str_to_utf8(repr.get(), text)) {
    PyErr_Clear();
    return "?";
  }
  std::size_t pos = 0, characters = 0;
  while (pos < text.size() && characters < wire::kShownCharacters) {
    (void)wire::next_utf8(text, pos);
    ++characters;
  }
  if (pos < text.size()) text = text.substr(0, pos) + "...";
  return text;
}

bool conversion_error(std::string_view what, const ValuePlace& where, PyObject* obj) {
  const std::string shown = shown_object(obj);
  set_type_error(fmt::format("{} required for parameter {}, got {} {}", what,
                             debug_quote(where.text()), type_name_of(obj), shown));
  return false;
}

std::optional<std::string> number_or_string(ModuleState& ms, const ValuePlace& where,
                                            PyObject* obj) {
  if (PyUnicode_Check(obj)) return utf8_of(obj);
  if (PyLong_Check(obj) || PyFloat_Check(obj)) return str_of(obj);
  const int is = is_instance(ms, obj, decimal_type);
  if (is < 0) return std::nullopt;
  if (is) return str_of(obj);
  conversion_error(kWantNumber, where, obj);
  return std::nullopt;
}

namespace {

std::optional<RfcValue> convert_value(ModuleState& ms, const ValuePlace& where, AbapType type,
                                      PyObject* obj) {
  switch (type.kind) {
    case AbapType::Char:
    case AbapType::String:
      if (PyUnicode_Check(obj)) return text_of(obj);
      conversion_error(kWantString, where, obj);
      return std::nullopt;
    case AbapType::Date:
      return date_or_time(ms, where, obj, datetime_date_type, kDateFields, kWantDate);
    case AbapType::Time:
      return date_or_time(ms, where, obj, datetime_time_type, kTimeFields, kWantTime);
    case AbapType::Float:
      return to_float(ms, where, obj);
    case AbapType::Int1:
    case AbapType::Int2:
    case AbapType::Int4:
    case AbapType::Int8:
      return to_integer(ms, where, type, obj);
    case AbapType::Byte:
    case AbapType::XString:
      return to_bytes(where, obj);
    case AbapType::Numc:
      return to_numc(ms, where, obj);
    case AbapType::Bcd:
    case AbapType::DecFloat16:
    case AbapType::DecFloat34: {
      auto text = number_or_string(ms, where, obj);
      if (!text) return std::nullopt;
      return RfcValue::text(std::move(*text));
    }
    case AbapType::Utclong:
    case AbapType::Structure:
    case AbapType::DeepStructure:
    case AbapType::Table:
    case AbapType::Unknown:
      return to_any(ms, where, type, obj);
  }
  return to_any(ms, where, type, obj);
}

}  // namespace

std::optional<RfcValue> py_to_value(ModuleState& ms, const ValuePlace& where, AbapType type,
                                    PyObject* obj) {
  auto value = convert_value(ms, where, type, obj);
  if (!value) locate_unencodable_text(ms, where, obj);
  return value;
}

PyObject* value_to_py(ModuleState& ms, std::string_view name, AbapType type, const RfcValue& value,
                      ReadFlags flags) {
  // A field the reply decoder could not read fails here, where it is read,
  // instead of turning into an empty or zero value that looks genuine.
  if (value.is_undecoded()) {
    const wire::UndecodedValue& u = value.as_undecoded();
    return raise_external(ms, fmt::format("field {} of type {} could not be decoded ({} bytes)",
                                          debug_quote(name), u.ty.display(), u.bytes.size()));
  }
  switch (type.kind) {
    case AbapType::Char:
    case AbapType::Numc: {
      if (!value.is_text()) break;
      const std::string& text = value.as_text();
      return new_str(flags.rstrip ? trim_end(text) : std::string_view(text));
    }
    case AbapType::String:
    case AbapType::Utclong:
      if (!value.is_text()) break;
      return new_str(value.as_text());
    case AbapType::Structure:
    case AbapType::DeepStructure:
    case AbapType::Table:
    case AbapType::Unknown:
      // Without a layout a structure arrives as its raw image: hand it out as
      // bytes rather than dropping it.
      if (value.is_bytes()) return new_bytes(value.as_bytes());
      if (!value.is_text()) break;
      return new_str(value.as_text());
    case AbapType::Date:
      return date_or_time_to_py(ms, name, type, value, flags, true);
    case AbapType::Time:
      return date_or_time_to_py(ms, name, type, value, flags, false);
    case AbapType::Bcd:
    case AbapType::DecFloat16:
    case AbapType::DecFloat34:
      return decimal_to_py(ms, name, type, value);
    case AbapType::Float:
      if (value.is_float()) return PyFloat_FromDouble(value.as_float());
      if (value.is_int()) return PyFloat_FromDouble(static_cast<double>(value.as_int()));
      if (value.is_text())
        if (auto parsed = wire::parse_double_text(value.as_text()))
          return PyFloat_FromDouble(*parsed);
      break;
    case AbapType::Int1:
    case AbapType::Int2:
    case AbapType::Int4:
    case AbapType::Int8:
      if (value.is_int()) return PyLong_FromLongLong(value.as_int());
      if (value.is_text())
        if (auto parsed = wire::parse_int64_text(value.as_text()))
          return PyLong_FromLongLong(*parsed);
      break;
    case AbapType::Byte:
    case AbapType::XString:
      if (value.is_bytes()) return new_bytes(value.as_bytes());
      if (value.is_text()) {
        const std::string& t = value.as_text();
        return PyBytes_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size()));
      }
      break;
  }
  return raise_unconvertible(ms, name, type, value);
}

// ---------------------------------------------------------------- structures

namespace {

std::optional<Bytes> dict_to_image(ModuleState& ms, const proto::StructureLayout& layout,
                                   PyObject* obj, const ValuePlace& where,
                                   const proto::LayoutLookup& nested, const Bytes* initial,
                                   std::size_t depth);

// The layout of a nested structure field that a dict may fill; null when
// the field is not a nested structure or its layout is not known.
const proto::StructureLayout* nested_layout(const proto::FieldLayout& f,
                                            const proto::LayoutLookup& nested) {
  if (!nested || f.datatype != proto::kDatatypeStructure || f.rollname.empty()) return nullptr;
  return nested(f.rollname);
}

std::optional<Bytes> dict_to_image(ModuleState& ms, const proto::StructureLayout& layout,
                                   PyObject* obj, const ValuePlace& where,
                                   const proto::LayoutLookup& nested, const Bytes* initial,
                                   std::size_t depth) {
  if (!PyDict_Check(obj)) {
    conversion_error(kWantDict, where, obj);
    return std::nullopt;
  }
  std::vector<proto::NamedValue> values;
  values.reserve(static_cast<std::size_t>(PyDict_Size(obj)));
  const bool converted = for_each_item_with(
      obj,
      [&](PyObject* key) {
        refuse_key_type(fmt::format("the dict for parameter {}", debug_quote(where.text())), key);
      },
      [&](std::string key, PyObject* value) {
        const proto::FieldLayout* field = proto::find_field(layout, key);
        if (!field) {
          raise_invalid_parameter(ms, fmt::format("{}: {} has no field named {}", where.text(),
                                                  layout.name, debug_quote(key)));
          return false;
        }
        // A nested structure given as a dict: its own image, from its own
        // layout. The depth is the dictionary's; it is capped as the
        // layouts are.
        if (PyDict_Check(value)) {
          if (const proto::StructureLayout* inner = nested_layout(*field, nested)) {
            const std::string place = where.with_field(field->name).text();
            if (depth >= proto::kMaxNestedImageDepth) {
              raise_external(ms, fmt::format("{}: structures nest more than {} deep", place,
                                             proto::kMaxNestedImageDepth));
              return false;
            }
            auto image =
                dict_to_image(ms, *inner, value, ValuePlace(place), nested, nullptr, depth + 1);
            if (!image) return false;
            values.emplace_back(field->name, RfcValue::bytes(std::move(*image)));
            return true;
          }
        }
        auto v = py_to_value(ms, where.with_field(field->name), field->abap_type, value);
        if (!v) return false;
        values.emplace_back(field->name, std::move(*v));
        return true;
      });
  if (!converted) {
    // A key that UTF-8 cannot carry (a lone surrogate) names no field.
    if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
      PyErr_Clear();
      raise_invalid_parameter(
          ms, fmt::format("{}: {} has no field named by a key with a lone surrogate", where.text(),
                          layout.name));
    }
    return std::nullopt;
  }
  auto image = initial ? proto::encode_structure_over(layout, *initial, values)
                       : proto::encode_structure(layout, values, nested);
  if (!image) {
    // A value its field refuses: named inside the place of the dict.
    if (const wire::ValueError* refused = image.error().get<wire::ValueError>()) {
      wire::ValueError located = *refused;
      raise_protocol_error(ms, proto::ProtocolError(std::move(located.inside(where.text()))));
    } else {
      raise_protocol_error(ms, image.error());
    }
    return std::nullopt;
  }
  return std::move(image).value();
}

}  // namespace

std::optional<Bytes> dict_to_structure(ModuleState& ms, const proto::StructureLayout& layout,
                                       PyObject* obj, const ValuePlace& where,
                                       const proto::LayoutLookup& nested, const Bytes* initial) {
  return dict_to_image(ms, layout, obj, where, nested, initial, 0);
}

// ---------------------------------------------------------------- deep values

namespace {

// How one node of a deep value is read.
struct DeepShape {
  enum class Kind : std::uint8_t { Structure, Table, Field, Free } kind = Kind::Free;
  const proto::StructureLayout* layout = nullptr;  // Structure: its own; Table: its rows'
  const proto::FieldLayout* field = nullptr;       // Field
};

bool elementary(const proto::StructureLayout& layout) {
  return layout.fields.size() == 1 && layout.fields[0].name.empty();
}

// The shape of a table's rows.
DeepShape row_shape(const proto::StructureLayout* rows) {
  if (!rows) return {};
  if (elementary(*rows)) return {DeepShape::Kind::Field, rows, &rows->fields[0]};
  return {DeepShape::Kind::Structure, rows, nullptr};
}

// The shape of a field of a structure.
DeepShape field_shape(const proto::FieldLayout& f, const proto::LayoutLookup& nested) {
  const proto::StructureLayout* inner =
      nested && !f.rollname.empty() ? nested(f.rollname) : nullptr;
  if (f.abap_type == AbapType::Table) return {DeepShape::Kind::Table, inner, nullptr};
  if (f.datatype == proto::kDatatypeStructure && inner)
    return {DeepShape::Kind::Structure, inner, nullptr};
  return {DeepShape::Kind::Field, nullptr, &f};
}

// A field's value from the text of its node (asXML, as both routes carry
// deep values): binary fields from their base64, Char and Numc filled with
// blanks to their length as a flat field is.
std::optional<RfcValue> deep_field_value(std::string_view text, const proto::FieldLayout& f,
                                         std::string& error) {
  if (f.abap_type == AbapType::Byte || f.abap_type == AbapType::XString) {
    std::string packed;
    for (char c : text)
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') packed.push_back(c);
    if (auto b = wire::base64_decode(packed)) return RfcValue::bytes(std::move(*b));
    error = "its content is not base64";
    return std::nullopt;
  }
  auto v = wire::value_from_text(text, f.abap_type, f.width);
  if (!v) {
    error = v.error().message();
    return std::nullopt;
  }
  RfcValue value = std::move(v).value();
  if (value.is_text() && (f.abap_type == AbapType::Char || f.abap_type == AbapType::Numc)) {
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(f.width / 2, wire::kMaxTextFill));
    const std::size_t units = wire::utf16_length(value.as_text());
    if (units < length) value.as_text().append(length - units, ' ');
  }
  return value;
}

// One node waiting to become an object, and where the object goes.
struct DeepTask {
  const wire::DeepNode* node;  // null: left out of the value (initial)
  DeepShape shape;
  PyObject* parent;  // a dict or a list of the tree; null for the root
  PyRef key;         // in a dict
  Py_ssize_t index;  // in a list
  std::string place;
};

const wire::DeepNode* child_named(const wire::DeepNode& node, std::string_view name,
                                  std::vector<bool>& used) {
  for (std::size_t i = 0; i < node.children.size(); ++i)
    if (!used[i] && wire::ascii_iequals(node.children[i].name, name)) {
      used[i] = true;
      return &node.children[i];
    }
  return nullptr;
}

bool all_items(const wire::DeepNode& node) {
  for (const wire::DeepNode& c : node.children)
    if (c.name != "item") return false;
  return true;
}

}  // namespace

PyObject* deep_to_py(ModuleState& ms, std::string_view name, const wire::DeepNode& node,
                     AbapType type, const proto::StructureLayout* layout,
                     const proto::LayoutLookup& nested, ReadFlags flags) {
  DeepShape root_shape;
  if (type == AbapType::Table)
    root_shape = {DeepShape::Kind::Table, layout, nullptr};
  else if (layout && (type == AbapType::Structure || type == AbapType::DeepStructure))
    root_shape = {DeepShape::Kind::Structure, layout, nullptr};
  PyRef root;
  std::vector<DeepTask> pending;
  pending.push_back({&node, root_shape, nullptr, PyRef(), 0, std::string(name)});
  std::vector<DeepTask> children;
  while (!pending.empty()) {
    DeepTask t = std::move(pending.back());
    pending.pop_back();
    children.clear();
    PyRef obj;
    const wire::DeepNode* n = t.node;
    switch (t.shape.kind) {
      case DeepShape::Kind::Field: {
        std::string error;
        auto v = deep_field_value(n ? std::string_view(n->text) : std::string_view(),
                                  *t.shape.field, error);
        if (!v) return raise_external(ms, fmt::format("{}: {}", t.place, error));
        obj = PyRef(value_to_py(ms, t.place, t.shape.field->abap_type, *v, flags));
        break;
      }
      case DeepShape::Kind::Structure: {
        obj = PyRef(PyDict_New());
        if (!obj) return nullptr;
        const std::size_t count = n ? n->children.size() : 0;
        std::vector<bool> used(count, false);
        for (const proto::FieldLayout& f : t.shape.layout->fields) {
          if (f.name.empty()) continue;
          PyRef key(field_key(f));
          if (!key) return nullptr;
          const wire::DeepNode* c = n ? child_named(*n, f.name, used) : nullptr;
          children.push_back({c, field_shape(f, nested), obj.get(), std::move(key), 0,
                              fmt::format("{}-{}", t.place, f.name)});
        }
        for (std::size_t i = 0; i < count; ++i) {
          if (used[i]) continue;
          PyRef key(str_from_utf8(n->children[i].name));
          if (!key) return nullptr;
          children.push_back({&n->children[i], DeepShape{}, obj.get(), std::move(key), 0,
                              fmt::format("{}-{}", t.place, n->children[i].name)});
        }
        break;
      }
      case DeepShape::Kind::Table: {
        const std::size_t count = n ? n->children.size() : 0;
        obj = PyRef(PyList_New(static_cast<Py_ssize_t>(count)));
        if (!obj) return nullptr;
        const DeepShape rows = row_shape(t.shape.layout);
        for (std::size_t i = 0; i < count; ++i)
          children.push_back({&n->children[i], rows, obj.get(), PyRef(), static_cast<Py_ssize_t>(i),
                              fmt::format("{}[{}]", t.place, i)});
        break;
      }
      case DeepShape::Kind::Free: {
        if (!n) {
          obj = PyRef(new_str(""));
        } else if (n->children.empty()) {
          obj = PyRef(new_str(n->text));
        } else if (all_items(*n)) {
          obj = PyRef(PyList_New(static_cast<Py_ssize_t>(n->children.size())));
          if (!obj) return nullptr;
          for (std::size_t i = 0; i < n->children.size(); ++i)
            children.push_back({&n->children[i], DeepShape{}, obj.get(), PyRef(),
                                static_cast<Py_ssize_t>(i), fmt::format("{}[{}]", t.place, i)});
        } else {
          obj = PyRef(PyDict_New());
          if (!obj) return nullptr;
          for (const wire::DeepNode& c : n->children) {
            PyRef key(str_from_utf8(c.name));
            if (!key) return nullptr;
            children.push_back({&c, DeepShape{}, obj.get(), std::move(key), 0,
                                fmt::format("{}-{}", t.place, c.name)});
          }
        }
        break;
      }
    }
    if (!obj) return nullptr;
    // Into its place: the tree holds every object made so far.
    if (!t.parent) {
      root = PyRef::borrow(obj.get());
    } else if (t.key) {
      if (PyDict_SetItem(t.parent, t.key.get(), obj.get()) < 0) return nullptr;
    } else {
      PyList_SetItem(t.parent, t.index, obj.release());  // steals
    }
    // In reverse, so that they are made in order (dicts keep it).
    for (auto it = children.rbegin(); it != children.rend(); ++it)
      pending.push_back(std::move(*it));
  }
  return root.release();
}

std::string ValuePlace::text() const {
  std::string out(parameter);
  if (row) out += fmt::format("[{}]", *row);
  if (!field.empty()) out += fmt::format("-{}", field);
  return out;
}

PyObject* field_key(const proto::FieldLayout& field) {
  PyObject* key = str_from_utf8(field.name);
  if (key) PyUnicode_InternInPlace(&key);
  return key;
}

AbapType conversion_type(const proto::StructureLayout& layout, const proto::FieldLayout& field) {
  const proto::FieldLayout* first = proto::find_field(layout, field.name);
  return first ? first->abap_type : AbapType(AbapType::Char);
}

StructureReader::StructureReader(ModuleState& ms, const proto::StructureLayout& layout,
                                 ReadFlags flags)
    : ms_(ms), layout_(layout), flags_(flags) {
  columns_.reserve(layout.fields.size());
  for (const proto::FieldLayout& f : layout.fields) {
    if (f.width == 0) continue;
    PyRef key(field_key(f));
    if (!key) {
      ok_ = false;
      return;
    }
    columns_.push_back(Column{&f, conversion_type(layout, f), std::move(key)});
  }
  values_.reserve(columns_.size());
}

PyObject* StructureReader::read(wire::ByteView image) {
  if (auto decoded = proto::decode_structure_values(layout_, image, values_); !decoded)
    return raise_protocol_error(ms_, decoded.error());
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const Column& c = columns_[i];
    PyRef v(value_to_py(ms_, c.field->name, c.type, values_[i], flags_));
    if (!v || PyDict_SetItem(dict.get(), c.key.get(), v.get()) < 0) return nullptr;
  }
  return dict.release();
}

}  // namespace quib::ext
