// The report server and the trend-panel server: in-process components behind two interfaces, created
// for one use by the factory below and released after it. Each method answers a 32-bit COM-style result,
// 0 for success. Texts cross as UTF-8 (the extension converts from cp1251 at the call).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "servers/guid.h"

namespace servers {

using HRESULT = int32_t;
inline constexpr HRESULT kOk = 0;
inline constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT kClassNotRegistered = static_cast<HRESULT>(0x80040154u);
inline constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x80070057u);

// 16-bit COM boolean: -1 true, 0 false.
using ComBool = int16_t;
inline constexpr ComBool kComTrue = -1;
inline constexpr ComBool kComFalse = 0;

// Every server object counts itself while it lives, so that callers can be checked to release
// whatever they created.
class TServerObject {
 public:
  TServerObject(const TServerObject&) = delete;
  TServerObject& operator=(const TServerObject&) = delete;

 protected:
  TServerObject();
  virtual ~TServerObject();
};
int LiveServerObjects();

// The report server. Method positions in the server's own table are given for each method; positions
// that no caller uses are left out.
class IJReportsSrv : public TServerObject {
 public:
  // 1
  virtual HRESULT SetProject(const std::string& project_path) = 0;
  // 2: 0 when the report was opened.
  virtual HRESULT OpenReportById(const TGUID& id) = 0;
  // 3
  virtual HRESULT BuildReport(int32_t flags) = 0;
  // 4: the caller's application window handle, for the server's own dialogs.
  virtual HRESULT SetWindowHandle(const uint32_t* handle) = 0;
  // 6: 0 when the report was opened.
  virtual HRESULT OpenReportByName(const std::string& name) = 0;
  // 10: every sheet into one file at path.
  virtual HRESULT ExportSingleFile(const std::string& path, int32_t flags) = 0;
  // 11: a web page at path with its sheets in the folder beside it (path without extension + "_files").
  virtual HRESULT SaveAsWebPage(const std::string& path, int32_t flags) = 0;
  // 12: a PDF document at path.
  virtual HRESULT ExportPdf(const std::string& path, int32_t flags) = 0;
  // 13
  virtual HRESULT BuildOpenedReport(int32_t flags) = 0;
  // 14: one file per sheet, path + number + ".html"; *names points to the caller's 1000-byte buffer,
  // which receives each sheet's description followed by "|", and *count their number.
  virtual HRESULT ExportSheets(const std::string& path, int32_t flags, char** names, int32_t* count) = 0;
  // 15: date-times, days since 1899-12-30.
  virtual HRESULT SetPeriod(double from, double to) = 0;
};

// The trend-panel server; parameter names are the server's.
class IEPanel : public TServerObject {
 public:
  // 1: *result -100 when the panel was not created.
  virtual HRESULT OpenPanel(const std::string& APanelName, const std::string& AProjectName,
                            ComBool* result) = 0;
  // 4
  virtual HRESULT Init(const std::string& AProjectName, ComBool* result) = 0;
  // 5
  virtual HRESULT SavePanelToFile(const std::string& PanelName, const std::string& FileName,
                                  ComBool* result) = 0;
  // 6
  virtual HRESULT SetPictureSize(int32_t width, int32_t height) = 0;
  // 7
  virtual HRESULT SetPictureQuality(int32_t quality, ComBool* result) = 0;
};

using TReportServerMaker = std::function<std::unique_ptr<IJReportsSrv>()>;
using TTrendPanelMaker = std::function<std::unique_ptr<IEPanel>()>;
using TPause = std::function<void(int32_t milliseconds)>;

// What the factory makes. An empty maker, or one that returns none, is a class that is not registered.
struct TServerFactory {
  TReportServerMaker MakeReportServer;
  TTrendPanelMaker MakeTrendPanel;
};

// The in-process servers register their makers when they are loaded.
void RegisterReportServer(TReportServerMaker maker);
void RegisterTrendPanel(TTrendPanelMaker maker);
// Replaces the whole product (tests put recording fakes here); returns the one before.
TServerFactory SetServerFactory(TServerFactory factory);

// A new object, started and asked for its interface; kClassNotRegistered or the maker's failure as kFail.
HRESULT CreateReportServer(std::unique_ptr<IJReportsSrv>& out) noexcept;
HRESULT CreateTrendPanel(std::unique_ptr<IEPanel>& out) noexcept;

// The fixed pauses of the report sequence. They run as given unless the environment variable
// QX_SERVER_PAUSE_PERCENT (read once, 0..100) shortens them; SetPause replaces them (tests).
void Pause(int32_t milliseconds);
TPause SetPause(TPause pause);

// The calling thread's server initialisation, counted per thread: each successful ComInitialize is
// undone by one ComUninitialize. A second initialisation in another apartment kind is refused.
enum class Apartment { SingleThreaded, MultiThreaded };
HRESULT ComInitialize(Apartment apartment) noexcept;
void ComUninitialize() noexcept;
int ComInitCount() noexcept;

// Initialises on construction and undoes it on destruction when it succeeded.
class TComScope {
 public:
  explicit TComScope(Apartment apartment) : ok_(ComInitialize(apartment) >= 0) {}
  ~TComScope() {
    if (ok_) ComUninitialize();
  }
  TComScope(const TComScope&) = delete;
  TComScope& operator=(const TComScope&) = delete;

  bool Ok() const { return ok_; }

 private:
  bool ok_;
};

}  // namespace servers
