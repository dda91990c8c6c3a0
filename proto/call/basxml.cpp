#include "proto/call/basxml.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "proto/call/description.hpp"
#include "wire/ascii.hpp"
#include "wire/container.hpp"
#include "wire/deep.hpp"
#include "wire/saturating.hpp"
#include "wire/utf.hpp"

namespace quib::proto {

using wire::AbapType;
using wire::Bytes;
using wire::ByteView;
using wire::Content;
using wire::ContentKind;
using wire::Element;
using wire::ElementId;
using wire::NestedValue;
using wire::RfcValue;
using wire::TypedValue;

namespace {

ProtocolError unsupported(std::string detail) {
  return ProtocolError::unsupported(kStepBasxml, std::move(detail));
}

// What the layouts may refuse, the same texts for a request (unsupported)
// and a reply (reply_fault, below).
std::string no_row_type_text(std::string_view what, std::string_view type_name) {
  return fmt::format("no row type described for {} ({})", what, type_name);
}

std::string nests_too_deep_text(std::string_view layout, std::string_view field) {
  return fmt::format("{}.{} nests structures more than {} deep; the layout refers to itself",
                     layout, field, kBasxmlMaxStructureDepth);
}

std::string image_too_large_text(std::string_view layout, std::uint64_t bytes) {
  return fmt::format("{} claims a {}-byte row, past the {}-byte limit", layout, bytes,
                     kBasxmlMaxImage);
}

ProtocolError no_row_type(std::string_view what, std::string_view type_name) {
  return unsupported(no_row_type_text(what, type_name));
}

ProtocolError nests_too_deep(std::string_view layout, std::string_view field) {
  return unsupported(nests_too_deep_text(layout, field));
}

ProtocolError image_too_large(std::string_view layout, std::uint64_t bytes) {
  return unsupported(image_too_large_text(layout, bytes));
}

bool is_nested_structure(const FieldLayout& f) {
  return f.datatype == kDatatypeStructure && !f.rollname.empty();
}

// A data element or an elementary table line: one field without a name. Its
// rows are the value itself (<item>1.23</item>), not a structure of one
// unnamed component, which no XML name could spell.
bool is_elementary(const StructureLayout& layout) {
  return layout.fields.size() == 1 && layout.fields[0].name.empty();
}

// Two fields whose names are equal ignoring ASCII case. Layouts are the
// peer's and may be long: one pass with a set.
bool has_duplicate_names(const StructureLayout& layout) {
  std::unordered_set<std::string> seen;
  seen.reserve(layout.fields.size());
  for (const FieldLayout& f : layout.fields)
    if (!seen.insert(wire::ascii_upper(f.name)).second) return true;
  return false;
}

const StructureLayout* find_type(const BasxmlTypes& types, std::string_view name) {
  auto it = types.find(std::string(name));
  return it == types.end() || !it->second ? nullptr : it->second.get();
}

// The initial value of a field that no value names.
RfcValue initial_value(AbapType ty) {
  switch (ty.kind) {
    case AbapType::Float:
      return RfcValue::floating(0.0);
    case AbapType::Int1:
    case AbapType::Int2:
    case AbapType::Int4:
    case AbapType::Int8:
      return RfcValue::integer(0);
    case AbapType::Byte:
    case AbapType::XString:
      return RfcValue::bytes({});
    default:
      return RfcValue::text({});
  }
}

TypedValue scalar_item(RfcValue v, AbapType ty, std::uint64_t decimals, std::uint64_t width) {
  return TypedValue{NestedValue::scalar(std::move(v)), ty, static_cast<std::uint32_t>(decimals),
                    static_cast<std::uint32_t>(width)};
}

TypedValue empty_table_item() { return TypedValue{NestedValue::table({}), AbapType::Table, 0, 0}; }

ByteView value_bytes(const RfcValue& v) {
  if (v.is_bytes()) return v.as_bytes();
  if (v.is_text())
    return ByteView(reinterpret_cast<const std::uint8_t*>(v.as_text().data()), v.as_text().size());
  return {};
}

// ---------------------------------------------------------------- request

constexpr std::string_view kItem = "item";

// What the encoder knows of the layouts it meets: whether a name repeats
// (asked once per layout, not once per row).
class EncodeContext {
 public:
  explicit EncodeContext(const BasxmlTypes& types) : types(types) {}

  bool duplicates(const StructureLayout& layout) {
    auto it = duplicates_.find(&layout);
    if (it == duplicates_.end())
      it = duplicates_.emplace(&layout, has_duplicate_names(layout)).first;
    return it->second;
  }

  const BasxmlTypes& types;
  std::vector<RfcValue> scratch;

 private:
  std::unordered_map<const StructureLayout*, bool> duplicates_;
};

// The values of one decoded image, found by field: positionally when the
// layout names each field once (decode_structure_values yields one value per
// field of non-zero width, in layout order), else through the map of
// upper-cased names, where a later duplicate wins.
class FieldValues {
 public:
  FieldValues(const StructureLayout& layout, std::vector<RfcValue>& decoded, bool duplicates)
      : layout_(layout), decoded_(&decoded) {
    if (duplicates) {
      std::size_t k = 0;
      for (const FieldLayout& f : layout.fields) {
        if (f.width == 0) continue;
        if (k < decoded.size()) by_name_[wire::ascii_upper(f.name)] = std::move(decoded[k]);
        ++k;
      }
      names_ = &by_name_;
    }
  }
  FieldValues(const StructureLayout& layout, const std::map<std::string, RfcValue>& values)
      : layout_(layout), names_(&values) {}
  FieldValues(const FieldValues&) = delete;
  FieldValues& operator=(const FieldValues&) = delete;

  // The value of field i, asked for in layout order.
  RfcValue take(std::size_t i) {
    const FieldLayout& f = layout_.fields[i];
    if (!names_) {
      if (f.width == 0 || next_ >= decoded_->size()) return initial_value(f.abap_type);
      return std::move((*decoded_)[next_++]);
    }
    auto it = names_->find(wire::ascii_upper(f.name));
    return it == names_->end() ? initial_value(f.abap_type) : it->second;
  }

 private:
  const StructureLayout& layout_;
  std::vector<RfcValue>* decoded_ = nullptr;
  std::map<std::string, RfcValue> by_name_;
  const std::map<std::string, RfcValue>* names_ = nullptr;
  std::size_t next_ = 0;
};

ProtoResult<TypedValue> items_of(const StructureLayout& layout, FieldValues& values,
                                 EncodeContext& ctx, std::size_t depth);

// The layout and values of a nested structure field: its bytes
// (completed with the nested layout's initial values) taken apart by the nested
// layout into `decoded`.
ProtoResult<const StructureLayout*> nested_values(const StructureLayout& layout,
                                                  const FieldLayout& f, const RfcValue& value,
                                                  EncodeContext& ctx, std::size_t depth,
                                                  std::vector<RfcValue>& decoded) {
  if (depth >= kBasxmlMaxStructureDepth) return wire::err(nests_too_deep(layout.name, f.name));
  const StructureLayout* nested = find_type(ctx.types, f.rollname);
  if (!nested) return wire::err(no_row_type(fmt::format("{}.{}", layout.name, f.name), f.rollname));
  // The padding is built from the peer's layout size: bounded first.
  if (nested->size > kMaxStructureImage)
    return wire::err(image_too_large(nested->name, nested->size));
  // A nested structure left out, or the part of one that a short image
  // leaves out, holds ABAP's initial values from its own layout.
  Bytes image;
  if (value.is_bytes()) image = value.as_bytes();
  if (image.size() < nested->size) {
    QUIB_TRY(Bytes initial, initial_image(*nested, [&ctx](std::string_view name) {
               return find_type(ctx.types, name);
             }));
    std::copy(image.begin(), image.end(), initial.begin());
    image = std::move(initial);
  }
  QUIB_CHECK(decode_structure_values(*nested, image, decoded));
  return nested;
}

// A nested structure field as an item.
ProtoResult<TypedValue> nested_item(const StructureLayout& layout, const FieldLayout& f,
                                    const RfcValue& value, EncodeContext& ctx, std::size_t depth) {
  std::vector<RfcValue> decoded;
  QUIB_TRY(const StructureLayout* nested, nested_values(layout, f, value, ctx, depth, decoded));
  FieldValues values(*nested, decoded, ctx.duplicates(*nested));
  return items_of(*nested, values, ctx, depth + 1);
}

ProtoResult<TypedValue> items_of(const StructureLayout& layout, FieldValues& values,
                                 EncodeContext& ctx, std::size_t depth) {
  wire::StructureFields items;
  items.reserve(layout.fields.size());
  for (std::size_t i = 0; i < layout.fields.size(); ++i) {
    const FieldLayout& f = layout.fields[i];
    RfcValue v = values.take(i);
    if (f.abap_type == AbapType::Table) {
      items.push_back({f.name, empty_table_item()});
      continue;
    }
    if (is_nested_structure(f)) {
      QUIB_TRY(TypedValue nested, nested_item(layout, f, v, ctx, depth));
      items.push_back({f.name, std::move(nested)});
      continue;
    }
    items.push_back({f.name, scalar_item(std::move(v), f.abap_type, f.decimals, f.width)});
  }
  return TypedValue{NestedValue::structure(std::move(items)), AbapType::Structure, 0, layout.size};
}

// One structure or table row from its image.
ProtoResult<TypedValue> image_item(const StructureLayout& layout, ByteView image,
                                   EncodeContext& ctx) {
  QUIB_CHECK(decode_structure_values(layout, image, ctx.scratch));
  if (is_elementary(layout)) {
    const FieldLayout& f = layout.fields[0];
    RfcValue v = ctx.scratch.empty() ? initial_value(f.abap_type) : std::move(ctx.scratch[0]);
    if (is_nested_structure(f)) return nested_item(layout, f, v, ctx, 0);
    if (f.abap_type == AbapType::Table) return empty_table_item();
    return scalar_item(std::move(v), f.abap_type, f.decimals, f.width);
  }
  FieldValues values(layout, ctx.scratch, ctx.duplicates(layout));
  return items_of(layout, values, ctx, 0);
}

// The document, built while the items are made: each parameter and each
// table row is rendered as soon as it is complete, so that no tree of items
// is held. The first refusal of the renderer is kept and reported once every
// item has been made, as if all items had been made first and rendered
// afterwards.
class DocumentSink {
 public:
  DocumentSink() { doc_.version = std::string(kBasxmlDocumentVersion); }

  void param(std::string_view name, const TypedValue& value) {
    if (auto id = render(name, value)) doc_.add_param(*id);
  }
  void row(const TypedValue& value) {
    if (auto id = render(kItem, value)) rows_.push_back(*id);
  }
  void end_table(std::string_view name) {
    if (!error_) doc_.add_param(doc_.table_element(name, rows_));
    rows_.clear();
  }

  // `function` names the call in the refusal of a document whose storage
  // would pass 4 GiB, which no payload can carry.
  ProtoResult<wire::BasxmlDocument> finish(std::string_view function) && {
    if (error_) return wire::err(unsupported(error_->message()));
    if (doc_.storage_full())
      return wire::err(unsupported(
          fmt::format("the parameters of {} do not fit one basXML document", function)));
    return std::move(doc_);
  }

 private:
  std::optional<ElementId> render(std::string_view name, const TypedValue& value) {
    if (error_) return std::nullopt;
    auto id = wire::value_to_element(doc_, name, value);
    if (!id) {
      error_ = std::move(id).error();
      return std::nullopt;
    }
    return id.value();
  }

  wire::BasxmlDocument doc_;
  std::vector<ElementId> rows_;
  std::optional<wire::AsxmlError> error_;
};

std::string_view value_kind_phrase(const RfcValue& v) {
  switch (v.kind()) {
    case RfcValue::Kind::Text:
      return "text";
    case RfcValue::Kind::Int:
      return "an integer";
    case RfcValue::Kind::Float:
      return "a float";
    default:
      return "an undecoded value";
  }
}

// The length of a UTCLONG text of a four-digit year,
// "YYYY-MM-DD HH:MM:SS.fffffff": the only years a timestamp element spells.
constexpr std::size_t kUtclongTextLength = 27;

// A scalar import as the document carries it: the value its field holds
// once the classic encoder has made its bytes, read back from them. So a
// value is refused as the classic route refuses it, and the server sees
// the same value on both routes: a packed number with its field's
// decimals ("1.0" for a packed field of none is 1), a Numc zero-filled, a
// date or time in its field's form, a float as the double it became. A
// value whose field bytes basXML cannot spell is refused with Unsupported.
ProtoResult<RfcValue> given_scalar(const ParameterDescription& p, const RfcValue& value,
                                   std::uint32_t places) {
  const std::uint32_t width = p.length;
  if (p.type.is_text_kind() && !value.is_undecoded()) {
    auto text = wire::given_text(value, p.type, width);
    if (!text) return wire::err(wire::refused_at(std::move(text).error(), p.name, value));
    return RfcValue::text(std::move(text).value());
  }
  auto encoded = wire::encode_given_value(value, p.type, width, places);
  if (!encoded) return wire::err(wire::refused_at(std::move(encoded).error(), p.name, value));
  const Bytes& bytes = encoded.value();
  // A String's bytes are its text (UTF-8), kept whole: the reader of field
  // bytes would drop trailing NULs that the classic route sends.
  if (p.type == AbapType::String)
    return RfcValue::text(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  auto read = wire::decode_field_with_decimals(bytes, p.type, places);
  if (!read)
    return wire::err(unsupported(fmt::format("{} holds bytes that basXML cannot spell: {}", p.name,
                                             read.error().message())));
  RfcValue carried = std::move(read).value();
  if (p.type == AbapType::Utclong && carried.is_text() && !carried.as_text().empty() &&
      carried.as_text().size() != kUtclongTextLength)
    return wire::err(unsupported(
        fmt::format("{} holds a timestamp past the year 9999: {}", p.name, carried.as_text())));
  return carried;
}

// The rows of a table given as one value: whole rows of the row type's
// size, checked as table_from_value checks them.
ProtoResult<std::vector<ByteView>> rows_of_value(const ParameterDescription& p,
                                                 const RfcValue& value,
                                                 const StructureLayout& layout) {
  if (!value.is_bytes())
    return wire::err(unsupported(
        fmt::format("table {} needs its rows as bytes, got {}", p.name, value_kind_phrase(value))));
  const Bytes& bytes = value.as_bytes();
  std::vector<ByteView> rows;
  if (bytes.empty()) return rows;
  const std::uint64_t s = layout.size;
  if (s == 0)
    return wire::err(unsupported(
        fmt::format("table {} has a zero-width row type ({}), so {} bytes describe no rows", p.name,
                    p.type_name, bytes.size())));
  if (bytes.size() % s != 0)
    return wire::err(unsupported(fmt::format(
        "table {}: {} bytes is not a whole number of {}-byte rows", p.name, bytes.size(), s)));
  const std::size_t n = static_cast<std::size_t>(bytes.size() / s);
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    rows.push_back(
        ByteView(bytes).subspan(i * static_cast<std::size_t>(s), static_cast<std::size_t>(s)));
  return rows;
}

// A table import given as one value: whole rows of the row type's size.
ProtoStatus table_from_value(const ParameterDescription& p, const RfcValue& value,
                             EncodeContext& ctx, DocumentSink& sink) {
  const StructureLayout* layout = find_type(ctx.types, p.type_name);
  if (!layout) return wire::err(no_row_type(p.name, p.type_name));
  QUIB_TRY(const std::vector<ByteView> rows, rows_of_value(p, value, *layout));
  for (const ByteView row : rows) {
    QUIB_TRY(TypedValue item, image_item(*layout, row, ctx));
    sink.row(item);
  }
  sink.end_table(p.name);
  return wire::ok_unit;
}

ProtoStatus table_from_arg(const ParameterDescription& p, const wire::TableArg* arg,
                           EncodeContext& ctx, DocumentSink& sink) {
  if (arg) {
    if (arg->is_text())
      return wire::err(
          unsupported(fmt::format("table {} was given as a pre-encoded block", p.name)));
    const StructureLayout* layout = find_type(ctx.types, p.type_name);
    if (!layout) return wire::err(no_row_type(p.name, p.type_name));
    for (const Bytes& r : std::get<wire::TableArg::ByteRows>(arg->rows)) {
      QUIB_TRY(TypedValue item, image_item(*layout, r, ctx));
      sink.row(item);
    }
  }
  sink.end_table(p.name);
  return wire::ok_unit;
}

// The rows of a flat layout (see TokenItems::LayoutNames) written from
// tokens made once: the opening of "item" and of each field, copied, and
// each value spelled from its bytes straight into the stream, as the
// general path spells it. A value this writer does not spell itself (a
// text of more than one chunk, a date or time in another form than its
// digits or its initial value, a float that has no text, a packed number
// with a nibble above 9) leaves its row to the general path, which writes
// the same bytes or refuses the row with its own error.
class FlatRows {
 public:
  using Opening = wire::BasxmlTokenWriter::Opening;
  using Name = wire::BasxmlTokenWriter::Name;

  // The writer for rows of `layout`, whose fields' names and "item" the
  // writer has defined; none when a field is of a kind or size spelled
  // only by the general path.
  static std::optional<FlatRows> make(const StructureLayout& layout, const std::vector<Name>& names,
                                      const Name& item, const wire::BasxmlTokenWriter& w) {
    if (item.id == 0) return std::nullopt;
    FlatRows rows;
    rows.item_ = w.opening(item, wire::Namespace::None);
    rows.names_ = rows.item_.name_bytes;
    rows.room_ = 2 * kOpening;
    std::size_t digits = 0;  // scratch of unpack_bcd_into
    std::size_t text = 0;    // scratch of decode_utf16le_into
    for (std::size_t i = 0; i < layout.fields.size(); ++i) {
      const FieldLayout& f = layout.fields[i];
      if (names[i].id == 0) return std::nullopt;
      Field field;
      field.offset = static_cast<std::size_t>(f.offset);
      field.width = static_cast<std::size_t>(f.width);
      field.decimals = static_cast<std::uint32_t>(f.decimals);
      field.open = w.opening(names[i], wire::Namespace::None);
      std::size_t content = 0;
      switch (f.abap_type.kind) {
        case AbapType::Int1:
        case AbapType::Int2:
        case AbapType::Int4:
        case AbapType::Int8:
          field.kind = f.abap_type.kind == AbapType::Int1   ? Kind::Int1
                       : f.abap_type.kind == AbapType::Int2 ? Kind::Int2
                       : f.abap_type.kind == AbapType::Int4 ? Kind::Int4
                                                            : Kind::Int8;
          content = kIntText;
          break;
        case AbapType::Float:
          field.kind = Kind::Float;
          content = wire::kFloatTextRoom;
          break;
        case AbapType::Bcd:
          field.kind = Kind::Bcd;
          content = wire::packed_text_size(field.width, field.decimals);
          digits = std::max(digits, 2 * field.width);
          break;
        case AbapType::Char:
        case AbapType::Numc:
          // UTF-16LE, whole units, that fit one chunk when ASCII; decoded
          // into the scratch text otherwise.
          if (field.width % 2 != 0 || field.width / 2 > wire::kBasxmlTextChunk) return std::nullopt;
          field.kind = Kind::Text;
          content = wire::decoded_utf16le_room(field.width);
          text = std::max(text, content);
          break;
        case AbapType::Date:
        case AbapType::Time:
          // UTF-16LE: whole units only.
          if (field.width % 2 != 0) return std::nullopt;
          field.kind = f.abap_type == AbapType::Date ? Kind::Date : Kind::Time;
          content = field.kind == Kind::Date ? kDateText.size() : kTimeText.size();
          break;
        case AbapType::Byte:
          field.kind = Kind::Byte;
          content = field.width;
          break;
        default:
          return std::nullopt;
      }
      // Numbers of one chunk.
      if (field.kind == Kind::Bcd && content > wire::kBasxmlTextChunk) return std::nullopt;
      rows.end_ = std::max(rows.end_, field.offset + field.width);
      rows.names_ += field.open.name_bytes;
      rows.room_ += kOpening + kContentToken + content;
      rows.fields_.push_back(field);
    }
    rows.digits_.resize(digits);
    rows.text_.resize(text);
    return rows;
  }

  // Writes one row of `image`; false, and nothing written, when the row
  // is left to the general path.
  bool write(ByteView image, wire::BasxmlTokenWriter& w) {
    if (image.size() < end_) return false;
    std::uint8_t* const start = w.reserve(room_);
    std::uint8_t* p = put(start, item_);
    for (const Field& f : fields_) {
      const std::uint8_t* b = image.data() + f.offset;
      p = put(p, f.open);
      switch (f.kind) {
        case Kind::Int1:
          p = integer(p, b[0]);
          break;
        case Kind::Int2:
          p = integer(p, static_cast<std::int16_t>(wire::load_le16(b)));
          break;
        case Kind::Int4:
          p = integer(p, static_cast<std::int32_t>(wire::load_le32(b)));
          break;
        case Kind::Int8:
          p = integer(p, static_cast<std::int64_t>(wire::load_le64(b)));
          break;
        case Kind::Float: {
          double d = 0;
          std::memcpy(&d, b, sizeof d);
          // Rendered in place behind a one-byte length, moved on by one
          // byte for a longer text.
          char* const text = reinterpret_cast<char*>(p + 2);
          const std::size_t n = wire::render_float_into(d, text);
          if (n == 0) return false;
          p = in_place_text(p, n);
          break;
        }
        case Kind::Bcd: {
          const auto n = wire::unpack_bcd_into(ByteView(b, f.width), f.decimals, digits_.data(),
                                               reinterpret_cast<char*>(p + 2));
          if (!n) return false;
          p = in_place_text(p, *n);
          break;
        }
        case Kind::Text: {
          // Trailing blanks go (as they would from the decoded text: no
          // other character's UTF-8 ends in a blank's byte).
          std::size_t units = f.width / 2;
          while (units > 0 && b[2 * units - 2] == ' ' && b[2 * units - 1] == 0) --units;
          if (units == 0) break;
          std::uint8_t* const token = p;
          *p++ = wire::kTokenText;
          p = wire::BasxmlTokenWriter::put_varint(p, static_cast<std::uint32_t>(units));
          if (narrow_ascii(b, units, p)) {
            p += units;
            break;
          }
          // Beyond ASCII: decoded (valid UTF-8, unpaired surrogates as
          // U+FFFD), written when it is one chunk.
          const std::size_t n = wire::decode_utf16le_into(ByteView(b, 2 * units), text_.data());
          if (n > wire::kBasxmlTextChunk) return false;
          p = text_token(token, text_.data(), n);
          break;
        }
        case Kind::Date:
        case Kind::Time: {
          const bool date = f.kind == Kind::Date;
          const std::size_t units = f.width / 2, digits = date ? 8 : 6;
          char d[8];
          if (units == digits && narrow_ascii(b, units, reinterpret_cast<std::uint8_t*>(d)) &&
              std::all_of(d, d + digits, wire::is_digit)) {
            // YYYY-MM-DD or HH:MM:SS.
            const std::uint8_t separator = date ? '-' : ':';
            const std::size_t first = date ? 4 : 2;
            *p++ = wire::kTokenText;
            *p++ = static_cast<std::uint8_t>(digits + 2);
            std::memcpy(p, d, first);
            p[first] = separator;
            std::memcpy(p + first + 1, d + first, 2);
            p[first + 3] = separator;
            std::memcpy(p + first + 4, d + first + 2, 2);
            p += digits + 2;
            break;
          }
          if (!initial_units(b, units)) return false;
          const std::string_view zero = date ? kDateText : kTimeText;
          p = text_token(p, zero.data(), zero.size());
          break;
        }
        case Kind::Byte:
          *p++ = wire::kTokenBinary;
          p = wire::BasxmlTokenWriter::put_varint(p, static_cast<std::uint32_t>(f.width));
          std::memcpy(p, b, f.width);
          p += f.width;
          break;
      }
      *p++ = wire::kTokenClose;
    }
    *p++ = wire::kTokenClose;
    w.wrote(static_cast<std::size_t>(p - start), names_);
    return true;
  }

 private:
  enum class Kind : std::uint8_t { Int1, Int2, Int4, Int8, Float, Bcd, Text, Date, Time, Byte };
  struct Field {
    Kind kind = Kind::Text;
    std::size_t offset = 0;
    std::size_t width = 0;
    std::uint32_t decimals = 0;
    Opening open;
  };

  // The most an opening, a close and a content token's head take.
  static constexpr std::size_t kOpening = sizeof(Opening::bytes) + 1;
  static constexpr std::size_t kContentToken = 1 + 4;
  static constexpr std::size_t kIntText = 20;  // "-9223372036854775808"
  // The initial date and time, and the length of every date and time text.
  static constexpr std::string_view kDateText = "0000-00-00";
  static constexpr std::string_view kTimeText = "00:00:00";

  static std::uint8_t* put(std::uint8_t* p, const Opening& o) {
    // All nine bytes (the room counts them), advanced by the token's size.
    std::memcpy(p, o.bytes, sizeof o.bytes);
    return p + o.size;
  }
  static std::uint8_t* text_token(std::uint8_t* p, const char* text, std::size_t n) {
    *p++ = wire::kTokenText;
    p = wire::BasxmlTokenWriter::put_varint(p, static_cast<std::uint32_t>(n));
    std::memcpy(p, text, n);
    return p + n;
  }
  // The text token of n bytes rendered at p + 2: its length put before
  // it, in two bytes from 128 on.
  static std::uint8_t* in_place_text(std::uint8_t* p, std::size_t n) {
    p[0] = wire::kTokenText;
    if (n < 0x80) {
      p[1] = static_cast<std::uint8_t>(n);
      return p + 2 + n;
    }
    std::memmove(p + 3, p + 2, n);
    return wire::BasxmlTokenWriter::put_varint(p + 1, static_cast<std::uint32_t>(n)) + n;
  }
  static std::uint8_t* integer(std::uint8_t* p, std::int64_t v) {
    // Twenty digits at most: the length is one byte.
    char* const digits = reinterpret_cast<char*>(p + 2);
    const auto n =
        static_cast<std::size_t>(std::to_chars(digits, digits + kIntText, v).ptr - digits);
    p[0] = wire::kTokenText;
    p[1] = static_cast<std::uint8_t>(n);
    return p + 2 + n;
  }
  // The low bytes of `units` UTF-16LE units into `out`; false when one of
  // them is not ASCII.
  static bool narrow_ascii(const std::uint8_t* b, std::size_t units, std::uint8_t* out) {
    std::uint16_t seen = 0;
    for (std::size_t k = 0; k < units; ++k) {
      const std::uint16_t unit = wire::load_le16(b + 2 * k);
      seen |= unit;
      out[k] = static_cast<std::uint8_t>(unit);
    }
    return seen < 0x80;
  }
  // Units of "0", blanks and NULs only: the initial value of a date or time.
  static bool initial_units(const std::uint8_t* b, std::size_t units) {
    for (std::size_t k = 0; k < units; ++k) {
      const std::uint16_t unit = wire::load_le16(b + 2 * k);
      if (unit != '0' && unit != ' ' && unit != 0) return false;
    }
    return true;
  }

  std::vector<Field> fields_;
  Opening item_;
  std::size_t end_ = 0;       // the image bytes the fields reach
  std::size_t room_ = 0;      // the most one row writes
  std::uint64_t names_ = 0;   // the name bytes one row opens
  std::vector<char> digits_;  // scratch of unpack_bcd_into
  std::vector<char> text_;    // scratch of decode_utf16le_into
};

// The request written straight into its token stream, item by item as the
// fields are read from their images: the tokens write_basxml writes for
// the document of the same items, without a tree of items or elements.
class TokenItems {
 public:
  using Name = wire::BasxmlTokenWriter::Name;

  TokenItems(EncodeContext& ctx, wire::BasxmlTokenWriter& w)
      : ctx_(ctx), w_(w), decoded_(kBasxmlMaxStructureDepth + 2) {}

  ProtoStatus scalar(Name& name, const RfcValue& v, AbapType ty, std::uint64_t decimals,
                     std::uint64_t width) {
    auto rendered = wire::render_scalar(v, ty, static_cast<std::uint32_t>(decimals),
                                        static_cast<std::uint32_t>(width), content_);
    if (!rendered) return wire::err(unsupported(rendered.error().message()));
    open(name);
    if (content_.kind == ContentKind::Text) w_.text(content_.text);
    if (content_.kind == ContentKind::Bytes) w_.binary(content_.bytes);
    return close();
  }

  // A table: its element with the row count, then each row of `rows`
  // (images) as an "item" element.
  template <class Rows>
  ProtoStatus table(std::string_view name, const StructureLayout* layout, std::size_t count,
                    const Rows& rows) {
    w_.open(name);
    const std::string lines = std::to_string(count);
    w_.attribute(kLinesHint, wire::Namespace::Hint, lines);
    // The first row goes the general way, which defines the names; the
    // others of a flat layout are copies of tokens with their values.
    FlatRows* flat = nullptr;
    bool planned = false;
    for (const ByteView row : rows) {
      if (flat && flat->write(row, w_)) continue;
      QUIB_CHECK(image(item_, *layout, row));
      if (!planned) {
        planned = true;
        flat = flat_rows(*layout);
      }
    }
    return close();
  }

  // A structure or row from its image, under `name`.
  ProtoStatus image(Name& name, const StructureLayout& layout, ByteView image) {
    LayoutNames& plan = names_of(layout);
    if (plan.flat && image.size() >= plan.end) {
      open(name);
      for (std::size_t i = 0; i < layout.fields.size(); ++i)
        QUIB_CHECK(flat_field(plan.names[i], layout.fields[i], image));
      return close();
    }
    std::vector<RfcValue>& decoded = decoded_[0];
    QUIB_CHECK(decode_structure_values(layout, image, decoded));
    if (is_elementary(layout)) {
      const FieldLayout& f = layout.fields[0];
      RfcValue v = decoded.empty() ? initial_value(f.abap_type) : std::move(decoded[0]);
      if (is_nested_structure(f)) {
        std::vector<RfcValue>& inner = decoded_[1];
        QUIB_TRY(const StructureLayout* nested, nested_values(layout, f, v, ctx_, 0, inner));
        FieldValues values(*nested, inner, ctx_.duplicates(*nested));
        open(name);
        QUIB_CHECK(fields(*nested, values, 1));
        return close();
      }
      if (f.abap_type == AbapType::Table) return empty_table(name);
      return scalar(name, v, f.abap_type, f.decimals, f.width);
    }
    FieldValues values(layout, decoded, ctx_.duplicates(layout));
    open(name);
    QUIB_CHECK(fields(layout, values, 0));
    return close();
  }

  ProtoStatus fields(const StructureLayout& layout, FieldValues& values, std::size_t depth) {
    std::vector<Name>& names = names_of(layout).names;
    for (std::size_t i = 0; i < layout.fields.size(); ++i) {
      const FieldLayout& f = layout.fields[i];
      RfcValue v = values.take(i);
      if (f.abap_type == AbapType::Table) {
        QUIB_CHECK(empty_table(names[i]));
        continue;
      }
      if (is_nested_structure(f)) {
        std::vector<RfcValue>& inner = decoded_[depth + 1];
        QUIB_TRY(const StructureLayout* nested, nested_values(layout, f, v, ctx_, depth, inner));
        FieldValues nested_fields(*nested, inner, ctx_.duplicates(*nested));
        open(names[i]);
        QUIB_CHECK(this->fields(*nested, nested_fields, depth + 1));
        QUIB_CHECK(close());
        continue;
      }
      QUIB_CHECK(scalar(names[i], v, f.abap_type, f.decimals, f.width));
    }
    return wire::ok_unit;
  }

  Name& item() { return item_; }

 private:
  static constexpr std::string_view kLinesHint = "lines";

  void open(Name& name) { w_.open(name); }
  ProtoStatus close() {
    w_.close();
    // A refusal of the writer ends the walk; finish() reports it.
    if (w_.failed()) return wire::err(unsupported("the document cannot be written"));
    return wire::ok_unit;
  }
  ProtoStatus empty_table(Name& name) {
    open(name);
    w_.attribute(kLinesHint, wire::Namespace::Hint, "0");
    return close();
  }
  // What the writer keeps of a layout: a name slot per field, and whether
  // its rows are flat: every field of a kind rendered straight from its
  // bytes (numbers, texts, dates, times, packed numbers, raw bytes), none
  // of width 0 (no initial values), no names repeated, so that a row whose
  // image reaches `end` is written field by field from its bytes, giving
  // the text the field's decoded value renders to.
  struct LayoutNames {
    std::vector<Name> names;
    bool flat = false;
    std::uint64_t end = 0;
    // Made at the first row written whole, once the names are defined.
    std::optional<FlatRows> rows;
    bool rows_tried = false;
  };

  // The row writer of a flat layout, or null.
  FlatRows* flat_rows(const StructureLayout& layout) {
    LayoutNames& plan = names_of(layout);
    if (!plan.flat || !w_.can_nest(2)) return nullptr;
    if (!plan.rows_tried) {
      plan.rows_tried = true;
      plan.rows = FlatRows::make(layout, plan.names, item_, w_);
    }
    return plan.rows ? &*plan.rows : nullptr;
  }

  static bool renders_from_bytes(const FieldLayout& f) {
    switch (f.abap_type.kind) {
      case AbapType::Int1:
        return f.width >= 1;
      case AbapType::Int2:
        return f.width >= 2;
      case AbapType::Int4:
        return f.width >= 4;
      case AbapType::Int8:
      case AbapType::Float:
        return f.width >= 8;
      case AbapType::Char:
      case AbapType::Numc:
      case AbapType::Date:
      case AbapType::Time:
        return true;
      case AbapType::Bcd:
        return f.decimals <= wire::kMaxDecimals;
      case AbapType::Byte:
        return f.width <= wire::kMaxRenderedByteWidth;
      default:
        return false;
    }
  }

  LayoutNames& names_of(const StructureLayout& layout) {
    auto it = names_.find(&layout);
    if (it == names_.end()) {
      LayoutNames plan;
      plan.names.reserve(layout.fields.size());
      plan.flat = !is_elementary(layout) && !ctx_.duplicates(layout);
      for (const FieldLayout& f : layout.fields) {
        plan.names.push_back(Name{f.name});
        std::uint64_t end = 0;
        if (f.width == 0 || is_nested_structure(f) || !renders_from_bytes(f) ||
            __builtin_add_overflow(f.offset, f.width, &end))
          plan.flat = false;
        plan.end = std::max(plan.end, end);
      }
      it = names_.emplace(&layout, std::move(plan)).first;
    }
    return it->second;
  }

  // One field of a flat row from its bytes.
  ProtoStatus flat_field(Name& name, const FieldLayout& f, ByteView image) {
    const ByteView b =
        image.subspan(static_cast<std::size_t>(f.offset), static_cast<std::size_t>(f.width));
    const auto decimals = static_cast<std::uint32_t>(f.decimals);
    wire::AsxmlStatus rendered = wire::ok_unit;
    switch (f.abap_type.kind) {
      case AbapType::Int1:
        rendered = wire::render_scalar(RfcValue::integer(b[0]), f.abap_type, 0, 0, content_);
        break;
      case AbapType::Int2:
        rendered = wire::render_scalar(
            RfcValue::integer(static_cast<std::int16_t>(wire::load_le16(b.data()))), f.abap_type, 0,
            0, content_);
        break;
      case AbapType::Int4:
        rendered = wire::render_scalar(
            RfcValue::integer(static_cast<std::int32_t>(wire::load_le32(b.data()))), f.abap_type, 0,
            0, content_);
        break;
      case AbapType::Int8:
        rendered = wire::render_scalar(
            RfcValue::integer(static_cast<std::int64_t>(wire::load_le64(b.data()))), f.abap_type, 0,
            0, content_);
        break;
      case AbapType::Float: {
        double d = 0;
        std::memcpy(&d, b.data(), sizeof d);
        rendered = wire::render_scalar(RfcValue::floating(d), f.abap_type, 0, 0, content_);
        break;
      }
      case AbapType::Bcd: {
        digits_.resize(2 * b.size());
        packed_.resize(wire::packed_text_size(b.size(), decimals));
        const auto n = wire::unpack_bcd_into(b, decimals, digits_.data(), packed_.data());
        if (!n)
          return wire::err(ProtocolError(wire::ValueError::undecodable(f.abap_type, b.size())));
        rendered = wire::render_text(std::string_view(packed_.data(), *n), f.abap_type, decimals,
                                     content_);
        break;
      }
      case AbapType::Byte:
        open(name);
        w_.binary(b);
        return close();
      default:
        // Char, Numc, Date, Time: UTF-16LE, ASCII read byte by byte.
        rendered = wire::render_text(utf16_text(b), f.abap_type, decimals, content_);
        break;
    }
    if (!rendered) return wire::err(unsupported(rendered.error().message()));
    open(name);
    if (content_.kind == ContentKind::Text) w_.text(content_.text);
    return close();
  }

  // decode_utf16le into a reused buffer.
  std::string_view utf16_text(ByteView b) {
    bool ascii = b.size() % 2 == 0;
    for (std::size_t k = 0; ascii && k < b.size(); k += 2) ascii = b[k] < 0x80 && b[k + 1] == 0;
    if (!ascii) {
      text_ = wire::decode_utf16le(b);
      return text_;
    }
    text_.resize(b.size() / 2);
    for (std::size_t k = 0; k < text_.size(); ++k) text_[k] = static_cast<char>(b[2 * k]);
    return text_;
  }

  EncodeContext& ctx_;
  wire::BasxmlTokenWriter& w_;
  wire::ScalarContent content_;
  // The decoded values of each nesting level, in use while the levels below
  // are written.
  std::vector<std::vector<RfcValue>> decoded_;
  std::unordered_map<const StructureLayout*, LayoutNames> names_;
  Name item_{kItem};
  std::string text_;
  std::vector<char> digits_, packed_;
};

// ---------------------------------------------------------------- reply

// A reply that cannot be read: what failed, in the caller's terms (the
// parameter, the table and its row, the field).
ProtocolError reply_fault(std::string detail) {
  return ProtocolError::basxml_reply(std::move(detail));
}

ProtocolError reply_no_row_type(std::string_view what, std::string_view type_name) {
  return reply_fault(no_row_type_text(what, type_name));
}

ProtocolError reply_nests_too_deep(std::string_view layout, std::string_view field) {
  return reply_fault(nests_too_deep_text(layout, field));
}

ProtocolError reply_image_too_large(std::string_view layout, std::uint64_t bytes) {
  return reply_fault(image_too_large_text(layout, bytes));
}

// A fault inside one part of the reply, named by `where`.
ProtocolError fault_in(ProtocolError e, std::string_view where) {
  if (const auto* b = e.get<ProtocolError::BasxmlReplyInfo>())
    return reply_fault(fmt::format("{}: {}", where, b->detail));
  return e;
}

// What the decoder knows of a layout once: the length of its images, the
// first field whose range is out of order (reported when the walk reaches
// it, after the fields before it have been read) and whether a name repeats.
struct LayoutPlan {
  std::uint64_t n = 0;
  std::size_t bad_field = std::numeric_limits<std::size_t>::max();
  std::optional<ProtocolError> bad_error;
  bool duplicate_names = false;
  bool elementary = false;
};

LayoutPlan make_plan(const StructureLayout& layout) {
  LayoutPlan plan;
  for (const FieldLayout& f : layout.fields) {
    std::uint64_t end = 0;
    if (!__builtin_add_overflow(f.offset, f.width, &end)) plan.n = std::max(plan.n, end);
  }
  plan.duplicate_names = has_duplicate_names(layout);
  plan.elementary = is_elementary(layout);
  // Ranges already taken, start -> end, disjoint.
  std::map<std::uint64_t, std::uint64_t> taken;
  for (std::size_t i = 0; i < layout.fields.size(); ++i) {
    const FieldLayout& f = layout.fields[i];
    if (f.width == 0) continue;
    std::uint64_t end = 0;
    std::optional<ProtocolError> e;
    if (__builtin_add_overflow(f.offset, f.width, &end)) {
      e = reply_fault(fmt::format("{} has an out-of-range offset", f.name));
    } else if (end > plan.n) {
      e = reply_fault(fmt::format("{} runs past its row", f.name));
    } else {
      // The first taken range that ends after this field starts.
      auto it = taken.upper_bound(f.offset);
      bool overlaps = it != taken.end() && it->first < end;
      if (!overlaps && it != taken.begin()) overlaps = std::prev(it)->second > f.offset;
      if (overlaps)
        e = reply_fault(fmt::format("{} overlaps another field in {}", f.name, layout.name));
      else
        taken.emplace(f.offset, end);
    }
    if (e) {
      plan.bad_field = i;
      plan.bad_error = std::move(e);
      break;
    }
  }
  return plan;
}

// The children of one element, found by field name. While the fields find
// the children one after another, the next child is tried first; otherwise
// (and whenever a layout repeats a name) the first child of the name wins,
// found through an index of the children's names made at the first miss.
class Children {
 public:
  void reset(const Element* element, std::vector<Element>& storage) {
    kids_ = &storage;
    kids_->clear();
    index_.clear();
    indexed_ = false;
    cursor_ = 0;
    in_order_ = true;
    if (element && element->content().is_elements())
      for (Element child : element->content().children()) kids_->push_back(child);
  }

  const Element* find(std::string_view name, bool duplicates) {
    auto& kids = *kids_;
    if (in_order_ && !duplicates && cursor_ < kids.size() &&
        wire::ascii_iequals(kids[cursor_].name(), name))
      return &kids[cursor_++];
    in_order_ = false;
    if (!indexed_) {
      for (std::size_t i = 0; i < kids.size(); ++i)
        index_.emplace(wire::ascii_upper(kids[i].name()), i);  // the first of a name stays
      indexed_ = true;
    }
    auto it = index_.find(wire::ascii_upper(name));
    return it == index_.end() ? nullptr : &kids[it->second];
  }

 private:
  std::vector<Element>* kids_ = nullptr;
  std::unordered_map<std::string, std::size_t> index_;
  bool indexed_ = false;
  std::size_t cursor_ = 0;
  bool in_order_ = true;
};

// A structure or row element holds components (or nothing); an elementary
// line holds its value itself.
ProtoStatus check_components(const Element* element, const LayoutPlan& plan) {
  if (!element || plan.elementary) return wire::ok_unit;
  const Content c = element->content();
  if (c.is_text() || c.is_bytes())
    return wire::err(reply_fault(
        fmt::format("{} carries {} rather than components", element->name(), c.debug())));
  return wire::ok_unit;
}

class ImageBuilder {
 public:
  // One list of children per nesting level, made up front: a level's list
  // is in use while the levels below it fill theirs.
  explicit ImageBuilder(const BasxmlTypes& types)
      : types_(types), scratch_(kBasxmlMaxStructureDepth + 1) {}

  // Room for a walk that starts at `depth` (nested levels below 32 are
  // refused before they are entered). Only before a walk.
  void start_at(std::size_t depth) {
    if (scratch_.size() <= depth) scratch_.resize(depth + 1);
  }

  const LayoutPlan& plan(const StructureLayout& layout) {
    auto it = plans_.find(&layout);
    if (it == plans_.end()) it = plans_.emplace(&layout, make_plan(layout)).first;
    return it->second;
  }

  // The image length of `layout`, refused past the row limit.
  ProtoResult<std::uint64_t> image_length(const StructureLayout& layout) {
    const std::uint64_t n = plan(layout).n;
    if (n > kBasxmlMaxImage) return wire::err(reply_image_too_large(layout.name, n));
    return n;
  }

  // Writes the image of `element` (null: an element without content) into
  // `dst`, which holds image_length(layout) zero bytes; a null `dst` only
  // checks, so that an image that cannot be placed still reports the first
  // fault inside it.
  ProtoStatus fill(const Element* element, const StructureLayout& layout, std::size_t depth,
                   std::uint8_t* dst) {
    const LayoutPlan& p = plan(layout);
    QUIB_CHECK(check_components(element, p));
    if (p.n > kBasxmlMaxImage) return wire::err(reply_image_too_large(layout.name, p.n));
    Children children;
    children.reset(p.elementary ? nullptr : element, scratch_[depth]);
    for (std::size_t i = 0; i < layout.fields.size(); ++i) {
      const FieldLayout& f = layout.fields[i];
      if (f.width == 0) continue;
      if (i == p.bad_field) return wire::err(*p.bad_error);
      if (f.abap_type == AbapType::Table) continue;
      const Element* child = p.elementary ? element : children.find(f.name, p.duplicate_names);
      if (is_nested_structure(f)) {
        QUIB_CHECK(fill_nested(layout, f, child, depth, dst));
        continue;
      }
      QUIB_CHECK(fill_field(f, child, dst));
    }
    return wire::ok_unit;
  }

 private:
  ProtoStatus fill_nested(const StructureLayout& layout, const FieldLayout& f, const Element* child,
                          std::size_t depth, std::uint8_t* dst) {
    if (depth >= kBasxmlMaxStructureDepth)
      return wire::err(reply_nests_too_deep(layout.name, f.name));
    const StructureLayout* nested = find_type(types_, f.rollname);
    if (!nested)
      return wire::err(reply_no_row_type(fmt::format("{}.{}", layout.name, f.name), f.rollname));
    const std::uint64_t nested_n = plan(*nested).n;
    // A nested image fits its field only when its length does; otherwise it
    // is only checked, and then refused.
    const bool fits = nested_n <= f.width;
    QUIB_CHECK(fill(child, *nested, depth + 1,
                    fits && dst ? dst + static_cast<std::size_t>(f.offset) : nullptr));
    if (!fits)
      return wire::err(
          reply_fault(fmt::format("{}.{} is {} bytes but its type {} needs {}", layout.name, f.name,
                                  f.width, f.rollname, nested_n)));
    return wire::ok_unit;
  }

  ProtoStatus fill_field(const FieldLayout& f, const Element* child, std::uint8_t* dst) {
    const std::string_view label =
        f.name.empty() && child ? child->name() : std::string_view(f.name);
    auto value = child ? wire::value_from_content(child->content(), f.abap_type, f.width)
                       : wire::value_from_text({}, f.abap_type, f.width);
    if (!value)
      return wire::err(reply_fault(fmt::format("{}: {}", label, value.error().message())));
    auto encoded =
        wire::encode_field_value(value.value(), f.abap_type, static_cast<std::uint32_t>(f.width),
                                 static_cast<std::uint32_t>(f.decimals));
    if (!encoded) return wire::err(ProtocolError(std::move(encoded).error()));
    if (dst) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(f.width, encoded->size()));
      if (n) std::memcpy(dst + static_cast<std::size_t>(f.offset), encoded->data(), n);
    }
    return wire::ok_unit;
  }

  const BasxmlTypes& types_;
  std::unordered_map<const StructureLayout*, LayoutPlan> plans_;
  std::vector<std::vector<Element>> scratch_;
};

// Work a row or parameter counts beside its image.
constexpr std::uint64_t kRowWork = 64;

// The reply's budget as the decoding of its document uses it.
class Budget {
 public:
  explicit Budget(wire::ExpansionBudget& budget) : budget_(budget) {}
  ProtoStatus take(std::uint64_t n) {
    if (budget_.take(n)) return wire::ok_unit;
    return wire::err(error());
  }
  ProtoStatus work(std::uint64_t n) {
    if (budget_.work(n)) return wire::ok_unit;
    return wire::err(decoding_stopped());
  }
  // A value or text pair: its records, its name and its text.
  ProtoStatus take_entry(std::string_view name, std::string_view text) {
    return take(kReplyEntryCost + name.size() + text.size());
  }
  ProtocolError error() const {
    if (budget_.stopped()) return decoding_stopped();
    return reply_fault(reply_budget_text(budget_));
  }

 private:
  wire::ExpansionBudget& budget_;
};

// Where the rows of walked tables are read from: the stream the document
// was parsed from, with rows of walks_rows layouts left out of its tree.
struct RowSource {
  std::shared_ptr<const Bytes> stream;
  std::shared_ptr<const wire::BasxmlDocument> document;
  TableContent content = TableContent::Expanded;
};

// The rows of a table rebuilt from the stream: left to the reader, or read
// whole now.
ProtoStatus walk_table(const Element& e, const ParameterDescription& p,
                       const StructureLayoutPtr& layout, const wire::BasxmlSpan& span,
                       const RowSource& src, Budget& budget, wire::ExpansionBudget& expansion,
                       CallReply& reply) {
  auto rows =
      std::make_shared<const BasxmlTableRows>(p.name, layout, src.stream, src.document, span);
  ReplyTable table;
  table.name = std::string(e.name());  // as the tree reading names it
  table.declared_width = rows->width();
  table.declared_count = rows->count();
  if (src.content == TableContent::LeftCompressed && rows->count() > 0) {
    table.rows = RfcTable(rows->width());
    table.basxml_rows = std::move(rows);
  } else {
    QUIB_TRY(Bytes all, rows->read_all(expansion));
    table.rows.assign(rows->width(), rows->count(), std::move(all));
  }
  QUIB_CHECK(budget.take_entry(table.name, {}));
  reply.tables.push_back(std::move(table));
  return wire::ok_unit;
}

ProtoStatus decode_table(const Element& e, const ParameterDescription& p, const BasxmlTypes& types,
                         ImageBuilder& builder, Budget& budget, CallReply& reply,
                         const RowSource* src, std::optional<wire::BasxmlSpan> span,
                         wire::ExpansionBudget& expansion) {
  const StructureLayout* layout = find_type(types, p.type_name);
  if (!layout) return wire::err(reply_no_row_type(p.name, p.type_name));
  const Content c = e.content();
  if (c.is_text() || c.is_bytes())
    return wire::err(
        reply_fault(fmt::format("table {} carries {} rather than rows", e.name(), c.debug())));
  if (src && span && walks_rows(*layout))
    return walk_table(e, p, types.find(p.type_name)->second, *span, *src, budget, expansion, reply);
  ReplyTable table;
  table.name = std::string(e.name());
  std::uint64_t count = 0;
  Bytes rows;
  if (c.is_elements()) {
    const wire::ElementRange children = c.children();
    // Each row is its own image; the first that cannot be built ends the
    // decoding. The room for all rows is taken from the budget at once.
    for (Element row : children) {
      auto where = [&] { return fmt::format("table {} row {}", p.name, count + 1); };
      if (auto st = check_components(&row, builder.plan(*layout)); !st)
        return wire::err(fault_in(std::move(st).error(), where()));
      QUIB_TRY(std::uint64_t n, builder.image_length(*layout));
      if (count == 0) {
        const std::uint64_t total = wire::saturating_mul(n, children.size());
        QUIB_CHECK(budget.take(total));
        rows.reserve(static_cast<std::size_t>(total));
      }
      const std::size_t at = rows.size();
      rows.resize(at + static_cast<std::size_t>(n), 0);
      if (auto st = builder.fill(&row, *layout, 0, rows.data() + at); !st)
        return wire::err(fault_in(std::move(st).error(), where()));
      QUIB_CHECK(budget.work(n + kRowWork));
      ++count;
    }
  }
  const std::uint64_t n = builder.plan(*layout).n;
  if (n == 0) {
    // Rows of no bytes: a table without width keeps none of them.
    table.rows = RfcTable(0);
  } else {
    table.rows.assign(n, count, std::move(rows));
  }
  table.declared_width = n;
  table.declared_count = count;
  QUIB_CHECK(budget.take_entry(table.name, {}));
  reply.tables.push_back(std::move(table));
  return wire::ok_unit;
}

ProtoStatus decode_scalar(const Element& e, const ParameterDescription& p, Budget& budget,
                          CallReply& reply) {
  auto value = wire::value_from_content(e.content(), p.type, p.length);
  if (!value) return wire::err(reply_fault(fmt::format("{}: {}", p.name, value.error().message())));
  RfcValue v = std::move(value).value();
  if (v.is_text()) {
    if ((p.type == AbapType::Char || p.type == AbapType::Numc) && p.length > 1) {
      const std::size_t units = p.length / 2;
      const std::size_t have = wire::utf16_length(v.as_text());
      if (have < units) v.as_text().append(units - have, ' ');
    }
    // The value and its text pair.
    QUIB_CHECK(budget.take_entry(p.name, v.as_text()));
    QUIB_CHECK(budget.take_entry(p.name, v.as_text()));
    reply.text_pairs.emplace_back(p.name, v.as_text());
  } else {
    QUIB_CHECK(budget.take(kReplyEntryCost + p.name.size() + value_bytes(v).size()));
  }
  reply.values.emplace_back(p.name, std::move(v));
  return wire::ok_unit;
}

// --------------------------------------------------------------- selection

// ASCII case is ignored in names, without a copy of either.
struct AsciiCaseHash {
  std::size_t operator()(std::string_view s) const {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (char c : s) {
      h ^= static_cast<std::uint8_t>(c >= 'a' && c <= 'z' ? c - 0x20 : c);
      h *= 0x100000001b3ull;
    }
    return static_cast<std::size_t>(h);
  }
};
struct AsciiCaseEqual {
  bool operator()(std::string_view a, std::string_view b) const {
    return wire::ascii_iequals(a, b);
  }
};

// The components a decoding of a layout reads, for the selection: one per
// field name (ASCII case ignored), in layout order, with the nested layout
// the component is read by (null: a value, or a structure whose decoding
// fails before it reads any component).
struct Components {
  struct Entry {
    std::string_view name;  // the first field's, in the layout
    const StructureLayout* nested;
  };
  std::vector<Entry> entries;
  std::unordered_map<std::string_view, std::size_t, AsciiCaseHash, AsciiCaseEqual> index;
};

class ReplySelection final : public wire::BasxmlSelection {
 public:
  ReplySelection(const FunctionDescription& description, const BasxmlTypes& types, bool walk_rows)
      : description_(description), types_(types), walk_rows_(walk_rows) {}

  bool keep(std::size_t depth, std::string_view name, wire::Namespace) override {
    if (depth == 0) {
      parameter_frame(push(), name);
      return true;
    }
    Frame& parent = frames_[open_ - 1];
    switch (parent.kind) {
      case Frame::Value:
        return false;
      case Frame::Deep:
        push().kind = Frame::Deep;
        return true;
      case Frame::Rows: {
        const StructureLayout* layout = parent.layout;
        structure_frame(push(), layout, 0);
        return true;
      }
      case Frame::Structure:
        return component(parent, name);
    }
    return false;
  }

  void closed() override { --open_; }

 private:
  struct Frame {
    enum Kind : std::uint8_t {
      Value,      // the element's own content only
      Deep,       // everything below
      Rows,       // each child a row of `layout`
      Structure,  // the components `layout` reads
    };
    Kind kind = Value;
    const StructureLayout* layout = nullptr;
    const Components* components = nullptr;
    std::size_t depth = 0;
    std::size_t cursor = 0;           // the component expected next
    std::vector<std::uint8_t> taken;  // per component: already read
  };

  // The frame of an element that opens; frames are reused, so that a row
  // costs no allocation once the first has been read.
  Frame& push() {
    if (open_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[open_++];
    f.kind = Frame::Value;
    f.layout = nullptr;
    return f;
  }

  void structure_frame(Frame& f, const StructureLayout* layout, std::size_t depth) {
    // An elementary line is a value itself.
    if (is_elementary(*layout)) return;
    f.kind = Frame::Structure;
    f.layout = layout;
    f.components = &components_of(*layout);
    f.depth = depth;
    f.cursor = 0;
    f.taken.assign(f.components->entries.size(), 0);
  }

  // What decode_basxml_reply does with a parameter element of this name.
  void parameter_frame(Frame& f, std::string_view name) {
    const ParameterDescription* p = description_.find_parameter(name);
    if (!p) return;
    if (p->type == AbapType::DeepStructure ||
        (p->type == AbapType::Table && p->direction != ParamDirection::Table)) {
      f.kind = Frame::Deep;
      return;
    }
    const StructureLayout* layout =
        p->direction == ParamDirection::Table || p->type == AbapType::Structure
            ? find_type(types_, p->type_name)
            : nullptr;
    if (!layout) return;
    if (p->direction == ParamDirection::Table) {
      // Rows that are rebuilt from the stream are not kept.
      if (walk_rows_ && walked(*layout)) return;
      f.kind = Frame::Rows;
      f.layout = layout;
      return;
    }
    structure_frame(f, layout, 0);
  }

  // A child of a structure or row: kept when it is the first of a
  // component's name. Components mostly come in layout order: the one
  // expected next is tried before the index.
  bool component(Frame& parent, std::string_view name) {
    const Components& c = *parent.components;
    std::size_t i = parent.cursor;
    // Names mostly come spelt as the layout spells them.
    if (i < c.entries.size() &&
        (c.entries[i].name == name || wire::ascii_iequals(c.entries[i].name, name))) {
      parent.cursor = i + 1;
    } else {
      auto it = c.index.find(name);
      if (it == c.index.end()) return false;
      i = it->second;
    }
    if (parent.taken[i]) return false;
    parent.taken[i] = 1;
    const StructureLayout* nested = c.entries[i].nested;
    const std::size_t depth = parent.depth + 1;
    Frame& f = push();  // may move `parent`
    if (nested != nullptr && depth < kBasxmlMaxStructureDepth) structure_frame(f, nested, depth);
    return true;
  }

  const Components& components_of(const StructureLayout& layout) {
    auto it = components_.find(&layout);
    if (it != components_.end()) return it->second;
    Components c;
    for (const FieldLayout& field : layout.fields) {
      // ImageBuilder::fill skips fields without width and table fields.
      if (field.width == 0 || field.abap_type == AbapType::Table) continue;
      const StructureLayout* nested =
          is_nested_structure(field) ? find_type(types_, field.rollname) : nullptr;
      auto [slot, added] = c.index.emplace(field.name, c.entries.size());
      if (added) {
        c.entries.push_back({field.name, nested});
      } else if (nested) {
        // Two fields of one name read the same component; a nested layout
        // keeps its children.
        c.entries[slot->second].nested = nested;
      }
    }
    return components_.emplace(&layout, std::move(c)).first->second;
  }

  bool walked(const StructureLayout& layout) {
    auto it = walked_.find(&layout);
    if (it == walked_.end()) it = walked_.emplace(&layout, walks_rows(layout)).first;
    return it->second;
  }

  const FunctionDescription& description_;
  const BasxmlTypes& types_;
  bool walk_rows_;
  std::unordered_map<const StructureLayout*, bool> walked_;
  std::vector<Frame> frames_;
  std::size_t open_ = 0;
  std::unordered_map<const StructureLayout*, Components> components_;
};

// The first reading of a reply document: the names of its parameters,
// nothing kept.
class ParameterNames final : public wire::BasxmlSelection {
 public:
  explicit ParameterNames(const FunctionDescription& description) : description_(description) {}

  bool keep(std::size_t, std::string_view name, wire::Namespace) override {
    if (const ParameterDescription* p = description_.find_parameter(name))
      if (seen_.insert(p->name).second) names_.push_back(p->name);
    return false;
  }
  void closed() override {}

  std::vector<std::string> take() && { return std::move(names_); }

 private:
  const FunctionDescription& description_;
  std::unordered_set<std::string> seen_;
  std::vector<std::string> names_;
};

}  // namespace

std::vector<std::string> select_types_for_basxml(const FunctionDescription& description,
                                                 std::span<const std::string> given) {
  std::vector<std::string> out;
  for (const ParameterDescription& p : description.parameters) {
    const bool counts = p.is_table_parameter() || p.type == AbapType::Structure ||
                        p.type == AbapType::DeepStructure;
    if (!counts || p.type_name.empty()) continue;
    const bool named = std::any_of(given.begin(), given.end(), [&](const std::string& g) {
      return wire::ascii_iequals(g, p.name);
    });
    if (!named) {
      const bool skipped = p.direction == ParamDirection::Import ||
                           p.type == AbapType::DeepStructure ||
                           (p.type == AbapType::Table && p.direction != ParamDirection::Table);
      if (skipped) continue;
    }
    if (std::find(out.begin(), out.end(), p.type_name) == out.end()) out.push_back(p.type_name);
  }
  return out;
}

ProtoResult<TypedValue> structure_items(const StructureLayout& layout,
                                        const std::map<std::string, RfcValue>& values,
                                        const BasxmlTypes& types, std::size_t depth) {
  EncodeContext ctx(types);
  FieldValues fields(layout, values);
  return items_of(layout, fields, ctx, depth);
}

ProtoResult<wire::BasxmlDocument> encode_basxml_request(const FunctionDescription& description,
                                                        const BasxmlTypes& types,
                                                        const BasxmlDecimals& decimals,
                                                        std::span<const ValueImport> imports,
                                                        std::span<const wire::TableArg> tables) {
  EncodeContext ctx(types);
  DocumentSink sink;
  for (const auto& [name, value] : imports) {
    const ParameterDescription* p = description.find_parameter(name);
    if (!p)
      return wire::err(
          unsupported(fmt::format("{} has no parameter named {}", description.name, name)));
    if (p->type == AbapType::Structure || p->type == AbapType::DeepStructure) {
      const StructureLayout* layout = find_type(types, p->type_name);
      if (!layout) return wire::err(no_row_type(p->name, p->type_name));
      QUIB_TRY(TypedValue item, image_item(*layout, value_bytes(value), ctx));
      sink.param(p->name, item);
    } else if (p->is_table_parameter()) {
      QUIB_CHECK(table_from_value(*p, value, ctx, sink));
    } else {
      auto d = decimals.find(p->name);
      const std::uint32_t places = d == decimals.end() ? 0 : d->second;
      QUIB_TRY(RfcValue given, given_scalar(*p, value, places));
      sink.param(p->name, scalar_item(std::move(given), p->type, places, p->length));
    }
  }
  for (const ParameterDescription& p : description.parameters) {
    if (!p.is_table_parameter()) continue;
    const wire::TableArg* arg = nullptr;
    for (const auto& t : tables)
      if (wire::ascii_iequals(t.name, p.name)) {
        arg = &t;
        break;
      }
    QUIB_CHECK(table_from_arg(p, arg, ctx, sink));
  }
  return std::move(sink).finish(description.name);
}

ProtoResult<Bytes> write_basxml_request(const FunctionDescription& description,
                                        const BasxmlTypes& types, const BasxmlDecimals& decimals,
                                        std::span<const ValueImport> imports,
                                        std::span<const wire::TableArg> tables) {
  EncodeContext ctx(types);
  // Room for the rows' text and tokens: about their images' size.
  std::uint64_t estimate = 4096;
  for (const auto& t : tables)
    if (!t.is_text()) estimate += t.row_count() * (t.width + 16);
  wire::BasxmlTokenWriter w(static_cast<std::size_t>(std::min<std::uint64_t>(estimate, 1u << 30)));
  TokenItems items(ctx, w);
  const auto refused = [&w]() -> ProtocolError {
    auto finished = std::move(w).finish();
    return unsupported(finished ? std::string("the document cannot be written")
                                : finished.error().message());
  };
  if (!w.begin(kBasxmlDocumentVersion)) return wire::err(refused());
  for (const auto& [name, value] : imports) {
    const ParameterDescription* p = description.find_parameter(name);
    if (!p)
      return wire::err(
          unsupported(fmt::format("{} has no parameter named {}", description.name, name)));
    TokenItems::Name param_name{p->name};
    ProtoStatus written = wire::ok_unit;
    if (p->type == AbapType::Structure || p->type == AbapType::DeepStructure) {
      const StructureLayout* layout = find_type(types, p->type_name);
      if (!layout) return wire::err(no_row_type(p->name, p->type_name));
      written = items.image(param_name, *layout, value_bytes(value));
    } else if (p->is_table_parameter()) {
      const StructureLayout* layout = find_type(types, p->type_name);
      if (!layout) return wire::err(no_row_type(p->name, p->type_name));
      QUIB_TRY(const std::vector<ByteView> rows, rows_of_value(*p, value, *layout));
      written = items.table(p->name, layout, rows.size(), rows);
    } else {
      auto d = decimals.find(p->name);
      const std::uint32_t places = d == decimals.end() ? 0 : d->second;
      QUIB_TRY(RfcValue given, given_scalar(*p, value, places));
      written = items.scalar(param_name, given, p->type, places, p->length);
    }
    if (!written) return wire::err(w.failed() ? refused() : std::move(written).error());
  }
  for (const ParameterDescription& p : description.parameters) {
    if (!p.is_table_parameter()) continue;
    const wire::TableArg* arg = nullptr;
    for (const auto& t : tables)
      if (wire::ascii_iequals(t.name, p.name)) {
        arg = &t;
        break;
      }
    ProtoStatus written = wire::ok_unit;
    if (!arg) {
      const std::vector<ByteView> none;
      written = items.table(p.name, nullptr, 0, none);
    } else {
      if (arg->is_text())
        return wire::err(
            unsupported(fmt::format("table {} was given as a pre-encoded block", p.name)));
      const StructureLayout* layout = find_type(types, p.type_name);
      if (!layout) return wire::err(no_row_type(p.name, p.type_name));
      const auto& rows = std::get<wire::TableArg::ByteRows>(arg->rows);
      written = items.table(p.name, layout, rows.size(), rows);
    }
    if (!written) return wire::err(w.failed() ? refused() : std::move(written).error());
  }
  auto bytes = std::move(w).finish();
  if (!bytes) return wire::err(unsupported(bytes.error().message()));
  return std::move(bytes).value();
}

ProtoResult<Bytes> basxml_request_container(std::string_view function_name,
                                            std::span<const std::string> requested_outputs,
                                            ByteView deflated_document) {
  wire::ContainerWriter w;
  write_request_head(w, function_name, requested_outputs);
  w.put_record(wire::RecordId::BasxmlVersion, ByteView(kBasxmlVersionRecord));
  w.put_record(wire::RecordId::BasxmlPayload, deflated_document);
  w.put_record(wire::RecordId::BasxmlEnd, {});
  return finish_request(std::move(w));
}

ProtoResult<Bytes> element_to_image(const Element& element, const StructureLayout& layout,
                                    const BasxmlTypes& types, std::size_t depth) {
  ImageBuilder builder(types);
  builder.start_at(depth);
  QUIB_CHECK(check_components(&element, builder.plan(layout)));
  QUIB_TRY(std::uint64_t n, builder.image_length(layout));
  Bytes image(static_cast<std::size_t>(n), 0);
  QUIB_CHECK(builder.fill(&element, layout, depth, image.data()));
  return image;
}

bool reply_types_depend_on_names(const FunctionDescription& description) {
  for (const ParameterDescription& p : description.parameters) {
    const bool counts = p.direction == ParamDirection::Table || p.type == AbapType::Structure ||
                        p.type == AbapType::DeepStructure || p.type == AbapType::Table;
    if (!counts || p.type_name.empty()) continue;
    // The parameters that select_types_for_basxml takes only when named.
    if (p.direction == ParamDirection::Import || p.type == AbapType::DeepStructure ||
        (p.type == AbapType::Table && p.direction != ParamDirection::Table))
      return true;
  }
  return false;
}

wire::Result<std::vector<std::string>, wire::BasxmlError> reply_parameter_names(
    ByteView stream, const FunctionDescription& description, wire::ExpansionBudget& budget) {
  ParameterNames names(description);
  const std::uint64_t before = budget.used();
  auto read = wire::parse_basxml(stream, budget, &names);
  // Nothing of this reading is kept.
  budget.give_back(budget.used() - before);
  if (!read) return wire::err(std::move(read).error());
  return std::move(names).take();
}

std::unique_ptr<wire::BasxmlSelection> reply_selection(const FunctionDescription& description,
                                                       const BasxmlTypes& types, bool walk_rows) {
  return std::make_unique<ReplySelection>(description, types, walk_rows);
}

namespace {
ProtoStatus decode_params(const wire::BasxmlDocument& document,
                          const FunctionDescription& description, const BasxmlTypes& types,
                          CallReply& reply, wire::ExpansionBudget& expansion, const RowSource* src);
}  // namespace

ProtoStatus decode_basxml_reply(const wire::BasxmlDocument& document,
                                const FunctionDescription& description, const BasxmlTypes& types,
                                CallReply& reply) {
  wire::ExpansionBudget unlimited;
  return decode_basxml_reply(document, description, types, reply, unlimited);
}

ProtoStatus decode_basxml_reply(const wire::BasxmlDocument& document,
                                const FunctionDescription& description, const BasxmlTypes& types,
                                CallReply& reply, wire::ExpansionBudget& expansion) {
  return decode_params(document, description, types, reply, expansion, nullptr);
}

ProtoStatus decode_basxml_reply(std::shared_ptr<const wire::BasxmlDocument> document,
                                std::shared_ptr<const Bytes> stream,
                                const FunctionDescription& description, const BasxmlTypes& types,
                                CallReply& reply, wire::ExpansionBudget& expansion,
                                TableContent content) {
  const RowSource src{std::move(stream), document, content};
  return decode_params(*document, description, types, reply, expansion, &src);
}

namespace {

ProtoStatus decode_params(const wire::BasxmlDocument& document,
                          const FunctionDescription& description, const BasxmlTypes& types,
                          CallReply& reply, wire::ExpansionBudget& expansion,
                          const RowSource* src) {
  ImageBuilder builder(types);
  Budget budget(expansion);
  for (std::size_t i = 0; i < document.param_count(); ++i) {
    QUIB_CHECK(budget.work(kRowWork));
    const Element e = document.param(i);
    const ParameterDescription* p = description.find_parameter(e.name());
    if (!p) {
      const Content c = e.content();
      if (c.is_text()) {
        QUIB_CHECK(budget.take_entry(e.name(), c.text()));
        QUIB_CHECK(budget.take_entry(e.name(), c.text()));
        reply.text_pairs.emplace_back(std::string(e.name()), std::string(c.text()));
        reply.values.emplace_back(std::string(e.name()), RfcValue::text(std::string(c.text())));
      }
      continue;
    }
    if (p->type == AbapType::DeepStructure ||
        (p->type == AbapType::Table && p->direction != ParamDirection::Table)) {
      wire::DeepNode node = wire::element_to_deep_node(e, expansion);
      if (expansion.exhausted() || expansion.stopped()) return wire::err(budget.error());
      // The flattened value copies at most what the node holds.
      QUIB_CHECK(budget.take(wire::deep_tree_cost(node)));
      reply.deep_values.push_back(wire::deep_value_from_node(node));
      reply.deep_nodes.push_back(std::move(node));
      continue;
    }
    if (p->direction == ParamDirection::Table) {
      QUIB_CHECK(decode_table(e, *p, types, builder, budget, reply, src, document.param_span(i),
                              expansion));
      continue;
    }
    if (p->type == AbapType::Structure) {
      const StructureLayout* layout = find_type(types, p->type_name);
      if (!layout) return wire::err(reply_no_row_type(p->name, p->type_name));
      QUIB_CHECK(check_components(&e, builder.plan(*layout)));
      QUIB_TRY(std::uint64_t n, builder.image_length(*layout));
      QUIB_CHECK(budget.take(n + kReplyEntryCost + p->name.size()));
      Bytes image(static_cast<std::size_t>(n), 0);
      if (auto st = builder.fill(&e, *layout, 0, image.data()); !st)
        return wire::err(fault_in(std::move(st).error(), p->name));
      reply.values.emplace_back(p->name, RfcValue::bytes(std::move(image)));
      continue;
    }
    QUIB_CHECK(decode_scalar(e, *p, budget, reply));
  }
  return wire::ok_unit;
}

}  // namespace

}  // namespace quib::proto
