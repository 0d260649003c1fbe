// "/history": the visits that are no longer recording, newest first, for the clinician's
// history view. Served for any method, with "Access-Control-Allow-Origin" "*" and no other
// CORS header.
#pragma once

#include <memory>

#include "base/http_server.h"
#include "base/log.h"
#include "store/store.h"

namespace tolvex {

// The handler: {"items": [...]} with at most "limit" items (query; 10 when absent or not an
// integer, and the store turns values outside 1 to 50 into 10). A store failure is answered
// 500 "history unavailable" and logged as "history".
base::HttpHandler HistoryHandler(std::shared_ptr<store::Store> st, base::Logger* log);

}  // namespace tolvex
