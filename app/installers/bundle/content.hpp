#pragma once

#include <string>
#include <string_view>

#include "app/store/types.hpp"
#include "app/utils/error/error.hpp"

// The one PEM file of a server that reads its key and certificates from there:
// the private key followed by the full chain.
namespace quendril::installers::bundle {

// What the file holds for a key and a full chain: the key, a line break where
// the key does not end with one, then the chain.
std::string Content(std::string_view key, std::string_view fullChain);

// The file's content for the stored set of `storeLocation`, read from the store.
Result<std::string> StoredContent(const store::StoreLocation& storeLocation);

}  // namespace quendril::installers::bundle
