#include "web/application.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "rtl/exception.h"
#include "web/http.h"

namespace web {

namespace {

// The request the calling thread serves, for TParkedWait.
struct TServing {
  TWebApplication* app;
  const std::string* client;
  qx_ecb* ecb;
  bool parked = false;  // a wait inside a parked wait parks nothing more
};
thread_local TServing* t_serving = nullptr;

}  // namespace

TWebApplication& Application() {
  // Never destroyed by static destruction: instances are freed by TerminateExtension, while the
  // rest of the library is still intact.
  static TWebApplication* app = new TWebApplication();  // NOLINT: intentional process-lifetime object
  return *app;
}

TWebApplication::~TWebApplication() {
  Terminate();
}

void TWebApplication::Initialize(Factory factory, std::string title,
                                 std::vector<std::pair<std::string, std::string>> headers) {
  std::lock_guard lock(mutex_);
  factory_ = std::move(factory);
  title_ = std::move(title);
  headers_ = std::move(headers);
  terminated_ = false;
}

int TWebApplication::GetExtensionVersion(qx_version* ver) noexcept {
  if (!ver) return 0;
  ver->abi_version = QX_ABI_VERSION;
  std::memset(ver->description, 0, sizeof ver->description);
  std::strncpy(ver->description, title_.c_str(), sizeof ver->description - 1);
  return 1;
}

void TWebApplication::SetMaxPerClient(int places) {
  std::lock_guard lock(mutex_);
  max_per_client_ = std::max(places, 1);
  available_.notify_all();
}

bool TWebApplication::RoomFor(const std::string& client) const {
  if (active_ >= MaxActive) return false;
  // A request whose address the host does not tell has no share to count against.
  if (client.empty()) return true;
  const auto it = serving_of_.find(client);
  return it == serving_of_.end() || it->second < max_per_client_;
}

void TWebApplication::TakePlace(const std::string& client) {
  ++active_;
  if (!client.empty()) ++serving_of_[client];
}

void TWebApplication::LeavePlace(const std::string& client) {
  --active_;
  const auto it = serving_of_.find(client);
  if (it != serving_of_.end() && --it->second <= 0) serving_of_.erase(it);
  // Waiters of several addresses share the condition: the one a place suits may be any of them.
  available_.notify_all();
}

std::unique_ptr<TWebModule> TWebApplication::Acquire(const std::string& client) {
  std::unique_lock lock(mutex_);
  // Made on demand while fewer than MaxActive serve: an idle cached instance first, else a new one. Parked
  // instances are not counted, so there may be idle ones while every place is taken.
  if (!available_.wait_for(lock, PoolTimeout, [&] { return terminated_ || RoomFor(client); })) return nullptr;
  if (terminated_ || !factory_) return nullptr;
  TakePlace(client);
  if (!inactive_.empty()) {
    auto module = std::move(inactive_.back());
    inactive_.pop_back();
    return module;
  }
  Factory factory = factory_;
  lock.unlock();
  // A new instance runs its creation work (the extension's start-up) outside the pool lock.
  try {
    return factory();
  } catch (...) {
    std::lock_guard relock(mutex_);
    LeavePlace(client);
    throw;
  }
}

void TWebApplication::Release(std::unique_ptr<TWebModule> module, const std::string& client) {
  std::lock_guard lock(mutex_);
  LeavePlace(client);
  if (module) inactive_.push_back(std::move(module));
}

bool TWebApplication::Park(const std::string& client) {
  std::lock_guard lock(mutex_);
  if (parked_ >= MaxParked) return false;
  ++parked_;
  LeavePlace(client);
  return true;
}

void TWebApplication::Unpark(const std::string& client) {
  std::unique_lock lock(mutex_);
  --parked_;
  // The instance is in hand and its request nearly answered: after the pool timeout it goes on over the
  // cap rather than fail.
  available_.wait_for(lock, PoolTimeout, [&] { return terminated_ || RoomFor(client); });
  TakePlace(client);
}

void TWebApplication::LearnHostLimits(qx_ecb* ecb) {
  {
    std::lock_guard lock(mutex_);
    if (limits_learned_) return;
  }
  // Asked outside the lock: the host's callback is the host's business.
  const std::string text = ServerVariableOf(ecb, "SERVER_CONNECTION_LIMIT");
  int limit = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
  std::lock_guard lock(mutex_);
  limits_learned_ = true;
  if (ec == std::errc() && end == text.data() + text.size() && limit > 0) MaxParked = limit;
}

TParkedWait::TParkedWait() {
  if (t_serving && !t_serving->parked && t_serving->app->Park(*t_serving->client)) {
    t_serving->parked = true;
    app_ = t_serving->app;
    client_ = t_serving->client;
  }
}

TParkedWait::~TParkedWait() {
  if (!app_) return;
  app_->Unpark(*client_);
  if (t_serving) t_serving->parked = false;
}

bool ClientGone() {
  // A write of no bytes sends nothing; the host fails it once the client is gone.
  if (!t_serving || !t_serving->ecb->write_client) return false;
  return t_serving->ecb->write_client(t_serving->ecb->conn, "", 0) == 0;
}

std::string TWebApplication::HeadFor(const char* content_type) const {
  std::string head = std::string("Content-Type: ") + content_type + "\r\n";
  for (const auto& [name, value] : headers_) head += name + ": " + value + "\r\n";
  return head;
}

void TWebApplication::Answer(qx_ecb* ecb, int status, const char* text) const noexcept {
  std::string head;
  try {
    head = HeadFor("text/html");
  } catch (...) {
    head = "Content-Type: text/html\r\n";
  }
  if (ecb->send_headers) ecb->send_headers(ecb->conn, status, head.c_str());
  if (ecb->write_client) ecb->write_client(ecb->conn, text, static_cast<uint32_t>(std::strlen(text)));
}

uint32_t TWebApplication::HttpExtensionProc(qx_ecb* ecb) noexcept {
  if (!ecb) return QX_STATUS_ERROR;
  std::unique_ptr<TWebModule> module;
  std::string client;
  try {
    LearnHostLimits(ecb);
    client = ServerVariableOf(ecb, "REMOTE_ADDR");
    module = Acquire(client);
  } catch (...) {
    Answer(ecb, 500, "<html><body>Internal Server Error</body></html>");
    return QX_STATUS_SUCCESS;
  }
  if (!module) {
    Answer(ecb, 503, "<html><body>Service Unavailable</body></html>");
    return QX_STATUS_SUCCESS;
  }
  uint32_t result = QX_STATUS_SUCCESS;
  TServing serving{this, &client, ecb};
  struct Serving {
    explicit Serving(TServing* s) { t_serving = s; }
    ~Serving() { t_serving = nullptr; }
  };
  try {
    Serving in_request(&serving);
    TWebRequest request(ecb);
    TWebResponse response(ecb);
    for (const auto& [name, value] : headers_) response.SetCustomHeader(name, value);
    if (module->DispatchAction(request, response)) {
      response.SendResponse();
    } else {
      response.StatusCode = 404;
      response.ContentType = "text/html";
      response.Content = "<html><body>Not Found</body></html>";
      response.SendResponse();
    }
  } catch (const std::exception& e) {
    // The framework's own error page for what a handler let through.
    std::string page = "<html><body>Internal Server Error: ";
    for (char c : std::string(e.what())) {
      if (c == '<')
        page += "&lt;";
      else if (c == '>')
        page += "&gt;";
      else if (c == '&')
        page += "&amp;";
      else
        page.push_back(c);
    }
    page += "</body></html>";
    Answer(ecb, 500, page.c_str());
  } catch (...) {
    Answer(ecb, 500, "<html><body>Internal Server Error</body></html>");
  }
  Release(std::move(module), client);
  return result;
}

int TWebApplication::TerminateExtension(uint32_t /*flags*/) noexcept {
  Terminate();
  return 1;
}

void TWebApplication::Terminate() noexcept {
  std::vector<std::unique_ptr<TWebModule>> doomed;
  {
    std::lock_guard lock(mutex_);
    terminated_ = true;
    doomed.swap(inactive_);
    available_.notify_all();
  }
  // Instance destructors run the extension's tear-down work; they must not escape as exceptions.
  for (auto& m : doomed) {
    try {
      m.reset();
    } catch (...) {
    }
  }
}

int TWebApplication::ActiveCount() const {
  std::lock_guard lock(mutex_);
  return active_;
}
int TWebApplication::InactiveCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(inactive_.size());
}

}  // namespace web
