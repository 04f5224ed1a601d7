// File-system work of the upload worker. Every name from the peer is opened relative to a descriptor of
// the upload root with O_NOFOLLOW, so no symbolic link leads out of the root, whatever the peer names.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace uploadsrv {

// A folder or file name the peer may use: one plain segment, not "." or "..", with no "/" or "\", no
// control character (C0, DEL, C1) and not of the form of a temporary upload file.
bool IsPlainName(std::string_view name);

// The hidden name a file is written under while it arrives: "." + its name + ".upload-" + six of
// [0-9a-z].
bool IsUploadTempName(std::string_view name);

// Removes the temporary files that an upload left when its service was killed, from the folders directly
// under root (the ones files are written into); removed gets "folder/name" of each. A file that a
// running upload still holds stays.
void RemoveLeftoverUploads(const std::string& root, const std::function<void(const std::string&)>& removed);

// Opens the upload root (followed if it is a link: it is ours, not the peer's). -1 and errno on failure.
int OpenRoot(const std::string& root);

// Success when root/folder is a folder, else creates that one folder. errno tells why it failed.
bool MakeFolder(const std::string& root, const std::string& folder, int& error);

// A file being received: written under a temporary name beside its final name and renamed over it only
// once complete, so that a broken transfer never leaves a part under the final name and keeps an earlier
// copy. The temporary file goes when the object does, unless it was committed.
class TUploadFile {
 public:
  TUploadFile() = default;
  TUploadFile(const TUploadFile&) = delete;
  TUploadFile& operator=(const TUploadFile&) = delete;
  ~TUploadFile() { Discard(); }

  // Creates the temporary file for root/folder/name. Refused when name exists as anything but a regular
  // file (a link, a folder, a FIFO). false and error on failure.
  bool Open(const std::string& root, const std::string& folder, const std::string& name, int& error);
  bool IsOpen() const { return fd_ >= 0; }
  // The descriptor to write the data to.
  int Fd() const { return fd_; }
  // Puts the file under its final name once it holds exactly size bytes and is on disk, and flushes the
  // folder so that the name is too; an earlier copy is replaced and its permissions kept. On failure
  // before the rename the temporary file is removed.
  bool Commit(uint64_t size, int& error);
  // Removes the temporary file; the final name stays as it was.
  void Discard();

 private:
  int folder_ = -1;
  int fd_ = -1;
  std::string temp_name_;
  std::string name_;
};

// Deletes root/name with everything in it. Refused for a name that is not plain or that is a symbolic
// link; links inside are removed as entries, never followed.
bool DeleteFolder(const std::string& root, const std::string& name, int& error);

// Deletes the folder name under the open folder parent with everything in it.
bool DeleteTree(int parent, const std::string& name, int& error);

}  // namespace uploadsrv
