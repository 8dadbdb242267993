#pragma once

// The packet captures the tests replay, kept in tests/data/pcap (see the
// README there for where they come from).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace qb::test {

inline const std::filesystem::path kCaptureDir = std::filesystem::path(QB_TEST_DATA_DIR) / "pcap";

// The path of capture `name`; a capture that is not there is a failure of
// the calling test that names the file, never an empty capture.
inline std::filesystem::path CapturePath(const std::string& name) {
    const std::filesystem::path path = kCaptureDir / name;
    if (!std::filesystem::is_regular_file(path)) {
        ADD_FAILURE() << "test capture missing: " << path.string();
    }
    return path;
}

}  // namespace qb::test
