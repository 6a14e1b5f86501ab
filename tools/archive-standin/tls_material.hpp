#pragma once
// The certificate and key the standin serves, as PEM text for the TLS layer.
#include <filesystem>
#include <string>

namespace tarvel::standin {

struct TlsMaterial {
    std::string cert_pem;  // server certificate
    std::string key_pem;   // its private key
    std::string ca_pem;    // what a client trusts to accept the server certificate
};

// A fresh CA and a server certificate it signed, valid for 127.0.0.1 and localhost.
// Nothing is written: each start gets its own CA, so tests never share trust.
TlsMaterial generate_tls_material();

// A given certificate and key; the certificate file (with any chain it holds) is also
// what clients trust, which fits a self-signed certificate.
TlsMaterial load_tls_material(const std::filesystem::path& cert_file,
                              const std::filesystem::path& key_file);

}  // namespace tarvel::standin
