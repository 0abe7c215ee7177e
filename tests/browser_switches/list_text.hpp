// Switch lists as texts, so that whole lists compare and print in one line each.
#pragma once

#include <string>
#include <vector>

#include "browser/switch_list.hpp"

namespace browser_test {

// "--name" for an entry without value, "--name=value" for one with a value, even empty.
inline std::vector<std::string> texts_of(const browser::SwitchList& list) {
  std::vector<std::string> texts;
  for (const auto& entry : list)
    texts.push_back(entry.text + (entry.value ? "=" + *entry.value : ""));
  return texts;
}

}  // namespace browser_test
