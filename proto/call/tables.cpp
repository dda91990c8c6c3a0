/*
 * Stores reply table rows in several forms. RfcTable holds padded fixed-width rows in one buffer,
 * and ArrivedRows holds unpadded rows with their end offsets; both take their width from their
 * first non-empty row through fits_row_width. A ReplyTable carries these forms plus any kept
 * compressed bytes or shape error. rows_built, reply_row_width and kept_table_error tell which
 * form is present, and built_table_rows reports kept errors before checking that rows are built.
 * split_table_content turns one content buffer into built rows, or into a shape error when the
 * buffer is too short.
 */
#include "proto/call/tables.hpp"

#include <fmt/format.h>

#include <limits>
#include <vector>

namespace quib::proto {

using wire::Bytes;
using wire::ByteView;

// ---------------------------------------------------------------- RfcTable

ProtoResult<RfcTable> RfcTable::from_rows(std::uint64_t width, std::span<const Bytes> rows) {
  RfcTable t(width);
  std::uint64_t total = 0;
  // Space is reserved only when width times count neither overflows nor exceeds size_t; otherwise
  // the pushes grow the buffer as they go.
  if (width != 0 && !__builtin_mul_overflow(width, std::uint64_t{rows.size()}, &total) &&
      total <= std::numeric_limits<std::size_t>::max())
    t.bytes_.reserve(static_cast<std::size_t>(total));
  // The first row that fails ends the build, and the partial table is discarded.
  for (const auto& r : rows) QUIB_CHECK(t.push_row(r));
  return t;
}

namespace {

// The width rule of rows as they come: the first row that is not empty sets
// the table's width (empty rows before it are skipped: false), and no row
// may be wider.
ProtoResult<bool> fits_row_width(std::uint64_t& width, ByteView row) {
  if (width == 0) {
    // With width 0 and rows "", "abc", "ab": the empty row is skipped, the width becomes 3 and
    // "ab" is accepted; a 4-byte row would then fail.
    if (row.empty()) return false;
    width = row.size();
  }
  if (row.size() > width)
    return wire::err(ProtocolError::unexpected_record(
        kStepTableRows,
        fmt::format("a {}-byte row in a table of {}-byte rows", row.size(), width)));
  return true;
}

}  // namespace

ProtoStatus RfcTable::push_row(ByteView row) {
  QUIB_TRY(const bool fits, fits_row_width(width_, row));
  if (!fits) return wire::ok_unit;
  bytes_.insert(bytes_.end(), row.begin(), row.end());
  // A 3-byte row in a table of width 5 gets two zero bytes.
  bytes_.resize(bytes_.size() + static_cast<std::size_t>(width_ - row.size()), 0);
  ++count_;
  return wire::ok_unit;
}

void RfcTable::assign(std::uint64_t width, std::uint64_t count, Bytes bytes) {
  width_ = width;
  count_ = count;
  bytes_ = std::move(bytes);
}

std::size_t RfcTable::chunk_count() const {
  // A width of 0 counts as 1 to avoid dividing by zero.
  const std::uint64_t w = width_ == 0 ? 1 : width_;
  return static_cast<std::size_t>(bytes_.size() / w);
}

ByteView RfcTable::chunk(std::size_t i) const {
  const std::size_t w = static_cast<std::size_t>(width_ == 0 ? 1 : width_);
  // Callers must keep `i` below chunk_count(); the index is not checked here.
  return ByteView(bytes_).subspan(i * w, w);
}

ProtoResult<ReplyTable> unchanged_sent_table(const wire::TableArg& sent) {
  ReplyTable t;
  t.name = sent.name;
  const std::vector<Bytes> rows = wire::fixed_width_rows(sent);
  QUIB_TRY(t.rows, RfcTable::from_rows(sent.width, rows));
  t.declared_width = sent.width;
  t.declared_count = rows.size();
  return t;
}

// ---------------------------------------------------------------- ArrivedRows

ProtoStatus ArrivedRows::push_row(ByteView row) {
  QUIB_TRY(const bool fits, fits_row_width(width_, row));
  if (!fits) return wire::ok_unit;
  bytes_.insert(bytes_.end(), row.begin(), row.end());
  // Each entry is the running end, so rows of 3 and 2 bytes give ends 3 and 5, and row 1 is bytes
  // [3,5).
  ends_.push_back(bytes_.size());
  return wire::ok_unit;
}

ByteView ArrivedRows::row(std::size_t i) const {
  const std::uint64_t begin = i == 0 ? 0 : ends_[i - 1];
  return ByteView(bytes_).subspan(static_cast<std::size_t>(begin),
                                  static_cast<std::size_t>(ends_[i] - begin));
}

// ---------------------------------------------------------------- ReplyTable

bool rows_built(const ReplyTable& table) {
  // A table holding only a kept error still counts as built; built_table_rows reports that error
  // first.
  return table.left_compressed.empty() && table.arrived.row_count() == 0;
}

std::uint64_t reply_row_width(const ReplyTable& table) {
  // Compressed content has no rows yet to measure, so its header's width is what a reader gets.
  if (!table.left_compressed.empty()) return table.declared_width;
  if (table.arrived.row_count() != 0) return table.arrived.row_width();
  return table.rows.row_width();
}

ProtoStatus kept_table_error(const ReplyTable& table) {
  // When both are present, the compressed-content failure is reported rather than the shape error.
  if (!table.kept_compressed.empty())
    return wire::err(ProtocolError::compressed_table(table.name, table.kept_compressed.size(),
                                                     table.kept_reason));
  if (table.shape_error)
    return wire::err(ProtocolError::table_shape(table.name, table.shape_error->size(),
                                                table.declared_width, table.declared_count));
  return wire::ok_unit;
}

ProtoResult<const RfcTable*> built_table_rows(const ReplyTable& table) {
  QUIB_CHECK(kept_table_error(table));
  if (!rows_built(table))
    return wire::err(ProtocolError::unexpected_record(
        kStepTableRows, fmt::format("the rows of table {} have not been built", table.name)));
  return &table.rows;
}

void split_table_content(ReplyTable& table, Bytes bytes) {
  const std::uint64_t w = table.declared_width;
  const std::uint64_t n = table.declared_count;
  // With no declared rows the bytes are dropped and the table stays as it was, without a shape
  // error.
  if (n == 0) return;
  std::uint64_t total = 0;
  // Width 10 and count 3 need 30 bytes: 25 bytes become the shape error, and 34 bytes are cut to
  // 30. A zero width always gives a shape error.
  if (w == 0 || __builtin_mul_overflow(w, n, &total) || bytes.size() < total) {
    table.shape_error = std::move(bytes);
    return;
  }
  bytes.resize(static_cast<std::size_t>(total));
  table.rows.assign(w, n, std::move(bytes));
  // Clearing the arrived rows makes rows_built and reply_row_width see the rows just assigned.
  table.arrived = ArrivedRows();
}

}  // namespace quib::proto
