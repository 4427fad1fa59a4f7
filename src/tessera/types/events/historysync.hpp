#pragma once
// The history the phone pushes to a newly linked device, one decoded chunk
// per event.
#include <memory>

#include "tessera/proto/history.pb.h"
#include "tessera/types/events/events.hpp"

namespace tessera::events {

struct HistorySync final : Event {
  TESSERA_EVENT_KIND(HistorySync)
  std::shared_ptr<const proto::HistorySync> Data;
};

}  // namespace tessera::events
