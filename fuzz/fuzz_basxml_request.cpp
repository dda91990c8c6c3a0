// The basXML request of arbitrary table rows: the stream that
// write_basxml_request writes as it reads the rows (most of them through
// tokens made once per table, the rest the general way) is the very
// document that encode_basxml_request builds from the decoded values, or
// both refuse the request. The first byte picks the row type and splits
// the rows between two tables; the rest are the rows.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "proto/call/basxml.hpp"
#include "tests/support/descriptions.hpp"
#include "wire/basxml.hpp"

using namespace quib;
using proto::ParamDirection;
using test::field;
using test::layout;
using test::param;
using wire::AbapType;
using wire::Bytes;
using wire::TableArg;

namespace {

using fuzz::check;

struct RowType {
  const char* name;
  std::uint64_t width;
};

// ZALL: every kind the row writer spells from bytes; ZWIDE: long texts and
// packed numbers of many places; ZODD: a text of an odd width, written the
// general way only.
constexpr RowType kRowTypes[] = {{"ZALL", 64}, {"ZWIDE", 300}, {"ZODD", 7}};

const proto::BasxmlTypes& types() {
  static const proto::BasxmlTypes t = [] {
    proto::BasxmlTypes m;
    m["ZALL"] = layout("ZALL",
                       {field("I1", AbapType::Int1, 0, 1), field("I2", AbapType::Int2, 2, 2),
                        field("I4", AbapType::Int4, 4, 4), field("I8", AbapType::Int8, 8, 8),
                        field("F", AbapType::Float, 16, 8), field("C", AbapType::Char, 24, 6),
                        field("N", AbapType::Numc, 30, 4), field("D", AbapType::Date, 34, 16),
                        field("T", AbapType::Time, 50, 12), field("P", AbapType::Bcd, 62, 2, 1)},
                       64);
    m["ZWIDE"] =
        layout("ZWIDE",
               {field("LONG", AbapType::Char, 0, 280), field("P", AbapType::Bcd, 280, 16, 40),
                field("X", AbapType::Byte, 296, 4)},
               300);
    m["ZODD"] =
        layout("ZODD", {field("X", AbapType::Byte, 0, 2), field("C", AbapType::Char, 2, 5)}, 7);
    return m;
  }();
  return t;
}

proto::FunctionDescription description(const RowType& type) {
  proto::FunctionDescription f;
  f.name = "Z_FUZZ";
  f.parameters = {param("T_ONE", ParamDirection::Table, AbapType::Table, type.width, type.name),
                  param("T_TWO", ParamDirection::Table, AbapType::Table, type.width, type.name)};
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const RowType& type = kRowTypes[data[0] % std::size(kRowTypes)];
  const std::size_t width = static_cast<std::size_t>(type.width);
  std::vector<Bytes> one, two;
  const std::size_t split = data[0] / std::size(kRowTypes);
  for (std::size_t at = 1, i = 0; at + width <= size; at += width, ++i)
    (i < split ? one : two).emplace_back(data + at, data + at + width);
  const std::vector<TableArg> tables = {TableArg::byte_rows("T_ONE", one, width),
                                        TableArg::byte_rows("T_TWO", two, width)};
  const proto::FunctionDescription d = description(type);
  auto streamed = proto::write_basxml_request(d, types(), {}, {}, tables);
  auto built = proto::encode_basxml_request(d, types(), {}, {}, tables);
  check(streamed.ok() == built.ok());
  // A row with two faults may be refused for either: the document route
  // decodes a row whole before it renders it, the stream field by field.
  if (!built) return 0;
  auto written = wire::write_basxml(built.value());
  check(written.ok() && streamed.value() == written.value());
  return 0;
}
