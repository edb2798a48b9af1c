#ifndef TARNWICK_QUIC_TLS_H_
#define TARNWICK_QUIC_TLS_H_

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quic/endpoint.h"

// TLS 1.3 with raw Ed25519 public keys in both directions: the endpoint's
// credentials and the per-connection sessions that ngtcp2 drives.
namespace tarnwick_quic::detail {

// What the handshake learns about the peer. The session's user pointer points
// at this record; `ref` stays its first member because ngtcp2 reads the
// pointer as an ngtcp2_crypto_conn_ref.
struct TlsLink {
  ngtcp2_crypto_conn_ref ref{};
  std::optional<EndpointId> expected;  // the dialer pins the id it dialled
  std::optional<EndpointId> proven;    // the key the peer signed with
};

// The endpoint's own raw public key and secret, shared by its sessions.
class TlsIdentity {
 public:
  static Result<std::shared_ptr<TlsIdentity>> create(const EndpointOptions& options);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  // A session for one connection, ready for ngtcp2. An empty `alpns` on the
  // dialing side offers no protocol at all.
  Result<gnutls_session_t> client_session(TlsLink& link, const std::string& alpn);
  Result<gnutls_session_t> server_session(TlsLink& link, const std::vector<std::string>& alpns);

 private:
  TlsIdentity() = default;
  gnutls_certificate_credentials_t credentials_ = nullptr;
};

// The protocol both sides agreed on, empty when none.
std::string selected_alpn(gnutls_session_t session);
// "tls alert N: <name>".
std::string alert_text(std::uint8_t alert);

}  // namespace tarnwick_quic::detail

#endif  // TARNWICK_QUIC_TLS_H_
