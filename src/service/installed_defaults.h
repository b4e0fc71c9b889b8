// How a new `install` keeps the settings of the service it replaces.
#pragma once

#include <set>
#include <string>

#include "service/config.h"

namespace tavrin::service {

// cfg (from the command line) with each setting whose option was not given taken from the
// installed service; given holds the option names that were on the command line.
Config applyInstalledDefaults(const std::set<std::string>& given, Config cfg, const Config& installed);

}  // namespace tavrin::service
