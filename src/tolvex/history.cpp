/*
 * Builds the "/history" handler as a closure that keeps the store alive through its shared pointer
 * and only borrows the logger, turning each request into one store query answered as JSON.
 */
#include "tolvex/history.h"

#include "tolvex/api.h"

namespace tolvex {

base::HttpHandler HistoryHandler(std::shared_ptr<store::Store> st, base::Logger* log) {
  // The store pointer is moved into the closure, so the router's copy of the handler owns it; a
  // null logger only drops the failure log line.
  return [st = std::move(st), log](const base::HttpServerRequest& r, base::HttpResponseWriter& w) {
    w.SetHeader("Content-Type", "application/json");
    w.SetHeader("Access-Control-Allow-Origin", "*");
    auto items = st->History(r.ctx, queryInt(r, "limit", 10));
    if (!items) {
      base::HttpError(w, 500, "history unavailable");
      if (log != nullptr) log->Error("history", {{"err", items.error()}});
      return;
    }
    base::OrderedJson j;
    j["items"] = *items;
    writeJSON(w, 200, j);
  };
}

}  // namespace tolvex
