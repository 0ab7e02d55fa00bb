#pragma once
// TLS for QUIC over GnuTLS: a throw-away self-signed certificate, server and client sessions
// with exactly one application protocol, and the keying-material exporter.
#include <gnutls/gnutls.h>

#include <memory>
#include <string>

#include "net/quic/quic.h"

struct ngtcp2_crypto_conn_ref;

namespace danvelo::net::quic {

// Certificate credentials: the server's (certificate + key) or the client's (none). The client
// checks no certificate chain, name or validity; GnuTLS still verifies the handshake signature
// against the certificate the server presented.
class TlsCredentials {
 public:
  ~TlsCredentials();
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;
  gnutls_certificate_credentials_t get() const { return cred_; }
  gnutls_priority_t priority() const { return priority_; }  // parsed once, shared by every session

  // ECDSA P-256, `name` as the only subject-alternative name, valid 1975-01-01 to 4096-01-01.
  static Result<std::shared_ptr<TlsCredentials>> self_signed(const std::string& name);
  static Result<std::shared_ptr<TlsCredentials>> client();

 private:
  TlsCredentials() = default;
  Status init_priority();
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
};

// Owns one gnutls session.
class TlsSession {
 public:
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;
  gnutls_session_t get() const { return s_; }

  // The server refuses a client hello without our protocol (no_application_protocol).
  static Result<std::unique_ptr<TlsSession>> server(const TlsCredentials& creds, const std::string& alpn,
                                                    ngtcp2_crypto_conn_ref* ref);
  static Result<std::unique_ptr<TlsSession>> client(const TlsCredentials& creds, const std::string& alpn,
                                                    const std::string& server_name, ngtcp2_crypto_conn_ref* ref);

  // True when the negotiated protocol is exactly `alpn`.
  bool negotiated(const std::string& alpn) const;
  Result<Bytes> export_keying_material(std::string_view label, std::span<const uint8_t> context, size_t length) const;

 private:
  TlsSession() = default;
  gnutls_session_t s_ = nullptr;
};

}  // namespace danvelo::net::quic
