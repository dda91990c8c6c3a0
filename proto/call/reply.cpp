/*
 * Reads the records of a classic reply into a CallReply and serves the rows of its tables.
 * decode_classic_reply first looks for ABAP error records, then feeds the records in order to a
 * ReplyWalk, which gathers parameter values, tables (plain rows, compressed pieces, deltas) and
 * deep XML sections, charging each record's work to the expansion budget. Compressed table content
 * is kept unexpanded until someone reads it. read_reply_rows picks a table's row source and hands
 * the rows to a sink a window at a time. reply_table_rows builds a table's rows once from that
 * source, and apply_bcd_decimals rewrites decimal texts afterwards.
 */
#include "proto/call/reply.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "proto/call/deltas.hpp"
#include "wire/compress.hpp"
#include "wire/saturating.hpp"
#include "wire/utf.hpp"

namespace quib::proto {

using wire::Bytes;
using wire::ByteView;
using wire::RecordId;

// ---------------------------------------------------------------- budget

std::string reply_budget_text(const wire::ExpansionBudget& budget) {
  // The message names the budget's whole total, not what is left of it.
  return fmt::format("the reply would make more than the {} bytes its budget allows",
                     budget.total());
}

// Every stop in this file returns this one error, whether the budget, a keep_going callback or a
// rows sink asked for it.
ProtocolError decoding_stopped() {
  return ProtocolError(
      IoError::custom(IoError::Interrupted, "interrupted: the reply's decoding was stopped"));
}

// ---------------------------------------------------------------- CallReply

const wire::RfcValue* CallReply::value(std::string_view name) const {
  // Linear search; with duplicate names the first wins, and an absent name gives null.
  for (const auto& [n, v] : values)
    if (n == name) return &v;
  return nullptr;
}

const ReplyTable* CallReply::table(std::string_view name) const {
  for (const auto& t : tables)
    if (t.name == name) return &t;
  return nullptr;
}

// Non-const twin, so that a caller can build the table's rows in place through reply_table_rows.
ReplyTable* CallReply::table(std::string_view name) {
  for (auto& t : tables)
    if (t.name == name) return &t;
  return nullptr;
}

// ---------------------------------------------------------------- texts

std::string field_text(ByteView value) {
  // resize keeps the prefix that trim_end_unicode leaves, so the text loses its trailing padding
  // and nothing else.
  std::string text = wire::decode_text_field(value);
  text.resize(wire::trim_end_unicode(text).size());
  return text;
}

// One text for any kind of value: text trimmed at its end, integers in decimal, floats in their
// shortest form, bytes as lowercase hex (for example {0x0A, 0xFF} gives "0aff").
std::string value_text(const wire::RfcValue& value) {
  using K = wire::RfcValue::Kind;
  switch (value.kind()) {
    case K::Text:
      return std::string(wire::trim_end_unicode(value.as_text()));
    case K::Int:
      return std::to_string(value.as_int());
    case K::Float:
      return wire::float_shortest_text(value.as_float());
    case K::Bytes: {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string s;
      s.reserve(value.as_bytes().size() * 2);
      for (std::uint8_t b : value.as_bytes()) {
        s += kHex[b >> 4];
        s += kHex[b & 0xF];
      }
      return s;
    }
    case K::Undecoded: {
      const auto& u = value.as_undecoded();
      return fmt::format("<undecoded {}, {} bytes>", u.ty.display(), u.bytes.size());
    }
  }
  // Reached only for a kind outside the switch.
  return {};
}

// ---------------------------------------------------------------- ABAP errors

std::optional<ProtocolError> abap_error_of(std::span<const wire::Record> records) {
  // Each slot keeps the first record of its id; later duplicates are ignored.
  const wire::Record* key = nullptr;
  const wire::Record* message = nullptr;
  // Message class, type, number, V1..V4, in the order of AbapExceptionInfo.
  const wire::Record* attr[7] = {};
  for (const auto& r : records) {
    switch (r.id) {
      case RecordId::AbapExceptionKey:
        if (!key) key = &r;
        break;
      case RecordId::AbapErrorMessage:
      case RecordId::AbapT100Text:
        if (!message) message = &r;
        break;
      // V1 doubles as the message when no message or T100 text came before it, and once it takes
      // that slot a later AbapErrorMessage no longer replaces it.
      case RecordId::AbapMessageV1:
        if (!message) message = &r;
        if (!attr[3]) attr[3] = &r;
        break;
      case RecordId::AbapMessageV2:
        if (!attr[4]) attr[4] = &r;
        break;
      case RecordId::AbapMessageV3:
        if (!attr[5]) attr[5] = &r;
        break;
      case RecordId::AbapMessageV4:
        if (!attr[6]) attr[6] = &r;
        break;
      case RecordId::AbapMessageClass:
        if (!attr[0]) attr[0] = &r;
        break;
      case RecordId::AbapMessageType:
        if (!attr[1]) attr[1] = &r;
        break;
      case RecordId::AbapMessageNumber:
        if (!attr[2]) attr[2] = &r;
        break;
      default:
        break;
    }
  }
  // Only a key or a message makes an ABAP error: class, type or number records on their own do
  // not.
  if (!key && !message) return std::nullopt;
  // The attributes are trimmed at both ends, while the key and the message go through field_text
  // and lose only their end.
  auto trimmed = [](const wire::Record* r) {
    if (!r) return std::string();
    return std::string(wire::trim_unicode(wire::decode_text_field(r->value)));
  };
  ProtocolError::AbapExceptionInfo info;
  info.key = key ? field_text(key->value) : std::string();
  // With a key but no message record, the error still carries a text.
  info.message = message ? field_text(message->value) : std::string("no diagnostic text");
  info.msg_class = trimmed(attr[0]);
  info.msg_type = trimmed(attr[1]);
  info.msg_number = trimmed(attr[2]);
  info.msg_v1 = trimmed(attr[3]);
  info.msg_v2 = trimmed(attr[4]);
  info.msg_v3 = trimmed(attr[5]);
  info.msg_v4 = trimmed(attr[6]);
  return ProtocolError::abap_exception(std::move(info));
}

// ---------------------------------------------------------------- tables

namespace {

// Content of a table once the last record is in: compressed content is
// kept as it came for the reader to expand (nothing is expanded for a
// table nobody reads); other content is the rows' bytes as they arrived.
void settle_content(ReplyTable& table) {
  // The content is moved out and then cleared, so the table holds nothing there whichever branch
  // follows.
  Bytes content = std::move(table.content);
  table.content.clear();
  // Detection looks at the whole gathered content, joined from every compressed piece.
  if (wire::detect_compressed_table(content)) {
    // A table declaring no rows keeps none, and one whose rows already
    // failed reports that: nothing to expand.
    if (table.declared_count == 0 || table.shape_error) return;
    // Dropping the arrived rows leaves the compressed stream as the table's only source of rows.
    table.left_compressed = std::move(content);
    table.arrived = ArrivedRows();
    return;
  }
  split_table_content(table, std::move(content));
}

// Walks the records of a classic reply once, in order, and keeps the state that spans records: the
// parameter name waiting for its value, the open table and an open deep section.
class ReplyWalk {
 public:
  ReplyWalk(const FunctionDescription* description, std::span<const wire::TableArg> sent,
            wire::ExpansionBudget& budget)
      : description_(description), deltas_(sent), budget_(budget) {}

  ProtoStatus record(const wire::Record& r) {
    // Each record costs kRecordWork plus its value's size: a 100-byte value costs 116. A refused
    // cost ends the walk as stopped.
    if (!budget_.work(kRecordWork + r.value.size())) return wire::err(decoding_stopped());
    switch (r.id) {
      // A name waits for its value; a second name before any value replaces the first.
      case RecordId::ParameterName:
        pending_name_ = field_text(r.value);
        has_pending_ = true;
        break;
      case RecordId::ParameterValue:
        // A value with no name before it is dropped.
        if (has_pending_) parameter_value(r.value);
        break;
      // A new table name closes the open table, so the records that follow belong to the new one.
      case RecordId::TableName:
        close_table();
        current_.emplace();
        current_->name = field_text(r.value);
        break;
      case RecordId::TableHeader:
        table_header(r.value);
        break;
      case RecordId::TableContent:
        // Content with no open table is ignored.
        if (current_) push_plain_row(*current_, r.value);
        break;
      case RecordId::TableCompressed:
      case RecordId::TableCompressedChunk:
        if (current_) compressed_piece(*current_, r.value);
        break;
      // Delta records other than TableDeltaRow close the open table first. When deltas_ answers
      // with a name, a table of that name opens.
      case RecordId::TableDeltaDelete:
      case RecordId::TableDeltaRowOp:
      case RecordId::TableDeltaReplace:
        close_table();
        [[fallthrough]];
      case RecordId::TableDeltaRow: {
        QUIB_TRY(auto start, deltas_.on_record(r.id, r.value));
        if (start) {
          current_.emplace();
          current_->name = std::move(*start);
        }
        break;
      }
      case RecordId::TableSectionEnd:
        close_table();
        break;
      case RecordId::DeepSection:
        // DeepSection records come in pairs: the first opens a section, the second closes it and
        // parses what was gathered.
        QUIB_CHECK(deep_section());
        break;
      case RecordId::DeepContent:
        // Content counts only inside an open section, and is taken as lossy UTF-8.
        if (deep_open_) deep_ += wire::utf8_lossy(r.value);
        break;
      default:
        break;
    }
    return wire::ok_unit;
  }

  // Consumes the walk. The last table is closed before the sent tables are added, and only tables
  // holding content are settled.
  ProtoResult<CallReply> finish() && {
    close_table();
    QUIB_CHECK(deltas_.add_sent_tables(reply_.tables));
    for (auto& t : reply_.tables)
      if (!t.content.empty()) settle_content(t);
    return std::move(reply_);
  }

 private:
  void parameter_value(ByteView bytes) {
    // Without a description, or for a name the description lacks, the value decodes as Char text.
    wire::AbapType ty = wire::AbapType::Char;
    if (description_)
      if (const auto* p = description_->find_parameter(pending_name_)) ty = p->type;
    auto decoded = wire::decode_field_value(bytes, ty);
    // A value that fails to decode stays in the reply as Undecoded bytes of its intended type, and
    // the reply does not fail.
    wire::RfcValue v = decoded ? std::move(decoded).value()
                               : wire::RfcValue::undecoded(ty, Bytes(bytes.begin(), bytes.end()));
    // The text pair is built before the moves below empty the name and the value.
    reply_.text_pairs.emplace_back(pending_name_, value_text(v));
    reply_.values.emplace_back(std::move(pending_name_), std::move(v));
    pending_name_.clear();
    has_pending_ = false;
  }

  void table_header(ByteView v) {
    // Only the first complete header of a table counts.
    if (!current_ || current_->declared_width != 0) return;
    // The row count is needed too: a header without it is ignored.
    auto header = wire::parse_table_header(v);
    if (!header || !header.value().complete) return;
    ReplyTable& t = *current_;
    t.declared_width = header.value().header.width;
    t.declared_count = header.value().header.count;
    // A declared width above kMaxDeclaredRowWidth marks the table failed, with an empty row as its
    // shape error.
    if (t.declared_width > kMaxDeclaredRowWidth) {
      t.shape_error.emplace();
      return;
    }
    // The rows are set to the declared width only when none have arrived yet.
    if (t.arrived.row_count() == 0) t.arrived = ArrivedRows(t.declared_width);
  }

  void compressed_piece(ReplyTable& t, ByteView v) {
    // A piece under a compressed id that does not look compressed and fits in one row is taken as
    // a plain row, but only while no compressed content has gathered. Everything else joins the
    // content.
    if (t.content.empty() && !wire::detect_compressed_table(v) && t.declared_width != 0 &&
        v.size() <= t.declared_width) {
      push_plain_row(t, v);
      return;
    }
    t.content.insert(t.content.end(), v.begin(), v.end());
  }

  // Keeps one plain row as it arrived unless the table already failed to
  // fit its rows; a row wider than the table becomes the shape error and
  // stops the table. A short row is padded to the table's width only as
  // it is read: a few bytes of record may stand for a row of up to
  // kMaxDeclaredRowWidth.
  void push_plain_row(ReplyTable& table, ByteView row) {
    if (table.shape_error) return;
    if (!table.arrived.push_row(row)) {
      table.shape_error = Bytes(row.begin(), row.end());
      return;
    }
    // A table without a header takes its width from its first row.
    if (table.declared_width == 0) table.declared_width = table.arrived.row_width();
  }

  ProtoStatus deep_section() {
    if (!deep_open_) {
      deep_open_ = true;
      deep_.clear();
      return wire::ok_unit;
    }
    deep_open_ = false;
    // The whole section is parsed once, at its close.
    auto nodes = wire::parse_deep_xml(deep_, budget_);
    deep_.clear();
    if (!nodes) {
      // A parse stopped by the budget reports through budget_error, like the budget failures
      // below.
      if (nodes.error().kind() == wire::DeepError::Kind::Stopped) return budget_error();
      return wire::err(ProtocolError(std::move(nodes).error()));
    }
    for (auto& n : nodes.value()) {
      // The flattened value copies at most what the node holds.
      if (!budget_.take(wire::deep_tree_cost(n))) return budget_error();
      reply_.deep_values.push_back(wire::deep_value_from_node(n));
      reply_.deep_nodes.push_back(std::move(n));
    }
    return wire::ok_unit;
  }

  ProtoStatus budget_error() const {
    // A budget whose owner stopped it reports a stop; one that is used up reports its size.
    if (budget_.stopped()) return wire::err(decoding_stopped());
    return wire::err(ProtocolError::text_message(reply_budget_text(budget_)));
  }

  void close_table() {
    if (!current_) return;
    reply_.tables.push_back(std::move(*current_));
    current_.reset();
  }

  // Work a record counts beside its bytes.
  static constexpr std::uint64_t kRecordWork = 16;

  const FunctionDescription* description_;
  TableDeltas deltas_;
  wire::ExpansionBudget& budget_;
  CallReply reply_;
  std::string pending_name_;
  bool has_pending_ = false;
  std::optional<ReplyTable> current_;
  bool deep_open_ = false;
  std::string deep_;
};

}  // namespace

ProtoResult<CallReply> decode_classic_reply(std::span<const wire::Record> records,
                                            const FunctionDescription* description,
                                            std::span<const wire::TableArg> sent_tables,
                                            wire::ExpansionBudget& budget, TableContent) {
  // An ABAP error wins over everything else: such a reply gives no values or tables.
  if (auto abap = abap_error_of(records)) return wire::err(std::move(*abap));
  ReplyWalk walk(description, sent_tables, budget);
  for (const auto& r : records) QUIB_CHECK(walk.record(r));
  return std::move(walk).finish();
}

ProtoResult<CallReply> decode_classic_reply(std::span<const wire::Record> records,
                                            const FunctionDescription* description,
                                            std::span<const wire::TableArg> sent_tables) {
  // This overload passes a default-constructed budget.
  wire::ExpansionBudget unlimited;
  return decode_classic_reply(records, description, sent_tables, unlimited);
}

namespace {

// Plain rows as they arrived: runs of whole rows straight from where they
// are kept, short rows padded with zero bytes a window at a time.
ProtoStatus read_arrived_rows(const ReplyTable& table,
                              const wire::ExpansionBudget::KeepGoing& keep_going,
                              const RowsSink& rows) {
  const ArrivedRows& arrived = table.arrived;
  const std::uint64_t width = arrived.row_width();
  const std::uint64_t n = arrived.row_count();
  // Rows go to the sink in windows of at most per_window rows, with keep_going asked before each
  // window.
  const std::uint64_t per_window = rows_per_window(width);
  Bytes padded;
  for (std::uint64_t i = 0; i < n;) {
    if (keep_going && !keep_going()) return wire::err(decoding_stopped());
    std::uint64_t k = 0;
    // Counts a run of full-width rows from row i, up to one window.
    while (i + k < n && k < per_window &&
           arrived.row(static_cast<std::size_t>(i + k)).size() == width)
      ++k;
    if (k != 0) {
      const ByteView first = arrived.row(static_cast<std::size_t>(i));
      // The run is handed as one view of k × width bytes starting at its first row.
      if (!rows(ByteView(first.data(), static_cast<std::size_t>(k * width)), k))
        return wire::err(decoding_stopped());
      i += k;
      continue;
    }
    // A window that starts with a short row: every row of it padded.
    k = std::min(per_window, n - i);
    padded.assign(static_cast<std::size_t>(k * width), 0);
    for (std::uint64_t j = 0; j < k; ++j) {
      const ByteView row = arrived.row(static_cast<std::size_t>(i + j));
      if (!row.empty())
        std::memcpy(padded.data() + static_cast<std::size_t>(j * width), row.data(), row.size());
    }
    if (!rows(padded, k)) return wire::err(decoding_stopped());
    i += k;
  }
  return wire::ok_unit;
}

// Rows already built, a window at a time.
ProtoStatus read_built_rows(const RfcTable& table,
                            const wire::ExpansionBudget::KeepGoing& keep_going,
                            const RowsSink& rows) {
  // Width is at least 1, so a zero-width table still steps forward. The count is the smaller of
  // chunk_count and row_count.
  const std::uint64_t width = std::max<std::uint64_t>(table.row_width(), 1);
  const std::uint64_t n = std::min<std::uint64_t>(table.chunk_count(), table.row_count());
  const std::uint64_t per_window = rows_per_window(width);
  for (std::uint64_t i = 0; i < n; i += per_window) {
    if (keep_going && !keep_going()) return wire::err(decoding_stopped());
    const std::uint64_t k = std::min(per_window, n - i);
    const ByteView bytes =
        ByteView(table.bytes())
            .subspan(static_cast<std::size_t>(i * width), static_cast<std::size_t>(k * width));
    if (!rows(bytes, k)) return wire::err(decoding_stopped());
  }
  return wire::ok_unit;
}

// The most one byte of a DEFLATE stream expands to: a match of 258 bytes
// takes at least two bits.
constexpr std::uint64_t kDeflateCeiling = 1032;

}  // namespace

std::string expansion_failure_text(const wire::DecompressError& error) {
  using K = wire::DecompressError::Kind;
  switch (error.kind) {
    case K::TooShort:
      return fmt::format("its {}-byte header is cut short", error.len);
    case K::UnsupportedAlgorithm:
      // Only algorithm 2 is expanded; any other algorithm number is named in the text.
      return fmt::format("it names compression algorithm {}, and only 2 (LZH) is expanded",
                         error.algorithm);
    case K::UnexpectedEnd:
      return "its compressed stream ends before its last block";
    case K::InvalidCode:
      return "its compressed stream holds a code that stands for nothing";
    case K::UnsupportedBlockType:
      return fmt::format("its compressed stream holds a block of type {}, which the format lacks",
                         error.block_type);
    case K::BadCodeLengths:
      return "its compressed stream holds a malformed code table";
    case K::DistanceTooFar:
      return fmt::format("its compressed stream refers {} bytes back after only {} were made",
                         error.distance, error.produced);
    case K::OutputOverflow:
      return fmt::format("it expands to more than the {} bytes it declares", error.declared);
    case K::Stopped:
      return "its expansion was stopped";
  }
  // Used for a kind outside the switch.
  return error.message();
}

ProtoStatus read_left_compressed_rows(const ReplyTable& table,
                                      const wire::ExpansionBudget::KeepGoing& keep_going,
                                      const RowsSink& rows) {
  const std::uint64_t width = table.declared_width;
  std::uint64_t left = table.declared_count;
  // Without a width no row can be cut, so this fails before anything is expanded.
  if (width == 0)
    return wire::err(ProtocolError::table_shape(table.name, table.left_compressed.size(), width,
                                                table.declared_count));
  // The budget is unlimited and carries keep_going, so only a stop ends the expansion early.
  wire::ExpansionBudget budget(wire::ExpansionBudget::kUnlimited, keep_going);
  bool refused = false;
  auto sink = [&](ByteView offered, std::size_t& taken) {
    // Bytes beyond the declared rows are made (the stream must still be
    // sound) but are no rows.
    const std::uint64_t n = std::min<std::uint64_t>(offered.size() / width, left);
    // With width 10, 5 rows left and 45 bytes offered, 4 rows (40 bytes) are taken. Once no rows
    // are left, everything offered is taken and passed to no one.
    taken = left == 0 ? offered.size() : static_cast<std::size_t>(n * width);
    if (n == 0) return true;
    if (!rows(offered.first(taken), n)) {
      refused = true;
      return false;
    }
    left -= n;
    return true;
  };
  auto made = wire::decompress_table_chunk_to(wire::compressed_table_chunk(table.left_compressed),
                                              budget, kRowWindow, sink);
  // A refusal or a stop is checked before the expansion's result, so a stop is never reported as a
  // broken stream.
  if (refused || budget.stopped()) return wire::err(decoding_stopped());
  if (!made)
    return wire::err(ProtocolError::compressed_table(table.name, table.left_compressed.size(),
                                                     expansion_failure_text(made.error())));
  // A stream that ends with rows still owed fails as a shape error, naming the bytes it made.
  if (left != 0)
    return wire::err(
        ProtocolError::table_shape(table.name, *made, table.declared_width, table.declared_count));
  return wire::ok_unit;
}

ProtoStatus read_reply_rows(const ReplyTable& table,
                            const wire::ExpansionBudget::KeepGoing& keep_going,
                            const RowsSink& rows) {
  // A table that already failed reports that failure before any rows are read.
  QUIB_CHECK(kept_table_error(table));
  // The sources are tried in this order: left-compressed stream, arrived plain rows, then rows
  // already built.
  if (!table.left_compressed.empty()) return read_left_compressed_rows(table, keep_going, rows);
  if (table.arrived.row_count() != 0) return read_arrived_rows(table, keep_going, rows);
  return read_built_rows(table.rows, keep_going, rows);
}

ProtoResult<const RfcTable*> reply_table_rows(ReplyTable& table,
                                              const wire::ExpansionBudget::KeepGoing& keep_going) {
  // Rows are built once. A table whose stream was kept after a failure, or which has a shape
  // error, skips to built_table_rows.
  if (!rows_built(table) && table.kept_compressed.empty() && !table.shape_error) {
    const std::uint64_t width = reply_row_width(table);
    Bytes bytes;
    // Room for the declared rows, but never for more than the bytes that
    // arrived can stand for.
    std::uint64_t want = 0;
    // The reserve is the smaller of the declared bytes and 1032 × the stream's size. With 1000
    // rows of 1000 bytes and a 100-byte stream it is 103,200. No reserve is made when the product
    // overflows.
    if (!table.left_compressed.empty() &&
        !__builtin_mul_overflow(table.declared_width, table.declared_count, &want))
      bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
          want, wire::saturating_mul(table.left_compressed.size(), kDeflateCeiling))));
    std::uint64_t count = 0;
    auto read = read_reply_rows(table, keep_going, [&](ByteView rows, std::uint64_t n) {
      bytes.insert(bytes.end(), rows.begin(), rows.end());
      count += n;
      return true;
    });
    if (!read) {
      // Only a compressed-table error keeps the stream. A stop leaves left_compressed in place, so
      // a later read can try again.
      if (const auto* info = read.error().get<ProtocolError::CompressedTableInfo>()) {
        // Kept as it came: reading the table again reports the same.
        table.kept_reason = info->reason;
        table.kept_compressed = std::move(table.left_compressed);
        table.left_compressed.clear();
      }
      return wire::err(std::move(read).error());
    }
    // With the sources cleared, later reads go through read_built_rows.
    table.rows.assign(width, count, std::move(bytes));
    table.left_compressed.clear();
    table.arrived = ArrivedRows();
  }
  return built_table_rows(table);
}

// ---------------------------------------------------------------- decimals

ProtoStatus apply_bcd_decimals(const FunctionDescription& description, CallReply& reply,
                               const DecimalsLookup& decimals_of) {
  // The first text pair of each name, found once for all values.
  std::unordered_map<std::string_view, std::size_t> pair_of;
  bool pairs_indexed = false;
  for (auto& [name, value] : reply.values) {
    const ParameterDescription* p = description.find_parameter(name);
    // Only text values of parameters whose elements have decimals are rewritten.
    if (!p || !has_element_decimals(*p) || !value.is_text()) continue;
    QUIB_TRY(const std::uint32_t decimals, decimals_of(p->type_name));
    // Zero decimals leave the text as it is.
    if (decimals == 0) continue;
    value.as_text() = wire::insert_decimal_point(value.as_text(), decimals);
    if (!pairs_indexed) {
      pair_of.reserve(reply.text_pairs.size());
      for (std::size_t i = 0; i < reply.text_pairs.size(); ++i)
        pair_of.emplace(reply.text_pairs[i].first, i);
      pairs_indexed = true;
    }
    if (auto it = pair_of.find(name); it != pair_of.end())
      reply.text_pairs[it->second].second = value.as_text();
  }
  return wire::ok_unit;
}

}  // namespace quib::proto
