/*
 * Turns a Python sequence of queued calls into converted values, then ships each one as a call of
 * a transactional unit. The Python-side functions check and parse the calls list, check the queue
 * name's length and build the result dict. The session-side functions read the host name and ship
 * the calls. ship_unit encodes one call into a container, builds its STATE and DATA rows, and
 * sends both through ARFC_DEST_SHIP. submit_unit_calls runs ship_unit once per call and finishes
 * the guard only after every call has gone through.
 */
#include "ext/connection/units.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "ext/args.hpp"
#include "ext/convert.hpp"
#include "ext/errors.hpp"
#include "proto/invoke/invoke.hpp"
#include "proto/session/open.hpp"
#include "wire/utf.hpp"

namespace quib::ext {

namespace {

using proto::ProtocolError;

constexpr std::string_view kNotACall = "a queued call is a (name, params) pair or a dict";
constexpr std::string_view kNotAPair = "a queued call is a (name, params) pair";
constexpr std::string_view kNoName = "a queued call needs a 'name'";
// The parts of a queued call as refusals name them.
constexpr std::string_view kCallName =
    "fill_and_submit_unit() argument 'calls': a queued call's name";
constexpr std::string_view kCallParams =
    "fill_and_submit_unit() argument 'calls': a queued call's params";
// The longest host-name file read; the kernel's name is at most 64 bytes.
constexpr std::size_t kHostFileLimit = 4096;

// The value of a dict under a str key as a new reference; empty without an
// error set when the key is absent.
PyRef dict_get(PyObject* dict, const char* key) {
  // The key is built as a str so that the lookup hashes it like a Python key.
  // PyDict_GetItemWithError gives null with no error for an absent key, and null with an error set
  // when the lookup raised.
  PyRef k(PyUnicode_FromString(key));
  if (!k) return PyRef();
  return PyRef::borrow(PyDict_GetItemWithError(dict, k.get()));
}

// The name and the params dict of one element of the calls list, as new
// references. False with the Python error set.
bool call_shape(const ModuleState& ms, PyObject* element, PyRef& name, PyRef& params) {
  if (PyDict_Check(element)) {
    name = dict_get(element, "name");
    // A lookup that raised propagates its own error; only a plainly absent "name" gets the
    // refusal.
    if (!name) {
      if (PyErr_Occurred()) return false;
      raise_external(ms, std::string(kNoName));
      return false;
    }
    params = dict_get(element, "params");
    if (!params) {
      if (PyErr_Occurred()) return false;
      // Absent "params" means a call without parameters, so it gets an empty dict rather than a
      // refusal.
      params = PyRef(PyDict_New());
      if (!params) return false;
    }
  } else if (PyTuple_Check(element)) {
    // A tuple of any other length, including 0 or 3, is refused before either item is read.
    if (PyTuple_Size(element) != 2) {
      raise_external(ms, std::string(kNotAPair));
      return false;
    }
    // The items are borrowed from the tuple, so each is taken as a new reference to keep name and
    // params alive independently of it.
    name = PyRef::borrow(PyTuple_GetItem(element, 0));
    params = PyRef::borrow(PyTuple_GetItem(element, 1));
    if (!name || !params) return false;
  } else {
    raise_external(ms, std::string(kNotACall));
    return false;
  }
  if (!PyUnicode_Check(name.get())) return refuse_type(kCallName, "str", name.get());
  if (!PyDict_Check(params.get())) return refuse_type(kCallParams, "dict", params.get());
  return true;
}

// The params dict of one call as its values. Every parameter goes through
// the scalar conversion of its type, whatever the type.
bool convert_params(ModuleState& ms, const std::string& function,
                    const proto::FunctionDescription& description, PyObject* params,
                    std::vector<proto::ValueImport>& out) {
  // There is one value for each params key, so the dict's size is the final count.
  out.reserve(static_cast<std::size_t>(PyDict_Size(params)));
  return for_each_item(params, kCallParams, [&](std::string key, PyObject* value) {
    // named_parameter raises for a key the description does not know. The value is stored under
    // p->name, the description's spelling, not under the caller's key.
    const proto::ParameterDescription* p = named_parameter(ms, function, description, key);
    if (!p) return false;
    auto v = py_to_value(ms, p->name, p->type, value);
    if (!v) return false;
    out.emplace_back(p->name, std::move(*v));
    return true;
  });
}

// At most `limit` bytes of a file; nothing when it cannot be opened.
std::optional<std::string> read_small_file(const char* path, std::size_t limit) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return std::nullopt;
  // The buffer starts at `limit` zero bytes and is cut to the count read. A longer file is
  // silently truncated to its first `limit` bytes, and an empty file gives an empty string.
  std::string out(limit, '\0');
  const std::size_t n = std::fread(out.data(), 1, limit, f);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::nullopt;
  out.resize(n);
  return out;
}

// Each kind of container error held in the variant is wrapped into a ProtocolError of its own
// kind.
ProtocolError container_error(wire::CallContainerError e) {
  return std::visit([](auto&& inner) { return ProtocolError(std::move(inner)); },
                    std::move(e.error));
}

ProtocolError payload_error(const wire::UnitPayloadError& e) {
  return ProtocolError::unexpected_record(proto::kStepArfcDestShip, e.message());
}

// ARFC_DEST_SHIP with its two tables and no imports, by whichever route
// the call takes.
proto::ProtoStatus ship(proto::RfcConnection& connection, std::span<const wire::TableArg> tables) {
  // The description of ARFC_DEST_SHIP is fetched on each ship, and a failed fetch is returned
  // before anything is sent.
  QUIB_TRY(proto::FunctionDescriptionPtr d, proto::function_description(connection, kShipFunction));
  QUIB_CHECK(proto::invoke_described(connection, kShipFunction, d, {}, tables));
  return wire::ok_unit;
}

}  // namespace

// ---------------------------------------------------------------- Python half

bool check_queued_calls(PyObject* calls) {
  // Text and bytes are sequences too, but never of calls.
  if (PySequence_Check(calls) && !PyUnicode_Check(calls) && !PyBytes_Check(calls) &&
      !PyByteArray_Check(calls))
    return true;
  return refuse_type("fill_and_submit_unit() argument 'calls'", "a sequence (list or tuple)",
                     calls);
}

bool parse_queued_calls(ModuleState& ms, PyObject* calls, const DescribeQueued& describe,
                        std::vector<QueuedCall>& out) {
  // A snapshot: converting a value may run Python code that changes the
  // sequence.
  PyRef items(PySequence_Tuple(calls));
  if (!items) return false;
  const Py_ssize_t n = PyTuple_Size(items.get());
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef name_obj, params;
    // The element is borrowed from the snapshot `items`, which outlives this iteration.
    if (!call_shape(ms, PyTuple_GetItem(items.get(), i), name_obj, params)) return false;
    QueuedCall call;
    if (!str_to_utf8(name_obj.get(), call.function)) return false;
    // describe returns nothing with the Python error already set, for example when the connection
    // is closed.
    auto description = describe(call.function);
    if (!description) return false;
    if (!convert_params(ms, call.function, **description, params.get(), call.values)) return false;
    out.push_back(std::move(call));
  }
  return true;
}

bool check_unit_queue(const ModuleState& ms, const std::optional<std::string>& queue) {
  if (!queue) return true;
  // The limit is counted in UTF-16 units, not bytes or characters: a character outside the BMP
  // counts as two units.
  const std::size_t units = wire::utf16_length(*queue);
  if (units <= wire::kUnitQueueUnits) return true;
  wire::UnitPayloadError e;
  e.kind = wire::UnitPayloadError::Kind::QueueNameTooLong;
  e.queue_name = *queue;
  e.value = units;
  raise_invalid_parameter(ms, e.message());
  return false;
}

PyObject* unit_result(const proto::Tid& tid) {
  PyRef d(PyDict_New());
  if (!d) return nullptr;
  // set_item takes over the reference it is given; that is why Py_False is incremented before
  // being handed over.
  if (!set_item(d.get(), "id", str_from_utf8(tid))) return nullptr;
  Py_INCREF(Py_False);
  if (!set_item(d.get(), "background", Py_False)) return nullptr;
  return d.release();
}

// ---------------------------------------------------------------- session half

std::string local_host_name_or_unknown(const char* host_file) {
  // A HOSTNAME that is not valid UTF-8 is ignored and the file is read instead.
  if (const char* env = std::getenv(kUnitHostEnv); env != nullptr) {
    const std::string_view value(env);
    if (wire::is_valid_utf8(value))
      return value.empty() ? std::string(kUnknownHost) : std::string(value);
  }
  const auto content = read_small_file(host_file, kHostFileLimit);
  if (!content) return std::string(kUnknownHost);
  // Invalid bytes are replaced rather than refused. Trimming drops surrounding white space, such
  // as a trailing newline.
  const std::string text = wire::utf8_lossy(wire::as_bytes(*content));
  const std::string_view trimmed = wire::trim_unicode(text);
  return trimmed.empty() ? std::string(kUnknownHost) : std::string(trimmed);
}

proto::ProtoStatus ship_unit(proto::TidGuard& guard, std::string_view host,
                             std::string_view function, std::span<const proto::ValueImport> values,
                             std::span<const wire::TableArg> tables) {
  proto::RfcConnection& connection = guard.connection();
  QUIB_TRY(proto::FunctionDescriptionPtr d, proto::function_description(connection, function));
  // Values are encoded against the function's description, and each encoded import becomes one
  // named parameter of the container.
  QUIB_TRY(std::vector<proto::EncodedImport> encoded,
           proto::encode_imports(connection, *d, values));
  std::vector<wire::CallParameter> parameters;
  parameters.reserve(encoded.size());
  for (auto& e : encoded) parameters.emplace_back(std::move(e.name), std::move(e.bytes));

  auto container = wire::encode_call_container(function, kUnitKernel, parameters, tables);
  if (!container) return wire::err(container_error(std::move(container).error()));
  // The container must fit one DATA row. For example, an 1800-byte container is refused before
  // anything is sent.
  if (container->size() > kMaxUnitCallContainer)
    return wire::err(ProtocolError::unexpected_record(
        proto::kStepArfcDestShip,
        fmt::format("the serialised call is {} bytes, more than one DATA row holds",
                    container->size())));

  // The addition is done in 64 bits, so a counter at its 32-bit maximum cannot wrap before the
  // comparison. For example, a counter of 4 gives sequence 5.
  const std::uint64_t next = std::uint64_t{guard.counter()} + 1;
  if (next > wire::kMaxUnitCounter) {
    wire::UnitPayloadError e;
    e.kind = wire::UnitPayloadError::Kind::CounterTooLarge;
    e.value = next;
    return wire::err(payload_error(e));
  }
  const auto sequence = static_cast<std::uint32_t>(next);
  // A guard without a queue ships under the default queue name.
  const std::string_view queue =
      guard.queue() ? std::string_view(*guard.queue()) : kDefaultUnitQueue;

  // The STATE and DATA rows carry the same TID, queue and sequence, which ties them to one call of
  // the unit.
  auto state =
      wire::build_unit_state_row(guard.tid(), queue, function, host, kUnitProgramName, sequence);
  if (!state) return wire::err(payload_error(state.error()));
  auto data = wire::serialize_unit_call(guard.tid(), queue, container.value(), sequence);
  if (!data) return wire::err(payload_error(data.error()));

  const std::vector<wire::TableArg> rows{
      wire::TableArg::byte_rows(std::string(kStateTable), {std::move(state).value()},
                                kStateRowWidth),
      wire::TableArg::byte_rows(std::string(kDataTable), {std::move(data).value()}, kDataRowWidth)};
  // The counter is set only after the ship succeeded. A failed call leaves it unchanged, so its
  // sequence number is not consumed.
  QUIB_CHECK(ship(connection, rows));
  guard.set_counter(sequence);
  return wire::ok_unit;
}

proto::ProtoResult<std::uint32_t> submit_unit_calls(proto::TidGuard& guard,
                                                    std::span<const QueuedCall> calls,
                                                    std::string_view host) {
  // QUIB_CHECK returns at the first failure, which leaves the guard unfinished.
  for (const QueuedCall& call : calls)
    QUIB_CHECK(ship_unit(guard, host, call.function, call.values, {}));
  guard.finish();
  // After the loop the counter is the last call's sequence. With no calls nothing is shipped, and
  // the counter is returned as it was.
  return guard.counter();
}

}  // namespace quib::ext
