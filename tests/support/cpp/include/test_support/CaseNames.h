// Names of parameterised test cases, made from the cases' own labels.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace test_support {

// gtest takes only letters, digits and '_' in a case name.
inline std::string CaseName(const std::string& label) {
  std::string name = label;
  for (char& c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
  }
  return name;
}

// The name generator of INSTANTIATE_TEST_SUITE_P for cases that have a `label` member.
struct NameFromLabel {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return CaseName(info.param.label);
  }
};

}  // namespace test_support
