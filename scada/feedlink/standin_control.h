// Test side of the live-data stand-in: holds the library the store loads (the same file, so the same
// state) and reaches its control entry points. Resets the stand-in on construction and destruction, so no
// group outlives a test.
#pragma once

#include <dlfcn.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "feedlink_api.h"
#include "feedlink_control.h"

namespace qxtest {

// Binds every entry point at construction and throws std::runtime_error for a missing one, so a
// mismatched library fails when the object is built and not in the middle of a test.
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
    Bind(timed_call_log_, "FeedlinkTest_TimedCallLog");
    Bind(reset_, "FeedlinkTest_Reset");
    Bind(delete_group_, "DELETEGROUP");
    TFeedlinkTestKeepCallLog* keep_call_log = nullptr;
    Bind(keep_call_log, "FeedlinkTest_KeepCallLog");
    // Reset first and then keep the call log, so the log holds only the calls made during this
    // object's life.
    reset_();
    keep_call_log(1);
  }
  ~FeedlinkStandin() {
    reset_();
    dlclose(handle_);
  }
  // A copy would call dlclose and the reset a second time.
  FeedlinkStandin(const FeedlinkStandin&) = delete;
  FeedlinkStandin& operator=(const FeedlinkStandin&) = delete;

  void SetManualTick(bool on) { set_manual_(on ? 1 : 0); }
  // Group 0 ticks every group; the result is the number of groups that polled.
  int Tick(int32_t group = 0) { return tick_(group); }
  void SetClock(uint64_t filetime) { set_clock_(filetime); }
  void SetPassport(const TPasspState& record) { set_passport_(&record); }
  void Force(const char* entry, int32_t result) {
    // An unknown entry name is reported as std::invalid_argument carrying that name.
    if (force_(entry, result) != 0) throw std::invalid_argument(entry);
  }
  void ClearForced() { clear_forced_(); }
  void Reset() { reset_(); }
  // The first argument, ignored by DELETEGROUP, is passed as 0.
  int32_t DeleteGroup(int32_t handle) { return delete_group_(0, handle); }

  std::vector<std::string> Calls() const { return Lines(call_log_); }
  // A call and when the stand-in took it, on the steady clock.
  struct TimedCall {
    std::chrono::microseconds at;
    std::string line;
  };
  // The calls whose line starts with the prefix, with their times.
  std::vector<TimedCall> TimedCalls(const std::string& prefix) const {
    std::vector<TimedCall> out;
    for (const auto& line : Lines(timed_call_log_)) {
      const size_t blank = line.find(' ');
      if (blank == std::string::npos) throw std::runtime_error("untimed call line: " + line);
      if (line.compare(blank + 1, prefix.size(), prefix) != 0) continue;
      out.push_back({std::chrono::microseconds(std::stoll(line.substr(0, blank))), line.substr(blank + 1)});
    }
    return out;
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

  static std::vector<std::string> Lines(TFeedlinkTestCallLog* log) {
    // The first call, with no buffer, returns the length; one extra byte leaves room for the null,
    // and the resize drops it.
    std::string text(static_cast<size_t>(log(nullptr, 0)) + 1, '\0');
    text.resize(static_cast<size_t>(log(text.data(), static_cast<int32_t>(text.size()))));
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  void* handle_;
  TFeedlinkTestSetManualTick* set_manual_ = nullptr;
  TFeedlinkTestTick* tick_ = nullptr;
  TFeedlinkTestSetClock* set_clock_ = nullptr;
  TFeedlinkTestSetPassport* set_passport_ = nullptr;
  TFeedlinkTestForceResult* force_ = nullptr;
  TFeedlinkTestClearForcedResults* clear_forced_ = nullptr;
  TFeedlinkTestCallLog* call_log_ = nullptr;
  TFeedlinkTestTimedCallLog* timed_call_log_ = nullptr;
  TFeedlinkTestReset* reset_ = nullptr;
  // Reached through the same handle, so it acts on the groups the store created.
  TFeedlinkGroupCall* delete_group_ = nullptr;
};

}  // namespace qxtest
