#include "proto/call/basxml_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "proto/call/reply.hpp"
#include "wire/asxml.hpp"
#include "wire/cpus.hpp"
#include "wire/types.hpp"
#include "wire/utf.hpp"

namespace quib::proto {

using wire::AbapType;
using wire::Bytes;
using wire::ByteView;
using wire::ContentKind;

namespace {

// Rows the stream does not give again as they were read: the stream
// changed under the reader, which is never the peer's doing.
ProtocolError reread_fault(std::string_view table, std::uint64_t rows) {
  return ProtocolError::basxml_reply(
      fmt::format("table {}: its {} rows do not read again from the document", table, rows));
}

ProtocolError row_fault(std::string_view table, std::uint64_t row, std::string detail) {
  return ProtocolError::basxml_reply(fmt::format("table {} row {}: {}", table, row, detail));
}

// A field a row image holds: width, not a table.
bool filled(const FieldLayout& f) { return f.width > 0 && f.abap_type != AbapType::Table; }

// The bytes of `value` for field `f` at `dst`, as the tree reader writes
// them: the field zeroed, then as much of the encoding as fits.
ProtoStatus put_value(const FieldLayout& f, const wire::RfcValue& value, std::uint8_t* dst) {
  auto encoded = wire::encode_field_value(value, f.abap_type, static_cast<std::uint32_t>(f.width),
                                          static_cast<std::uint32_t>(f.decimals));
  if (!encoded) return wire::err(ProtocolError(std::move(encoded).error()));
  std::uint8_t* p = dst + static_cast<std::size_t>(f.offset);
  const std::size_t width = static_cast<std::size_t>(f.width);
  std::memset(p, 0, width);
  std::memcpy(p, encoded->data(), std::min(width, encoded->size()));
  return wire::ok_unit;
}

// The image of a row without components: every field's empty value.
std::optional<Bytes> empty_image(const StructureLayout& layout, std::uint64_t width) {
  Bytes image(static_cast<std::size_t>(width), 0);
  for (const FieldLayout& f : layout.fields) {
    if (!filled(f)) continue;
    auto value = wire::value_from_text({}, f.abap_type, f.width);
    if (!value || !put_value(f, value.value(), image.data())) return std::nullopt;
  }
  return image;
}

std::uint64_t image_width(const StructureLayout& layout) {
  std::uint64_t n = 0;
  for (const FieldLayout& f : layout.fields) n = std::max(n, f.offset + f.width);
  return n;
}

// A Char or Numc text straight into its field as UTF-16LE, filled with
// blanks: what encode_field_value makes of value_from_text's text, cut to
// the field. The text is valid UTF-8 (the reader checked it).
void put_text(const std::uint8_t* s, std::size_t n, std::uint8_t* p, std::size_t width) {
  std::size_t out = 0;
  std::size_t i = 0;
  // ASCII, the usual text, eight bytes at a time.
  while (n - i >= 8 && width - out >= 16) {
    std::uint64_t eight;
    std::memcpy(&eight, s + i, 8);
    if (eight & 0x8080808080808080ull) break;
    for (std::size_t k = 0; k < 8; ++k) {
      p[out + 2 * k] = s[i + k];
      p[out + 2 * k + 1] = 0;
    }
    i += 8;
    out += 16;
  }
  while (i < n && out + 2 <= width) {
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      p[out] = b;
      p[out + 1] = 0;
      out += 2;
      ++i;
      continue;
    }
    std::uint32_t cp;
    if (b < 0xE0) {
      cp = (b & 0x1Fu) << 6 | (s[i + 1] & 0x3Fu);
      i += 2;
    } else if (b < 0xF0) {
      cp = (b & 0x0Fu) << 12 | (s[i + 1] & 0x3Fu) << 6 | (s[i + 2] & 0x3Fu);
      i += 3;
    } else {
      cp = (b & 0x07u) << 18 | (s[i + 1] & 0x3Fu) << 12 | (s[i + 2] & 0x3Fu) << 6 |
           (s[i + 3] & 0x3Fu);
      i += 4;
    }
    if (cp < 0x10000) {
      wire::store_le16(p + out, static_cast<std::uint16_t>(cp));
      out += 2;
      continue;
    }
    cp -= 0x10000;
    wire::store_le16(p + out, static_cast<std::uint16_t>(0xD800 | (cp >> 10)));
    out += 2;
    if (out + 2 > width) break;
    wire::store_le16(p + out, static_cast<std::uint16_t>(0xDC00 | (cp & 0x3FF)));
    out += 2;
  }
  for (; out + 2 <= width; out += 2) {
    p[out] = 0x20;
    p[out + 1] = 0;
  }
}

// 10^0 to 10^15, each an exact double.
constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// Rebuilds rows of one flat layout from the rows a walker reads.
class RowBuilder {
 public:
  RowBuilder(const std::string& table, const StructureLayout& layout,
             const wire::BasxmlDocument& document)
      : table_(table), document_(document) {
    for (std::size_t i = 0; i < layout.fields.size(); ++i) {
      const FieldLayout& f = layout.fields[i];
      if (!filled(f)) continue;
      Column c;
      c.field = &f;
      c.fast_text = (f.abap_type == AbapType::Char || f.abap_type == AbapType::Numc) &&
                    f.width % 2 == 0 && f.width / 2 <= wire::kMaxTextFill;
      c.plain = plain_way(f);
      by_name_.emplace(wire::ascii_upper(f.name), columns_.size());
      columns_.push_back(c);
    }
    template_ = *empty_image(layout, image_width(layout));
    field_of_.assign(document.string_count(), kUnknown);
  }

  std::size_t width() const { return template_.size(); }

  // Row `number` (from 1) into `dst`, width() bytes.
  ProtoStatus build(const wire::BasxmlRow& row, std::uint64_t number, std::uint8_t* dst) {
    if (row.kind == ContentKind::Text || row.kind == ContentKind::Bytes)
      return wire::err(row_fault(table_, number, not_components(row)));
    std::memcpy(dst, template_.data(), template_.size());
    if (row.components.empty()) return wire::ok_unit;
    if (!same_shape(row)) learn_shape(row);
    for (const auto& [c, k] : order_) QUIB_CHECK(put(columns_[c], row.components[k], number, dst));
    return wire::ok_unit;
  }

 private:
  static constexpr std::int32_t kUnknown = -2;
  static constexpr std::int32_t kNone = -1;

  // The texts put_plain writes for a field's kind, decided once per layout.
  enum class Plain : std::uint8_t { None, Int, Float, Packed, Date };

  static Plain plain_way(const FieldLayout& f) {
    if (f.abap_type.is_int_kind()) return Plain::Int;
    if (f.abap_type.kind == AbapType::Float) return Plain::Float;
    if (f.abap_type.kind == AbapType::Bcd && f.width > 0 && f.width <= 16 && f.decimals <= 14)
      return Plain::Packed;
    if (f.abap_type.kind == AbapType::Date && f.width == 16) return Plain::Date;
    return Plain::None;
  }

  struct Column {
    const FieldLayout* field = nullptr;
    bool fast_text = false;
    Plain plain = Plain::None;
  };

  // Whether the row's components carry the names, in order, of the row
  // the order was learnt from (rows of a table mostly do).
  bool same_shape(const wire::BasxmlRow& row) const {
    if (row.components.size() != shape_.size()) return false;
    for (std::size_t k = 0; k < shape_.size(); ++k)
      if (row.components[k].name != shape_[k]) return false;
    return true;
  }

  // The first component of each field's name, then the fields in layout
  // order: the first fault is that of the first field, as in the tree.
  void learn_shape(const wire::BasxmlRow& row) {
    slots_.assign(columns_.size(), kNone);
    shape_.clear();
    for (std::size_t k = 0; k < row.components.size(); ++k) {
      shape_.push_back(row.components[k].name);
      const std::int32_t c = column_of(row.components[k].name);
      if (c >= 0 && slots_[static_cast<std::size_t>(c)] == kNone)
        slots_[static_cast<std::size_t>(c)] = static_cast<std::int32_t>(k);
    }
    order_.clear();
    for (std::size_t c = 0; c < columns_.size(); ++c)
      if (slots_[c] != kNone) order_.emplace_back(c, static_cast<std::size_t>(slots_[c]));
  }

  std::int32_t column_of(std::uint32_t name) {
    if (name >= field_of_.size()) return kNone;
    std::int32_t& c = field_of_[name];
    if (c == kUnknown) {
      auto it = by_name_.find(wire::ascii_upper(document_.string(name)));
      c = it == by_name_.end() ? kNone : static_cast<std::int32_t>(it->second);
    }
    return c;
  }

  ProtoStatus put(const Column& c, const wire::BasxmlComponent& comp, std::uint64_t number,
                  std::uint8_t* dst) {
    const FieldLayout& f = *c.field;
    if (c.fast_text && (comp.kind == ContentKind::Text || comp.kind == ContentKind::Empty)) {
      put_text(reinterpret_cast<const std::uint8_t*>(comp.text.data()), comp.text.size(),
               dst + static_cast<std::size_t>(f.offset), static_cast<std::size_t>(f.width));
      return wire::ok_unit;
    }
    if (comp.kind == ContentKind::Text && c.plain != Plain::None &&
        put_plain(c.plain, f, comp.text, dst))
      return wire::ok_unit;
    auto value = value_of(comp, f);
    if (!value)
      return wire::err(
          row_fault(table_, number, fmt::format("{}: {}", f.name, value.error().message())));
    if (put_direct(f, value.value(), dst + static_cast<std::size_t>(f.offset)))
      return wire::ok_unit;
    return put_value(f, value.value(), dst);
  }

  // Texts of one plain shape that value_from_text reads one way only,
  // written without a value in between: an integer of at most 18 digits
  // with an optional minus sign, a date YYYY-MM-DD. False for any other
  // text.
  static bool put_plain(Plain way, const FieldLayout& f, std::string_view t, std::uint8_t* dst) {
    std::uint8_t* p = dst + static_cast<std::size_t>(f.offset);
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (way == Plain::Int) {
      const bool negative = !t.empty() && t[0] == '-';
      const std::string_view digits = t.substr(negative ? 1 : 0);
      if (digits.empty() || digits.size() > 18) return false;
      std::int64_t v = 0;
      for (char c : digits) {
        if (!digit(c)) return false;
        v = v * 10 + (c - '0');
      }
      return put_int(f.abap_type.kind, negative ? -v : v, p, static_cast<std::size_t>(f.width));
    }
    if (way == Plain::Float) return put_float(t, p, static_cast<std::size_t>(f.width));
    if (way == Plain::Packed)
      return put_packed(t, static_cast<std::size_t>(f.width), static_cast<std::size_t>(f.decimals),
                        p);
    if (way == Plain::Date && t.size() == 10 && t[4] == '-' && t[7] == '-') {
      for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!digit(t[i])) return false;
      std::size_t out = 0;
      for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        p[out++] = static_cast<std::uint8_t>(t[i]);
        p[out++] = 0;
      }
      return true;
    }
    return false;
  }

  // A float of at most 15 digits before and after the point, with a minus
  // sign only before a number that is not zero: the double it reads as
  // (correctly rounded, as every reading of it is), in place.
  static bool put_float(std::string_view t, std::uint8_t* p, std::size_t width) {
    const bool negative = !t.empty() && t[0] == '-';
    const std::string_view body = t.substr(negative ? 1 : 0);
    std::size_t whole = 0, places = 0;
    bool point = false;
    // The digits as one integer (exact while there are at most 19).
    std::uint64_t m = 0;
    for (char c : body) {
      if (c == '.' && !point) {
        point = true;
      } else if (c >= '0' && c <= '9') {
        m = m * 10 + static_cast<std::uint64_t>(c - '0');
        ++(point ? places : whole);
      } else {
        return false;
      }
    }
    if (whole == 0 || whole > 15 || places > 15 || (point && places == 0)) return false;
    const bool nonzero =
        whole + places <= 19 ? m != 0 : body.find_first_not_of("0.") != std::string_view::npos;
    if (negative && !nonzero) return false;
    double d = 0;
    if (whole + places <= 15) {
      // The digits as an integer below 10^15 and 10^places are both exact
      // doubles: their quotient, rounded once, is the correctly rounded
      // value.
      d = static_cast<double>(m) / kPowersOfTen[places];
      if (negative) d = -d;
    } else {
      const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
      if (ec != std::errc() || end != t.data() + t.size()) return false;
    }
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    put_le(bits, 8, p, width);
    return true;
  }

  // A number -?digits[.digits] with at most `decimals` places packed as
  // pack_bcd packs it: the digits and the places filled with zeros, right
  // aligned, the sign nibble last. False for any other text and for
  // numbers the field cannot hold.
  static bool put_packed(std::string_view t, std::size_t width, std::size_t decimals,
                         std::uint8_t* p) {
    std::uint8_t sign = 0x0C;
    if (!t.empty() && t[0] == '-') {
      sign = 0x0D;
      t.remove_prefix(1);
    }
    std::string_view whole = t, frac;
    for (std::size_t dot = 0; dot < t.size(); ++dot)
      if (t[dot] == '.') {
        whole = t.substr(0, dot);
        frac = t.substr(dot + 1);
        break;
      }
    if (whole.empty() || frac.size() > decimals) return false;
    std::uint8_t digits[64];
    std::size_t n = 0;
    for (std::string_view part : {whole, frac})
      for (char c : part) {
        if (c < '0' || c > '9' || n == sizeof digits) return false;
        if (n == 0 && c == '0') continue;  // leading zeros
        digits[n++] = static_cast<std::uint8_t>(c - '0');
      }
    // A number whose digits are all zero keeps its leading zeros out of
    // the count: its places are zeros too.
    for (std::size_t k = frac.size(); k < decimals; ++k) {
      if (n == sizeof digits) return false;
      if (n > 0) digits[n++] = 0;
    }
    const std::size_t capacity = 2 * width - 1;
    if (n > capacity) return false;
    std::memset(p, 0, width);
    // From the end: the last digit beside the sign, then two digits a byte.
    std::size_t b = width - 1;
    p[b] = static_cast<std::uint8_t>((n > 0 ? digits[n - 1] << 4 : 0) | sign);
    for (std::size_t k = n > 0 ? n - 1 : 0; k > 0;) {
      const std::uint8_t low = digits[--k];
      const std::uint8_t high = k > 0 ? digits[--k] : 0;
      p[--b] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
  }

  // What encode_field_value makes of the values of the common kinds,
  // written in place: a text for a text kind, an integer in its range, a
  // float. False for everything else (and every refusal), which takes the
  // general way.
  static bool put_direct(const FieldLayout& f, const wire::RfcValue& v, std::uint8_t* p) {
    const std::size_t width = static_cast<std::size_t>(f.width);
    switch (f.abap_type.kind) {
      case AbapType::Char:
      case AbapType::Numc:
      case AbapType::Date:
      case AbapType::Time:
        if (!v.is_text() || width % 2 != 0 || width / 2 > wire::kMaxTextFill) return false;
        put_text(reinterpret_cast<const std::uint8_t*>(v.as_text().data()), v.as_text().size(), p,
                 width);
        return true;
      case AbapType::Int1:
      case AbapType::Int2:
      case AbapType::Int4:
      case AbapType::Int8:
        return v.is_int() && put_int(f.abap_type.kind, v.as_int(), p, width);
      case AbapType::Float: {
        if (!v.is_float()) return false;
        std::uint64_t bits;
        const double d = v.as_float();
        std::memcpy(&bits, &d, sizeof bits);
        put_le(bits, 8, p, width);
        return true;
      }
      default:
        return false;
    }
  }

  // An integer of an integer kind in its range, little-endian, in place.
  // False for one out of range.
  static bool put_int(AbapType::Kind kind, std::int64_t i, std::uint8_t* p, std::size_t width) {
    std::size_t n = 8;
    if (kind == AbapType::Int1) {
      if (i < 0 || i > 255) return false;
      n = 1;
    } else if (kind == AbapType::Int2) {
      if (i < -32768 || i > 32767) return false;
      n = 2;
    } else if (kind == AbapType::Int4) {
      if (i < -2147483648LL || i > 2147483647LL) return false;
      n = 4;
    }
    put_le(static_cast<std::uint64_t>(i), n, p, width);
    return true;
  }

  // The low `n` bytes of `v`, little-endian, into a zeroed field.
  static void put_le(std::uint64_t v, std::size_t n, std::uint8_t* p, std::size_t width) {
    if (width == n && (n == 4 || n == 8)) {
      if (n == 4)
        wire::store_le32(p, static_cast<std::uint32_t>(v));
      else
        wire::store_le64(p, v);
      return;
    }
    std::memset(p, 0, width);
    for (std::size_t k = 0; k < std::min(n, width); ++k)
      p[k] = static_cast<std::uint8_t>(v >> (8 * k));
  }

  // The value of a component's content, as value_from_content reads it.
  wire::AsxmlResult<wire::RfcValue> value_of(const wire::BasxmlComponent& comp,
                                             const FieldLayout& f) {
    switch (comp.kind) {
      case ContentKind::Text:
        return wire::value_from_text(comp.text, f.abap_type, f.width);
      case ContentKind::Empty:
        return wire::value_from_text({}, f.abap_type, f.width);
      case ContentKind::Bytes:
      case ContentKind::Elements:
        break;
    }
    // Rare: the content as a tree element, read as the tree reader reads it.
    wire::BasxmlDocument scratch;
    wire::ElementId id;
    if (comp.kind == ContentKind::Bytes) {
      id = scratch.bytes_element(f.name, comp.bytes);
    } else {
      const wire::ElementId inner = scratch.new_element("x");
      id = scratch.structure_element(f.name, std::span<const wire::ElementId>(&inner, 1));
    }
    return wire::value_from_content(scratch.element(id).content(), f.abap_type, f.width);
  }

  std::string not_components(const wire::BasxmlRow& row) const {
    wire::BasxmlDocument scratch;
    const std::string_view name =
        row.name < document_.string_count() ? document_.string(row.name) : std::string_view("item");
    const wire::ElementId id = row.kind == ContentKind::Text
                                   ? scratch.text_element(name, row.text)
                                   : scratch.bytes_element(name, row.bytes);
    return fmt::format("{} carries {} rather than components", name,
                       scratch.element(id).content().debug());
  }

  const std::string& table_;
  const wire::BasxmlDocument& document_;
  std::vector<Column> columns_;
  std::unordered_map<std::string, std::size_t> by_name_;
  Bytes template_;
  std::vector<std::int32_t> field_of_;  // per string index: its column, kNone, kUnknown
  std::vector<std::int32_t> slots_;     // per column: the component of the row
  // The component names of the row the order was learnt from, and the
  // (column, component) pairs to write for such a row, in column order.
  std::vector<std::uint32_t> shape_;
  std::vector<std::pair<std::size_t, std::size_t>> order_;
};

}  // namespace

bool walks_rows(const StructureLayout& layout) {
  if (layout.fields.empty()) return false;
  // Fields in disjoint ranges, by offset.
  std::map<std::uint64_t, std::uint64_t> ranges;
  std::unordered_map<std::string, int> names;
  for (const FieldLayout& f : layout.fields) {
    if (f.name.empty() || f.datatype == kDatatypeStructure) return false;
    if (!names.emplace(wire::ascii_upper(f.name), 0).second) return false;
    if (f.width == 0) continue;
    std::uint64_t end;
    if (__builtin_add_overflow(f.offset, f.width, &end)) return false;
    if (!ranges.emplace(f.offset, end).second) return false;
  }
  std::uint64_t last_end = 0;
  for (const auto& [start, end] : ranges) {
    if (start < last_end) return false;
    last_end = end;
  }
  // Rows without bytes are kept by none of the readers.
  if (last_end == 0 || last_end > kBasxmlMaxImage) return false;
  return empty_image(layout, last_end).has_value();
}

BasxmlTableRows::BasxmlTableRows(std::string name, StructureLayoutPtr layout,
                                 std::shared_ptr<const Bytes> stream,
                                 std::shared_ptr<const wire::BasxmlDocument> document,
                                 wire::BasxmlSpan span)
    : name_(std::move(name)),
      layout_(std::move(layout)),
      stream_(std::move(stream)),
      document_(std::move(document)),
      span_(span),
      width_(image_width(*layout_)) {}

namespace {

// The rows of a table of many windows are rebuilt on a second thread while
// the sink takes the windows made before (the binding turns them into
// Python objects, which takes several times longer than the rebuilding):
// the rebuilding runs a few windows ahead, and what the sink sees is what
// the one-thread reading hands it, window for window, fault for fault.
class WindowPipeline {
 public:
  WindowPipeline(const BasxmlTableRows& table, const StructureLayout& layout,
                 const wire::BasxmlDocument& document, ByteView stream, wire::BasxmlSpan span,
                 std::size_t window)
      : table_(table),
        layout_(layout),
        document_(document),
        stream_(stream),
        span_(span),
        window_(window) {}
  ~WindowPipeline() { stop(); }
  WindowPipeline(const WindowPipeline&) = delete;
  WindowPipeline& operator=(const WindowPipeline&) = delete;

  // Starts the rebuilding; false when no thread could be had. The thread
  // takes no signals.
  bool start() {
    const wire::SignalsBlocked quiet;
    try {
      worker_ = std::thread([this] { produce(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  ProtoStatus run(const std::function<bool()>& keep_going, const BasxmlTableRows::Sink& sink) {
    for (;;) {
      Window* w = nullptr;
      {
        std::unique_lock lock(mutex_);
        ready_cv_.wait(lock, [&] { return !ready_.empty() || finished_; });
        if (!ready_.empty()) {
          w = ready_.front();
          ready_.pop_front();
        }
      }
      if (w == nullptr) break;
      const bool go = sink(ByteView(w->bytes.data(), w->count * width_), w->count) &&
                      (!keep_going || keep_going());
      {
        std::lock_guard lock(mutex_);
        free_.push_back(w);
      }
      free_cv_.notify_one();
      if (!go) {
        stop();
        return wire::err(decoding_stopped());
      }
    }
    stop();
    if (thrown_) std::rethrow_exception(thrown_);
    if (fault_) return wire::err(std::move(*fault_));
    return wire::ok_unit;
  }

 private:
  struct Window {
    Bytes bytes;
    std::uint64_t count = 0;
  };
  static constexpr std::size_t kWindows = 3;

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    free_cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  // A free window to fill; null once the reading stops.
  Window* take_free() {
    std::unique_lock lock(mutex_);
    free_cv_.wait(lock, [&] { return !free_.empty() || stopping_; });
    if (stopping_) return nullptr;
    Window* w = free_.back();
    free_.pop_back();
    return w;
  }

  void hand(Window* w) {
    {
      std::lock_guard lock(mutex_);
      ready_.push_back(w);
    }
    ready_cv_.notify_one();
  }

  void finish(std::optional<ProtocolError> fault, std::exception_ptr thrown) {
    {
      std::lock_guard lock(mutex_);
      fault_ = std::move(fault);
      thrown_ = std::move(thrown);
      finished_ = true;
    }
    ready_cv_.notify_one();
  }

  void produce() {
    std::optional<ProtocolError> fault;
    std::exception_ptr thrown;
    try {
      fault = fill_windows();
    } catch (...) {
      thrown = std::current_exception();
    }
    finish(std::move(fault), std::move(thrown));
  }

  // Rebuilds the rows into the windows; the fault that ended them, if one
  // did (a row that cannot be rebuilt ends them before its window is
  // handed on, as does a stream that does not read again).
  std::optional<ProtocolError> fill_windows();

  const BasxmlTableRows& table_;
  const StructureLayout& layout_;
  const wire::BasxmlDocument& document_;
  ByteView stream_;
  wire::BasxmlSpan span_;
  std::size_t window_;
  std::size_t width_ = 0;

  std::mutex mutex_;
  std::condition_variable ready_cv_;
  std::condition_variable free_cv_;
  Window windows_[kWindows];
  std::vector<Window*> free_;
  std::deque<Window*> ready_;
  bool stopping_ = false;
  bool finished_ = false;
  std::optional<ProtocolError> fault_;
  std::exception_ptr thrown_;
  std::thread worker_;

 public:
  // The windows, each of `per_window` rows of `width` bytes; set before
  // start().
  void prepare(std::size_t width, std::size_t per_window) {
    width_ = width;
    for (Window& w : windows_) {
      w.bytes.resize(per_window * width);
      free_.push_back(&w);
    }
  }
};

std::optional<ProtocolError> WindowPipeline::fill_windows() {
  RowBuilder builder(table_.name(), layout_, document_);
  wire::BasxmlRowWalker walker(stream_, span_);
  const std::size_t per_window = std::max<std::size_t>(1, window_ / width_);
  wire::BasxmlRow row;
  std::uint64_t number = 0;
  Window* w = nullptr;
  while (walker.next(row)) {
    ++number;
    if (number > span_.children) break;
    if (w == nullptr) {
      w = take_free();
      if (w == nullptr) return std::nullopt;
      w->count = 0;
    }
    auto built = builder.build(row, number, w->bytes.data() + w->count * width_);
    if (!built) return std::move(built).error();
    if (++w->count == per_window) {
      hand(w);
      w = nullptr;
    }
  }
  if (walker.error() || number != span_.children)
    return reread_fault(table_.name(), span_.children);
  if (w != nullptr && w->count > 0) hand(w);
  return std::nullopt;
}

}  // namespace

ProtoStatus BasxmlTableRows::read(std::size_t window, const std::function<bool()>& keep_going,
                                  const Sink& sink) const {
  const std::size_t image = static_cast<std::size_t>(std::max<std::uint64_t>(width_, 1));
  const std::size_t rows_per_window = std::max<std::size_t>(1, window / image);
  if (width_ > 0 && span_.children >= kPipelinedWindows * rows_per_window) {
    WindowPipeline pipeline(*this, *layout_, *document_, *stream_, span_, window);
    pipeline.prepare(static_cast<std::size_t>(width_), rows_per_window);
    if (pipeline.start()) return pipeline.run(keep_going, sink);
  }
  return read_here(window, keep_going, sink);
}

ProtoStatus BasxmlTableRows::read_here(std::size_t window, const std::function<bool()>& keep_going,
                                       const Sink& sink) const {
  RowBuilder builder(name_, *layout_, *document_);
  wire::BasxmlRowWalker walker(*stream_, span_);
  const std::size_t width = builder.width();
  const std::size_t per_window = std::max<std::size_t>(1, width == 0 ? window : window / width);
  Bytes buffer(static_cast<std::size_t>(
      std::min<std::uint64_t>(per_window, std::max<std::uint64_t>(span_.children, 1)) * width));
  wire::BasxmlRow row;
  std::uint64_t number = 0;
  std::size_t held = 0;
  auto flush = [&] {
    const bool go = sink(ByteView(buffer.data(), held * width), held);
    held = 0;
    return go && (!keep_going || keep_going());
  };
  while (walker.next(row)) {
    ++number;
    if (number > span_.children) break;
    if ((held + 1) * width > buffer.size()) buffer.resize((held + 1) * width);
    QUIB_CHECK(builder.build(row, number, buffer.data() + held * width));
    if (++held == per_window && !flush()) return wire::err(decoding_stopped());
  }
  if (walker.error() || number != span_.children)
    return wire::err(reread_fault(name_, span_.children));
  if (held > 0 && !flush()) return wire::err(decoding_stopped());
  return wire::ok_unit;
}

namespace {

// The rows of a table of several row marks rebuilt on several threads.
// Stretch s holds rows s * M + 1 to (s + 1) * M (M = kBasxmlRowMarkEvery,
// the last stretch what is left) and begins at the table's start or at
// mark s - 1. Each thread takes the next stretch no one has taken and
// rebuilds it, with a builder and a walker of its own, into the stretch's
// own part of the rows; a stretch ends at its first fault, which is kept
// for it. The stretches before the first faulty one are all read whole,
// so that fault is the one-thread reading's; the stretches after it are
// left. The calling thread takes stretches too and is the only one to ask
// the budget's owner (who may look at signals); a stop ends every thread
// at its next batch of rows.
class RowStretches {
 public:
  RowStretches(const std::string& table, const StructureLayout& layout,
               const wire::BasxmlDocument& document, ByteView stream, wire::BasxmlSpan span,
               std::span<const std::uint64_t> marks, std::uint8_t* out, std::size_t width,
               wire::ExpansionBudget& budget)
      : table_(table),
        layout_(layout),
        document_(document),
        stream_(stream),
        span_(span),
        marks_(marks),
        out_(out),
        width_(width),
        budget_(budget),
        stretches_(marks.size() + 1),
        per_ask_(static_cast<std::size_t>(rows_per_window(width))),
        batch_(std::min<std::size_t>(kBatch, per_ask_)),
        first_fault_(marks.size() + 1),
        faults_(marks.size() + 1) {}

  // Rebuilds every row on the calling thread and up to `threads` - 1 more
  // (fewer when no more can be had).
  ProtoStatus run(unsigned threads) {
    const std::size_t helpers = std::min<std::size_t>(threads - 1, stretches_ - 1);
    std::vector<std::thread> workers;
    std::vector<std::exception_ptr> thrown(helpers + 1);
    workers.reserve(helpers);
    {
      // The workers take no signals.
      const wire::SignalsBlocked quiet;
      for (std::size_t k = 0; k < helpers; ++k) {
        try {
          workers.emplace_back([this, &thrown, k] { work(false, thrown[k + 1]); });
        } catch (const std::system_error&) {
          break;
        }
      }
    }
    work(true, thrown[0]);
    for (std::thread& t : workers) t.join();
    for (const std::exception_ptr& e : thrown)
      if (e) std::rethrow_exception(e);
    // The rows the others rebuilt since the last question: asked once more,
    // as the one-thread reading asks at every per_ask_ rows.
    if (!stop_.load() && built_.load() - asked_at_ >= per_ask_ && !budget_.ask()) stopped_ = true;
    if (stopped_) return wire::err(decoding_stopped());
    const std::size_t f = first_fault_.load();
    if (f < stretches_) return wire::err(std::move(*faults_[f]));
    return wire::ok_unit;
  }

 private:
  static constexpr std::size_t kBatch = 64;

  void work(bool caller, std::exception_ptr& thrown) {
    try {
      RowBuilder builder(table_, layout_, document_);
      while (!stop_.load(std::memory_order_relaxed)) {
        const std::size_t s = next_.fetch_add(1);
        // Stretches are taken in order: once one is past the first fault,
        // so are all that are left.
        if (s >= stretches_ || s > first_fault_.load()) return;
        if (auto fault = stretch(s, builder, caller)) {
          faults_[s] = std::move(fault);
          std::size_t f = first_fault_.load();
          while (s < f && !first_fault_.compare_exchange_weak(f, s)) {
          }
        }
      }
    } catch (...) {
      thrown = std::current_exception();
      stop_.store(true);
    }
  }

  // Rebuilds stretch s; its fault, if it has one. Nothing when it is left
  // for a stop or for a fault before it.
  std::optional<ProtocolError> stretch(std::size_t s, RowBuilder& builder, bool caller) {
    const std::uint64_t before = std::uint64_t{s} * wire::kBasxmlRowMarkEvery;
    const std::uint64_t rows =
        std::min<std::uint64_t>(wire::kBasxmlRowMarkEvery, span_.children - before);
    wire::BasxmlRowWalker walker = s == 0 ? wire::BasxmlRowWalker(stream_, span_)
                                          : wire::BasxmlRowWalker(stream_, span_, marks_[s - 1]);
    std::uint8_t* dst = out_ + static_cast<std::size_t>(before) * width_;
    wire::BasxmlRow row;
    std::uint64_t done = 0;
    while (done < rows) {
      const std::uint64_t from = done;
      const std::uint64_t end = std::min<std::uint64_t>(rows, done + batch_);
      for (; done < end; ++done) {
        if (!walker.next(row)) return reread_fault(table_, span_.children);
        auto built =
            builder.build(row, before + done + 1, dst + static_cast<std::size_t>(done) * width_);
        if (!built) return std::move(built).error();
      }
      built_.fetch_add(end - from, std::memory_order_relaxed);
      if (caller ? !ask() : stop_.load(std::memory_order_relaxed)) return std::nullopt;
      if (first_fault_.load(std::memory_order_relaxed) < s) return std::nullopt;
    }
    // The last stretch ends with the table.
    if (s + 1 == stretches_ && (walker.next(row) || walker.error()))
      return reread_fault(table_, span_.children);
    return std::nullopt;
  }

  // The calling thread, after each batch: the budget's owner asked about
  // every per_ask_ rows rebuilt by all threads. False once it says stop.
  bool ask() {
    if (stop_.load(std::memory_order_relaxed)) return false;
    const std::uint64_t built = built_.load(std::memory_order_relaxed);
    if (built - asked_at_ < per_ask_) return true;
    asked_at_ = built;
    if (budget_.ask()) return true;
    stopped_ = true;
    stop_.store(true);
    return false;
  }

  const std::string& table_;
  const StructureLayout& layout_;
  const wire::BasxmlDocument& document_;
  ByteView stream_;
  wire::BasxmlSpan span_;
  std::span<const std::uint64_t> marks_;
  std::uint8_t* out_;
  std::size_t width_;
  wire::ExpansionBudget& budget_;
  const std::size_t stretches_;
  const std::size_t per_ask_;
  const std::size_t batch_;

  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> first_fault_;
  std::atomic<std::uint64_t> built_{0};
  // Each written by the one thread that took its stretch, read after the
  // join.
  std::vector<std::optional<ProtocolError>> faults_;
  // The calling thread's own.
  std::uint64_t asked_at_ = 0;
  bool stopped_ = false;
};

// The bytes of rows zeroed between two questions to the budget's owner.
constexpr std::size_t kZeroStep = std::size_t{16} << 20;

}  // namespace

ProtoResult<Bytes> BasxmlTableRows::read_all(wire::ExpansionBudget& budget) const {
  return read_all(budget, std::min(kRowThreads, wire::usable_cpus()));
}

ProtoResult<Bytes> BasxmlTableRows::read_all(wire::ExpansionBudget& budget,
                                             unsigned threads) const {
  // The marks of a table of as many rows as the reader counted; room for
  // all rows at once, the rows having arrived.
  const std::span<const std::uint64_t> marks = document_->row_marks(span_);
  std::size_t total = 0;
  if (threads < 2 || marks.size() < 2 || width_ == 0 ||
      marks.size() != (span_.children - 1) / wire::kBasxmlRowMarkEvery ||
      __builtin_mul_overflow(static_cast<std::size_t>(width_), std::size_t{span_.children}, &total))
    return read_all_here(budget);
  // Room for every row, zeroed a step at a time with the budget's owner
  // asked between steps: the zeroing of a table of many wide rows is a
  // stretch of work of its own.
  Bytes all;
  all.reserve(total);
  while (all.size() < total) {
    all.resize(std::min(total, all.size() + kZeroStep));
    if (!budget.ask()) return wire::err(decoding_stopped());
  }
  RowStretches stretches(name_, *layout_, *document_, *stream_, span_, marks, all.data(),
                         static_cast<std::size_t>(width_), budget);
  QUIB_CHECK(stretches.run(std::min(threads, kRowThreads)));
  return all;
}

ProtoResult<Bytes> BasxmlTableRows::read_all_here(wire::ExpansionBudget& budget) const {
  // Every row rebuilt where it stays; the budget's owner asked every
  // 512 KiB of rows.
  RowBuilder builder(name_, *layout_, *document_);
  wire::BasxmlRowWalker walker(*stream_, span_);
  const std::size_t width = builder.width();
  const std::size_t per_ask = static_cast<std::size_t>(rows_per_window(width));
  Bytes all;
  // The rows are in the stream; room for them, up to a first 256 MiB.
  all.reserve(
      static_cast<std::size_t>(std::min<std::uint64_t>(width_ * span_.children, 256u << 20)));
  // Grown by the rows of one ask at a time (never past the rows the span
  // holds, so that room reserved for all of them is never outgrown) once a
  // row has come that needs the room, and cut to the rows at the end.
  std::size_t used = 0;
  wire::BasxmlRow row;
  std::uint64_t number = 0;
  while (walker.next(row)) {
    if (++number > span_.children) break;
    if (all.size() - used < width) {
      const std::uint64_t left = span_.children - number + 1;
      all.resize(all.size() +
                 static_cast<std::size_t>(std::min<std::uint64_t>(per_ask, left)) * width);
    }
    QUIB_CHECK(builder.build(row, number, all.data() + used));
    used += width;
    if (number % per_ask == 0 && !budget.ask()) return wire::err(decoding_stopped());
  }
  if (walker.error() || number != span_.children)
    return wire::err(reread_fault(name_, span_.children));
  all.resize(used);
  return all;
}

}  // namespace quib::proto
