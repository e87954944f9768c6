#include "app/privsep/ops.hpp"

#include "app/csr/generator.hpp"

namespace quendril::privsep::ops {
namespace {

Outcome makeCSR(const Message& m, const config::Subject& subject) {
  auto csr = csr::Generate(m.fields[0].number, m.fields[1].text, subject);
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
