/*
 * Builds ValueError values through one factory per kind, each setting the kind and only the fields
 * that kind's texts read, leaving the others at their defaults so that the defaulted equality
 * compares like errors alike. A caller first makes the error, then may attach a place and shown
 * value with `at` and wrap it in outer places with `inside`. `message` puts that place in front of
 * `reason`, which with `debug` switches on the kind to format the stored fields.
 */
#include "wire/value_error.hpp"

#include <fmt/format.h>

#include "wire/quote.hpp"

namespace quib::wire {

ValueError ValueError::unencodable(AbapType ty, std::string_view descriptor) {
  ValueError e;
  e.kind_ = Kind::Unencodable;
  e.ty_ = ty;
  e.text_ = std::string(descriptor);
  return e;
}
ValueError ValueError::out_of_range(AbapType ty, std::int64_t value) {
  ValueError e;
  e.kind_ = Kind::OutOfRange;
  e.ty_ = ty;
  e.value_ = value;
  return e;
}
ValueError ValueError::decimal_width(std::uint64_t needed, std::uint64_t got) {
  ValueError e;
  e.kind_ = Kind::DecimalWidth;
  e.a_ = needed;
  e.b_ = got;
  return e;
}
// A default-built error already has kind NotANumber and no other fields, so no field needs setting
// here.
ValueError ValueError::not_a_number() { return ValueError(); }
ValueError ValueError::unrepresentable(std::string_view reason) {
  ValueError e;
  e.kind_ = Kind::Unrepresentable;
  e.text_ = std::string(reason);
  return e;
}
ValueError ValueError::too_wide(std::uint64_t length, AbapType ty, std::uint64_t width) {
  ValueError e;
  e.kind_ = Kind::TooWide;
  e.ty_ = ty;
  e.a_ = length;
  e.b_ = width;
  return e;
}
ValueError ValueError::undecodable(AbapType ty, std::uint64_t length) {
  ValueError e;
  e.kind_ = Kind::Undecodable;
  e.ty_ = ty;
  e.a_ = length;
  return e;
}

// The code_points value is stored in value_ only when given and different from the code-unit
// count; otherwise value_ stays 0, which `reason` reads as having no separate character count.
ValueError ValueError::too_long(AbapType ty, std::uint64_t characters, std::uint64_t capacity,
                                std::optional<std::uint64_t> code_points) {
  ValueError e;
  e.kind_ = Kind::TooLong;
  e.ty_ = ty;
  e.a_ = characters;
  e.b_ = capacity;
  // Kept only when it differs from the code units, which the message then
  // says it counts.
  if (code_points && *code_points != characters) e.value_ = static_cast<std::int64_t>(*code_points);
  return e;
}
ValueError ValueError::malformed(AbapType ty, std::string_view forms) {
  ValueError e;
  e.kind_ = Kind::Malformed;
  e.ty_ = ty;
  e.text_ = std::string(forms);
  return e;
}

// Replaces any place and shown value set before, including one built by `inside`, and returns the
// error so that calls can be chained.
ValueError& ValueError::at(std::string place, std::string shown) {
  place_ = std::move(place);
  shown_ = std::move(shown);
  return *this;
}

// Prefixes the outer place with a hyphen: an error at "NAME" inside "T_IN[3]" becomes
// "T_IN[3]-NAME", and wrapping again in "X" gives "X-T_IN[3]-NAME".
ValueError& ValueError::inside(std::string_view outer) {
  place_ = place_.empty() ? std::string(outer) : fmt::format("{}-{}", outer, place_);
  return *this;
}

// With no place the message is the bare reason, and with a place but an empty shown value the
// value is left out: "I_INT4: reason".
std::string ValueError::message() const {
  if (place_.empty()) return reason();
  if (shown_.empty()) return fmt::format("{}: {}", place_, reason());
  return fmt::format("{} {}: {}", place_, shown_, reason());
}

std::string ValueError::reason() const {
  switch (kind_) {
    case Kind::Unencodable:
      return fmt::format("cannot encode a {} value as ABAP {}", text_, ty_.display());
    case Kind::OutOfRange:
      return fmt::format("{} does not fit in an ABAP {}", value_, ty_.display());
    case Kind::DecimalWidth:
      return fmt::format("a decimal float needs {} bytes, got {}", a_, b_);
    case Kind::NotANumber:
      return "not a number";
    case Kind::Unrepresentable:
      return fmt::format("{} is outside what the format can hold", text_);
    case Kind::TooWide:
      return fmt::format("{} bytes do not fit an ABAP {} of width {}", a_, ty_.display(), b_);
    case Kind::Undecodable:
      return fmt::format(
          "cannot decode {} bytes as ABAP {}: the encoding is not implemented, and reading it as "
          "text would produce plausible nonsense",
          a_, ty_.display());
    case Kind::TooLong:
      // A nonzero value_ exists only when too_long kept a code-point count differing from the code
      // units, so only then does the message name both counts, e.g. 3 code units for 2 characters
      // when one lies above U+FFFF.
      if (value_ != 0)
        return fmt::format(
            "{} UTF-16 code units ({} characters) do not fit an ABAP {} of length {} (UTF-16 code "
            "units: a character above U+FFFF takes two)",
            a_, value_, ty_.display(), b_);
      return fmt::format("{} characters do not fit an ABAP {} of length {}", a_, ty_.display(), b_);
    case Kind::Malformed:
      return fmt::format("an ABAP {} takes {}", ty_.display(), text_);
  }
  // Reached only for a kind value outside the enumerators, giving an empty text.
  return {};
}

// The doubled braces are fmt's escape for literal braces; the TooLong form lists the code-unit
// length and width but not a kept code-point count.
std::string ValueError::debug() const {
  switch (kind_) {
    case Kind::Unencodable:
      return fmt::format("Unencodable {{ kind: {}, what: {} }}", ty_.debug(), debug_quote(text_));
    case Kind::OutOfRange:
      return fmt::format("OutOfRange {{ kind: {}, value: {} }}", ty_.debug(), value_);
    case Kind::DecimalWidth:
      return fmt::format("DecimalWidth {{ needed: {}, got: {} }}", a_, b_);
    case Kind::NotANumber:
      return "NotANumber";
    case Kind::Unrepresentable:
      return fmt::format("Unrepresentable({})", debug_quote(text_));
    case Kind::TooWide:
      return fmt::format("TooWide {{ length: {}, kind: {}, width: {} }}", a_, ty_.debug(), b_);
    case Kind::Undecodable:
      return fmt::format("Undecodable {{ kind: {}, length: {} }}", ty_.debug(), a_);
    case Kind::TooLong:
      return fmt::format("TooLong {{ kind: {}, length: {}, width: {} }}", ty_.debug(), a_, b_);
    case Kind::Malformed:
      return fmt::format("Malformed {{ kind: {}, forms: {} }}", ty_.debug(), debug_quote(text_));
  }
  return {};
}

}  // namespace quib::wire
