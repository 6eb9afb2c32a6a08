// Names of parameterised GoogleTest cases from the case's own text: GoogleTest accepts only
// letters, digits and '_', so every other character becomes '_'.
//   INSTANTIATE_TEST_SUITE_P(Cases, Suite, ::testing::ValuesIn(CASES), gwtest::CaseName());
// takes the name from the case's `name` member.
#pragma once

#include <cctype>
#include <string>

namespace gwtest {

inline std::string case_name(const std::string& text)
{
    std::string name = text;
    for (char &ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    }
    return name;
}

struct CaseName {
    template <typename Info>
    std::string operator()(const Info &info) const
    {
        return case_name(info.param.name);
    }
};

}  // namespace gwtest
