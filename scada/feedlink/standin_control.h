// Test side of the live-data stand-in: holds the library the store loads (the same file, so the same
// state) and reaches its control entry points. Resets the stand-in on construction and destruction, so no
// group outlives a test.
#pragma once

#include <dlfcn.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "feedlink_api.h"
#include "feedlink_control.h"

namespace qxtest {

class FeedlinkStandin {
 public:
  explicit FeedlinkStandin(const char* path = QX_FEEDLINK_PATH)
      : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) throw std::runtime_error(std::string("stand-in does not load: ") + dlerror());
    Bind(set_manual_, "FeedlinkTest_SetManualTick");
    Bind(tick_, "FeedlinkTest_Tick");
    Bind(set_clock_, "FeedlinkTest_SetClock");
    Bind(set_passport_, "FeedlinkTest_SetPassport");
    Bind(force_, "FeedlinkTest_ForceResult");
    Bind(clear_forced_, "FeedlinkTest_ClearForcedResults");
    Bind(call_log_, "FeedlinkTest_CallLog");
    Bind(reset_, "FeedlinkTest_Reset");
    Bind(delete_group_, "DELETEGROUP");
    reset_();
  }
  ~FeedlinkStandin() {
    reset_();
    dlclose(handle_);
  }
  FeedlinkStandin(const FeedlinkStandin&) = delete;
  FeedlinkStandin& operator=(const FeedlinkStandin&) = delete;

  void SetManualTick(bool on) { set_manual_(on ? 1 : 0); }
  int Tick(int32_t group = 0) { return tick_(group); }
  void SetClock(uint64_t filetime) { set_clock_(filetime); }
  void SetPassport(const TPasspState& record) { set_passport_(&record); }
  void Force(const char* entry, int32_t result) {
    if (force_(entry, result) != 0) throw std::invalid_argument(entry);
  }
  void ClearForced() { clear_forced_(); }
  void Reset() { reset_(); }
  int32_t DeleteGroup(int32_t handle) { return delete_group_(0, handle); }

  std::vector<std::string> Calls() const {
    std::string text(static_cast<size_t>(call_log_(nullptr, 0)) + 1, '\0');
    text.resize(static_cast<size_t>(call_log_(text.data(), static_cast<int32_t>(text.size()))));
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The calls whose line starts with the prefix.
  std::vector<std::string> Calls(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& line : Calls())
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }

 private:
  template <typename F>
  void Bind(F*& f, const char* name) {
    f = reinterpret_cast<F*>(dlsym(handle_, name));
    if (!f) throw std::runtime_error(std::string("stand-in lacks ") + name);
  }

  void* handle_;
  TFeedlinkTestSetManualTick* set_manual_ = nullptr;
  TFeedlinkTestTick* tick_ = nullptr;
  TFeedlinkTestSetClock* set_clock_ = nullptr;
  TFeedlinkTestSetPassport* set_passport_ = nullptr;
  TFeedlinkTestForceResult* force_ = nullptr;
  TFeedlinkTestClearForcedResults* clear_forced_ = nullptr;
  TFeedlinkTestCallLog* call_log_ = nullptr;
  TFeedlinkTestReset* reset_ = nullptr;
  TFeedlinkGroupCall* delete_group_ = nullptr;
};

}  // namespace qxtest
