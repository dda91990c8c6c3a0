// The rows of a basXML table parameter, rebuilt into row images straight
// from the reply's token stream.
//
// A large table is most of a reply document. Its rows are not kept in the
// parsed tree: once the document has been read whole (and found sound), a
// BasxmlTableRows walks the table's span of the stream again and rebuilds
// its rows, each the image ImageBuilder would make of it, a window at a
// time. The binding converts each window into Python objects before the
// next is made, so that a table is never held whole twice; the proto
// callers take all rows at once.
//
// Only rows of flat layouts are read this way (walks_rows): named fields
// in disjoint ranges, none a nested structure, no name twice. The others go
// through the tree.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proto/base/error.hpp"
#include "proto/call/structure.hpp"
#include "wire/basxml.hpp"
#include "wire/bytes.hpp"
#include "wire/expansion.hpp"

namespace quib::proto {

// The largest structure or row image a reply may rebuild.
inline constexpr std::uint64_t kBasxmlMaxImage = 64ull << 20;

// Whether the rows of `layout` are rebuilt from the stream.
bool walks_rows(const StructureLayout& layout);

class BasxmlTableRows {
 public:
  // Takes `count` rows (`span.children`) of a table; `layout` passes
  // walks_rows. The stream and the document it was parsed into (for the
  // names of its strings) are shared by every table of one reply.
  BasxmlTableRows(std::string name, StructureLayoutPtr layout,
                  std::shared_ptr<const wire::Bytes> stream,
                  std::shared_ptr<const wire::BasxmlDocument> document, wire::BasxmlSpan span);

  const std::string& name() const { return name_; }
  // The image width (the layout's largest field end) and the row count.
  std::uint64_t width() const { return width_; }
  std::uint64_t count() const { return span_.children; }

  // Hands the rows to `sink` in windows of at most `window` bytes (one row
  // at least); `keep_going` (may be empty) is asked after each window.
  // Fails at the first row that cannot be rebuilt, naming the table, the
  // row and the field; decoding_stopped() when `keep_going` or `sink` says
  // stop. A table of kPipelinedWindows windows or more is rebuilt on a
  // second thread, a few windows ahead of the sink, which is called on the
  // calling thread only and sees the same windows and the same fault.
  using Sink = std::function<bool(wire::ByteView rows, std::uint64_t count)>;
  ProtoStatus read(std::size_t window, const std::function<bool()>& keep_going,
                   const Sink& sink) const;

  // Every row at once, the work reported to `budget`. A table of two row
  // marks or more (BasxmlDocument::row_marks) is rebuilt on up to
  // kRowThreads threads, as many as the process may run on, a stretch of
  // rows between marks at a time; the bytes and the fault are those of the
  // one-thread reading.
  ProtoResult<wire::Bytes> read_all(wire::ExpansionBudget& budget) const;
  // The same on at most `threads` threads whatever the CPUs (1: the
  // one-thread reading), for the tests that hold the two readings side by
  // side.
  ProtoResult<wire::Bytes> read_all(wire::ExpansionBudget& budget, unsigned threads) const;

  static constexpr unsigned kRowThreads = 4;

  // Tables of this many windows or more are rebuilt on a second thread.
  static constexpr std::uint64_t kPipelinedWindows = 4;

 private:
  ProtoStatus read_here(std::size_t window, const std::function<bool()>& keep_going,
                        const Sink& sink) const;
  ProtoResult<wire::Bytes> read_all_here(wire::ExpansionBudget& budget) const;

  std::string name_;
  StructureLayoutPtr layout_;
  std::shared_ptr<const wire::Bytes> stream_;
  std::shared_ptr<const wire::BasxmlDocument> document_;
  wire::BasxmlSpan span_;
  std::uint64_t width_ = 0;
};

}  // namespace quib::proto
