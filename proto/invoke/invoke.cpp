/*
 * Carries a named remote call from its description to a decoded reply. invoke fetches the
 * description, and invoke_described either takes the basXML route (when use_basxml allows it) or
 * encodes the imports for a classic request. Every route ends in run_call, whose exchange callback
 * passes the reply to read_reply. read_reply picks the undescribed, basXML or classic reader; a
 * classic decoding that fails with a stale-description kind is retried once against a freshly
 * fetched description. Dictionary lookups go through the GeneralCall singleton, so they travel
 * this same path, and describe_types_for_basxml holds a describing scope that keeps them classic.
 */
#include "proto/invoke/invoke.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "proto/base/throughput.hpp"
#include "proto/base/trace.hpp"
#include "proto/call/structure.hpp"
#include "proto/metadata/dictionary.hpp"
#include "proto/session/metadata_cache.hpp"
#include "wire/deflate.hpp"

namespace quib::proto {

using wire::Bytes;

namespace {

// The metadata lookups call through the general call.
class GeneralCall final : public Caller {
 public:
  // The proto:: qualification is needed: an unqualified invoke inside the class would find this
  // member and recurse into itself.
  ProtoResult<CallReply> invoke(RfcConnection& connection, std::string_view function_name,
                                std::span<const ValueImport> imports) override {
    return proto::invoke(connection, function_name, imports);
  }
  ProtoResult<CallReply> invoke_with_tables(RfcConnection& connection,
                                            std::span<const ValueImport> imports,
                                            std::span<const TextTable> tables) override {
    return proto::invoke_with_tables(connection, imports, tables);
  }
};

// The basXML branch of a reply: the document, the dictionary types its
// parameters need, then the document read against them.
ProtoResult<CallReply> basxml_reply(RfcConnection& connection, const ExchangedReply& reply,
                                    const FunctionDescription& description, ThroughputCounters* tp,
                                    wire::ExpansionBudget& budget, TableContent content) {
  // The three steps share one expansion budget, and the first failing step ends the read. The
  // names come from the document itself, so types are described only for the parameters the reply
  // carries.
  QUIB_TRY(Bytes document, open_basxml_reply(reply.basxml_payload, description, budget));
  QUIB_TRY(const std::vector<std::string> names,
           basxml_reply_names(document, description, tp, budget));
  // This can make dictionary calls on the same connection while the reply is still being read.
  QUIB_TRY(const BasxmlTypes types, describe_types_for_basxml(connection, description, names));
  return read_basxml_reply(std::move(document), reply.records, description, types, tp, budget,
                           content);
}

// The reading of a reply against the call's description.
ProtoResult<CallReply> read_reply(RfcConnection& connection, const ExchangedReply& reply,
                                  FunctionDescriptionPtr description,
                                  std::span<const wire::TableArg> sent_tables,
                                  ThroughputCounters* tp, wire::ExpansionBudget& budget,
                                  TableContent content) {
  // A null description skips both the basXML reader and the retry.
  if (!description) return read_undescribed_reply(reply, tp, budget);
  // Only the classic branch below retries on a stale description; a basXML failure is returned as
  // it stands.
  if (reply.basxml) return basxml_reply(connection, reply, *description, tp, budget, content);

  // The amount used before decoding is recorded so that the retry can hand back whatever the
  // failed attempt drew from the budget.
  const std::uint64_t before = budget.used();
  auto decoded =
      decode_classic_timed(tp, reply.records, description.get(), sent_tables, budget, content);
  if (!decoded) {
    // The retry is taken only when the budget is still running and the error kind is one that
    // is_stale_description_error lists; every other failure is returned unchanged.
    if (budget.stopped() || !is_stale_description_error(decoded.error()))
      return wire::err(std::move(decoded).error());
    // The cached description may be older than the function on the server:
    // fetch it again and decode the same records once more. Nothing is sent
    // again, and what the failed decoding made is gone.
    budget.give_back(budget.used() - before);
    // The entry is dropped first, so that function_description below misses the cache and asks the
    // server instead of returning the same description.
    connection.cache()->forget_function_description(connection.metadata_scope(), description->name);
    // This reassigns the local pointer, so the second decoding and apply_bcd_decimals below both
    // use the new description.
    QUIB_TRY(description, function_description(connection, description->name));
    decoded =
        decode_classic_timed(tp, reply.records, description.get(), sent_tables, budget, content);
    // A second failure is final: each reply gets at most one fresh fetch.
    if (!decoded) return wire::err(std::move(decoded).error());
  }
  CallReply result = std::move(decoded).value();
  // Decimals are applied after decoding and may cost dictionary calls through element_decimals.
  QUIB_CHECK(apply_bcd_decimals(connection, *description, result));
  return result;
}

// The classic request of a described call from its encoded imports, then
// the exchange; its encoding timed into serializationTime when it carries
// no tables.
ProtoResult<CallReply> classic_described(RfcConnection& connection, std::string_view function_name,
                                         const FunctionDescriptionPtr& description,
                                         std::span<const EncodedImport> encoded,
                                         std::span<const wire::TableArg> tables,
                                         TableContent content);

}  // namespace

// A function-local static: one stateless GeneralCall is shared by every connection.
Caller& general_call() {
  static GeneralCall call;
  return call;
}

DecimalsLookup element_decimals(RfcConnection& connection) {
  // The lambda captures the connection by reference, so the lookup must not outlive it.
  return [&connection](std::string_view data_element) {
    return element_description(connection, general_call(), data_element);
  };
}

// These kinds are taken as a mismatch between the reply's shape and the cached description. Any
// other kind never triggers a fresh fetch.
bool is_stale_description_error(const ProtocolError& error) {
  switch (error.kind()) {
    case ProtocolError::Container:
    case ProtocolError::Value:
    case ProtocolError::TableShape:
    case ProtocolError::DeltaRowCount:
    case ProtocolError::ContainerDump:
      return true;
    default:
      return false;
  }
}

// The describing check keeps the dictionary calls made by describe_types_for_basxml classic, so
// that describing the types of one basXML call never starts another.
bool use_basxml(const RfcConnection& connection, const FunctionDescription& description) {
  return description.basxml_supported && connection.basxml_mode() != BasxmlMode::Off &&
         !connection.describing().describing_basxml_types();
}

ProtoResult<CallReply> run_call(RfcConnection& connection, Bytes request,
                                FunctionDescriptionPtr description,
                                std::span<const wire::TableArg> sent_tables, TableContent content) {
  // The callback captures its arguments by reference, including description and sent_tables, which
  // are run_call's own parameters.
  return exchange(
      connection, std::move(request),
      [&](const ExchangedReply& reply, ThroughputCounters* tp, wire::ExpansionBudget& budget) {
        return read_reply(connection, reply, description, sent_tables, tp, budget, content);
      });
}

ProtoResult<std::vector<EncodedImport>> encode_imports(RfcConnection& connection,
                                                       const FunctionDescription& description,
                                                       std::span<const ValueImport> imports) {
  // The lookup may call the dictionary for each packed import whose data element has decimals.
  return encode_imports(description, imports, element_decimals(connection));
}

ProtoResult<std::vector<EncodedImport>> encode_text_imports(RfcConnection& connection,
                                                            const FunctionDescription& description,
                                                            std::span<const TextImport> imports) {
  return encode_imports(connection, description, text_values(imports));
}

ProtoStatus apply_bcd_decimals(RfcConnection& connection, const FunctionDescription& description,
                               CallReply& reply) {
  return apply_bcd_decimals(description, reply, element_decimals(connection));
}

ProtoResult<CallReply> invoke_classic(RfcConnection& connection, std::string_view function_name,
                                      std::span<const EncodedImport> imports,
                                      std::span<const std::string> requested_outputs,
                                      FunctionDescriptionPtr description, TableContent content) {
  // No sent tables are passed, since this request carries none.
  QUIB_TRY(Bytes request,
           encode_classic_timed(connection, function_name, imports, requested_outputs));
  return run_call(connection, std::move(request), std::move(description), {}, content);
}

namespace {

ProtoResult<CallReply> classic_described(RfcConnection& connection, std::string_view function_name,
                                         const FunctionDescriptionPtr& description,
                                         std::span<const EncodedImport> encoded,
                                         std::span<const wire::TableArg> tables,
                                         TableContent content) {
  // requested_outputs is handed scratch as storage, so outputs may point into it; scratch must
  // stay alive until the request is encoded.
  std::vector<std::string> scratch;
  const std::span<const std::string> outputs = description->requested_outputs(scratch);
  // Without tables, invoke_classic times the encoding. With tables, the request is encoded untimed
  // here and the tables go to run_call as sent tables.
  if (tables.empty())
    return invoke_classic(connection, function_name, encoded, outputs, description, content);
  QUIB_TRY(Bytes request, encode_classic_request(function_name, encoded, outputs, tables));
  return run_call(connection, std::move(request), description, tables, content);
}

}  // namespace

ProtoResult<CallReply> invoke_described(RfcConnection& connection, std::string_view function_name,
                                        const FunctionDescriptionPtr& description,
                                        std::span<const ValueImport> imports,
                                        std::span<const wire::TableArg> tables,
                                        TableContent content) {
  // The description is dereferenced at once, so the caller must pass a non-null one.
  if (use_basxml(connection, *description))
    return invoke_basxml(connection, description, imports, tables, function_name, content);
  QUIB_TRY(auto encoded, encode_imports(connection, *description, imports));
  return classic_described(connection, function_name, description, encoded, tables, content);
}

ProtoResult<CallReply> invoke(RfcConnection& connection, std::string_view function_name,
                              std::span<const ValueImport> imports) {
  // The description may come from the metadata cache; no tables are passed.
  QUIB_TRY(FunctionDescriptionPtr description, function_description(connection, function_name));
  return invoke_described(connection, function_name, description, imports, {});
}

ProtoResult<CallReply> invoke_text(RfcConnection& connection, std::string_view function_name,
                                   std::span<const TextImport> imports) {
  return invoke(connection, function_name, text_values(imports));
}

ProtoResult<CallReply> invoke_with_tables(RfcConnection& connection,
                                          std::span<const ValueImport> imports,
                                          std::span<const TextTable> tables) {
  // Always the description of kReadTableFunction, and this path never checks use_basxml.
  QUIB_TRY(FunctionDescriptionPtr description,
           function_description(connection, kReadTableFunction));
  QUIB_TRY(auto encoded, encode_imports(connection, *description, imports));
  std::vector<wire::TableArg> args;
  args.reserve(tables.size());
  for (const auto& t : tables) {
    // Every table name must be a parameter of the function: the first unknown name fails before
    // any request is encoded.
    const ParameterDescription* p = description->find_parameter(t.name);
    if (!p)
      return wire::err(ProtocolError::unexpected_record(
          kStepInvokeWithTables,
          fmt::format("{} has no table parameter {}", kReadTableFunction, t.name)));
    // Every row is filled to the width the description gives: a width past
    // the row limit is refused before any row is built.
    if (p->length > kMaxTableArgRow)
      return wire::err(ProtocolError::unexpected_record(
          kStepInvokeWithTables,
          fmt::format("{} claims {}-byte rows for {}, past the {}-byte limit", kReadTableFunction,
                      p->length, t.name, kMaxTableArgRow)));
    // Rows are filled to the parameter's described length; for example, a length of 512 gives
    // 512-byte rows.
    args.push_back(wire::TableArg::text_rows(t.name, t.rows, p->length));
  }
  std::vector<std::string> scratch;
  const std::span<const std::string> outputs = description->requested_outputs(scratch);
  QUIB_TRY(Bytes request, encode_classic_request(kReadTableFunction, encoded, outputs, args));
  // The arguments go along as sent tables so that the reply is decoded against what was sent;
  // content stays at its default, Expanded.
  return run_call(connection, std::move(request), std::move(description), args);
}

ProtoResult<CallReply> invoke_basxml(RfcConnection& connection,
                                     const FunctionDescriptionPtr& description,
                                     std::span<const ValueImport> imports,
                                     std::span<const wire::TableArg> tables,
                                     std::string_view function_name, TableContent content) {
  const FunctionDescription& d = *description;
  // The fallback name is used only if the request falls back to classic containers.
  const std::string_view classic_name =
      function_name.empty() ? std::string_view(d.name) : function_name;
  // The caller's names: the imports, then the tables.
  std::vector<std::string> given;
  given.reserve(imports.size() + tables.size());
  for (const auto& import : imports) given.push_back(import.first);
  for (const auto& t : tables) given.push_back(t.name);
  // Types are described only for the names the caller gave, imports and tables alike.
  QUIB_TRY(auto types, describe_types_for_basxml(connection, d, given));

  // Every import as the classic route encodes it: a value is refused the
  // same on either route, and the document spells the field bytes the
  // classic route would send.
  QUIB_TRY(auto encoded, encode_imports(connection, d, imports));
  // Imports with no matching parameter, or without element decimals, are skipped here;
  // encode_imports above has already checked every import.
  BasxmlDecimals decimals;
  for (const auto& import : imports) {
    const ParameterDescription* p = d.find_parameter(import.first);
    if (!p || !has_element_decimals(*p)) continue;
    // One dictionary lookup for each such import; the places are stored under the parameter's
    // name.
    QUIB_TRY(std::uint32_t places, element_description(connection, general_call(), p->type_name));
    decimals[p->name] = places;
  }

  // A call whose values or size the document cannot carry (a value without
  // an asXML form, a binary value of 2 MiB or more, a document past 4 GiB)
  // travels in classic containers instead: the route is this library's
  // choice, never a failure of the caller's.
  auto written = write_basxml_request(d, types, decimals, imports, tables);
  // Any failure to write the document is discarded, and the imports encoded above are reused for
  // the classic request.
  if (!written)
    return classic_described(connection, classic_name, description, encoded, tables, content);
  const Bytes& text = written.value();
  // The dump is taken before deflating, so it holds the plain document.
  dump_basxml(kDumpRequest, d.name, text);
  const Bytes deflated = wire::deflate_raw(text);
  std::vector<std::string> scratch;
  const std::span<const std::string> outputs = d.requested_outputs(scratch);
  QUIB_TRY(Bytes request, basxml_request_container(d.name, outputs, deflated));
  // The tables are passed as sent tables even though the document already carries them.
  return run_call(connection, std::move(request), description, tables, content);
}

ProtoResult<BasxmlTypes> describe_types_for_basxml(RfcConnection& connection,
                                                   const FunctionDescription& description,
                                                   std::span<const std::string> names) {
  // The scope is held for the whole loop, so every describe_structure call made here sees
  // describing_basxml_types and, through use_basxml, travels classic.
  const Describing::BasxmlTypesScope describing(connection.describing());
  BasxmlTypes types;
  std::vector<std::string> work = select_types_for_basxml(description, names);
  // A depth-first worklist. A name may be queued more than once; the check below skips it once it
  // has been described.
  while (!work.empty()) {
    std::string name = std::move(work.back());
    work.pop_back();
    if (types.count(name)) continue;
    // Every name costs a dictionary call, and the names come from the
    // peer's layouts: their number is bounded.
    if (types.size() >= kMaxBasxmlTypes)
      return wire::err(ProtocolError::unsupported(
          kStepBasxml, fmt::format("{} needs more than {} dictionary types", description.name,
                                   kMaxBasxmlTypes)));
    QUIB_TRY(StructureLayoutPtr layout, describe_structure(connection, general_call(), name));
    // Only structure-typed fields with a rollname not yet described are queued. A structure that
    // names itself is queued again but skipped once it has been stored.
    for (const FieldLayout& f : layout->fields)
      if (f.datatype == kDatatypeStructure && !f.rollname.empty() && !types.count(f.rollname))
        work.push_back(f.rollname);
    types.emplace(std::move(name), std::move(layout));
  }
  return types;
}

}  // namespace quib::proto
