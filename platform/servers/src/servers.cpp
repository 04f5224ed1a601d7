/*
 * Holds the process-wide registry, made of the makers for both server kinds and an optional pause
 * replacement, behind one mutex, and creates servers through it. Each server object raises a live
 * counter in its base constructor and lowers it in the destructor. ComInitialize and
 * ComUninitialize only keep a per-thread count and apartment kind, and answer as COM would. Pause
 * scales its sleep by a percentage read once from the environment.
 */
#include "servers/servers.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace servers {

namespace {

// It is only read as a total and orders no other data, hence the relaxed operations.
std::atomic<int> g_live_objects{0};

// Servers register themselves from static initialisers of other units, so the registry is made on
// first use rather than in this unit's own initialisation.
struct TRegistry {
  std::mutex mutex;
  TServerFactory factory;
  TPause pause;
};
TRegistry& Registry() {
  static TRegistry registry;
  return registry;
}

// The COM result that tells that the thread was initialised before, as COM answers it.
constexpr HRESULT kAlreadyInitialised = 1;
// This is answered when a thread already initialised in one apartment kind asks for the other.
constexpr HRESULT kChangedMode = static_cast<HRESULT>(0x80010106u);

thread_local int t_com_count = 0;
thread_local Apartment t_apartment = Apartment::SingleThreaded;

int32_t PausePercent() {
  // The percentage is read once, on first use. Unset, empty, non-numeric, trailing text or
  // negative gives 100, and anything above 100 is clamped, so "40" turns a 1000 ms pause into 400
  // ms.
  static const int32_t percent = [] {
    const char* text = std::getenv("QX_SERVER_PAUSE_PERCENT");
    if (!text || !*text) return 100;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (*end != '\0' || v < 0) return 100;
    return static_cast<int32_t>(v > 100 ? 100 : v);
  }();
  return percent;
}

template <class T, class Maker>
HRESULT Create(Maker TServerFactory::*member, std::unique_ptr<T>& out) noexcept {
  // The maker is copied under the lock and called outside it, so a maker may itself register or
  // replace makers, and a replacement made during the call leaves this one alone.
  out.reset();
  Maker maker;
  {
    std::lock_guard lock(Registry().mutex);
    maker = Registry().factory.*member;
  }
  if (!maker) return kClassNotRegistered;
  try {
    out = maker();
  } catch (...) {
    out.reset();
    return kFail;
  }
  return out ? kOk : kClassNotRegistered;
}

}  // namespace

TServerObject::TServerObject() {
  g_live_objects.fetch_add(1, std::memory_order_relaxed);
}

TServerObject::~TServerObject() {
  g_live_objects.fetch_sub(1, std::memory_order_relaxed);
}

int LiveServerObjects() {
  return g_live_objects.load(std::memory_order_relaxed);
}

void RegisterReportServer(TReportServerMaker maker) {
  std::lock_guard lock(Registry().mutex);
  Registry().factory.MakeReportServer = std::move(maker);
}

void RegisterTrendPanel(TTrendPanelMaker maker) {
  std::lock_guard lock(Registry().mutex);
  Registry().factory.MakeTrendPanel = std::move(maker);
}

TServerFactory SetServerFactory(TServerFactory factory) {
  std::lock_guard lock(Registry().mutex);
  std::swap(Registry().factory, factory);
  return factory;
}

HRESULT CreateReportServer(std::unique_ptr<IJReportsSrv>& out) noexcept {
  return Create(&TServerFactory::MakeReportServer, out);
}

HRESULT CreateTrendPanel(std::unique_ptr<IEPanel>& out) noexcept {
  return Create(&TServerFactory::MakeTrendPanel, out);
}

void Pause(int32_t milliseconds) {
  TPause pause;
  {
    std::lock_guard lock(Registry().mutex);
    pause = Registry().pause;
  }
  if (pause) {
    pause(milliseconds);
    return;
  }
  // Computed in 64 bits; for example, 2500 ms at 40 percent sleeps 1000 ms, and 0 percent skips
  // the sleep.
  const int64_t ms = int64_t{milliseconds} * PausePercent() / 100;
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

TPause SetPause(TPause pause) {
  std::lock_guard lock(Registry().mutex);
  std::swap(Registry().pause, pause);
  return pause;
}

HRESULT ComInitialize(Apartment apartment) noexcept {
  if (t_com_count > 0 && t_apartment != apartment) return kChangedMode;
  t_apartment = apartment;
  // Only the call that lifts the count from 0 returns kOk; later ones return 1, which still counts
  // as success under >= 0, and each needs its own ComUninitialize.
  return t_com_count++ == 0 ? kOk : kAlreadyInitialised;
}

void ComUninitialize() noexcept {
  // Extra calls at zero are ignored, so the count never goes negative.
  if (t_com_count > 0) --t_com_count;
}

int ComInitCount() noexcept {
  return t_com_count;
}

}  // namespace servers
