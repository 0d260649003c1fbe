#include "peers/fake_ehr.h"

#include <stdexcept>

#include <fmt/format.h>

namespace tolvex::peers {

std::string FakeEHR::Recorded::Header(const std::string& name) const {
  auto it = headers.find(name);  // httplib's header map compares names case-insensitively
  return it == headers.end() ? "" : it->second;
}

FakeEHR::FakeEHR() {
  srv_.Post(R"(/fhir/R4/([A-Za-z]+))",
            [this](const httplib::Request& req, httplib::Response& res) { HandleFHIR(req, res); });
  auto notFound = [this](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    Send({.status = 404, .body = "not found", .content_type = "text/plain"}, res);
  };
  srv_.Get(".*", notFound);
  srv_.Post(".*", notFound);
  port_ = srv_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake EHR: cannot bind a port on 127.0.0.1");
  thread_ = std::thread([this] { srv_.listen_after_bind(); });
  // stop() only reaches a server whose accept loop has started.
  while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeEHR::~FakeEHR() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  srv_.stop();
  thread_.join();
}

std::string FakeEHR::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }
std::string FakeEHR::FHIRBase() const { return URL() + "/fhir/R4"; }

void FakeEHR::QueueFHIR(Reply r) {
  std::lock_guard lock(mu_);
  fhir_replies_.push_back(std::move(r));
}

std::vector<FakeEHR::Recorded> FakeEHR::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeEHR::Record(const httplib::Request& req) {
  std::lock_guard lock(mu_);
  requests_.push_back({req.method, req.path, req.body, req.headers});
}

void FakeEHR::HandleFHIR(const httplib::Request& req, httplib::Response& res) {
  Record(req);
  std::string type = req.matches[1];
  Reply r;
  {
    std::lock_guard lock(mu_);
    int n = ++fhir_writes_;
    if (!fhir_replies_.empty()) {
      r = std::move(fhir_replies_.front());
      fhir_replies_.pop_front();
    } else {
      r.status = 201;
      r.body = fmt::format(R"({{"resourceType":"{}","id":"{}"}})", type, n);
      r.headers = {{"Location", fmt::format("{}/{}/{}/_history/1", FHIRBase(), type, n)}};
    }
  }
  Send(std::move(r), res);
}

void FakeEHR::Send(Reply r, httplib::Response& res) {
  if (r.delay.count() > 0) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, r.delay, [this] { return stopping_; });
  }
  res.status = r.status;
  for (const auto& [k, v] : r.headers) res.set_header(k.c_str(), v);
  if (!r.body.empty()) res.set_content(r.body, r.content_type.c_str());
}

}  // namespace tolvex::peers
