// Upkeep of the report folders: the rotation of the temporary folder under the site folder, and the
// output folders of "/getreport" under ReportDir with their expiry. Rotation and expiry run from many
// request threads, so both go through one lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "rtl/ansistring.h"
#include "rtl/datetime.h"

// How many entries S\temp holds (RepList aside) before the oldest one goes.
inline constexpr int32_t kTempFolderLimit = 50;

// Makes sure the temporary folders exist; then, when S\temp holds kTempFolderLimit entries or more,
// removes the one written earliest (at two-second resolution, ties by name) and its companion: a
// report page and its "_files" folder, with everything inside, go together. An entry that cannot be
// removed is passed over for the next earliest.
void RotateTempFolder(const rtl::AnsiString& site, const rtl::AnsiString& log_file);

// Removes the output folders in report_dir older than LifeTimeReport minutes against now_local (a
// local date-time). Only folders whose names are output-folder names are touched, and never one that
// a report is being exported into.
void ExpireReportFolders(const rtl::AnsiString& report_dir, rtl::TDateTime now_local);
void ExpireReportFolders(const rtl::AnsiString& report_dir);

// Deletes as files every entry the mask finds in folder (which ends in "\"); failures are silent.
void DeleteFilesByMask(const rtl::AnsiString& folder, const rtl::AnsiString& mask);

// Whether name is an output-folder name: Base64 of a braced GUID text.
bool IsReportFolderName(std::string_view name);

// A new output folder: report_dir + name + "\", created (one level) and held against expiry while the
// object lives. Ok() is false when it could not be created.
class TReportFolder {
 public:
  TReportFolder(const rtl::AnsiString& report_dir, const rtl::AnsiString& name);
  ~TReportFolder();
  TReportFolder(const TReportFolder&) = delete;
  TReportFolder& operator=(const TReportFolder&) = delete;

  bool Ok() const { return ok_; }
  const rtl::AnsiString& Path() const { return path_; }

 private:
  rtl::AnsiString name_;
  rtl::AnsiString path_;
  bool ok_ = false;
};
