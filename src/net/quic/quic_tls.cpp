#include "net/quic/quic_tls.h"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <chrono>

namespace danvelo::net::quic {
namespace {

constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:%DISABLE_TLS13_COMPAT_MODE";

std::string gtls(const char* what, int rv) { return std::string(what) + ": " + gnutls_strerror(rv); }

time_t utc_seconds(int y) {
  using namespace std::chrono;
  return static_cast<time_t>(duration_cast<seconds>(sys_days{year{y} / January / 1}.time_since_epoch()).count());
}

// A client hello without an application protocol we offer ends the handshake.
int require_alpn(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  gnutls_datum_t selected;
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  return 0;
}

}  // namespace

TlsCredentials::~TlsCredentials() {
  if (priority_) gnutls_priority_deinit(priority_);
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

Status TlsCredentials::init_priority() {
  int rv = gnutls_priority_init(&priority_, kPriority, nullptr);
  if (rv < 0) return base::fail(gtls("priority", rv));
  return {};
}

Result<std::shared_ptr<TlsCredentials>> TlsCredentials::self_signed(const std::string& name) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  struct Free {
    gnutls_x509_privkey_t& k;
    gnutls_x509_crt_t& c;
    ~Free() {
      if (c) gnutls_x509_crt_deinit(c);
      if (k) gnutls_x509_privkey_deinit(k);
    }
  } free_later{key, crt};
  int rv = gnutls_x509_privkey_init(&key);
  if (rv == 0) rv = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rv < 0) return base::fail(gtls("key generation", rv));
  if ((rv = gnutls_x509_crt_init(&crt)) < 0) return base::fail(gtls("certificate", rv));
  uint8_t serial[16];
  if ((rv = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial)) < 0) return base::fail(gtls("serial", rv));
  serial[0] &= 0x7f;
  serial[0] |= 0x01;
  if ((rv = gnutls_x509_crt_set_version(crt, 3)) < 0 || (rv = gnutls_x509_crt_set_serial(crt, serial, sizeof serial)) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt, utc_seconds(1975))) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt, utc_seconds(4096))) < 0 ||
      (rv = gnutls_x509_crt_set_key(crt, key)) < 0 ||
      (rv = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(),
                                                 static_cast<unsigned>(name.size()), GNUTLS_FSAN_SET)) < 0 ||
      (rv = gnutls_x509_crt_set_basic_constraints(crt, 0, -1)) < 0 ||
      (rv = gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE)) < 0 ||
      (rv = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0)) < 0)
    return base::fail(gtls("certificate", rv));
  std::shared_ptr<TlsCredentials> out(new TlsCredentials());
  if ((rv = gnutls_certificate_allocate_credentials(&out->cred_)) < 0) return base::fail(gtls("credentials", rv));
  if ((rv = gnutls_certificate_set_x509_key(out->cred_, &crt, 1, key)) < 0) return base::fail(gtls("credentials", rv));
  if (auto st = out->init_priority(); !st) return base::fail(st.error());
  return out;
}

Result<std::shared_ptr<TlsCredentials>> TlsCredentials::client() {
  std::shared_ptr<TlsCredentials> out(new TlsCredentials());
  int rv = gnutls_certificate_allocate_credentials(&out->cred_);
  if (rv < 0) return base::fail(gtls("credentials", rv));
  if (auto st = out->init_priority(); !st) return base::fail(st.error());
  return out;
}

TlsSession::~TlsSession() {
  if (s_) gnutls_deinit(s_);
}

Result<std::unique_ptr<TlsSession>> TlsSession::server(const TlsCredentials& creds, const std::string& alpn,
                                                       ngtcp2_crypto_conn_ref* ref) {
  std::unique_ptr<TlsSession> t(new TlsSession());
  int rv = gnutls_init(&t->s_, GNUTLS_SERVER | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) return base::fail(gtls("gnutls_init", rv));
  if (ngtcp2_crypto_gnutls_configure_server_session(t->s_) != 0) return base::fail("QUIC TLS server setup failed");
  if ((rv = gnutls_priority_set(t->s_, creds.priority())) < 0) return base::fail(gtls("priority", rv));
  if ((rv = gnutls_credentials_set(t->s_, GNUTLS_CRD_CERTIFICATE, creds.get())) < 0) return base::fail(gtls("credentials", rv));
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())), static_cast<unsigned>(alpn.size())};
  if ((rv = gnutls_alpn_set_protocols(t->s_, &proto, 1, GNUTLS_ALPN_MANDATORY)) < 0) return base::fail(gtls("alpn", rv));
  gnutls_handshake_set_hook_function(t->s_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, require_alpn);
  gnutls_session_set_ptr(t->s_, ref);
  return t;
}

Result<std::unique_ptr<TlsSession>> TlsSession::client(const TlsCredentials& creds, const std::string& alpn,
                                                       const std::string& server_name, ngtcp2_crypto_conn_ref* ref) {
  std::unique_ptr<TlsSession> t(new TlsSession());
  int rv = gnutls_init(&t->s_, GNUTLS_CLIENT | GNUTLS_NO_TICKETS);
  if (rv < 0) return base::fail(gtls("gnutls_init", rv));
  if (ngtcp2_crypto_gnutls_configure_client_session(t->s_) != 0) return base::fail("QUIC TLS client setup failed");
  if ((rv = gnutls_priority_set(t->s_, creds.priority())) < 0) return base::fail(gtls("priority", rv));
  if ((rv = gnutls_credentials_set(t->s_, GNUTLS_CRD_CERTIFICATE, creds.get())) < 0) return base::fail(gtls("credentials", rv));
  if (!alpn.empty()) {
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())), static_cast<unsigned>(alpn.size())};
    if ((rv = gnutls_alpn_set_protocols(t->s_, &proto, 1, 0)) < 0) return base::fail(gtls("alpn", rv));
  }
  if (!server_name.empty() && (rv = gnutls_server_name_set(t->s_, GNUTLS_NAME_DNS, server_name.data(), server_name.size())) < 0)
    return base::fail(gtls("server name", rv));
  gnutls_session_set_ptr(t->s_, ref);
  return t;
}

bool TlsSession::negotiated(const std::string& alpn) const {
  gnutls_datum_t selected;
  if (gnutls_alpn_get_selected_protocol(s_, &selected) != 0) return false;
  return selected.size == alpn.size() && std::equal(alpn.begin(), alpn.end(), selected.data);
}

Result<Bytes> TlsSession::export_keying_material(std::string_view label, std::span<const uint8_t> context,
                                                 size_t length) const {
  Bytes out(length);
  int rv = gnutls_prf_rfc5705(s_, label.size(), label.data(), context.size(),
                              reinterpret_cast<const char*>(context.data()), length, reinterpret_cast<char*>(out.data()));
  if (rv < 0) return base::fail(gtls("keying material export", rv));
  return out;
}

}  // namespace danvelo::net::quic
