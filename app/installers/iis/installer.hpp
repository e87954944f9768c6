#pragma once

#include <string>

#include "app/config/types.hpp"
#include "app/installers/host.hpp"
#include "app/json/fields.hpp"
#include "app/store/types.hpp"
#include "app/utils/error/error.hpp"

// Puts a stored certificate into service on an IIS site of this host: imports
// the PFX bundle into the machine store and assigns it to the site's HTTPS
// bindings of the configured host name, all through PowerShell.
namespace quendril::installers::iis {

// One HTTPS binding of a site as PowerShell lists it.
struct Binding {
  std::string BindingInformation;  // address:port:host
  std::string Protocol;

  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("bindingInformation", s.BindingInformation);
    v("protocol", s.Protocol);
  }
};

// Settings: `site` (required) and `hostname` (empty: the bindings without a
// host name). Reads only PFXFile of the store location.
Result<void> Install(const config::Installation& installConf, const store::StoreLocation& storeLocation,
                     const Host& host = {});

}  // namespace quendril::installers::iis
