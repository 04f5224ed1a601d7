#include "web/application.h"

#include <cstring>

#include "rtl/exception.h"

namespace web {

namespace {
// The application whose instance serves the calling thread's request, for TParkedWait.
thread_local TWebApplication* t_serving = nullptr;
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

void TWebApplication::Initialize(Factory factory, std::string title) {
  std::lock_guard lock(mutex_);
  factory_ = std::move(factory);
  title_ = std::move(title);
  terminated_ = false;
}

int TWebApplication::GetExtensionVersion(qx_version* ver) noexcept {
  if (!ver) return 0;
  ver->abi_version = QX_ABI_VERSION;
  std::memset(ver->description, 0, sizeof ver->description);
  std::strncpy(ver->description, title_.c_str(), sizeof ver->description - 1);
  return 1;
}

std::unique_ptr<TWebModule> TWebApplication::Acquire() {
  std::unique_lock lock(mutex_);
  // Made on demand while fewer than MaxActive serve: an idle cached instance first, else a new one. Parked
  // instances are not counted, so there may be idle ones while every place is taken.
  if (!available_.wait_for(lock, PoolTimeout, [&] { return terminated_ || active_ < MaxActive; }))
    return nullptr;
  if (terminated_ || !factory_) return nullptr;
  ++active_;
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
    --active_;
    available_.notify_one();
    throw;
  }
}

void TWebApplication::Release(std::unique_ptr<TWebModule> module) {
  std::lock_guard lock(mutex_);
  --active_;
  if (module) inactive_.push_back(std::move(module));
  available_.notify_one();
}

bool TWebApplication::Park() {
  std::lock_guard lock(mutex_);
  if (parked_ >= MaxParked) return false;
  ++parked_;
  --active_;
  available_.notify_one();
  return true;
}

void TWebApplication::Unpark() {
  std::unique_lock lock(mutex_);
  --parked_;
  // The instance is in hand and its request nearly answered: after the pool timeout it goes on over the
  // cap rather than fail.
  available_.wait_for(lock, PoolTimeout, [&] { return terminated_ || active_ < MaxActive; });
  ++active_;
}

TParkedWait::TParkedWait() {
  if (t_serving && t_serving->Park()) app_ = t_serving;
}

TParkedWait::~TParkedWait() {
  if (app_) app_->Unpark();
}

void TWebApplication::Answer(qx_ecb* ecb, int status, const char* text) noexcept {
  if (ecb->send_headers) ecb->send_headers(ecb->conn, status, "Content-Type: text/html\r\n");
  if (ecb->write_client) ecb->write_client(ecb->conn, text, static_cast<uint32_t>(std::strlen(text)));
}

uint32_t TWebApplication::HttpExtensionProc(qx_ecb* ecb) noexcept {
  if (!ecb) return QX_STATUS_ERROR;
  std::unique_ptr<TWebModule> module;
  try {
    module = Acquire();
  } catch (...) {
    Answer(ecb, 500, "<html><body>Internal Server Error</body></html>");
    return QX_STATUS_SUCCESS;
  }
  if (!module) {
    Answer(ecb, 503, "<html><body>Service Unavailable</body></html>");
    return QX_STATUS_SUCCESS;
  }
  uint32_t result = QX_STATUS_SUCCESS;
  struct Serving {
    explicit Serving(TWebApplication* app) { t_serving = app; }
    ~Serving() { t_serving = nullptr; }
  };
  try {
    Serving serving(this);
    TWebRequest request(ecb);
    TWebResponse response(ecb);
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
  Release(std::move(module));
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
