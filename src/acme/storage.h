// Where the ACME account and the certificates live: one directory per
// certificate authority, keys readable by the owner only, every file
// replaced atomically so a crash never leaves half a key behind.
#pragma once

#include <string>

#include "base/result.h"

namespace acme {

class Storage {
 public:
  // root: the storage directory; see defaultStorage().
  Storage(std::string root, const std::string& directoryURL);

  std::string accountKeyPath() const;
  std::string certPath(const std::string& domain) const;
  std::string keyPath(const std::string& domain) const;

  // The whole file; a missing file is an error whose code is ENOENT.
  static base::Result<std::string> read(const std::string& path);
  // Writes through a temporary file in the same directory and renames it over
  // path; parents are created (0700).
  static base::Error write(const std::string& path, const std::string& data, bool secret);

 private:
  std::string base_;  // root/<authority>
};

// VELMORIC_ACME_STORAGE when set, else the user's data directory
// ($XDG_DATA_HOME, else ~/.local/share) + "/velmoric/acme".
std::string defaultStorage();

// A domain as a file-name component: lower case; anything outside
// [a-z0-9.-] (a wildcard's "*" among them) becomes "_"; leading dots too.
std::string safeName(const std::string& text);

}  // namespace acme
