// The option listings of the commands that take options.
#pragma once

#include <vector>

#include "base/flags.h"

namespace tavrin::cli {

std::vector<FlagDoc> jsonOutputDocs();
std::vector<FlagDoc> upDocs();
std::vector<FlagDoc> installDocs();
std::vector<FlagDoc> nodeDocs();
std::vector<FlagDoc> desktopDocs();

}  // namespace tavrin::cli
