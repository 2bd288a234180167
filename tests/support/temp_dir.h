// SPDX-License-Identifier: MIT
// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes.
#pragma once

#include <string>
#include <string_view>

namespace vtest {

struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory's absolute path.
  const std::string& path() const { return path_; }
  // The path of name inside the directory.
  std::string Path(std::string_view name) const;

 private:
  std::string path_;
};

// Whole-file helpers.  ReadFile gives the bytes, or an empty string when the
// file cannot be read (FileExists tells the two apart).
void WriteFile(const std::string& path, std::string_view bytes);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);

}  // namespace vtest
