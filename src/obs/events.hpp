// OBS's events applied to the shared picture: changes kept at once, list changes answered
// by a refresh.
#pragma once
#include <memory>

#include "obs/mod.hpp"
#include "obs/protocol.hpp"

namespace tessoray::obs {

void apply_event(const std::shared_ptr<ObsClient>& c, const protocol::Event& e);

}  // namespace tessoray::obs
