/*
 * Carries RFC traffic as WebSocket messages inside a TLS connection. `connect_wsrfc` does all
 * local work first (TLS configuration, server name, random key, upgrade request), then connects,
 * sends the request, reads the response head with `read_upgrade_head` and checks it against the
 * key. Bytes read past the head are handed to `WsTransport`, whose receive buffer starts with
 * them. Each `send` becomes one masked binary frame with a fresh key. `receive` runs
 * `receive_ws_message` over the transport's partial-message state and buffer, answering pings as
 * it goes. Reading and ponging are passed to the free functions as callbacks, so those functions
 * can run over any byte source.
 */
#include "proto/transport/ws_transport.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <vector>

#include "proto/base/step_timeout.hpp"
#include "proto/net/fork.hpp"
#include "wire/utf.hpp"

namespace quib::proto {

namespace {

// The blank line that ends an HTTP head; its four bytes are skipped when the leftover is cut out.
constexpr std::string_view kHeadEnd = "\r\n\r\n";

IoError refused_upgrade(const wire::WsError& e) {
  // The server answered, but not with a WebSocket: the data is invalid.
  return IoError::custom(IoError::Other, e.message());
}

// 16 bytes from the TLS library's cryptographic random source.
wire::Result<wire::WsKeyNonce, IoError> key_nonce() {
  // `RAND_bytes` signals success by returning 1; any other result is reported together with the
  // TLS library's queued errors.
  wire::WsKeyNonce nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return wire::err(IoError::custom(
        IoError::Other,
        fmt::format("no random bytes for the WebSocket key: {}", take_openssl_errors())));
  }
  return nonce;
}

}  // namespace

std::string ws_host_header(std::string_view host, std::uint16_t port) {
  // A host with a colon and no opening bracket is a bare IPv6 address and needs brackets before
  // the port. For example, "::1" and 8443 give "[::1]:8443", while "gw" and 443 give "gw:443".
  const bool bare_ipv6 = host.find(':') != std::string_view::npos && !host.starts_with('[');
  return bare_ipv6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// Reads in reads of 4096 bytes until the head is complete, searching the
// whole buffer from its start before every read.
ProtoResult<UpgradeHead> read_upgrade_head(const WsReadSome& read) {
  wire::Bytes buffer;
  for (;;) {
    // The search starts at the buffer's first byte each time, so a terminator split across two
    // reads is still found.
    if (const auto end = find_head_end(buffer)) {
      const wire::ByteView all(buffer);
      UpgradeHead head;
      // The head text is everything before the terminator, decoded as lossy UTF-8. Everything
      // after the terminator is kept as `rest`, since it already belongs to the first WebSocket
      // frames.
      head.text = wire::utf8_lossy(all.first(*end));
      const wire::ByteView rest = all.subspan(*end + kHeadEnd.size());
      head.rest.assign(rest.begin(), rest.end());
      return head;
    }
    const std::size_t old = buffer.size();
    // The buffer grows by one read's worth, the read fills only the new tail, and the buffer then
    // shrinks to what actually arrived.
    buffer.resize(old + kWsHeadReadSize);
    auto got = read(std::span<std::uint8_t>(buffer).subspan(old));
    if (!got) return wire::err(std::move(got).error());
    buffer.resize(old + *got);
    // A read of zero bytes means the peer closed before the head was complete.
    if (*got == 0) return wire::err(ProtocolError::closed_by_peer(kStepWsrfcUpgrade));
    // The limit is checked after the read and before the next search, so a head whose end arrives
    // in the read that passes `kWsHeadLimit` is refused.
    if (buffer.size() > kWsHeadLimit) {
      return wire::err(IoError::custom(IoError::Other, std::string(kWsHeadTooLarge)));
    }
  }
}

ProtoResult<Received> receive_ws_message(wire::WsPartialMessage& partial,
                                         wire::WsReceiveBuffer& buffer, const WsReadSome& read,
                                         const WsSendPong& pong) {
  std::array<std::uint8_t, kWsReadSize> chunk;
  for (;;) {
    // `partial` holds fragments and the message budget across calls. Bytes the parser uses are
    // consumed from the buffer at once, whatever kind of step it returned.
    auto step = wire::next_ws_message(partial, buffer.view());
    if (!step) return wire::err(IoError::custom(IoError::Other, step.error().message()));
    buffer.consume(step->used);
    switch (step->what) {
      case wire::WsStep::Message:
        return Received{std::move(step->message), ReceiveKind::DataRecord};
      case wire::WsStep::Control:
        if (step->frame.kind.tag == wire::WsFrameKind::Ping) {
          // A ping is answered with a pong carrying the same payload; a failed pong ends the
          // receive.
          QUIB_CHECK(pong(step->frame.payload));
        } else if (step->frame.kind.tag == wire::WsFrameKind::Close) {
          return wire::err(ProtocolError::closed_by_peer(kStepWsrfcRecv));
        }
        continue;  // pongs and other kinds are skipped
      case wire::WsStep::NeedMore:
        // A fragment was taken: the next one may be in the buffer already.
        if (step->used > 0) continue;
        break;
    }
    // Only when the buffer holds no complete step is more read, up to one chunk of `kWsReadSize`
    // bytes; zero bytes means the peer closed.
    QUIB_TRY(const std::size_t n, read(chunk));
    if (n == 0) return wire::err(ProtocolError::closed_by_peer(kStepWsrfcRecv));
    buffer.push(wire::ByteView(chunk).first(n));
  }
}

// Gives the offset of the first "\r\n\r\n" in the bytes, or nothing when they hold none yet.
std::optional<std::size_t> find_head_end(wire::ByteView bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::size_t at = text.find(kHeadEnd);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

// ---------------------------------------------------------------- WsTransport

WsTransport::WsTransport(TlsConnection tls, Socket socket, wire::ByteView leftover)
    : tls_(std::move(tls)), socket_(std::move(socket)) {
  // Every message this transport receives is held to `kWsMessageBudget`.
  partial_.budget = kWsMessageBudget;
  // Frames that arrived together with the upgrade head are queued first, so the first `receive`
  // sees them before reading the socket.
  buffer_.push(leftover);
}

ProtoStatus WsTransport::write_frame(wire::WsFrameKind kind, wire::ByteView payload,
                                     const wire::WsMaskKey& key) {
  wire::Bytes frame;
  frame.reserve(payload.size() + 14);  // the longest head: 2 + 8 length + 4 key
  wire::write_ws_frame(kind, true, payload, key, frame);
  QUIB_CHECK(tls_.write_all(socket_, frame));
  return wire::ok_unit;
}

ProtoStatus WsTransport::send_counted(wire::ByteView data, std::uint64_t& counter) {
  // Each data frame takes the next key from `mask_`.
  QUIB_CHECK(write_frame(wire::WsFrameKind::binary(), data, mask_.next_key()));
  // The counter grows only after the whole frame is written, by the payload's size and not the
  // frame's.
  counter += data.size();
  return wire::ok_unit;
}

ProtoStatus WsTransport::send(wire::ByteView data) {
  std::uint64_t ignored = 0;
  return send_counted(data, ignored);
}

// The step label is not used. Both callbacks capture `this` and run against `tls_` and `socket_`
// for the length of the call.
ProtoResult<Received> WsTransport::receive(std::string_view) {
  const WsReadSome read = [this](std::span<std::uint8_t> out) {
    return tls_.read_some(socket_, out);
  };
  const WsSendPong pong = [this](wire::ByteView payload) {
    // Pongs are masked with the fixed `kWsPongKey`, not with a key from `mask_`.
    return write_frame(wire::WsFrameKind::pong(), payload, kWsPongKey);
  };
  return receive_ws_message(partial_, buffer_, read, pong);
}

wire::Status<IoError> WsTransport::set_timeout(std::optional<Duration> timeout) {
  return socket_.set_wait_limit(timeout);
}

void WsTransport::set_waits(std::shared_ptr<const Waits> waits) {
  socket_.set_waits(std::move(waits));
}

// A WebSocket transport has no conversation ID to report, does nothing on close at this level, and
// offers no cancel handle.
std::string WsTransport::conversation_id() const { return {}; }

ProtoStatus WsTransport::close() { return wire::ok_unit; }

ProtoResult<std::optional<CancelHandle>> WsTransport::cancel_handle() {
  return std::optional<CancelHandle>();
}

// ---------------------------------------------------------------- connect

ProtoResult<std::unique_ptr<WsTransport>> connect_wsrfc(
    std::string_view host, std::uint16_t port, std::string_view path, std::string_view client,
    std::string_view language, wire::ByteView cert_der, wire::ByteView key_pkcs8_der,
    Duration connect_timeout, std::shared_ptr<const Waits> waits) {
  // Everything that can be refused without the network comes first.
  QUIB_TRY(TlsClientConfig config, TlsClientConfig::create(cert_der, key_pkcs8_der));
  // Building the configuration, the server name and the request can all fail before the network is
  // touched, so these refusals cost no connection.
  QUIB_TRY(const ServerName name, server_name_from_host(host));
  QUIB_TRY(TlsConnection tls, TlsConnection::create(config, name));
  QUIB_TRY(const wire::WsKeyNonce nonce, key_nonce());
  // The key is kept, because `check_upgrade_response` compares the server's answer against it.
  const std::string key = wire::make_websocket_key(nonce);
  auto request = wire::build_upgrade_request(path, ws_host_header(host, port),
                                             wire::kWsRfcSubprotocol, client, language, key);
  if (!request) {
    // A request that cannot be built is reported as invalid input, keeping the builder's message.
    return wire::err(IoError::custom(IoError::InvalidInput, request.error().message()));
  }

  // Only the first address is tried. Until the session sets its own, the
  // connect time-out bounds every wait for the socket (the TLS handshake
  // and the upgrade included), unless the operation has a deadline.
  QUIB_TRY(Socket socket, connect_host(host, std::to_string(port), connect_timeout, waits.get()));
  notice_opening_socket(socket.fd());
  // `connect_timeout` becomes the wait limit of every read and write that follows on this socket.
  QUIB_CHECK(socket.set_wait_limit(connect_timeout));
  socket.set_waits(std::move(waits));

  // The TLS handshake runs as part of writing the request.
  if (auto sent = tls.write_all(socket, wire::as_bytes(*request)); !sent)
    return wire::err(timed_out_in(std::move(sent).error(), "the TLS handshake"));
  // The response head is read through the same TLS connection, with any error labelled as part of
  // the WebSocket upgrade.
  QUIB_TRY(UpgradeHead head, in_step(read_upgrade_head([&](std::span<std::uint8_t> out) {
                                       return tls.read_some(socket, out);
                                     }),
                                     "the WebSocket upgrade"));
  auto accepted = wire::check_upgrade_response(head.text, key);
  if (!accepted) return wire::err(refused_upgrade(accepted.error()));
  // Bytes that followed the head become the transport's first buffered input.
  return std::make_unique<WsTransport>(std::move(tls), std::move(socket), head.rest);
}

}  // namespace quib::proto
