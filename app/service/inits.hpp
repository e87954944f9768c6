#pragma once

#include <memory>

#include "app/service/service.hpp"

// One factory per init system; the settings are already checked.
namespace quendril::service {

std::unique_ptr<Service> newSystemd(Interface& program, const Config& config, const System& system);
std::unique_ptr<Service> newUpstart(Interface& program, const Config& config, const System& system);
std::unique_ptr<Service> newOpenRC(Interface& program, const Config& config, const System& system);
std::unique_ptr<Service> newRcS(Interface& program, const Config& config, const System& system);
std::unique_ptr<Service> newProcd(Interface& program, const Config& config, const System& system);
std::unique_ptr<Service> newSystemV(Interface& program, const Config& config, const System& system);

}  // namespace quendril::service
