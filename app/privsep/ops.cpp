#include "app/privsep/ops.hpp"

#include "app/csr/generator.hpp"

namespace quendril::privsep::ops {
namespace {

Outcome makeCSR(const Message& m, Asker&) {
  auto csr = csr::Generate(m.fields[0].number, m.fields[1].text);
  if (!csr) return Outcome::Failed(csr.error().Message());
  return Outcome::Ok({Field::Text(std::move(*csr))});
}

const Served kServed[] = {
    {&kMakeCSR, makeCSR},
};

}  // namespace

std::span<const Served> HostServed() { return kServed; }

}  // namespace quendril::privsep::ops
