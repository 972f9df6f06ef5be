/*
 * Plays a rendezvous server on loopback for tests: it accepts connections, carries out or
 * deliberately spoils the signed key exchange, then answers NAT test and HTTP proxy requests. One
 * background thread runs all coroutines, started by the constructor and joined by the destructor.
 * Tests steer it through a behaviour record and read back what clients sent, both held in a shared
 * State under a mutex. Each connection copies the behaviour when it starts, so a test must set it
 * before the client connects.
 */
#include "tests/fake_rendezvous/fake_rendezvous.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sodium.h>

#include <array>
#include <thread>

#include "libs/pvk_common/config/password_security.h"
#include "libs/pvk_common/session_keys.h"
#include "libs/pvk_common/tcp.h"
#include "libs/pvk_common/log/detached.h"

namespace qx_test {

namespace asio = boost::asio;
namespace protos = pvk_common::protos;
using asio::ip::tcp;
using Exchange = RendezvousBehaviour::Exchange;

// Shared by the owner, the thread and the coroutines. The mutex guards the behaviour and
// everything recorded from clients; the signing keys need no lock because the constructor writes
// them before the thread starts.
struct FakeRendezvous::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Present only when two ports were asked for, and then bound to the port just below the first.
  std::optional<tcp::acceptor> second;
  std::thread thread;
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> sign_pk{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sign_sk{};
  // A second valid signing pair whose public key is not handed out, so a signature by it is well
  // formed but must fail the client's check.
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> other_pk{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> other_sk{};
  mutable std::mutex mu;
  RendezvousBehaviour behaviour;
  int connections = 0;
  std::vector<uint16_t> peer_ports;
  std::vector<protos::RendezvousMessage> received;
  std::vector<protos::KeyExchange> replies;
};

namespace {

using State = FakeRendezvous::State;

// Gives libsodium's combined form, the 64-byte signature followed by the message, so a signed
// 32-byte key is 96 bytes long.
protos::Bytes sign(std::span<const uint8_t> payload, const uint8_t* sk) {
  std::vector<uint8_t> out(payload.size() + crypto_sign_BYTES);
  unsigned long long n = 0;
  crypto_sign(out.data(), &n, payload.data(), payload.size(), sk);
  out.resize(n);
  return protos::Bytes(std::move(out));
}

// Writes the parameters byte by byte: label, 0x0A, key length, key, 0x10, version. The client
// checks a signature over these bytes, so neither order nor encoding may change. The length takes
// a single byte, which is enough for the 32-byte keys passed here.
std::vector<uint8_t> params(std::string_view label, std::span<const uint8_t> key, uint32_t version) {
  std::vector<uint8_t> out(label.begin(), label.end());
  out.push_back(0x0A);
  out.push_back(uint8_t(key.size()));
  for (uint8_t b : key) out.push_back(b);
  out.push_back(0x10);
  // Writes seven bits at a time, lowest first, with the high bit set while more follow: 300
  // becomes 0xAC 0x02, and 0 still gives one zero byte.
  for (uint32_t v = version;; v >>= 7) {
    if (v < 0x80) {
      out.push_back(uint8_t(v));
      break;
    }
    out.push_back(uint8_t(v | 0x80));
  }
  return out;
}

// False means that the message could not be encoded or sent; callers end the connection in both
// cases.
asio::awaitable<bool> send(pvk_common::tcp::FramedStream& s, const protos::RendezvousMessage& m) {
  auto bytes = m.write_to_bytes();
  if (!bytes) co_return false;
  co_return (co_await s.send_raw(*bytes)).ok();
}

asio::awaitable<void> serve(std::shared_ptr<State> st, tcp::socket socket, bool second) {
  // Both endpoints must be read before the socket is moved into the framed stream.
  const uint16_t peer_port = socket.remote_endpoint().port();
  RendezvousBehaviour b;
  {
    std::lock_guard lock(st->mu);
    ++st->connections;
    st->peer_ports.push_back(peer_port);
    // A copy, so the lock is not held across a co_await and a later set() cannot change an
    // exchange halfway.
    b = st->behaviour;
  }
  const auto here = pvk_common::tcp::from_endpoint(socket.local_endpoint());
  pvk_common::tcp::FramedStream s(std::make_unique<pvk_common::tcp::DuplexOf<tcp::socket>>(std::move(socket)), here);

  if (b.exchange == Exchange::Silent) {
    // Holds the connection open without reading or sending, so that a client has to run into its
    // own timeout.
    asio::steady_timer t(st->io, std::chrono::hours(1));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  if (b.exchange == Exchange::Plain) {
    // Sends the given number of key exchanges that carry no keys, possibly none, and goes on
    // unencrypted without waiting for a reply.
    for (int i = 0; i < b.unanswered_key_exchanges; ++i) {
      protos::RendezvousMessage kx;
      kx.mut_key_exchange().version = 0;
      if (!co_await send(s, kx)) co_return;
    }
  } else if (b.exchange == Exchange::OtherMessageFirst) {
    protos::RendezvousMessage other;
    other.mut_nat_test_response().port = 1;
    if (!co_await send(s, other)) co_return;
  } else {
    std::array<uint8_t, crypto_box_PUBLICKEYBYTES> box_pk;
    std::array<uint8_t, crypto_box_SECRETKEYBYTES> box_sk;
    crypto_box_keypair(box_pk.data(), box_sk.data());
    // The top bit of the last byte is ignored in X25519 arithmetic, so it can carry a flag and the
    // exchange still works. It is set before signing, and the parameters and transcript below
    // therefore include it.
    if (b.flag_bit || b.exchange == Exchange::FlagWithoutParams) box_pk[31] |= 0x80;
    std::vector<uint8_t> payload(box_pk.begin(), box_pk.end());
    // The payload is shortened or lengthened before it is signed, so the signature holds and the
    // length is the only thing wrong.
    if (b.exchange == Exchange::Short31) payload.pop_back();
    if (b.exchange == Exchange::Long33) payload.push_back(0);
    const uint8_t* signer = b.exchange == Exchange::WrongSigner ? st->other_sk.data() : st->sign_sk.data();
    protos::RendezvousMessage m;
    auto& kx = m.mut_key_exchange();
    kx.keys = {sign(payload, signer)};
    if (b.exchange == Exchange::TwoKeys) kx.keys.push_back(kx.keys[0]);
    kx.version = b.version;
    if (b.signed_params && b.exchange != Exchange::FlagWithoutParams) {
      // Spoils the copy named in the parameters, while the key sent above stays right. Both are
      // properly signed, so a client notices just by comparing them.
      std::array<uint8_t, 32> named = box_pk;
      if (b.exchange == Exchange::ParamsKeyDiffers) named[0] ^= 1;
      // Flips the lowest bit, so version 1 is named as 0 and 2 as 3, different from the version
      // sent in the message.
      const uint32_t version = b.exchange == Exchange::ParamsVersionDiffers ? b.version ^ 1 : b.version;
      const auto p = params(b.exchange == Exchange::BadLabel ? "qvkx-paramz" : "qvkx-params", named, version);
      kx.signed_params = sign(p, st->sign_sk.data());
    }
    if (!co_await send(s, m)) co_return;
    // The client's reply: its ephemeral key and the sealed session key.
    auto frame = co_await s.next();
    if (!frame || !*frame) co_return;
    auto reply = protos::RendezvousMessage::parse_from_bytes((**frame).span());
    if (!reply || !reply->has_key_exchange()) co_return;
    const protos::KeyExchange answer = reply->key_exchange();
    {
      std::lock_guard lock(st->mu);
      // Recorded before its shape is checked, so tests can also inspect a malformed reply.
      st->replies.push_back(answer);
    }
    // Expects a 32-byte public key and a sealed 32-byte session key, which is 48 bytes with its
    // 16-byte authentication tag. The check also keeps the fixed-size reads below within bounds.
    if (answer.keys.size() != 2 || answer.keys[0].size() != 32 || answer.keys[1].size() != 48) co_return;
    pvk_common::tcp::Key session{};
    const uint8_t nonce[crypto_box_NONCEBYTES] = {0};
    if (crypto_box_open_easy(session.data(), answer.keys[1].data(), 48, nonce, answer.keys[0].data(), box_sk.data()) != 0)
      co_return;
    // A client answering with version 0 gets the session key used directly; any other version
    // derives the keys from it and a transcript of both public keys and both versions, which must
    // match the client's byte for byte.
    if (answer.version == 0) {
      s.set_keys(pvk_common::tcp::SessionKeys::single_key(session));
    } else {
      const uint8_t* client_pk = answer.keys[0].data();
      pvk_common::tcp::KeyExchangeTranscript transcript{std::vector<uint8_t>(client_pk, client_pk + 32),
                                                        std::vector<uint8_t>(box_pk.begin(), box_pk.end()), b.version,
                                                        answer.version};
      auto keys = pvk_common::tcp::derive_session_keys(session, false, transcript);
      if (!keys) co_return;
      s.set_keys(std::move(*keys));
    }
  }
  while (true) {
    auto frame = co_await s.next();
    if (!frame || !*frame) co_return;
    auto m = protos::RendezvousMessage::parse_from_bytes((**frame).span());
    if (!m) co_return;
    {
      std::lock_guard lock(st->mu);
      // Stored before the answer is sent, so a client that has its answer can rely on finding the
      // request in received(). Messages that get no answer are stored too.
      st->received.push_back(*m);
    }
    protos::RendezvousMessage answer;
    if (m->has_http_proxy_request()) {
      if (b.http_answer == RendezvousBehaviour::HttpAnswer::Close) co_return;
      if (b.http_answer == RendezvousBehaviour::HttpAnswer::OtherMessage) answer.mut_nat_test_response().port = 2;
      else answer.set_http_proxy_response(b.http_response);
    } else if (m->has_nat_test_request()) {
      if (!b.answer_nat) continue;
      const auto& chosen = second ? b.nat_port_second : b.nat_port;
      // Without a configured port it reports the client's real source port. Separate settings for
      // the two listeners let a test imitate a NAT that maps each destination differently.
      answer.mut_nat_test_response().port = chosen.value_or(peer_port);
    } else {
      continue;
    }
    if (!co_await send(s, answer)) co_return;
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> st, tcp::acceptor& acceptor, bool second) {
  while (true) {
    auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Each connection runs in its own coroutine, so a silent one does not keep others from being
    // accepted.
    asio::co_spawn(st->io, serve(st, std::move(s), second), pvk_common::log::Detached{});
  }
}

// Listens on a free loopback port (and, with `two_ports`, on the one below it).
void listen(State& st, bool two_ports) {
  const auto loopback = asio::ip::make_address("127.0.0.1");
  for (int tries = 0; tries < 100; ++tries) {
    // Port 0 lets the system choose a free port.
    tcp::acceptor first(st.io, tcp::endpoint(loopback, 0));
    if (!two_ports) {
      st.acceptor = std::move(first);
      return;
    }
    const uint16_t port = first.local_endpoint().port();
    // For port 1 the neighbour would be 0, which asks for any free port instead of a particular
    // one.
    if (port < 2) continue;
    tcp::acceptor second(st.io);
    boost::system::error_code ec;
    second.open(tcp::v4(), ec);
    second.bind(tcp::endpoint(loopback, uint16_t(port - 1)), ec);
    // The port below is taken, so both acceptors are dropped and another pair is tried. If the
    // system gives 40001, port 40000 must be free as well.
    if (ec) continue;
    second.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;
    st.acceptor = std::move(first);
    st.second.emplace(std::move(second));
    return;
  }
  abort();
}

}  // namespace

FakeRendezvous::FakeRendezvous(bool two_ports) : state_(std::make_shared<State>()) {
  // Done first, so port() is valid and clients can connect as soon as the constructor returns.
  listen(*state_, two_ports);
  if (sodium_init() < 0) abort();
  std::array<uint8_t, crypto_sign_SEEDBYTES> seed;
  // A fixed seed gives the same key pair in every run.
  seed.fill(0x42);
  crypto_sign_seed_keypair(state_->sign_pk.data(), state_->sign_sk.data(), seed.data());
  seed.fill(0x43);
  crypto_sign_seed_keypair(state_->other_pk.data(), state_->other_sk.data(), seed.data());
  asio::co_spawn(state_->io, accept_loop(state_, state_->acceptor, false), pvk_common::log::Detached{});
  if (state_->second) asio::co_spawn(state_->io, accept_loop(state_, *state_->second, true), pvk_common::log::Detached{});
  // Started after the accept loops are queued, since run() returns at once when it finds no work.
  state_->thread = std::thread([st = state_] { st->io.run(); });
}

FakeRendezvous::~FakeRendezvous() {
  // Makes run() return without waiting for open connections or the hour-long timer; otherwise the
  // join could block.
  state_->io.stop();
  state_->thread.join();
}

uint16_t FakeRendezvous::port() const { return state_->acceptor.local_endpoint().port(); }

std::string FakeRendezvous::public_key() const {
  return pvk_common::password_security::base64_encode(state_->sign_pk);
}

void FakeRendezvous::set(RendezvousBehaviour behaviour) {
  std::lock_guard lock(state_->mu);
  // Affects connections that start to be served afterwards; those already running keep their copy.
  state_->behaviour = std::move(behaviour);
}

int FakeRendezvous::connections() const {
  std::lock_guard lock(state_->mu);
  return state_->connections;
}

std::vector<uint16_t> FakeRendezvous::peer_ports() const {
  std::lock_guard lock(state_->mu);
  return state_->peer_ports;
}

// Messages read after the exchange stage. A client's reply within a signed key exchange goes to
// replies() instead.
std::vector<protos::RendezvousMessage> FakeRendezvous::received() const {
  std::lock_guard lock(state_->mu);
  return state_->received;
}

std::vector<protos::KeyExchange> FakeRendezvous::replies() const {
  std::lock_guard lock(state_->mu);
  return state_->replies;
}

}  // namespace qx_test
