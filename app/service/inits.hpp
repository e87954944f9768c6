/*
 * Declares the functions through which New turns a chosen Init into a backend, so that the
 * concrete classes stay private to their own source files. The caller owns the Service it gets
 * back and uses it through that interface.
 */
#pragma once

#include <memory>

#include "app/service/service.hpp"

// One factory per init system; the settings are already checked.
namespace quendril::service {

std::unique_ptr<Service> NewSystemd(Interface& program, const Config& config, const System& system);
std::unique_ptr<Service> NewUpstart(Interface& program, const Config& config, const System& system);
std::unique_ptr<Service> NewOpenRC(Interface& program, const Config& config, const System& system);
std::unique_ptr<Service> NewRcS(Interface& program, const Config& config, const System& system);
std::unique_ptr<Service> NewProcd(Interface& program, const Config& config, const System& system);
std::unique_ptr<Service> NewSystemV(Interface& program, const Config& config, const System& system);

}  // namespace quendril::service
