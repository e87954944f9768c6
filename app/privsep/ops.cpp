#include "app/privsep/ops.hpp"

#include "app/csr/generator.hpp"

namespace quendril::privsep::ops {
namespace {

Outcome makeCSR(const Message& m, const config::Subject& subject) {
  // Recorded as a CSR update's steps are, so that a kill part-way is
  // completed at the next start; the record goes with the operation.
  store::Operation operation("CSR_UPDATE", 0);
  auto csr = csr::Generate(m.fields[0].number, m.fields[1].text, subject, operation);
  if (!csr) return Outcome::Failed(csr.error().Message());
  return Outcome::Ok({Field::Text(std::move(*csr))});
}

}  // namespace

std::vector<Served> HostServed(const config::Subject& subject) {
  return {
      {&kMakeCSR, [&subject](const Message& m, Asker&) { return makeCSR(m, subject); }},
  };
}

}  // namespace quendril::privsep::ops
