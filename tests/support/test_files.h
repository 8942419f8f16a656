// SPDX-License-Identifier: ISC
#pragma once
// Files a test plants before a run and reads after it.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

// Writes `text` to `path` (replacing it) with `mode`.
inline void write_text(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    std::FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// The bytes of `path`; nullopt when it cannot be read.
[[nodiscard]] inline std::optional<std::string> read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}
