// A folder of this test process's own under the system's temporary folder,
// made fresh (mkdtemp) on first use and removed with everything in it when
// the process ends, so that runs started at once never share a file.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace cloudcull_test {

inline const std::filesystem::path& process_temp_root() {
  struct Root {
    std::filesystem::path path;
    Root() {
      std::string pattern = (std::filesystem::temp_directory_path() / "cloudcull-tests-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder for the tests");
      path = pattern;
    }
    ~Root() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Root root;
  return root.path;
}

}  // namespace cloudcull_test
