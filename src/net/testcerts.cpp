/*
 * Generates a throwaway PKI at run time with OpenSSL: a self-signed P-256 CA, then a P-256 server
 * certificate signed by it, both serialised to PEM and written into a fresh temporary folder. The
 * CA has to be made first, because the server certificate takes its issuer name and authority key
 * identifier from it. makeCert builds and signs each certificate and calls addExt once per
 * extension; certPem and keyPem turn the results into text through memory BIOs. TestPki owns the
 * folder: its destructor and its move assignment delete it, and a moved-from object gives up
 * ownership.
 */
#include "net/testcerts.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace aster::net {

namespace {
// A single deleter serves all three OpenSSL types, because overload resolution picks the matching
// free function from the pointer type.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;

// ERR_get_error pops only the oldest queued OpenSSL error, and the rest of the queue is left as it
// is. With an empty queue the message is just "testcerts: " plus what.
Error sslError(const std::string& what) {
  char buf[256] = {0};
  unsigned long e = ERR_get_error();
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  return Error("testcerts: " + what + (e ? std::string(": ") + buf : ""));
}

// The context has no config database, and the issuer is passed to it so that values such as
// "keyid:always" can read the issuer's subject key identifier. X509_add_ext stores its own copy,
// so ext is freed whether or not the add succeeded.
bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// With a null issuer the certificate is self-signed: the issuer name is its own subject, and
// extensions resolve against the certificate itself. The version value 2 means X.509 v3, since the
// field counts from zero.
Result<CertPtr> makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey,
                         const std::vector<std::pair<int, std::string>>& exts) {
  CertPtr cert(X509_new());
  if (!cert) return sslError("X509_new");
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 16-byte serial a positive DER integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Validity runs from one hour before now to seven days (604800 s) after now, so a peer whose
  // clock is a little behind still accepts the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : cert.get();
  for (const auto& [nid, value] : exts)
    if (!addExt(cert.get(), iss, nid, value)) return sslError("extension " + value);
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) return sslError("sign");
  return cert;
}

// The bytes are copied into the string before BioPtr frees the memory BIO that holds them.
std::string certPem(X509* c) {
  BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), c);
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string keyPem(EVP_PKEY* k) {
  BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The file is truncated, and the return value shows whether it opened and the insertion succeeded.
bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}
}  // namespace

// This delegates to move assignment. *this starts with an empty dir, so nothing is removed first.
TestPki::TestPki(TestPki&& o) noexcept { *this = std::move(o); }

// The folder this object already owns is deleted before o's is taken. o.dir is then cleared, so
// that o's destructor does not delete the folder that now belongs here. Self-assignment does
// nothing.
TestPki& TestPki::operator=(TestPki&& o) noexcept {
  if (this != &o) {
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
    dir = std::move(o.dir);
    o.dir.clear();
    caPem = std::move(o.caPem);
    caFile = std::move(o.caFile);
    server = std::move(o.server);
    certFile = std::move(o.certFile);
    keyFile = std::move(o.keyFile);
  }
  return *this;
}

// The whole folder is removed recursively, and any filesystem error is swallowed through ec.
TestPki::~TestPki() {
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

Result<TestPki> makeTestPki(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses) {
  KeyPtr caKey(EVP_EC_gen("P-256"));
  KeyPtr srvKey(EVP_EC_gen("P-256"));
  if (!caKey || !srvKey) return sslError("key generation");

  auto ca = makeCert(caKey.get(), "aster test CA", nullptr, caKey.get(),
                     {{NID_basic_constraints, "critical,CA:TRUE"},
                      {NID_key_usage, "critical,keyCertSign,cRLSign"},
                      {NID_subject_key_identifier, "hash"}});
  if (!ca.ok()) return ca.error();

  std::string san;
  for (const auto& d : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  std::vector<std::pair<int, std::string>> exts = {{NID_basic_constraints, "critical,CA:FALSE"},
                                                   {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                                                   {NID_ext_key_usage, "serverAuth"},
                                                   {NID_authority_key_identifier, "keyid:always"}};
  if (!san.empty()) exts.emplace_back(NID_subject_alt_name, san);
  // The CN is the first DNS name, otherwise the first IP address, otherwise "server".
  auto cn = dnsNames.empty() ? (ipAddresses.empty() ? std::string("server") : ipAddresses[0]) : dnsNames[0];
  auto srv = makeCert(srvKey.get(), cn, ca.value().get(), caKey.get(), exts);
  if (!srv.ok()) return srv.error();

  TestPki p;
  std::string tmpl = (std::filesystem::temp_directory_path() / "aster-certs-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place inside tmpl's own buffer and creates the directory.
  if (!mkdtemp(tmpl.data())) return Error("testcerts: cannot make a temporary folder");
  // dir is set before any file is written, so if a later write fails, p's destructor removes the
  // half-filled folder when the error is returned.
  p.dir = tmpl;
  p.caPem = certPem(ca.value().get());
  p.server.certChainPem = certPem(srv.value().get());
  p.server.privateKeyPem = keyPem(srvKey.get());
  p.caFile = p.dir + "/ca.pem";
  p.certFile = p.dir + "/server.pem";
  p.keyFile = p.dir + "/server.key";
  if (!writeFile(p.caFile, p.caPem) || !writeFile(p.certFile, p.server.certChainPem) ||
      !writeFile(p.keyFile, p.server.privateKeyPem)) {
    return Error("testcerts: cannot write PEM files to " + p.dir);
  }
  return p;
}

}  // namespace aster::net
