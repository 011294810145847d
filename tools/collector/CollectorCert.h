#pragma once
// Certificates of the collection server: a private CA made for one run and a server
// certificate it signs, naming 127.0.0.1 and localhost, so a client that verifies peers
// (host name included) can be pointed at the CA alone.
#include <string>

namespace collector {

// PEM texts; the key is an unencrypted PKCS#8 private key.
struct CollectorTls {
  std::string strCaCertPem;      // the CA certificate a client trusts ("CaFile")
  std::string strServerCertPem;  // the server certificate, signed by the CA
  std::string strServerKeyPem;   // the server's private key
};

// Makes a fresh CA (EC P-256, valid one day back to thirty days ahead) and a server
// certificate for 127.0.0.1 and localhost. False with a reason on failure.
bool MakeCollectorTls(CollectorTls& tls, std::string& strError);

}  // namespace collector
