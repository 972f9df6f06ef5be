// A rendezvous server for tests, on loopback TCP with the length-prefixed
// protocol-buffer frames: it opens each connection with the signed key exchange
// (each misbehaviour selectable), then answers HttpProxyRequest and
// NatTestRequest messages. Its signing key comes from a fixed seed. Runs on a
// thread of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/pvk_common/protos/rendezvous.h"

namespace qx_test {

struct RendezvousBehaviour {
  enum class Exchange {
    Plain,                // no handshake: plain frames from the start
    Signed,               // a correct key exchange
    Silent,               // nothing at all
    OtherMessageFirst,    // a NatTestResponse first, then plain frames
    TwoKeys,              // two elements in `keys`
    WrongSigner,          // the box key signed with another key
    Short31,              // a signed payload of 31 bytes
    Long33,               // ... of 33 bytes
    FlagWithoutParams,    // bit 7 of byte 31 set, no signed parameters
    BadLabel,             // parameters labelled "qvkx-paramz"
    ParamsVersionDiffers, // parameters naming another version
    ParamsKeyDiffers,     // parameters naming another key
  };
  Exchange exchange = Exchange::Signed;
  uint32_t version = 0;
  bool signed_params = false;
  bool flag_bit = false;
  // The answer to an HttpProxyRequest.
  enum class HttpAnswer { Response, OtherMessage, Close } http_answer = HttpAnswer::Response;
  pvk_common::protos::HttpProxyResponse http_response;
  // Plain: this many key-exchange messages first, never answered.
  int unanswered_key_exchanges = 0;
  // The port a NatTestResponse reports on the first and on the second listener;
  // none: the port the connection came from.
  std::optional<int32_t> nat_port;
  std::optional<int32_t> nat_port_second;
  // Answer NAT test requests at all.
  bool answer_nat = true;
};

class FakeRendezvous {
 public:
  // With `two_ports`, a second listener on the port just below the first (the
  // NAT test's second server).
  explicit FakeRendezvous(bool two_ports = false);
  ~FakeRendezvous();
  FakeRendezvous(const FakeRendezvous&) = delete;
  FakeRendezvous& operator=(const FakeRendezvous&) = delete;

  uint16_t port() const;
  // The signing key's public half in standard Base64 (the option "key" of the client).
  std::string public_key() const;
  void set(RendezvousBehaviour behaviour);

  int connections() const;
  // The remote ports of the connections, in the order they came.
  std::vector<uint16_t> peer_ports() const;
  // Messages received after the handshake, in order, over all connections.
  std::vector<pvk_common::protos::RendezvousMessage> received() const;
  // The client's key-exchange replies.
  std::vector<pvk_common::protos::KeyExchange> replies() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qx_test
