#include "app/api/certificates/certificates.hpp"
#include "app/csr/generator.hpp"
#include "app/manager/manager.hpp"
#include "app/store/intent.hpp"
#include "app/store/names.hpp"
#include "app/store/restore.hpp"
#include "app/utils/print/print.hpp"

namespace quendril::manager {
namespace {

// The task's error line does not say which certificate failed; this one does.
void tellFailed(int64_t certId, const std::string& error) {
  Print("certificate " + std::to_string(certId) + ": CSR_UPDATE failed: " + Escaped(error) + "\n",
        Level::Error);
}

}  // namespace

task::Report RunCSR(int64_t certId, const config::Subject& subject, store::Operation& operation) {
  Print(fmt::format("Checking certificate ID: {}\n", certId));
  const auto start = Clock::now();
  task::Report report;
  auto cert = api::certificates::GetCertificate(certId);
  if (!cert) {
    report.Error = "error getting certificate: " + cert.error().Message();
    report.FailedExchange = task::Endpoint::Certificate;
    tellFailed(certId, report.Error);
    return report;
  }
  // The record the server returned names the certificate from here on; a
  // renamed common name takes the stored folder with it.
  if (auto adopted = store::AdoptName(cert->ID, store::DirName(cert->CommonName, cert->ID), operation);
      !adopted) {
    report.Error = "error generating CSR: " + adopted.error().Message();
    tellFailed(cert->ID, report.Error);
    return report;
  }
  auto csr = csr::Generate(cert->ID, cert->CommonName, subject, operation);
  if (!csr) {
    report.Error = "error generating CSR: " + csr.error().Message();
    tellFailed(cert->ID, report.Error);
    return report;
  }
  // Said before the CSR leaves: a cut from then on may leave the server
  // issuing for the new key, so the next start must keep it live.
  operation.Record().csrSent = true;
  if (auto saved = operation.Save(); !saved) {
    report.Error = "error updating CSR: record the upload: " + saved.error().Message();
    tellFailed(cert->ID, report.Error);
    return report;
  }
  auto uploaded = api::certificates::UpdateCSR(cert->ID, *csr);
  if (!uploaded) {
    report.Error = "error updating CSR: " + uploaded.error().Message();
    report.FailedExchange = task::Endpoint::CSR;
    tellFailed(cert->ID, report.Error);
    return report;
  }
  report.CSRResult =
      task::CSRResult{std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()};
  return report;
}

}  // namespace quendril::manager
