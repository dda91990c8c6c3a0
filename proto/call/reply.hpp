// Classic reply decoding: the records of one reply container become either a
// CallReply (scalar values, tables, deep values) or the AbapException error
// when the server reports an ABAP error.
//
// Values that cannot be decoded do not fail the decode: a field stays
// Undecoded with its raw bytes, a row wider than its table or content that
// does not fit its header becomes the table's shape error, and compressed
// content that cannot be expanded is kept as it came. They surface only when
// a table is read through reply_table_rows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "proto/base/error.hpp"
#include "proto/call/description.hpp"
#include "proto/call/tables.hpp"
#include "wire/bytes.hpp"
#include "wire/container.hpp"
#include "wire/deep.hpp"
#include "wire/deflate.hpp"
#include "wire/expansion.hpp"
#include "wire/table.hpp"
#include "wire/types.hpp"

namespace quib::proto {

// The largest row width a TableHeader may declare.
inline constexpr std::uint64_t kMaxDeclaredRowWidth = 64ull << 20;

// What a reply is worth is what it delivers to its reader, not a multiple
// of its size: nothing of a reply is refused for its size or for how far
// it expands. What bounds the decoding is the formats' own limits (a stream
// makes no more than it encodes, a declared length is trusted no further
// than the stream fills it), memory, and the reply's owner, who stops it
// through the budget's question (wire/expansion.hpp): the exchange gives
// every reply an unlimited budget that asks the call's waits. Parts nobody
// reads are never expanded or built: a table's rows only when the table is
// read (reply_table_rows, read_reply_rows).

// What a reader refused by a budget with a bound is told.
std::string reply_budget_text(const wire::ExpansionBudget& budget);
// The error of a decoding that the budget's owner stopped; the exchange
// reports the reason instead (the deadline, a cancel, a signal).
ProtocolError decoding_stopped();

// What a decoding does with the rows of its tables. The classic decoding
// always leaves compressed content compressed and plain rows as they
// arrived, building them only when the table is read; a basXML reply
// rebuilds its tables' rows whole with Expanded, and with LeftCompressed
// leaves the rows of flat tables in its document for the reader, which
// rebuilds them a window at a time.
enum class TableContent : std::uint8_t { Expanded, LeftCompressed };

using TextPair = std::pair<std::string, std::string>;
using NamedValue = std::pair<std::string, wire::RfcValue>;

// The decoded reply of a call.
struct CallReply {
  // For every decoded value: its name and value_text of the value.
  std::vector<TextPair> text_pairs;
  // The decoded values, in reply order.
  std::vector<NamedValue> values;
  // The tables the records started, in the order they were closed, then the
  // tables the call sent (changed by deltas, or unchanged).
  std::vector<ReplyTable> tables;
  // One flattened value and one node per top-level element of each deep section.
  std::vector<wire::FlatDeepValue> deep_values;
  std::vector<wire::DeepNode> deep_nodes;

  // The first value / table of that name (exact byte comparison), or null.
  const wire::RfcValue* value(std::string_view name) const;
  const ReplyTable* table(std::string_view name) const;
  ReplyTable* table(std::string_view name);
};

// The text of a record whose encoding the partner chose, without trailing
// white space.
std::string field_text(wire::ByteView value);

// A value as text: a text without trailing white space, an integer in
// decimal, a float in its shortest form, bytes as lower-case hex, and
// "<undecoded {type}, {n} bytes>".
std::string value_text(const wire::RfcValue& value);

// Decodes the records of a classic reply (wire order, end record excluded)
// against the call's description (null: every scalar decodes as Char text)
// and the tables the call sent. Table rows are not built: plain rows are
// kept as they arrived, compressed content as it came, for the reader.
ProtoResult<CallReply> decode_classic_reply(std::span<const wire::Record> records,
                                            const FunctionDescription* description,
                                            std::span<const wire::TableArg> sent_tables);
// The same reporting its work to `budget` (decoding_stopped() when its
// owner says stop); deep values it cannot hold fail the decode.
ProtoResult<CallReply> decode_classic_reply(std::span<const wire::Record> records,
                                            const FunctionDescription* description,
                                            std::span<const wire::TableArg> sent_tables,
                                            wire::ExpansionBudget& budget,
                                            TableContent content = TableContent::LeftCompressed);

// The bytes of rows handed out at once by read_reply_rows (compressed
// content keeps the history a match may reach back into beside them).
inline constexpr std::size_t kRowWindow = 512u << 10;

// Rows at most per window of kRowWindow bytes (at least one).
inline std::uint64_t rows_per_window(std::uint64_t width) {
  return std::max<std::uint64_t>(1, kRowWindow / std::max<std::uint64_t>(width, 1));
}

// Whole rows of a table, in order, a window at a time: `count` rows of
// reply_row_width(table) bytes at `rows`; false: stop.
using RowsSink = std::function<bool(wire::ByteView rows, std::uint64_t count)>;

// The rows of a reply table as `rows` takes them, whatever form they came
// in, never held whole beside what the sink makes of them: built rows as
// they are, plain rows padded to the width a window at a time, compressed
// content expanded a window at a time (never more than its declared rows).
// Fails as reading the rows whole would (CompressedTable saying why the
// content cannot be expanded, TableShape when it holds fewer rows than
// declared or did not fit), after the rows before the fault were handed
// out; decoding_stopped() when `keep_going` (asked as the work goes) or
// `rows` says stop.
ProtoStatus read_reply_rows(const ReplyTable& table,
                            const wire::ExpansionBudget::KeepGoing& keep_going,
                            const RowsSink& rows);
// The same for compressed content alone.
ProtoStatus read_left_compressed_rows(const ReplyTable& table,
                                      const wire::ExpansionBudget::KeepGoing& keep_going,
                                      const RowsSink& rows);

// The rows of a reply table, built first when they are not yet (once: the
// table then holds them): CompressedTable when its compressed content
// cannot be expanded (it is then kept, and says why), else TableShape when
// its content did not fit, else its rows. decoding_stopped() when
// `keep_going` says stop (the table stays as it was).
ProtoResult<const RfcTable*> reply_table_rows(
    ReplyTable& table, const wire::ExpansionBudget::KeepGoing& keep_going = {});

// Why compressed table content could not be expanded, in a reader's terms.
std::string expansion_failure_text(const wire::DecompressError& error);

// The AbapException of a reply's error records, or none when the reply holds
// none of AbapExceptionKey, AbapErrorMessage, AbapT100Text, AbapMessageV1.
std::optional<ProtocolError> abap_error_of(std::span<const wire::Record> records);

// Gives packed values of parameters whose data element has decimals their
// decimal point, in the values and in the matching text pair; `decimals`
// names the decimals of each data element, value by value (its failure
// ends the pass).
ProtoStatus apply_bcd_decimals(const FunctionDescription& description, CallReply& reply,
                               const DecimalsLookup& decimals);

}  // namespace quib::proto
