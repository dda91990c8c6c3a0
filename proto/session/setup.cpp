/*
 * Sets up a gateway conversation over a fresh TCP connection, either straight to the gateway or
 * through a chain of router hops. `connect_direct` and `connect_via_router` both wrap the socket
 * in an `NiTransport` and call `run_setup_steps`. The steps run in a fixed order: routing
 * handshake, APPC initialize, allocate, then an optional SNC handshake. That order matters because
 * initialize stores the conversation ID on the transport and the SNC handshake installs its
 * channel there. Every step that reads a CPIC reply passes it through `gateway_refusal` first, so
 * a gateway's "*ERR*" block is reported in its own words.
 */
#include "proto/session/setup.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "proto/base/step_timeout.hpp"
#include "proto/base/wipe.hpp"
#include "proto/net/fork.hpp"
#include "wire/appc.hpp"
#include "wire/container.hpp"
#include "wire/route.hpp"
#include "wire/utf.hpp"

namespace quib::proto {

namespace {

// Turns a route that fails to parse or to build into an unexpected-record error under the
// router-route step, carrying the route error's message.
ProtocolError route_error(const wire::RouteError& e) {
  return ProtocolError::unexpected_record(kStepSaprouterRoute, e.message());
}

// A gateway that cannot go on with a set-up step (a program that is not
// registered, a partner it cannot reach, SNC it is not configured for)
// answers with an "*ERR*" block in a data record instead of the step's
// answer: its own text is what went wrong.
std::optional<ProtocolError> gateway_refusal(wire::AppcRequestType type, wire::ByteView data) {
  // Only data records can carry the block. For any other kind this returns nothing, and the
  // caller's own kind check decides.
  if (type.kind != wire::AppcRequestType::Data && type.kind != wire::AppcRequestType::DataLast)
    return std::nullopt;
  auto block = wire::parse_err_block(data);
  if (!block) return std::nullopt;
  return ProtocolError::gateway(std::move(block->message), std::move(block->origin));
}

}  // namespace

// Connects within `params.connect_timeout`, then sets no-delay and makes `params.io_timeout` the
// socket's wait limit for all later I/O. `waits` is lent to `connect_host` by raw pointer and
// afterwards moved into the socket, which keeps it for the connection's life.
ProtoResult<Socket> open_tcp(std::string_view host, std::string_view port,
                             const ConnectionParams& params, std::shared_ptr<const Waits> waits) {
  QUIB_TRY(Socket socket, connect_host(host, port, params.connect_timeout, waits.get()));
  notice_opening_socket(socket.fd());
  QUIB_CHECK(socket.set_nodelay(true));
  QUIB_CHECK(socket.set_wait_limit(params.io_timeout));
  socket.set_waits(std::move(waits));
  return socket;
}

ProtoStatus routing_handshake(NiTransport& transport) {
  // The routing handshake is one fixed packet out and one frame back.
  QUIB_CHECK(transport.write_ni_frame(wire::kRoutingHandshakePacket));
  // The reply is read and ignored, whatever it holds.
  QUIB_TRY(wire::Bytes reply, transport.read_ni_frame(kStepRoutingHandshake));
  (void)reply;
  return wire::ok_unit;
}

ProtoStatus appc_initialize(NiTransport& transport, bool snc) {
  // `send_cpic` reports how many bytes it sent through this counter; the set-up steps have no use
  // for the count.
  std::uint64_t ignored = 0;
  // The same `snc` flag that decides whether an SNC handshake follows also picks the initialize
  // template.
  QUIB_CHECK(transport.send_cpic(wire::initialize_template(snc), wire::kInitializeBody, ignored));
  // Read directly, not through receive_cpic: no SNC is in force yet.
  QUIB_TRY(wire::Bytes frame, transport.read_ni_frame(kStepAppcInitialize));
  // The reply is parsed here rather than inside the transport, so a header that does not parse can
  // still be recognised as a bare error block.
  auto parsed = wire::parse_appc_header(frame);
  if (!parsed) {
    // Before a conversation exists a gateway may send the block bare.
    if (auto block = wire::parse_err_block(frame))
      return wire::err(ProtocolError::gateway(std::move(block->message), std::move(block->origin)));
    // Neither an APPC header nor an error block: the header parser's own error is returned.
    return wire::err(ProtocolError(std::move(parsed).error()));
  }
  const wire::AppcRecord record = parsed.value();
  // The refusal check comes before the kind check, so a refused initialize reports the gateway's
  // text rather than "unexpected record".
  if (auto refusal = gateway_refusal(record.request_type, record.payload))
    return wire::err(std::move(*refusal));
  if (record.request_type.kind != wire::AppcRequestType::Initialize) {
    return wire::err(
        ProtocolError::unexpected_record(kStepAppcInitialize, record.request_type.debug()));
  }
  // The conversation ID taken from the answer's header is kept on the transport for every step
  // after this one. That is why `run_setup_steps` runs initialize before allocate and SNC.
  const auto id = wire::appc_conversation_id(record.header);
  if (!id) {
    return wire::err(ProtocolError::unexpected_record(kStepAppcInitialize,
                                                      "response without a conversation ID"));
  }
  transport.set_conversation_id(*id);
  return wire::ok_unit;
}

ProtoStatus appc_allocate(NiTransport& transport) {
  std::uint64_t ignored = 0;
  // Two requests go out before anything is read: setting the partner LU name, then the allocate.
  // Only one reply is read, and it must be the allocate's.
  QUIB_CHECK(
      transport.send_cpic(wire::kSetPartnerLuNameTemplate, wire::kSetPartnerLuNameBody, ignored));
  QUIB_CHECK(transport.send_cpic(wire::kAllocateTemplate, {}, ignored));
  QUIB_TRY(CpicRecord reply, transport.receive_cpic(kStepAppcAllocate));
  if (auto refusal = gateway_refusal(reply.request_type, reply.data))
    return wire::err(std::move(*refusal));
  if (reply.request_type.kind != wire::AppcRequestType::Allocate) {
    return wire::err(
        ProtocolError::unexpected_record(kStepAppcAllocate, reply.request_type.debug()));
  }
  return wire::ok_unit;
}

// Trades tokens with the acceptor until the context is complete. Each round feeds the acceptor's
// last token to the initiator (nothing in the first round), sends the token it produces, and reads
// the acceptor's answer. A round that produces no token ends the loop, and so does sending the
// token of a completing step. Example: round 1 sends token A and receives token B; round 2 is
// complete with token C, so C is sent and no reply is awaited.
ProtoStatus snc_handshake(NiTransport& transport, SncInitiator& initiator) {
  std::optional<wire::Bytes> acceptor_token;
  bool complete = false;
  for (std::uint64_t exchanges = 0; exchanges < kMaxSncExchanges; ++exchanges) {
    std::optional<wire::ByteView> input;
    if (acceptor_token) input = wire::ByteView(*acceptor_token);
    QUIB_TRY(SncInitiator::Step step, initiator.init_sec_context_step(input));
    // `complete` is set before the no-token check, so a final step that completes without output
    // still counts as success below.
    complete = step.complete;
    if (!step.token) break;

    // The first SNC frame of a transport announces the partner name.
    std::optional<wire::Bytes> announcement;
    // The frame count lives on the transport, so the exported partner name goes only into the
    // first SNC frame the transport ever sends.
    if (transport.snc_frame_count() == 0) {
      QUIB_TRY(announcement, initiator.export_name());
    }
    std::optional<wire::ByteView> announcement_view;
    if (announcement) announcement_view = wire::ByteView(*announcement);
    QUIB_TRY(wire::Bytes frame, snc::write_snc_frame(snc::SncFrameKind::initiator_token(),
                                                     announcement_view, *step.token));
    QUIB_CHECK(wire::append_message_trailer(frame));
    transport.count_snc_frame();
    std::uint64_t ignored = 0;
    QUIB_CHECK(transport.send_cpic(wire::kSncHandshakeTemplate, frame, ignored));
    // A completing step's token gets no answer to wait for: the handshake ends once it is sent.
    if (complete) break;

    QUIB_TRY(CpicRecord reply, transport.receive_cpic(kStepSncHandshake));
    if (auto refusal = gateway_refusal(reply.request_type, reply.data))
      return wire::err(std::move(*refusal));
    if (reply.request_type.kind != wire::AppcRequestType::Data &&
        reply.request_type.kind != wire::AppcRequestType::DataLast) {
      return wire::err(
          ProtocolError::unexpected_record(kStepSncHandshake, reply.request_type.debug()));
    }
    // The reply must be a data record holding an SNC frame of the acceptor-token kind; any other
    // frame kind is an SNC error naming the kind.
    QUIB_TRY(snc::SncFrame parsed, snc::parse_snc_frame(reply.data));
    if (parsed.kind.tag != snc::SncFrameKind::AcceptorToken) {
      return wire::err(ProtocolError::snc(fmt::format(
          "expected an acceptor token during the SNC handshake, got {}", parsed.kind.debug())));
    }
    // The token is copied into owned bytes because it must survive past this round's reply record,
    // into the next call of `init_sec_context_step`.
    acceptor_token = wire::Bytes(parsed.token.begin(), parsed.token.end());
  }
  // Reached when every permitted round was used, or when the initiator stopped producing tokens
  // without completing.
  if (!complete) {
    return wire::err(
        ProtocolError::snc("the SNC context did not establish within the permitted rounds"));
  }
  // Only on success does the context move into the transport. From here on its CPIC traffic goes
  // through the installed channel.
  transport.install_snc(initiator.into_channel());
  return wire::ok_unit;
}

ProtoStatus snc_handshake(NiTransport& transport, const SncOptions& options) {
  // The initiator, and with it the context, is dropped on every way out
  // but success, where the context has moved into the transport.
  QUIB_TRY(std::unique_ptr<GssSncInitiator> initiator, open_snc_initiator(options));
  // `open_snc_initiator` failing ends the step before anything is sent on the transport.
  return snc_handshake(transport, *initiator);
}

// Each step runs inside `in_step` with its set-up label, and the first failure ends set-up. The
// SNC step runs only when `params.snc` is set, the same condition that chose the SNC initialize
// template.
ProtoStatus run_setup_steps(NiTransport& transport, const ConnectionParams& params) {
  QUIB_CHECK(in_step(routing_handshake(transport), kSetupRoutingHandshake));
  QUIB_CHECK(in_step(appc_initialize(transport, params.snc.has_value()), kSetupAppcInitialize));
  QUIB_CHECK(in_step(appc_allocate(transport), kSetupAppcAllocate));
  if (params.snc) QUIB_CHECK(in_step(snc_handshake(transport, *params.snc), kSetupSncHandshake));
  return wire::ok_unit;
}

ProtoResult<std::unique_ptr<NiTransport>> connect_direct(const ConnectionParams& params,
                                                         std::shared_ptr<const Waits> waits) {
  // The gateway port comes from `gateway_port(params)`. It is used as a decimal service string, in
  // the same form as the router hops below.
  const std::string port = std::to_string(gateway_port(params));
  QUIB_TRY(Socket socket, open_tcp(params.ashost, port, params, std::move(waits)));
  auto transport = std::make_unique<NiTransport>(std::move(socket));
  QUIB_CHECK(run_setup_steps(*transport, params));
  return transport;
}

ProtoResult<std::unique_ptr<NiTransport>> connect_via_router(const ConnectionParams& params,
                                                             std::string_view route,
                                                             std::shared_ptr<const Waits> waits) {
  // The route string lists the routers to pass. The gateway itself, host and port, is appended as
  // the final hop with an empty third value.
  auto parsed = wire::parse_route(route);
  if (!parsed) return wire::err(route_error(parsed.error()));
  std::vector<wire::RouteHop> hops = std::move(parsed).value();
  hops.emplace_back(params.ashost, std::to_string(gateway_port(params)), std::string());
  auto request = wire::build_route_request(hops);
  if (!request) return wire::err(route_error(request.error()));
  wire::Bytes request_bytes = std::move(request).value();
  // The encoded route request is wiped when this function returns, on every path, success
  // included.
  WipeOnExit wipe(request_bytes);

  // The TCP connection goes to the first hop, not to `params.ashost`; the routers carry the rest
  // of the way.
  QUIB_TRY(Socket socket,
           open_tcp(hops.front().host, hops.front().service, params, std::move(waits)));
  auto transport = std::make_unique<NiTransport>(std::move(socket));
  QUIB_CHECK(in_step(transport->write_ni_frame(request_bytes), kSetupSaprouterRoute));
  QUIB_TRY(wire::Bytes reply,
           in_step(transport->read_ni_frame(kStepSaprouterRoute), kSetupSaprouterRoute));
  // Anything but an NI pong is a refusal. Its bytes are decoded as lossy UTF-8, trimmed, and
  // become the error's text.
  if (!wire::is_ni_pong(reply)) {
    const std::string text = wire::utf8_lossy(reply);
    return wire::err(ProtocolError::unexpected_record(kStepSaprouterRoute,
                                                      std::string(wire::trim_unicode(text))));
  }
  // Once the route stands, set-up runs exactly as on a direct connection.
  QUIB_CHECK(run_setup_steps(*transport, params));
  return transport;
}

}  // namespace quib::proto
