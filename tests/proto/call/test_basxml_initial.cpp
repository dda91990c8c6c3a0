// The basXML request's items of fields a caller left out: a nested structure
// left out, or cut short, holds the initial values of its own layout
// (blanks, a packed zero), as the classic image does, never NUL characters.
#include <gtest/gtest.h>

#include "proto/call/basxml.hpp"
#include "tests/support/descriptions.hpp"

namespace quib::proto {
namespace {

using test::field;
using test::layout;
using wire::AbapType;
using wire::Bytes;
using wire::RfcValue;

BasxmlTypes nested_types() {
  BasxmlTypes types;
  types["ZIN"] =
      layout("ZIN", {field("C", AbapType::Char, 0, 4), field("P", AbapType::Bcd, 4, 2, 1)}, 6);
  types["ZOUT"] = layout(
      "ZOUT",
      {field("A", AbapType::Int1, 0, 1), field("IN", AbapType::Structure, 2, 6, 0, "STRU", "ZIN")},
      8);
  return types;
}

// The scalars of the nested item, in field order.
std::vector<RfcValue> nested_scalars(const wire::TypedValue& item) {
  std::vector<RfcValue> out;
  for (const auto& f : item.value.as_structure()[1].value.value.as_structure())
    out.push_back(f.value.value.as_scalar());
  return out;
}

TEST(BasxmlRequestInitialValues, NestedStructuresLeftOutStartFromTheirLayout) {
  const BasxmlTypes types = nested_types();
  auto left_out = structure_items(*types.at("ZOUT"), {{"A", RfcValue::integer(1)}}, types, 0);
  ASSERT_TRUE(left_out) << left_out.error().message();
  EXPECT_EQ(nested_scalars(*left_out),
            (std::vector<RfcValue>{RfcValue::text("  "), RfcValue::text("0.0")}));
  // An image cut short: the part given, then the initial values.
  auto short_image =
      structure_items(*types.at("ZOUT"), {{"IN", RfcValue::bytes(Bytes{'x', 0})}}, types, 0);
  ASSERT_TRUE(short_image) << short_image.error().message();
  EXPECT_EQ(nested_scalars(*short_image),
            (std::vector<RfcValue>{RfcValue::text("x "), RfcValue::text("0.0")}));
}

}  // namespace
}  // namespace quib::proto
