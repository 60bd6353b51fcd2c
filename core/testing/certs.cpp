/*
 * Builds X.509 certificates with OpenSSL, wholly in memory. An authority makes its key and
 * self-signed certificate once, in its constructor, and keeps both; each issue call then makes a
 * fresh key and a certificate signed with the kept key, and returns the two as PEM. Signing comes
 * last in both paths, since the signature covers every field and extension set before it.
 */
#include "testing/certs.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace velmo_testing {

namespace {

struct Free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(X509* c) const { X509_free(c); }
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

void need(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Key new_key() {
  Key k(EVP_EC_gen("P-256"));
  need(k != nullptr, "an EC key");
  return k;
}

std::string pem_of(X509* c) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  need(PEM_write_bio_X509(bio.get(), c) == 1, "a PEM certificate");
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which is not null-terminated and goes with the
  // BIO, so the text is copied out by its length.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* k) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  // The null cipher and password leave the key unencrypted, so it loads without a prompt.
  need(PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr) == 1,
       "a PEM key");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // "hash" is computed from the subject's public key and "keyid" is copied from the issuer's key
  // identifier, so both must be set before those extensions are asked for.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  need(ext != nullptr, "an extension");
  // The certificate takes a copy, so the extension made here must still be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* key, const std::string& common_name) {
  Cert c(X509_new());
  need(c != nullptr, "a certificate");
  // The field counts from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  need(RAND_bytes(serial, sizeof serial) == 1, "a serial number");
  // With the top bit cleared, 0xff becomes 0x7f, and the DER form needs no extra leading zero
  // byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 86400);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return c;
}

}  // namespace

struct Authority::Keys {
  Key key;
  Cert cert;
};

Authority::Authority(const std::string& name) : keys_(std::make_unique<Keys>()) {
  keys_->key = new_key();
  keys_->cert = new_cert(keys_->key.get(), name);
  X509* c = keys_->cert.get();
  X509_set_issuer_name(c, X509_get_subject_name(c));
  add_extension(c, c, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(c, c, NID_subject_key_identifier, "hash");
  need(X509_sign(c, keys_->key.get(), EVP_sha256()) > 0, "the CA's signature");
  cert_pem_ = pem_of(c);
}

// Defined here because Keys is an incomplete type in the header, and unique_ptr can't delete one.
Authority::~Authority() = default;

Issued Authority::issue(const std::vector<std::string>& names,
                        const std::vector<std::string>& ips) const {
  Key key = new_key();
  Cert c = new_cert(key.get(), names.empty() ? std::string("server") : names.front());
  X509_set_issuer_name(c.get(), X509_get_subject_name(keys_->cert.get()));
  std::string san;
  auto add = [&](const char* kind, const std::string& value) {
    if (!san.empty()) san += ',';
    san += kind;
    san += value;
  };
  for (const auto& n : names) add("DNS:", n);
  for (const auto& ip : ips) add("IP:", ip);
  add_extension(c.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(c.get(), keys_->cert.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(c.get(), keys_->cert.get(), NID_ext_key_usage, "serverAuth");
  add_extension(c.get(), keys_->cert.get(), NID_authority_key_identifier, "keyid");
  if (!san.empty()) add_extension(c.get(), keys_->cert.get(), NID_subject_alt_name, san);
  need(X509_sign(c.get(), keys_->key.get(), EVP_sha256()) > 0, "the server's signature");
  return Issued{pem_of(c.get()), pem_of(key.get())};
}

}  // namespace velmo_testing
