#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace bench {

// A file of `bytes` incompressible bytes: one seeded random mebibyte repeated.
inline void write_random_file(const std::filesystem::path& path, std::uint64_t bytes)
{
    std::vector<char> block(1 << 20);
    std::mt19937_64 random(42);
    for (auto& byte : block) byte = static_cast<char>(random());
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t written = 0; written < bytes; written += block.size()) {
        out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), bytes - written)));
    }
}

}  // namespace bench
