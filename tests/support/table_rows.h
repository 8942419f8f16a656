// SPDX-License-Identifier: ISC
#pragma once
// Tables of cases as GoogleTest parameterised tests. A row is a struct whose
// `name` (letters and digits only) names it, so that each row is a test of
// its own, "Suite.Test/Name": a CTest of its own too (gtest_discover_tests
// with NO_PRETTY_VALUES), which runs beside the others.
//
//   namespace {
//   struct pull_case { const char *name; ... };
//   }
//   TEST_P(PullReplies, Outcome) { const pull_case &c = GetParam(); ... }
//   INSTANTIATE_TEST_SUITE_P(, PullReplies, ::testing::ValuesIn(PULL_CASES), row_name());
//
// A failure then names the row (PrintTo below) rather than dump its bytes.

#include <gtest/gtest.h>

#include <concepts>
#include <ostream>
#include <string>
#include <string_view>

struct row_name {
    template <class Row> std::string operator()(const ::testing::TestParamInfo<Row> &row) const
    {
        return row.param.name;
    }
};

// GoogleTest prints a value with the PrintTo that argument-dependent lookup
// finds beside its type, and a test file's rows live in its unnamed
// namespace: this header puts the one for every row there. A type with a
// PrintTo of its own keeps it (a plain function wins over a template).
namespace {

template <class Row>
requires std::convertible_to<decltype(Row::name), std::string_view>
void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

} // namespace
