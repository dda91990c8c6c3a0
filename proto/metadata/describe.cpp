/*
 * Turns RFC_GET_FUNCTION_INTERFACE replies into function descriptions and caches them.
 * function_description first looks in the metadata cache under the session scope and the
 * upper-cased name. On a miss it pads the name, calls the interface function with text imports,
 * expands only the PARAMS table and decodes it through describe. describe reads each row with
 * decode_params_row and takes the basXML flag from the reply's text pairs. Rows are UTF-16LE:
 * row_unit reads one code unit, and the letter mappers turn units into directions and types.
 */
#include "proto/metadata/describe.hpp"

#include <fmt/format.h>

#include "proto/call/exchange.hpp"
#include "proto/call/reply.hpp"
#include "proto/session/connection.hpp"
#include "proto/session/metadata_cache.hpp"
#include "wire/utf.hpp"

namespace quib::proto {

using wire::AbapType;
using wire::ByteView;

namespace {

// Code units [first, first + count) of a row as UTF-8 without trailing white
// space; every unpaired surrogate becomes U+FFFD.
std::string row_text(ByteView row, std::size_t first, std::size_t count) {
  // The caller must make sure the row holds units first through first + count - 1. For the last
  // text field this is units 61 to 90, ending at byte 182, which lies within the 196-byte minimum.
  std::u16string units(count, u'\0');
  for (std::size_t i = 0; i < count; ++i) units[i] = row_unit(row, first + i);
  std::string text = wire::utf16_to_utf8(units);
  // Only the end is trimmed; leading white space stays.
  text.resize(wire::trim_end_unicode(text).size());
  return text;
}

// PARAMS row layout, in code units.
constexpr std::size_t kClassUnit = 0;
constexpr std::size_t kNameUnit = 1;
constexpr std::size_t kTypeNameUnit = 31;
constexpr std::size_t kFieldNameUnit = 61;
constexpr std::size_t kTextUnits = 30;
constexpr std::size_t kTypeLetterUnit = 91;
// This is a byte offset, not a unit index: the 32-bit length takes bytes 192 to 195, hence the
// 196-byte minimum. The type letter at unit 91 takes bytes 182 and 183.
constexpr std::size_t kLengthOffset = 192;

}  // namespace

char16_t row_unit(ByteView row, std::size_t unit) {
  // Two bytes per unit, little-endian, with no bounds check of its own.
  return static_cast<char16_t>(wire::load_le16(row.data() + 2 * unit));
}

char32_t unit_char(char16_t unit) {
  // Every code unit from 0xD800 to 0xDFFF, high or low surrogate, becomes U+FFFD.
  return unit >= 0xD800 && unit <= 0xDFFF ? char32_t{0xFFFD} : char32_t{unit};
}

ParamDirection direction_from_unit(char16_t unit) {
  switch (unit) {
    case u'I':
      return ParamDirection::Import;
    case u'E':
      return ParamDirection::Export;
    case u'C':
      return ParamDirection::Changing;
    case u'T':
      return ParamDirection::Table;
    case u'X':
      return ParamDirection::Exception;
    default:
      return ParamDirection::unknown(unit_char(unit));
  }
}

AbapType abap_type_from_unit(char16_t unit) {
  switch (unit) {
    case u'C':
      return AbapType::Char;
    case u'N':
      return AbapType::Numc;
    case u'D':
      return AbapType::Date;
    case u'T':
      return AbapType::Time;
    case u'P':
      return AbapType::Bcd;
    case u'F':
      return AbapType::Float;
    case u'b':
      return AbapType::Int1;
    case u's':
      return AbapType::Int2;
    case u'I':
      return AbapType::Int4;
    case u'8':
      return AbapType::Int8;
    case u'X':
      return AbapType::Byte;
    case u'g':
      return AbapType::String;
    case u'y':
      return AbapType::XString;
    case u'a':
      return AbapType::DecFloat16;
    case u'e':
      return AbapType::DecFloat34;
    case u'p':
      return AbapType::Utclong;
    case u'u':
      return AbapType::Structure;
    case u'v':
      return AbapType::DeepStructure;
    case u'h':
      return AbapType::Table;
    default:
      // A non-ASCII unit becomes '?', because the unknown type keeps its letter as one byte.
      return AbapType::unknown(unit < 0x80 ? static_cast<char>(unit) : '?');
  }
}

std::optional<ParameterDescription> decode_params_row(ByteView row) {
  // A short row gives no value; describe turns that into an error that names the row.
  if (row.size() < kParamsRowMinBytes) return std::nullopt;
  ParameterDescription p;
  p.direction = direction_from_unit(row_unit(row, kClassUnit));
  p.name = row_text(row, kNameUnit, kTextUnits);
  p.type_name = row_text(row, kTypeNameUnit, kTextUnits);
  p.field_name = row_text(row, kFieldNameUnit, kTextUnits);
  p.type = abap_type_from_unit(row_unit(row, kTypeLetterUnit));
  p.length = wire::load_le32(row.data() + kLengthOffset);
  return p;
}

ProtoResult<FunctionDescription> describe(std::string_view name, CallReply reply) {
  FunctionDescription d;
  d.name = std::string(name);
  if (ReplyTable* params = reply.table(kParamsTable)) {
    QUIB_TRY(const RfcTable* rows, reply_table_rows(*params));
    // The width appears only in the error text; a zero width is shown there as 1.
    const std::uint64_t width = rows->row_width() == 0 ? 1 : rows->row_width();
    // Only the smaller of the chunk count and the row count is read, so row chunks beyond those
    // held are never indexed. For example, 10 rows in 8 chunks decode 8 parameters.
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(rows->chunk_count(), rows->row_count()));
    d.parameters.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto p = decode_params_row(rows->chunk(i));
      if (!p)
        return wire::err(ProtocolError::unexpected_record(
            kStepDescribe, fmt::format("PARAMS row {} of {} is too short to decode ({} bytes)", i,
                                       rows->row_count(), width)));
      d.parameters.push_back(std::move(*p));
    }
  }
  // The first pair whose name matches without regard to case decides. Trimmed text "X" means
  // supported; anything else, including empty text, leaves the flag unset.
  for (const auto& [pair_name, text] : reply.text_pairs) {
    if (wire::ascii_iequals(pair_name, kBasxmlSupportedExport)) {
      d.basxml_supported = wire::trim_unicode(text) == "X";
      break;
    }
  }
  // Indexing runs once, after every parameter has been added.
  d.index_parameters();
  return d;
}

ProtoResult<FunctionDescriptionPtr> function_description(RfcConnection& connection,
                                                         std::string_view name) {
  // The key is upper-cased, so names that differ only in case share one cache entry and one fetch.
  const std::string key = wire::ascii_upper(name);
  MetadataCache& cache = *connection.cache();
  if (auto hit = cache.get_function_description(connection.metadata_scope(), key)) return hit;
  // A copy: the call below runs on the connection whose scope this is.
  const std::string system = connection.metadata_scope();

  std::string funcname = key;
  const std::size_t chars = wire::utf16_length(funcname);
  // Padding counts UTF-16 units, not bytes. A 10-character name gets 20 blanks; a name of 30
  // characters or more is sent unpadded.
  if (chars < kFuncnameWidth) funcname.append(kFuncnameWidth - chars, ' ');
  const TextImport imports[] = {{std::string(kFuncnameImport), std::move(funcname)}};
  static const std::string kOutputs[] = {std::string(kBasxmlSupportedExport), "REMOTE_CALL",
                                         "UPDATE_TASK", std::string(kParamsTable),
                                         "RESUMABLE_EXCEPTIONS"};
  QUIB_TRY(CallReply reply,
           call_with_text_imports(connection, kGetFunctionInterface, imports, kOutputs));
  // PARAMS is the one table read: its rows are built asking the call's
  // waits; other tables of the reply are never expanded.
  if (ReplyTable* params = reply.table(kParamsTable))
    QUIB_CHECK(read_reply_table(connection, *params));
  QUIB_TRY(FunctionDescription d, describe(key, std::move(reply)));
  auto shared = std::make_shared<const FunctionDescription>(std::move(d));
  // The entry is stored under the scope copied before the call, with the upper-cased key.
  cache.put_function_description(system, key, shared);
  return FunctionDescriptionPtr(std::move(shared));
}

}  // namespace quib::proto
