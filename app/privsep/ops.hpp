#pragma once

#include <vector>

#include "app/config/settings.hpp"
#include "app/privsep/channel.hpp"

// What the network part may ask of the host part, and the host part of it:
// each operation's code, its fields and their bounds, in one place. Neither
// a path nor a command is ever a field: the host part takes certificate IDs,
// names and PEM text, and finds the rest in its own configuration.
namespace quendril::privsep::ops {

// The longest common name taken: what fits a directory's name with its ID.
inline constexpr int64_t kNameMax = 200;
inline constexpr int64_t kCSRMax = 64 << 10;

inline constexpr FieldRule kMakeCSRIn[] = {{"certificate", Shape::Id, 0},
                                           {"common name", Shape::Name, kNameMax}};
inline constexpr FieldRule kMakeCSROut[] = {{"csr", Shape::Pem, kCSRMax}};
// A new key and signing request for a certificate (csr::Generate, its key
// chosen by certificates.yaml); the CSR comes back, the key stays with root.
inline constexpr Op kMakeCSR{1, "make CSR", Kind::Request, kMakeCSRIn, kMakeCSROut};

// Every operation, for the decoder's harness and the documentation's table.
inline constexpr const Op* kAll[] = {&kMakeCSR};

// The host part's work for each request it serves, as the service runs it,
// with the settings the host part was handed (which must outlive the rows):
// the subject of the CSRs it makes.
std::vector<Served> HostServed(const config::Subject& subject);

}  // namespace quendril::privsep::ops
