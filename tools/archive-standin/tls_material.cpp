/*
 * Supplies the PEM texts for HTTPS, either freshly generated or read from two files. Generation
 * makes a CA key and a self-signed CA certificate first, then a server key whose certificate that
 * CA signs; both certificates come from new_cert, which takes the CA path when no issuer is given.
 * OpenSSL objects sit in owning pointers until their PEM text is copied out, and failed steps that
 * are checked surface as exceptions.
 */
#include "tls_material.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "common/error.hpp"

namespace tarvel::standin {
namespace {

// 604800 seconds, counted from the moment of generation.
constexpr long VALID_SECONDS = 7L * 24 * 3600;

// One deleter with an overload per OpenSSL type, so each pointer alias frees its object with the
// matching function.
struct Deleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter>;
using CertPtr = std::unique_ptr<X509, Deleter>;
using BioPtr = std::unique_ptr<BIO, Deleter>;

void check(bool ok, const char* what) {
    if (!ok) {
        throw Error(std::string("TLS material: ") + what + " failed");
    }
}

KeyPtr new_key() {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// For a self-signed certificate the caller passes the same object as cert and issuer. The value
// uses the text syntax of OpenSSL configuration files, such as "critical,CA:FALSE".
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    // The context starts uninitialised; this clears its configuration database, as the values here
    // refer to no configuration sections.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "certificate extension");
    const int added = X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so ours is freed whether or not adding worked, and before the
    // check can throw.
    X509_EXTENSION_free(ext);
    check(added == 1, "certificate extension");
}

// A certificate for the subject key; self-signed when no issuer is given.
CertPtr new_cert(const char* common_name, EVP_PKEY* subject_key, X509* issuer,
                 EVP_PKEY* issuer_key) {
    CertPtr cert(X509_new());
    check(cert != nullptr, "certificate allocation");
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial number");
    serial[0] &= 0x7f;  // a positive serial number
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    check(number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())),
          "serial number");
    BN_free(number);
    X509_set_version(cert.get(), X509_VERSION_3);
    // Starting an hour in the past lets a client whose clock runs slightly behind accept the
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), VALID_SECONDS);
    // This pointer belongs to the certificate: entries are added in place and it must not be
    // freed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Brovik Archive Standin"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // A self-signed certificate copies its own subject as issuer, so the name entries above must
    // be set before this step.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    check(X509_set_pubkey(cert.get(), subject_key) == 1, "public key");
    // The identifier is a hash of the public key, so the key must already be set.
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer == nullptr) {
        // pathlen:0 lets this CA sign end certificates but no further CA below it.
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // Copies the issuer's subject key identifier; keyid:always makes this fail if the issuer
        // has none, so the CA must be complete first.
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        // Clients match the host against these entries, and an address needs an IP entry; a DNS
        // entry would not match 127.0.0.1.
        add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    // Signing comes last because the signature covers all fields and extensions set above.
    // X509_sign returns the signature's length, hence the test for more than 0.
    check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
    return cert;
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // The data belongs to the BIO and has no terminating zero, so it is copied by length before
    // the BIO is freed.
    return std::string(data, static_cast<std::size_t>(size));
}

std::string cert_pem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "certificate encoding");
    return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(
        bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key encoding");
    return bio_text(bio.get());
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw OSError("Cannot read " + path.string());
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// The CA's private key is dropped on return, so no further certificate can be issued under this
// CA; each call makes a new one that clients have to be given.
TlsMaterial generate_tls_material() {
    const KeyPtr ca_key = new_key();
    const CertPtr ca =
        new_cert("Brovik Archive Standin Test CA", ca_key.get(), nullptr, ca_key.get());
    const KeyPtr server_key = new_key();
    const CertPtr server = new_cert("127.0.0.1", server_key.get(), ca.get(), ca_key.get());
    return TlsMaterial{cert_pem(server.get()), key_pem(server_key.get()), cert_pem(ca.get())};
}

TlsMaterial load_tls_material(const std::filesystem::path& cert_file,
                              const std::filesystem::path& key_file) {
    std::string cert = read_text(cert_file);
    // The given certificate fills both the server and the CA place, so clients trust it directly.
    // Both texts are passed on unparsed.
    return TlsMaterial{cert, read_text(key_file), cert};
}

}  // namespace tarvel::standin
