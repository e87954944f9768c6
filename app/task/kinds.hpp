#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

// The words that the agent and its server share about the work: the task
// types the agent carries out and the server's endpoints, each spelt once.
namespace quendril::task {

enum class Type { CSRUpdate, CertInstall };

// A task type the agent carries out and what the rest of the agent needs of it.
struct TypeRow {
  Type type;
  std::string_view name;        // as the server sends it; the metrics count it under it
  std::string_view errorLabel;  // the words in front of its error line
  // Whether a key and CSR that it made and was cut before sending are set
  // aside at the next start (the server still issues for the key before).
  bool unsentKeySetAside;
};

inline constexpr TypeRow kTypes[] = {
    {Type::CSRUpdate, "CSR_UPDATE", "Error updating CSR: ", true},
    {Type::CertInstall, "CERT_INSTALL", "Installation error: ", false},
};

constexpr const TypeRow& RowOf(Type type) { return kTypes[static_cast<size_t>(type)]; }

// The row of the type that `name` names, or none: a type the agent does not
// carry out.
constexpr const TypeRow* FindType(std::string_view name) {
  for (const TypeRow& row : kTypes) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// What the metrics count a task of any other type under, so that what the
// server sends cannot add series.
inline constexpr std::string_view kOtherType = "other";

// The server's endpoints, as the metrics of failed exchanges name them.
enum class Endpoint { GetTask, Report, Heartbeat, Certificate, Download, CSR };

struct EndpointRow {
  Endpoint endpoint;
  std::string_view name;
};

inline constexpr EndpointRow kEndpoints[] = {
    {Endpoint::GetTask, "get-task"},    {Endpoint::Report, "report"},
    {Endpoint::Heartbeat, "heartbeat"}, {Endpoint::Certificate, "certificate"},
    {Endpoint::Download, "download"},   {Endpoint::CSR, "csr"},
};

constexpr std::string_view NameOf(Endpoint endpoint) {
  return kEndpoints[static_cast<size_t>(endpoint)].name;
}

namespace detail {
template <class Row, size_t N, class Member>
constexpr bool inOrder(const Row (&rows)[N], Member member) {
  for (size_t i = 0; i < N; ++i) {
    if (static_cast<size_t>(rows[i].*member) != i) return false;
  }
  return true;
}
}  // namespace detail
static_assert(detail::inOrder(kTypes, &TypeRow::type) &&
                  std::size(kTypes) == static_cast<size_t>(Type::CertInstall) + 1,
              "kTypes lists every type, in the enum's order");
static_assert(detail::inOrder(kEndpoints, &EndpointRow::endpoint) &&
                  std::size(kEndpoints) == static_cast<size_t>(Endpoint::CSR) + 1,
              "kEndpoints names every endpoint, in the enum's order");

}  // namespace quendril::task
