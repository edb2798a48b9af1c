/*
 * Builds GnuTLS credentials from an endpoint's Ed25519 key and opens TLS 1.3 sessions configured
 * for ngtcp2, in which a bare public key takes the place of a certificate chain. One credentials
 * object serves both client and server sessions and carries the verify callback. During a
 * handshake GnuTLS calls back with only the session, so the callback reaches its connection
 * through the session's user pointer, a TlsLink that supplies the expected id and receives the
 * proven one. The link and the identity must therefore both outlive the session. A session that is
 * returned successfully belongs to the caller; failed setups release it here.
 */
#include "quic/tls.h"

#include <gnutls/abstract.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <cstring>

namespace tarnwick_quic::detail {

namespace {

// NORMAL supplies the defaults, then each -X-ALL empties a category before the allowed entries are
// added back, so the order of the items matters. Compatibility mode is off because QUIC forbids
// it.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:"
    "+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:"
    "+GROUP-SECP256R1:-SIGN-ALL:+SIGN-EDDSA-ED25519:-CTYPE-ALL:"
    "+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";

Error tls_error(const char* what, int code) {
  return Error{std::string(what) + ": " + gnutls_strerror(code)};
}

// Borrows the bytes without copying, so the buffer must outlive the datum. The const_cast only
// satisfies the C struct, whose field is not const.
gnutls_datum_t datum(const std::uint8_t* data, std::size_t size) {
  return gnutls_datum_t{const_cast<unsigned char*>(data), static_cast<unsigned>(size)};
}

// Reads the peer's raw Ed25519 key out of the handshake.
std::optional<EndpointId> peer_key(gnutls_session_t session) {
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    return std::nullopt;
  }
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  // A raw key has no chain, so exactly one entry is expected.
  if (certs == nullptr || count != 1)
    return std::nullopt;
  gnutls_pubkey_t key;
  if (gnutls_pubkey_init(&key) < 0)
    return std::nullopt;
  std::optional<EndpointId> id;
  // Starts as null so that the shared cleanup below can free it even when an earlier step of the
  // condition fails.
  gnutls_datum_t raw{nullptr, 0};
  if (gnutls_pubkey_import(key, &certs[0], GNUTLS_X509_FMT_DER) >= 0 &&
      gnutls_pubkey_get_pk_algorithm(key, nullptr) == GNUTLS_PK_EDDSA_ED25519 &&
      gnutls_pubkey_export_ecc_raw2(key, nullptr, &raw, nullptr, GNUTLS_EXPORT_FLAG_NO_LZ) >= 0 &&
      raw.size == 32) {
    id.emplace();
    std::memcpy(id->data(), raw.data, 32);
  }
  gnutls_free(raw.data);
  gnutls_pubkey_deinit(key);
  return id;
}

// Runs after the peer's handshake signature was checked: records the key it
// proved, and on the dialing side refuses any key but the one dialled.
int verify_peer(gnutls_session_t session) {
  auto* link = static_cast<TlsLink*>(gnutls_session_get_ptr(session));
  auto key = peer_key(session);
  if (!key)
    return GNUTLS_E_CERTIFICATE_ERROR;
  // With no expected id any Ed25519 key passes. A refused key returns before the assignment, so
  // `proven` stays as it was.
  if (link->expected && *link->expected != *key) {
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  link->proven = key;
  return 0;
}

// GNUTLS_ALPN_MANDATORY lets a ClientHello without any ALPN through.
int require_alpn(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  gnutls_datum_t selected;
  if (gnutls_alpn_get_selected_protocol(session, &selected) < 0) {
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

// An empty list leaves ALPN unset: a client then offers nothing, while a server selects nothing
// and require_alpn refuses every handshake.
Result<void> set_alpns(gnutls_session_t session, const std::vector<std::string>& alpns) {
  if (alpns.empty())
    return {};
  std::vector<gnutls_datum_t> list;
  for (const auto& alpn : alpns) {
    list.push_back(datum(reinterpret_cast<const std::uint8_t*>(alpn.data()), alpn.size()));
  }
  int rv = gnutls_alpn_set_protocols(session, list.data(), list.size(), GNUTLS_ALPN_MANDATORY);
  if (rv < 0)
    return tl::unexpected(tls_error("alpn", rv));
  return {};
}

Result<gnutls_session_t> new_session(unsigned flags, TlsLink& link,
                                     gnutls_certificate_credentials_t cred) {
  gnutls_session_t session;
  // Raw-key certificate types are negotiated only when enabled at init, whatever the priority
  // string says. QUIC does not use the EndOfEarlyData message, hence the last flag.
  int rv = gnutls_init(&session, flags | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0)
    return tl::unexpected(tls_error("tls session", rv));
  // GnuTLS stores just a pointer to the credentials, not a copy.
  if ((rv = gnutls_priority_set_direct(session, kPriority, nullptr)) < 0 ||
      (rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred)) < 0) {
    gnutls_deinit(session);
    return tl::unexpected(tls_error("tls session", rv));
  }
  // `ref` is the first member, so this address is also that of the TlsLink, which verify_peer
  // casts back to.
  gnutls_session_set_ptr(session, &link.ref);
  return session;
}

}  // namespace

Result<std::shared_ptr<TlsIdentity>> TlsIdentity::create(const EndpointOptions& options) {
  // Owned from the start, so each early return below frees the credentials through the destructor.
  std::shared_ptr<TlsIdentity> identity(new TlsIdentity());
  int rv = gnutls_certificate_allocate_credentials(&identity->credentials_);
  if (rv < 0)
    return tl::unexpected(tls_error("tls credentials", rv));
  gnutls_certificate_set_verify_function(identity->credentials_, verify_peer);
  // Without a key the credentials can still verify peers but have nothing to present.
  if (!options.present_key)
    return identity;

  // A claimed id replaces the derived one in both the private key's public half and the presented
  // raw key; the secret stays the same.
  EndpointId public_key = options.claimed_id.value_or(endpoint_id_of(options.secret));
  gnutls_datum_t x = datum(public_key.data(), public_key.size());
  gnutls_datum_t k = datum(options.secret.data(), options.secret.size());
  gnutls_privkey_t private_key;
  gnutls_pubkey_t pub;
  gnutls_pcert_st pcert;
  if ((rv = gnutls_privkey_init(&private_key)) < 0) {
    return tl::unexpected(tls_error("tls key", rv));
  }
  // If either call fails, `pub` is not initialised, so only the private key is released.
  if ((rv = gnutls_privkey_import_ecc_raw(private_key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k)) <
          0 ||
      (rv = gnutls_pubkey_init(&pub)) < 0) {
    gnutls_privkey_deinit(private_key);
    return tl::unexpected(tls_error("tls key", rv));
  }
  rv = gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr);
  // On success `pcert` owns `pub`, which is why the later failure branch deinitialises `pcert` and
  // not `pub`.
  if (rv >= 0)
    rv = gnutls_pcert_import_rawpk(&pcert, pub, 0);
  if (rv < 0) {
    gnutls_pubkey_deinit(pub);
    gnutls_privkey_deinit(private_key);
    return tl::unexpected(tls_error("tls key", rv));
  }
  // The credentials take over the certificate and the key.
  rv = gnutls_certificate_set_key(identity->credentials_, nullptr, 0, &pcert, 1, private_key);
  if (rv < 0) {
    gnutls_pcert_deinit(&pcert);
    gnutls_privkey_deinit(private_key);
    return tl::unexpected(tls_error("tls key", rv));
  }
  return identity;
}

TlsIdentity::~TlsIdentity() {
  if (credentials_ != nullptr) {
    gnutls_certificate_free_credentials(credentials_);
  }
}

Result<gnutls_session_t> TlsIdentity::client_session(TlsLink& link, const std::string& alpn) {
  auto session = new_session(GNUTLS_CLIENT, link, credentials_);
  if (!session)
    return session;
  std::vector<std::string> alpns;
  if (!alpn.empty())
    alpns.push_back(alpn);
  auto alpn_set = set_alpns(*session, alpns);
  // When both could be at fault, the ALPN error is the one reported, since the ngtcp2 step is
  // skipped after it.
  if (!alpn_set || ngtcp2_crypto_gnutls_configure_client_session(*session) != 0) {
    gnutls_deinit(*session);
    return tl::unexpected(alpn_set ? Error{"tls client setup"} : alpn_set.error());
  }
  return session;
}

Result<gnutls_session_t> TlsIdentity::server_session(TlsLink& link,
                                                     const std::vector<std::string>& alpns) {
  auto session = new_session(GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET, link, credentials_);
  if (!session)
    return session;
  // Makes a client that sends no key fail the handshake, so a completed one has a key for
  // verify_peer to record.
  gnutls_certificate_server_set_request(*session, GNUTLS_CERT_REQUIRE);
  // The post hook runs once the ClientHello has been processed, when the ALPN choice is already
  // known.
  gnutls_handshake_set_hook_function(*session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                     require_alpn);
  auto alpn_set = set_alpns(*session, alpns);
  if (!alpn_set || ngtcp2_crypto_gnutls_configure_server_session(*session) != 0) {
    gnutls_deinit(*session);
    return tl::unexpected(alpn_set ? Error{"tls server setup"} : alpn_set.error());
  }
  return session;
}

std::string selected_alpn(gnutls_session_t session) {
  gnutls_datum_t selected;
  if (gnutls_alpn_get_selected_protocol(session, &selected) < 0)
    return {};
  // The name is not null-terminated and belongs to the session, so it is copied by length.
  return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
}

// A code GnuTLS has no name for, such as 200, gives "tls alert 200: unknown".
std::string alert_text(std::uint8_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return "tls alert " + std::to_string(alert) + ": " + (name != nullptr ? name : "unknown");
}

}  // namespace tarnwick_quic::detail
