// File-system work of the upload worker. Every name from the peer is opened relative to a descriptor of
// the upload root with O_NOFOLLOW, so no symbolic link leads out of the root, whatever the peer names.
#pragma once

#include <string>
#include <string_view>

namespace uploadsrv {

// A folder or file name the peer may use: one plain segment, not "." or "..", with no "/" or "\".
bool IsPlainName(std::string_view name);

// Opens the upload root (followed if it is a link: it is ours, not the peer's). -1 and errno on failure.
int OpenRoot(const std::string& root);

// Success when root/folder is a folder, else creates that one folder. errno tells why it failed.
bool MakeFolder(const std::string& root, const std::string& folder, int& error);

// Opens root/folder/name for writing, created or emptied; a regular file only. -1 and error on failure.
int OpenUploadFile(const std::string& root, const std::string& folder, const std::string& name, int& error);

// Deletes root/name with everything in it. Refused for a name that is not plain or that is a symbolic
// link; links inside are removed as entries, never followed.
bool DeleteFolder(const std::string& root, const std::string& name, int& error);

// Deletes the folder name under the open folder parent with everything in it.
bool DeleteTree(int parent, const std::string& name, int& error);

}  // namespace uploadsrv
