#pragma once

#include <cstdint>
#include <string>

#include "app/json/fields.hpp"

namespace quendril::certificates {

// The certificate's material as the management server sends it. An empty member
// means that the server sent none of that file.
struct CertificateFiles {
  std::string Cert;
  std::string Chain;
  std::string FullChain;
  std::string CertPFX;
  std::string PrivateKey;

  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("cert", s.Cert);
    v("chain", s.Chain);
    v("fullchain", s.FullChain);
    v("certpfx", s.CertPFX);
    v("privkey", s.PrivateKey);
  }
};

// The answer of the three certificate endpoints.
struct Certificate {
  int64_t ID = 0;
  std::string Status;
  std::string CommonName;
  std::string CertExpiryDate;
  int64_t CertExpiryDays = 0;
  CertificateFiles Files;

  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("id", s.ID);
    v("status", s.Status);
    v("common_name", s.CommonName);
    v("cert_expiry_date_timestamp", s.CertExpiryDate);
    v("cert_expiry_days", s.CertExpiryDays);
    v("files", s.Files);
  }
};

}  // namespace quendril::certificates
