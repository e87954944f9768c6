#pragma once

#include "app/config/types.hpp"
#include "app/installers/host.hpp"
#include "app/store/types.hpp"
#include "app/utils/error/error.hpp"

// Puts a stored certificate into service on an Exchange server of this host:
// imports the PFX bundle through the Exchange management shell, enables it for
// Exchange's services, rebinds IIS's SSL endpoints to it and restarts IIS.
namespace quendril::installers::windowsexchange {

// Reads no settings; reads only PFXFile of the store location.
Result<void> Install(const config::Installation& installConf, const store::StoreLocation& storeLocation,
                     const Host& host = {});

}  // namespace quendril::installers::windowsexchange
