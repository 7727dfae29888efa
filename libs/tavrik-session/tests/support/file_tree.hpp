#pragma once
// Everything under a folder as one value, for tests that must show nothing there was touched.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace tavrik_session::testing {

namespace file_tree_detail {

inline void add_tree(const std::filesystem::path& folder, const std::string& prefix,
                     std::map<std::string, std::string>& tree) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = prefix + entry.path().filename().native();
    const auto status = std::filesystem::symlink_status(entry.path());
    if (std::filesystem::is_symlink(status)) {
      tree[name] = "-> " + std::filesystem::read_symlink(entry.path()).native();
    } else if (std::filesystem::is_directory(status)) {
      tree[name] = "/";
      add_tree(entry.path(), name + "/", tree);
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      tree[name] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
}

}  // namespace file_tree_detail

// Everything under a folder, links not followed: each name with a link's target ("-> …"), a
// file's bytes, or "/" for a folder. Equal before and after means nothing there was touched.
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& folder) {
  std::map<std::string, std::string> tree;
  file_tree_detail::add_tree(folder, "", tree);
  return tree;
}

}  // namespace tavrik_session::testing
