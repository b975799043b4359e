#pragma once

#include <string>

#include "config/config.h"

namespace quenra::app {

// The instructions text given to clients in the initialize answer: the capabilities, the path
// rules, workflow hints per tool group and how to choose between tools. Built once at start.
std::string buildInstructions(const config::Config& cfg, bool agentTools, bool webResearchEnabled,
                              bool advisorEnabled);
std::string workflowHints(const config::Config& cfg, bool agentTools, bool webResearchEnabled, bool advisorEnabled);
std::string toolSelectionPriority(bool webSearchKeySet, bool webResearchEnabled, bool advisorEnabled);

}  // namespace quenra::app
