// Recording fakes of the report server and the trend-panel server, installed as the servers factory's
// product for the life of a ServerFakes object.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "servers/servers.h"

namespace qxtest {

// Scripted behaviour shared by one ServerFakes object and every fake it creates: the result fields
// decide what the fakes return, and calls gathers the log they all append to, in call order.
struct ServerScript {
  bool create_report = true;  // false: the class is not registered
  bool create_panel = true;
  // open_result is returned by both open methods, build_result by both build methods, and
  // export_result by ExportSingleFile, ExportPdf and ExportSheets; SaveAsWebPage always returns
  // kOk.
  servers::HRESULT open_result = servers::kOk;
  servers::HRESULT build_result = servers::kOk;
  servers::HRESULT export_result = servers::kOk;
  std::string sheet_names;  // what the sheet export leaves in the caller's buffer
  int32_t sheet_count = 0;
  servers::ComBool panel_opened = servers::kComTrue;
  std::vector<std::string> calls;  // one line per call, texts as the server received them
};

// Each override appends one line naming the call and its arguments to the script's log and returns
// the scripted result; the script is held by reference and must outlive the fake.
class RecordingReportServer final : public servers::IJReportsSrv {
 public:
  explicit RecordingReportServer(ServerScript& s) : s_(s) {}
  servers::HRESULT SetProject(const std::string& p) override { return Log("SetProject " + p, servers::kOk); }
  servers::HRESULT OpenReportById(const servers::TGUID& id) override {
    return Log("OpenReportById " + servers::GuidToString(id), s_.open_result);
  }
  servers::HRESULT BuildReport(int32_t f) override {
    return Log("BuildReport " + std::to_string(f), s_.build_result);
  }
  // Only whether the pointer is null reaches the log, never the handle's value.
  servers::HRESULT SetWindowHandle(const uint32_t* h) override {
    return Log(std::string("SetWindowHandle ") + (h ? "set" : "null"), servers::kOk);
  }
  servers::HRESULT OpenReportByName(const std::string& n) override {
    return Log("OpenReportByName " + n, s_.open_result);
  }
  servers::HRESULT ExportSingleFile(const std::string& p, int32_t f) override {
    return Log("ExportSingleFile " + p + " " + std::to_string(f), s_.export_result);
  }
  servers::HRESULT SaveAsWebPage(const std::string& p, int32_t f) override {
    return Log("SaveAsWebPage " + p + " " + std::to_string(f), servers::kOk);
  }
  servers::HRESULT ExportPdf(const std::string& p, int32_t f) override {
    return Log("ExportPdf " + p + " " + std::to_string(f), s_.export_result);
  }
  servers::HRESULT BuildOpenedReport(int32_t f) override {
    return Log("BuildOpenedReport " + std::to_string(f), s_.build_result);
  }
  servers::HRESULT ExportSheets(const std::string& p, int32_t f, char** names, int32_t* count) override {
    // The caller hands a zero-filled buffer and a zero count.
    const bool fresh = names && *names && (*names)[0] == 0 && (*names)[999] == 0 && count && *count == 0;
    if (fresh) {
      // No terminator is written; the names stay terminated only by the caller's zero fill.
      std::memcpy(*names, s_.sheet_names.data(), s_.sheet_names.size());
      *count = s_.sheet_count;
    }
    return Log("ExportSheets " + p + " " + std::to_string(f) + (fresh ? " fresh" : " stale"),
               s_.export_result);
  }
  servers::HRESULT SetPeriod(double from, double to) override {
    char text[80];
    // Six fixed decimals keep log lines comparable: from 1.5 and to 2 log as "SetPeriod 1.500000
    // 2.000000".
    std::snprintf(text, sizeof text, "SetPeriod %.6f %.6f", from, to);
    return Log(text, servers::kOk);
  }

 private:
  // Logging and passing the result through lets every override log and return in one expression.
  servers::HRESULT Log(std::string line, servers::HRESULT r) {
    s_.calls.push_back(std::move(line));
    return r;
  }
  ServerScript& s_;
};

// OpenPanel reports the scripted panel_opened through r, the other flag-returning calls always
// report true, and every call returns kOk; r is written without a null check, so callers must pass
// a flag.
class RecordingPanel final : public servers::IEPanel {
 public:
  explicit RecordingPanel(ServerScript& s) : s_(s) {}
  servers::HRESULT OpenPanel(const std::string& n, const std::string& p, servers::ComBool* r) override {
    s_.calls.push_back("OpenPanel " + n + " " + p);
    *r = s_.panel_opened;
    return servers::kOk;
  }
  servers::HRESULT Init(const std::string& p, servers::ComBool* r) override {
    s_.calls.push_back("Init " + p);
    *r = servers::kComTrue;
    return servers::kOk;
  }
  servers::HRESULT SavePanelToFile(const std::string& n, const std::string& f, servers::ComBool* r) override {
    s_.calls.push_back("SavePanelToFile " + n + " " + f);
    *r = servers::kComTrue;
    return servers::kOk;
  }
  servers::HRESULT SetPictureSize(int32_t w, int32_t h) override {
    s_.calls.push_back("SetPictureSize " + std::to_string(w) + " " + std::to_string(h));
    return servers::kOk;
  }
  servers::HRESULT SetPictureQuality(int32_t q, servers::ComBool* r) override {
    s_.calls.push_back("SetPictureQuality " + std::to_string(q));
    *r = servers::kComTrue;
    return servers::kOk;
  }

 private:
  ServerScript& s_;
};

// Installs the fakes and a pause that only records; restores the factory and the pause afterwards.
class ServerFakes {
 public:
  ServerFakes() {
    servers::TServerFactory f;
    // Each factory logs its creation attempt before checking the script, so a refused creation,
    // which yields nullptr, still leaves a line.
    f.MakeReportServer = [this]() -> std::unique_ptr<servers::IJReportsSrv> {
      script.calls.push_back("create report server");
      if (!script.create_report) return nullptr;
      return std::make_unique<RecordingReportServer>(script);
    };
    f.MakeTrendPanel = [this]() -> std::unique_ptr<servers::IEPanel> {
      script.calls.push_back("create panel");
      if (!script.create_panel) return nullptr;
      return std::make_unique<RecordingPanel>(script);
    };
    // The previous factory and pause are kept so the destructor can put them back.
    previous_ = servers::SetServerFactory(std::move(f));
    previous_pause_ =
        servers::SetPause([this](int32_t ms) { script.calls.push_back("pause " + std::to_string(ms)); });
  }
  ~ServerFakes() {
    servers::SetServerFactory(std::move(previous_));
    servers::SetPause(std::move(previous_pause_));
  }
  // Copying is deleted because the installed lambdas capture this object's address.
  ServerFakes(const ServerFakes&) = delete;
  ServerFakes& operator=(const ServerFakes&) = delete;

  // Public so a test scripts results before acting and reads calls afterwards.
  ServerScript script;

 private:
  servers::TServerFactory previous_;
  servers::TPause previous_pause_;
};

}  // namespace qxtest
