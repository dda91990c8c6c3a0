/*
 * Converts between a structure's flat byte image and its field values. Decoding walks the layout's
 * fields in order, slices each field's bytes at its offset and hands them to the field codec.
 * Zero-width fields yield no value, so decode_structure pairs values with names by skipping those
 * same fields. Encoding starts from an initial image, where every field holds its type's initial
 * value and known nested structures are expanded through the lookup. It then overwrites the given
 * fields in the caller's order, checking each field's range against the image before writing.
 */
#include "proto/call/structure.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "wire/saturating.hpp"
#include "wire/utf.hpp"

namespace quib::proto {

using wire::Bytes;
using wire::ByteView;
using wire::RfcValue;
using wire::saturating_add;

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

ProtocolError decode_error(std::string detail) {
  return ProtocolError::unexpected_record(kStepStructureDecode, std::move(detail));
}

ProtocolError encode_error(std::string detail) {
  return ProtocolError::unexpected_record(kStepStructureEncode, std::move(detail));
}

// The character of a text field's initial value: a blank for Char, a zero
// for Numc, Date ("00000000") and Time ("000000").
std::uint8_t initial_character(wire::AbapType ty) {
  return ty == wire::AbapType::Char ? 0x20 : 0x30;
}

// The UTF-16LE character `c` in every two bytes of [begin, end), starting
// at `begin`; an odd last byte gets `c` itself.
void fill_character(Bytes& image, std::size_t begin, std::size_t end, std::uint8_t c) {
  // For a Char range [10,14) this writes 20 00 20 00; a range cut short to [10,13) writes 20 00
  // 20.
  for (std::size_t i = begin; i < end; i += 2) {
    image[i] = c;
    if (i + 1 < end) image[i + 1] = 0x00;
  }
}

// The initial value of one scalar field of width `width` in [begin, end)
// (`end` may cut the field short at the end of the image).
void write_initial(Bytes& image, std::size_t begin, std::size_t end, const FieldLayout& f) {
  const wire::AbapType ty = f.abap_type;
  if (ty.is_text_kind()) {
    fill_character(image, begin, end, initial_character(ty));
    return;
  }
  // Starting as an error means every type other than Bcd and the two decimal floats, and a Bcd too
  // wide for the codec, reaches the early return and keeps the zero bytes the image was made with.
  wire::ValueResult<Bytes> zero = wire::err(wire::ValueError::not_a_number());
  if (ty == wire::AbapType::Bcd && f.width <= kU32Max)
    zero = wire::pack_bcd("0", static_cast<std::uint32_t>(f.width), 0);
  else if (ty == wire::AbapType::DecFloat16 || ty == wire::AbapType::DecFloat34)
    zero = wire::encode_field_value(RfcValue::text("0"), ty, 0, 0);
  if (!zero) return;  // zero bytes
  // The encoded zero may be longer than the range when an enclosing range cut the field short, so
  // only what fits is copied.
  const std::size_t n = std::min(end - begin, zero.value().size());
  std::copy_n(zero.value().begin(), n, image.begin() + static_cast<std::ptrdiff_t>(begin));
}

}  // namespace

const FieldLayout* find_field(const StructureLayout& layout, std::string_view name) {
  for (const auto& f : layout.fields)
    if (wire::ascii_iequals(f.name, name)) return &f;
  return nullptr;
}

ProtoStatus decode_structure_values(const StructureLayout& layout, ByteView image,
                                    std::vector<RfcValue>& out) {
  out.clear();
  for (const FieldLayout& f : layout.fields) {
    std::uint64_t end = 0;
    // The overflow check comes before the width-0 skip, so even a field without bytes fails when
    // its offset plus width overflows.
    if (__builtin_add_overflow(f.offset, f.width, &end))
      return wire::err(decode_error(fmt::format(
          "field {} claims offset {} length {}, which overflows", f.name, f.offset, f.width)));
    if (f.width == 0) continue;
    // A field at offset 8 of width 4 needs at least 12 bytes; an 11-byte image fails here instead
    // of being read past its end.
    if (image.size() < end)
      return wire::err(decode_error(fmt::format("field {} needs bytes {}..{} of a {}-byte image",
                                                f.name, f.offset, end, image.size())));
    const ByteView bytes =
        image.subspan(static_cast<std::size_t>(f.offset), static_cast<std::size_t>(f.width));
    // Only the low 32 bits of the decimals reach the codec.
    auto value = wire::decode_field_with_decimals(bytes, f.abap_type,
                                                  static_cast<std::uint32_t>(f.decimals));
    if (!value) return wire::err(ProtocolError(std::move(value).error()));
    out.push_back(std::move(value).value());
  }
  return wire::ok_unit;
}

ProtoResult<std::vector<NamedValue>> decode_structure(const StructureLayout& layout,
                                                      ByteView image) {
  std::vector<RfcValue> values;
  QUIB_CHECK(decode_structure_values(layout, image, values));
  std::vector<NamedValue> named;
  named.reserve(values.size());
  // `next` advances only for fields of non-zero width, matching the one value per such field that
  // decode_structure_values produced, in the same order.
  std::size_t next = 0;
  for (const FieldLayout& f : layout.fields) {
    if (f.width == 0) continue;
    named.emplace_back(f.name, std::move(values[next++]));
  }
  return named;
}

ProtoResult<Bytes> initial_image(const StructureLayout& layout, const LayoutLookup& nested) {
  // The limit comes first: the size is the peer's dictionary speaking.
  if (layout.size > kMaxStructureImage)
    return wire::err(encode_error(fmt::format("{} claims a {}-byte row, past the {}-byte limit",
                                              layout.name, layout.size, kMaxStructureImage)));
  // Starting from zero bytes means gaps between fields, and fields whose initial value is zero
  // bytes, need no writing.
  Bytes image(static_cast<std::size_t>(layout.size), 0);
  // Nested structures are walked with a list of pending ranges rather than
  // by recursion: their depth is the peer's dictionary's to choose.
  struct Range {
    const StructureLayout* layout;
    std::uint64_t base, end;
    std::size_t depth;
  };
  // The outer layout covers [0, size) at depth 0. Each nested range lies inside its field's range
  // in the parent, so every write stays below layout.size and the size_t casts below fit.
  std::vector<Range> pending{{&layout, 0, layout.size, 0}};
  while (!pending.empty()) {
    const Range r = pending.back();
    pending.pop_back();
    for (const FieldLayout& f : r.layout->fields) {
      // Offsets are relative to the enclosing range. A saturated offset lands at or past `end` and
      // is skipped, and a field that starts inside but runs over is clipped: offset 6, width 10 in
      // [0,8) is written over [6,8).
      const std::uint64_t begin = saturating_add(r.base, f.offset);
      if (f.width == 0 || begin >= r.end) continue;
      const std::uint64_t end = std::min(saturating_add(begin, f.width), r.end);
      // A nested structure whose type is unknown, or one at the depth limit, falls through to
      // write_initial with the field's own type.
      if (f.datatype == kDatatypeStructure && !f.rollname.empty() && nested &&
          r.depth < kMaxNestedImageDepth) {
        if (const StructureLayout* inner = nested(f.rollname)) {
          pending.push_back({inner, begin, end, r.depth + 1});
          continue;
        }
      }
      write_initial(image, static_cast<std::size_t>(begin), static_cast<std::size_t>(end), f);
    }
  }
  return image;
}

ProtoResult<Bytes> encode_structure(const StructureLayout& layout,
                                    std::span<const NamedValue> values,
                                    const LayoutLookup& nested) {
  QUIB_TRY(Bytes image, initial_image(layout, nested));
  return encode_structure_over(layout, std::move(image), values);
}

ProtoResult<Bytes> encode_structure_over(const StructureLayout& layout, Bytes image,
                                         std::span<const NamedValue> values) {
  // A caller's image must match the layout size exactly, so the range check below against
  // layout.size also bounds the copy.
  if (image.size() != layout.size)
    return wire::err(encode_error(fmt::format("{} takes a {}-byte image, given {} bytes",
                                              layout.name, layout.size, image.size())));
  for (const auto& [name, value] : values) {
    // Names match ignoring ASCII case; when a name is given twice, the later value overwrites the
    // earlier one.
    const FieldLayout* f = find_field(layout, name);
    if (!f) return wire::err(encode_error(fmt::format("{} has no field {}", layout.name, name)));
    if (f->width > kU32Max)
      return wire::err(encode_error(fmt::format("field {} is {} bytes wide", name, f->width)));
    auto encoded =
        wire::encode_given_value(value, f->abap_type, static_cast<std::uint32_t>(f->width),
                                 static_cast<std::uint32_t>(f->decimals));
    // The refusal names the field as the layout spells it, not as the caller wrote it.
    if (!encoded) return wire::err(wire::refused_at(std::move(encoded).error(), f->name, value));
    std::uint64_t end = 0;
    if (__builtin_add_overflow(f->offset, f->width, &end))
      return wire::err(
          encode_error(fmt::format("field {} has an offset and length that overflow", name)));
    if (end > layout.size)
      return wire::err(encode_error(
          fmt::format("field {} ends at {}, past the {}-byte row", name, end, layout.size)));
    const Bytes& bytes = encoded.value();
    // When the codec returns fewer bytes than the width, the rest of the field keeps what the
    // image held.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(f->width, bytes.size()));
    std::copy_n(bytes.begin(), n, image.begin() + static_cast<std::ptrdiff_t>(f->offset));
  }
  return image;
}

}  // namespace quib::proto
